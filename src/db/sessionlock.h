// SQLite sessions of one installation counted through byte locks on a file beside it, and the
// named locks a session holds on files beside it.
#pragma once

#include <QString>

namespace db::detail {

struct SessionState;

void takeSessionSlot(SessionState &st);
void releaseSessionSlot(SessionState &st);
int countOtherSessions(const SessionState &st);
// Other processes with a session on the installation; this process's sessions never count.
int countOtherPrograms(const SessionState &st);

// The named lock files of a SQLite session: true when this session now holds the name.
bool holdFileLock(SessionState &st, const QString &name);
void releaseFileLock(SessionState &st, const QString &name);

} // namespace db::detail
