// Sessions for worker threads: at most 20 (or the number given), each opened inside its thread.
#pragma once

#include "session.h"

#include <QString>
#include <memory>

namespace db {

class Pool {
public:
    static constexpr int MaxSessions = 20;
    explicit Pool(int maxSessions = MaxSessions) : max_(maxSessions) {}
    // The logon values of the pool's sessions (taken from the shared session on first use).
    void setLogon(const QString &database, const QString &schema, const QString &user,
                  const QString &password);
    bool hasLogon() const;
    void copyLogon(const Pool &other);
    // A new session, not yet open; the caller opens it in its worker thread with openPooled().
    // Throws DbError when all its sessions are out.
    std::shared_ptr<Session> newSession();
    void openPooled(Session &s) const;
    int sessionCount() const;

private:
    QString database_, schema_, user_, password_;
    int max_;
    std::atomic<int> count_{0};
};

} // namespace db
