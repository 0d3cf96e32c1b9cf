// Journal events raised in the server's event journal.
#pragma once

#include <QString>

namespace db {
class Session;
}

// QVT_ALERTS.CREATJRNEVENTMAIL for the event type of SEVENT with the given code: the new
// event's id, or 0 when raising it failed (the failure is logged). Does not commit.
int CreateJournalEvent(db::Session &session, int typeCode, const QString &text,
                       const QString &senderUserId, const QString &receiverUserId, int defer);
// The same on the shared session.
int CreateJournalEvent(int typeCode, const QString &text, const QString &senderUserId,
                       const QString &receiverUserId, int defer);
