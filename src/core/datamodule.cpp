// The data module: the shared database session of the main thread, the session pool of the
// worker threads and the logon values read at start-up.
#include "datamodule.h"

#include "frlog.h"
#include "globals.h"
#include "settings.h"

#include "db/dberror.h"

TDM *DM = nullptr;

TDM::TDM() {
    Q_ASSERT(!DM);
    DM = this;
}

TDM::~TDM() {
    if (DM == this)
        DM = nullptr;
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
}

void CommitAlone(db::Session &shared, const std::function<void(db::Session &)> &work) {
    if (!shared.inTransaction()) {
        db::Transaction tr(shared);
        work(shared);
        tr.commit();
        return;
    }
    if (shared.backend() == db::Backend::SQLite)
        throw db::DbError(db::DbError::Locked,
                          QStringLiteral("Действие не выполнено: есть несохранённые изменения. "
                                         "Сохраните или отмените их и повторите действие."));
    db::Session own;
    own.open(shared.database(), shared.schema());
    db::Transaction tr(own);
    work(own);
    tr.commit();
}
