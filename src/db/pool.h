// Sessions for worker threads: at most 20 (or the number given), each opened inside its thread;
// and the pool's workers, threads that keep their session open for the next work given them.
#pragma once

#include "session.h"

#include <QObject>
#include <QString>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace db {

// Work given to a worker of the pool. finished() is emitted in the worker's thread once the work
// has run, or could not run; failure() then tells what it threw.
class PoolTask : public QObject {
    Q_OBJECT
public:
    // Work not yet started does not start (it fails as cancelled); the statement of work that
    // runs is cancelled.
    void cancel();
    std::exception_ptr failure() const { return failure_; }

signals:
    void finished();

private:
    friend class Pool;
    std::mutex mutex_;
    Session *running_ = nullptr;
    bool cancelled_ = false;
    std::exception_ptr failure_;
};

class Pool {
public:
    static constexpr int MaxSessions = 20;
    explicit Pool(int maxSessions = MaxSessions);
    ~Pool();
    Pool(const Pool &) = delete;
    Pool &operator=(const Pool &) = delete;
    // The logon values of the pool's sessions (taken from the shared session on first use).
    void setLogon(const QString &database, const QString &schema, const QString &user,
                  const QString &password);
    bool hasLogon() const;
    void copyLogon(const Pool &other);
    // A new session, not yet open; the caller opens it in its worker thread with openPooled().
    // Throws DbError when all its sessions are out (waiting workers give theirs back first).
    std::shared_ptr<Session> newSession();
    void openPooled(Session &s) const;
    // A session for work that comes again and again (an exchange over each connection of the
    // gates): one kept open from such work before, or else a new one, not yet open, which the
    // caller opens in its thread with openPooled(). Opening a PostgreSQL session costs a
    // connection and its temporary tables; only those are kept, since a SQLite connection
    // stays with the thread that opened it.
    std::shared_ptr<Session> reusedSession();
    // Takes the session back at the end of such work: kept open for the next reusedSession()
    // when it is at rest (PostgreSQL, open, no transaction, no lock held by name, no trace hook
    // or wait check of its own, its connection sound), else closed. At most two are kept, each
    // for a minute at most, and they give way to newSession() when the pool runs out.
    void keepSession(std::shared_ptr<Session> session);
    int sessionCount() const;
    // Runs work on a worker: a thread of the pool with a session it opened. After the work the
    // session's transaction is rolled back and the worker waits a while for more work with its
    // session open (a session that failed is closed), so that work given often does not
    // connect each time. Throws DbError when a new worker would need a session the pool has not.
    void run(const std::shared_ptr<PoolTask> &task, std::function<void(Session &)> work);

private:
    struct Workers;
    bool takeSession();
    void retireIdleWorkers();
    void closeKeptSessions(bool onlyStale);
    void serve(void *worker, std::shared_ptr<Session> session);

    QString database_, schema_, user_, password_;
    int max_;
    std::atomic<int> count_{0};
    std::unique_ptr<Workers> workers_;
};

} // namespace db
