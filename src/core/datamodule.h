// The data module: the shared database session of the main thread, the session pool of the
// worker threads and the logon values read at start-up.
#pragma once

#include "db/pool.h"
#include "db/session.h"

#include <QString>
#include <functional>
#include <memory>

class TDM {
public:
    // Publishes itself as DM; only one data module exists in a process.
    TDM();
    // Clears DM.
    ~TDM();
    TDM(const TDM &) = delete;
    TDM &operator=(const TDM &) = delete;

    // A new session of the pool, not yet open: the worker that receives it opens it in its
    // own thread with OSPool.openPooled() and drops it when done. The first call gives the pool
    // the logon values of the shared session. Throws db::DbError when the pool is exhausted.
    std::shared_ptr<db::Session> NewPooledSession();
    // The pool with the logon values of the shared session (the lists count and search on it).
    db::Pool &WorkerPool();
    // The IP host's own pool with the same logon values, made on first use with its size.
    db::Pool &HostPool(int maxSessions);

    // The shared session: every database call of the main thread goes through it.
    db::Session OSMain;
    // The sessions of the worker threads, at most db::Pool::MaxSessions.
    db::Pool OSPool;
    std::unique_ptr<db::Pool> OSHostPool;

    // Logon values from tarvolt.ini, empty until the start-up reads them.
    QString Schema;   // the working schema, upper case
    QString Database; // a SQLite file path or a postgresql:// URI
    QString UserName;
    QString Password;
    QString NlsLang;

    // The exchange's process-wide caches (the send-SQL cache, the reception classes and the
    // receive layouts) belong here as well; the exchange adds them with their types.
};

// The one data module of the process; null before the program entry creates it.
extern TDM *DM;

// The program's context for the session of a worker thread: the shared session's (schema,
// module, computer, mode flags) for the signed-in user, without the package state the shared
// session keeps between its calls. Read it in the main thread, where the shared session lives.
db::PackageContext ProgramContext();
// Readies a worker thread's session, open on the pool, to work for the program in the given
// context (ProgramContext(), read when the worker was made). The schema is already the session's
// search path from its opening; nothing is committed.
void PrepareWorkerSession(db::Session &session, const db::PackageContext &program);

// Runs the work and commits it alone: on the given session when nothing else is pending
// there, otherwise on a session of its own to the same database. The work's error rolls back
// only the work and passes to the caller. A SQLite file takes one writer at a time, so there
// work beside pending work is refused at once with db::DbError (Locked) and a Russian text
// that says to save or cancel the pending changes first; nothing is written. On PostgreSQL the
// same refusal ends the work as soon as it waits for a lock of the pending work itself.
void CommitAlone(db::Session &shared, const std::function<void(db::Session &)> &work);
