// The gate buffer's control rows: acknowledgements and resend requests, and the deletion of
// the rows of an acknowledged session.
#pragma once

#include <QString>

namespace db {
class Session;
}

// The body record of a control row: "1" (acknowledgement) or "2" (resend request) and the
// session number as an Int9, ten characters.
QString ControlRecordText(bool request, qint32 seans);

// Queues an acknowledgement (request false) or a resend request of the session to the node with
// the given key (NODE.ID_NODE: a node number may be served by several rows): one outgoing GBUF
// row waiting for its session. Throws AppError when not exactly one row was inserted (an
// unknown node); database errors pass through. Does not commit.
void QueueRequest(db::Session &session, int nodeId, qint32 seans, bool request);

// Deletes the outgoing rows of the acknowledged session of the node with the given key; rows of
// other nodes and sessions, received rows and waiting rows stay. Does not commit.
void DropAcknowledgedSession(db::Session &session, qint32 nodeId, qint32 seans);
