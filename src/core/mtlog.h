// The thread log: how worker threads write the operation log, through their own session when
// the log goes to the database.
#pragma once

#include <QString>

namespace db {
class Session;
}

// QVT_COMMON.INS_LOG(kind, text) on the given session; the text is cut to 4000 characters.
// Does not commit; errors pass to the caller.
void CallInsLog(db::Session &session, int kind, const QString &text);

class TThreadLog {
public:
    TThreadLog() = default;                                          // Create: the common log file
    explicit TThreadLog(db::Session *session) : session_(session) {} // CreateOnSession
    TThreadLog(const TThreadLog &) = delete;
    TThreadLog &operator=(const TThreadLog &) = delete;

    // Never asks. With a session a failed call is reported to the log file and ends the
    // process with exit code -2; without one the file write is unattended.
    void Write(const QString &text, int kind = 0);

private:
    db::Session *session_ = nullptr; // borrowed from the owning thread
};
