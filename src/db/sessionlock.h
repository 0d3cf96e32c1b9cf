// SQLite sessions of one installation counted through byte locks on a file beside it.
#pragma once

namespace db::detail {

struct SessionState;

void takeSessionSlot(SessionState &st);
void releaseSessionSlot(SessionState &st);
int countOtherSessions(const SessionState &st);

} // namespace db::detail
