// Sessions for worker threads: at most 20, each opened inside its thread.
#pragma once

#include "session.h"

#include <QString>
#include <memory>

namespace db {

class Pool {
public:
    static constexpr int MaxSessions = 20;
    Pool() = default;
    // The logon values of the pool's sessions (taken from the shared session on first use).
    void setLogon(const QString &database, const QString &schema, const QString &user,
                  const QString &password);
    bool hasLogon() const;
    // A new session, not yet open; the caller opens it in its worker thread with openPooled().
    // Throws DbError when MaxSessions are out.
    std::shared_ptr<Session> newSession();
    void openPooled(Session &s) const;
    int sessionCount() const;

private:
    QString database_, schema_, user_, password_;
    std::atomic<int> count_{0};
};

} // namespace db
