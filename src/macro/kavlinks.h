// The bridge's use of its links, with the data module's shared session and the event journal
// standing in where a link is unset.
#pragma once

#include <QString>

bool SharedSessionInTransaction();
void RollbackSharedSession();
// The id of the shared session in output file names: its backend process on PostgreSQL, the
// program's process on SQLite and without a session.
qint64 OutputSessionId();
void RaiseJournalEvent(int code, const QString &text, const QString &user);
