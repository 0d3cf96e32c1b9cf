// The highest payment key that has left the installation and the highest session number sent to
// each node, kept in a file of the installation directory beside its database, so that a
// database put back to an older copy goes on numbering its payments above those its peers
// already hold, and tells a node's word about a session it lost from one it was never sent.
#pragma once

#include <QString>

namespace db {
class Session;
}

// The file of the running program's installation, set at start-up; empty elsewhere, where
// nothing is recorded.
extern QString SentNumbersFile;

// Records that payments keyed up to the highest one leave the installation (a higher value
// than recorded only), for the database and schema named. The file is on disk when it returns;
// throws AppError naming it when it cannot be written.
void RecordSentPayments(const QString &file, const QString &database, const QString &schema,
                        qint64 highest);
// The highest key recorded in the file for the database and schema; 0 when none is.
qint64 RecordedSentPayments(const QString &file, const QString &database, const QString &schema);
// The same for the sessions sent to the node of the code.
void RecordSentSessions(const QString &file, const QString &database, const QString &schema,
                        qint32 nodeCode, qint32 highest);
qint32 RecordedSentSessions(const QString &file, const QString &database, const QString &schema,
                            qint32 nodeCode);
// Moves the payments' key sequence above the highest key recorded for the session's database;
// answers the key it moved to, 0 when it stood above it already.
qint64 ContinuePaymentNumbering(db::Session &session, const QString &file, const QString &database);
