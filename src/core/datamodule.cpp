// The data module: the shared database session of the main thread, the session pool of the
// worker threads and the logon values read at start-up.
#include "datamodule.h"

#include "frlog.h"
#include "globals.h"
#include "settings.h"

#include "db/contextuser.h"
#include "db/dberror.h"

TDM *DM = nullptr;

TDM::TDM() {
    Q_ASSERT(!DM);
    DM = this;
    db::forgetContextUser(); // nobody has signed on to this data module yet
    // A database failure the user reads in the program's words leaves the server's own in the
    // log file: never through a database, which may be the one that failed in mid-statement,
    // and never stopping to ask, whatever thread met it.
    db::setServerTextLog([](const QString &text) { LogFileUnattended(text); });
}

TDM::~TDM() {
    if (DM == this) {
        DM = nullptr;
        db::setServerTextLog({});
    }
}

db::Pool &TDM::WorkerPool() {
    if (!OSPool.hasLogon()) {
        const bool open = OSMain.isOpen();
        OSPool.setLogon(open ? OSMain.database() : Database, open ? OSMain.schema() : Schema,
                        UserName, Password);
    }
    return OSPool;
}

db::Pool &TDM::HostPool(int maxSessions) {
    if (!OSHostPool) {
        OSHostPool = std::make_unique<db::Pool>(maxSessions);
        OSHostPool->copyLogon(WorkerPool());
    }
    return *OSHostPool;
}

std::shared_ptr<db::Session> TDM::NewPooledSession() {
    std::shared_ptr<db::Session> session = WorkerPool().newSession();
    if (FULLTRACE)
        LogMessage(QStringLiteral("Количество сессий в пуле-") +
                   QString::number(OSPool.sessionCount()) + QStringLiteral(" Создали новую"));
    return session;
}

db::PackageContext ProgramContext() {
    db::PackageContext program = DM ? DM->OSMain.context() : db::PackageContext{};
    program.values.clear();
    program.userId = CurrentUserId;
    program.isUserAdmin = CurrentUserIsAdmin;
    return program;
}

void PrepareWorkerSession(db::Session &session, const db::PackageContext &program) {
    session.context() = program;
    db::refreshContextUser(session); // the user signed on now, when it was made for another
}

namespace {

db::DbError pendingWorkRefusal() {
    return db::DbError(db::DbError::Locked,
                       QStringLiteral("Действие не выполнено: есть несохранённые изменения. "
                                      "Сохраните или отмените их и повторите действие."));
}

// How often work on a session of its own, while it waits for a lock, asks whether the lock is
// held by the shared session's pending work.
constexpr int PendingLockCheckMs = 200;

} // namespace

void CommitAlone(db::Session &shared, const std::function<void(db::Session &)> &work) {
    if (!shared.inTransaction()) {
        db::Transaction tr(shared);
        work(shared);
        tr.commit();
        return;
    }
    if (shared.backend() == db::Backend::SQLite)
        throw pendingWorkRefusal();
    db::Session own;
    own.open(shared.database(), shared.schema());
    // A lock of the shared session's own pending work would be waited for in vain: the wait ends
    // at once with the same refusal. A lock of another workstation is waited for as ever.
    bool blockedByPending = false;
    const qint64 ownProcess = own.backendProcessId();
    own.setWaitCheck(PendingLockCheckMs, [&] {
        blockedByPending = shared.holdsLockAwaitedBy(ownProcess);
        return blockedByPending;
    });
    db::Transaction tr(own);
    try {
        work(own);
    } catch (const db::DbError &) {
        if (blockedByPending)
            throw pendingWorkRefusal();
        throw;
    }
    if (blockedByPending) // the work went on past its cancelled statement: nothing is kept
        throw pendingWorkRefusal();
    tr.commit();
}
