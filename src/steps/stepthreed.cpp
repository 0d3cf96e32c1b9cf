// Stored-procedure steps: the batch loop, the worker thread that runs it on its own session and
// the runner's supervision of that worker.
#include "steplist.h"

#include "core/core.h"
#include "db/contextuser.h"
#include "db/packages.h"
#include "db/pool.h"
#include "db/query.h"
#include "db/wholeunit.h"

#include <QThread>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <unordered_set>

namespace {

// The workers of the process that have not ended yet, whichever step list started them, and the
// request to end them all, guarded by WorkersMutex.
std::mutex WorkersMutex;
// Signalled when a worker has ended and when the end of all is requested. Each waiter tests its
// own condition again under WorkersMutex.
std::condition_variable WorkersChanged;
// Falls later than LiveWorkers shrinks: a worker leaves the set first, then releases what it
// holds, and only then stops counting. Waits for the end must therefore look at this number and
// not at the set.
int RunningWorkers = 0;
std::unordered_set<TStepThreed *> LiveWorkers;
// Once set it stays set, so a later wait that lets the workers finish returns at once.
bool WorkersEndRequested = false;
// Workers told to stop that ended before their work was done.
int WorkersStoppedMidWork = 0;

// How long the end of the program waits for its workers once they are told to stop: a batch
// rolls back and its statement is cancelled, which takes well under this.
constexpr auto WorkersStopWait = std::chrono::seconds(30);

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

QString workTime(const QDateTime &t) {
    return t.toString(QStringLiteral("d.MM.yyyy hh:mm:ss:zzz"));
}

// Passed to the procedures as text, while the queries below name the same table directly; the two
// must stay the same.
const QString StepDocTable = QStringLiteral("tmp_stepdoc");

} // namespace

// Looks up the right's id by its code, then asks whether it is held. An unknown code gives a null
// id and counts as no right, without the second call.
bool HoldsBackgroundRight(db::Session &session) {
    const QVariant right =
        db::Packages::call(session, QStringLiteral("QVT_FORM.GET_RIGHTID_BY_CODE"),
                           {{QStringLiteral("P_CODE"), BackgroundRightCode}})
            .result;
    return !right.isNull() &&
           db::Packages::call(
               session, QStringLiteral("QVT_FORM.GET_RIGHT_BY_USER"),
               {{QStringLiteral("P_IDSRIGHT"), right}, {QStringLiteral("P_USER"), QVariant()}})
                   .result.toInt() != 0;
}

// Returns true when the run ended by itself: nothing left, no fresh document, a refusal by the
// procedure, or a user without the right. False means that stop() ended it, which Execute uses to
// count work cut short. Each batch is committed on its own, so whatever ends the run, earlier
// batches stay.
bool ProcBatchRun::run() {
    const prmCheckVisa *p = step.param<prmCheckVisa>();
    if (!p)
        throw AppError(QStringLiteral("Шаг ХП без параметров"));
    const QString prefix = StateLinePrefix(stateCode);
    // The parts are trimmed and joined with a dot: a file "PKG " and a procedure "RUN" give
    // "PKG.RUN".
    const QString function = p->MacroFile.trimmed() + QLatin1Char('.') + p->MacroProc.trimmed();
    std::unordered_set<qint64> offered;
    db::Query q(session);
    // The batch's row locks and its move of those rows are one unit: an error there leaves this
    // loop and the caller rolls the whole batch back.
    const auto wholeCall = [&](const QString &procedure, const QVariantMap &in) {
        db::WholeUnit unit(session);
        return db::Packages::call(session, procedure, in);
    };
    while (!stop()) {
        // A worker's batches are worked, logged and recorded in the name of the user signed on
        // now; one who signed on since the worker started needs the right to run them himself.
        if (inWorker) {
            // The context must be refreshed before the user is read from it, or a change of user
            // would go unnoticed. The right is asked for only when the user differs from the last
            // one accepted.
            db::refreshContextUser(session);
            const QString user = session.context().userId;
            if (user != startedFor) {
                if (!HoldsBackgroundRight(session)) {
                    log(prefix +
                        QStringLiteral(" поток остановлен: у пользователя %1 нет права запуска "
                                       "АРМ-Х")
                            .arg(user));
                    return true;
                }
                startedFor = user;
            }
        }
        QVariantMap args{{QStringLiteral("P_FROM"), stateId},
                         {QStringLiteral("P_OK"), step.ID_SState_ToOk},
                         {QStringLiteral("P_TABLE"), StepDocTable},
                         {QStringLiteral("P_COUNT"), step.CountDoc}};
        // The signatures were checked on the main session before the batches (never in a
        // worker: such a step does not run).
        if (step.ID_SSign_Check != 0)
            args.insert(QStringLiteral("P_CHECKED"), 1);
        const db::PackageCall prep = wholeCall(QStringLiteral("QVT_STEPS.PREPARETMPDOC"), args);
        const int n = prep.result.toInt();
        // Leaving here or at the later stop checks keeps the batch uncommitted, and the caller has
        // to roll it back. Execute does so before it closes the session.
        if (stop())
            break;
        if (n == 0) {
            session.rollback(); // only the emptied batch table
            if (inWorker && FULLTRACE)
                log(QStringLiteral("Нечего обрабатывать состояние -") + QString::number(stateCode));
            return true;
        }
        // A batch that offers only documents offered before in this run would repeat forever.
        bool fresh = false;
        q.execute(QStringLiteral("select ID_PAYM from TMP_STEPDOC"));
        // The insert stands first in the condition so that it runs for each row even after fresh
        // is true. If 1 and 2 were offered before, a batch of 2 and 3 is fresh because of 3; when
        // 2 and 3 come again, neither is new and the run ends.
        while (q.next())
            fresh = offered.insert(q.field(0).toLongLong()).second || fresh;
        if (!fresh) {
            session.rollback();
            return true;
        }
        log(prefix + QStringLiteral(" отобрано к обработке платежей - ") + QString::number(n));
        const db::PackageCall r = db::Packages::call(session, function,
                                                     {{QStringLiteral("P_TABLE"), StepDocTable},
                                                      {QStringLiteral("P_YES"), p->ID_SState_Yes},
                                                      {QStringLiteral("P_NO"), p->ID_SState_No}});
        const QString message = r.out.value(QStringLiteral("P_MSG")).toString();
        // A result of -1 is the procedure's way to stop the step. This batch is undone, and the
        // run still counts as ended by itself.
        if (r.result.toInt() == -1) {
            session.rollback();
            log(prefix + QStringLiteral(" ХП прекратила выполнение шага ") + message);
            return true;
        }
        if (!message.isEmpty())
            log(prefix + QStringLiteral(" сообщение ХП - ") + message);
        if (stop())
            break;
        const db::PackageCall moved = wholeCall(QStringLiteral("QVT_GATE.MASSCHANGESTATE"),
                                                {{QStringLiteral("P_TABLE"), StepDocTable},
                                                 {QStringLiteral("P_MODE"), 0},
                                                 {QStringLiteral("P_FLAG"), 1}});
        log(QStringLiteral("На шаге ХП состояние -") + QString::number(stateCode) +
            QStringLiteral(" обработано платежей - ") + QString::number(moved.result.toInt()));
        if (stop())
            break;
        // The report reads the batch table before the commit, while the rows of this batch are
        // still at hand.
        if (step.DetailReport) {
            q.execute(QStringLiteral("select t.ID_PAYM, s.CODE, t.VARLEN  from TMP_STEPDOC t, "
                                     "%1.SSTATE s where s.ID_SSTATE = t.ID_SSTATE")
                          .arg(session.schema()));
            while (q.next())
                log(QStringLiteral("Документ  ID-") + q.field(0).toString() +
                    QStringLiteral(" переведен в состояние ") + q.field(1).toString() +
                    QLatin1Char(' ') + q.field(2).toString());
        }
        // The callback comes only after a successful commit. In a worker it moves endWork_
        // forward, and the supervisor measures the time limit from there, so the limit applies to
        // one batch and not to the whole run.
        session.commit();
        if (committed)
            committed();
    }
    return false;
}

// Both times start at now, so that the supervisor has a sensible moment to measure from even
// before the thread gets going. The pool is kept as a plain pointer and must outlive the worker.
TStepThreed::TStepThreed(int stateId, int stateCode, std::shared_ptr<StepRec> step,
                         std::shared_ptr<db::Session> session, const db::Pool *pool,
                         db::PackageContext program)
    : stateId_(stateId), stateCode_(stateCode), step_(std::move(step)),
      session_(std::move(session)), pool_(pool), program_(std::move(program)), startWork_(nowMs()),
      endWork_(nowMs()) {}

// The object must already be owned by a shared_ptr. The thread holds its own reference, so the
// worker stays alive even if the step drops or replaces its pointer.
void TStepThreed::Start() {
    {
        // Counted before the thread exists, so that a wait for the workers cannot miss one that is
        // just starting.
        std::lock_guard g(WorkersMutex);
        ++RunningWorkers;
        LiveWorkers.insert(this);
    }
    std::thread([self = shared_from_this()]() mutable {
        self->Execute();
        {
            std::lock_guard g(WorkersMutex);
            LiveWorkers.erase(self.get());
        }
        // What the worker holds goes before it counts as ended: the program may end then.
        self.reset();
        std::lock_guard g(WorkersMutex);
        --RunningWorkers;
        WorkersChanged.notify_all();
    }).detach();
}

// Called from other threads. Terminated() is looked at only between database calls, so a long
// statement has to be cancelled to end early.
void TStepThreed::BreakExecution() {
    if (session_)
        session_->cancel();
}

QDateTime TStepThreed::StartWork() const {
    return QDateTime::fromMSecsSinceEpoch(startWork_);
}

// Despite the name, this is the time of the last committed batch, or of the start while none has
// been committed.
QDateTime TStepThreed::EndWork() const {
    return QDateTime::fromMSecsSinceEpoch(endWork_);
}

// The worker's whole life: it opens its session, runs the batches, and then lets go in a fixed
// order of log, session, finished mark and the step's pointer. Errors from the run are logged here
// and do not leave the thread.
void TStepThreed::Execute() {
    startWork_ = nowMs();
    endWork_ = nowMs();
    std::unique_ptr<TThreadLog> log;
    bool done = false;
    try {
        pool_->openPooled(*session_);
        PrepareWorkerSession(*session_, program_);
        log =
            DBLOGS ? std::make_unique<TThreadLog>(session_.get()) : std::make_unique<TThreadLog>();
        done = ProcBatchRun{*session_,
                            stateId_,
                            stateCode_,
                            *step_,
                            [&](const QString &text) { log->Write(text, 0); },
                            [this] { return Terminated(); },
                            [this] { endWork_ = nowMs(); },
                            true,
                            program_.userId}
                   .run();
    } catch (const std::exception &e) {
        // A rollback on a broken connection may fail as well. That second error is swallowed so
        // that the first one still gets logged.
        try {
            if (session_->isOpen())
                session_->rollback();
        } catch (...) {
        }
        NoteStepFailure();
        const auto line = FailureLine(QStringLiteral("Ошибка выполнения шага ХП состояние: ") +
                                          QString::number(stateCode_) + QLatin1Char(' '),
                                      e);
        // The log may not exist yet, if opening or preparing the session was what failed.
        if (log && line)
            log->Write(*line, 0);
    }
    if (FULLTRACE && log && session_->isOpen())
        log->Write(QStringLiteral("Завершение потока состояние - ") + QString::number(stateCode_),
                   0);
    // The log may write through the session, so it has to be gone before the session is closed.
    log.reset();
    // Whatever was not committed goes with the session.
    try {
        if (session_->isOpen()) {
            if (session_->inTransaction())
                session_->rollback();
            session_->close();
        }
    } catch (...) {
    }
    // Set before the step's pointer is cleared, so for a moment the supervisor can find a finished
    // worker still in the step. It then leaves it to the next pass.
    finished_ = true;
    // A statement cancelled by BreakExecution ends up here too, as an exception leaves done false.
    // An error in a worker that nobody told to stop is not counted.
    if (!done && Terminated()) {
        std::lock_guard g(WorkersMutex);
        ++WorkersStoppedMidWork;
    }
    std::lock_guard g(step_->lock);
    // After a time-out the step may already hold a newer worker, and an old one ending late must
    // not clear that one's pointer.
    if (step_->worker.get() == this)
        step_->worker.reset();
}

// Waits without a time limit and tells no worker to stop.
void WaitStepWorkers() {
    std::unique_lock lk(WorkersMutex);
    WorkersChanged.wait(lk, [] { return RunningWorkers == 0; });
}

// Only wakes the thread waiting in EndStepWorkers; telling the workers to stop is done there.
void RequestStepWorkersEnd() {
    std::lock_guard g(WorkersMutex);
    WorkersEndRequested = true;
    WorkersChanged.notify_all();
}

// Finished means no worker was cut short, Stopped that at least one was, and Left that some still
// run after the wait. In the last case the steps are not freed, because those workers still use
// them.
StepWorkersEnd EndStepWorkers(bool letThemFinish) {
    StepWorkersEnd end = StepWorkersEnd::Finished;
    std::unique_lock lk(WorkersMutex);
    if (letThemFinish)
        WorkersChanged.wait(lk, [] { return RunningWorkers == 0 || WorkersEndRequested; });
    if (RunningWorkers > 0) {
        // The counter is never reset, so only its growth matters: 2 before and 3 after means that
        // one worker was cut short now.
        const int stoppedBefore = WorkersStoppedMidWork;
        LogMessage(QStringLiteral("Остановка потоков шагов ХП при завершении работы: %1")
                       .arg(RunningWorkers));
        // A worker ending meanwhile takes itself out of the set under the same lock, so that
        // each one told here is alive.
        for (TStepThreed *worker : LiveWorkers) {
            worker->Terminate();
            worker->BreakExecution();
        }
        // The wait gives up the mutex while it sleeps, which the workers need to take themselves
        // off the list and the count.
        if (!WorkersChanged.wait_for(lk, WorkersStopWait, [] { return RunningWorkers == 0; })) {
            LogMessage(QStringLiteral("Потоки шагов ХП не остановились за %1 с: %2")
                           .arg(std::chrono::seconds(WorkersStopWait).count())
                           .arg(RunningWorkers));
            return StepWorkersEnd::Left;
        }
        // A worker that had found its work done before it was told ended as it would have.
        if (WorkersStoppedMidWork > stoppedBefore)
            end = StepWorkersEnd::Stopped;
    }
    lk.unlock();
    FreeSteps();
    return end;
}

// True when the step has no worker any more. It waits up to 30 times 300 ms, about 9 seconds, and
// lets go of the lock between looks, because the worker needs that lock to remove itself.
bool StopWorker(StepRec &step) {
    {
        std::lock_guard g(step.lock);
        if (!step.worker)
            return true;
        if (!step.worker->Finished()) {
            step.worker->Terminate();
            step.worker->BreakExecution();
        }
    }
    for (int i = 0; i < 30; ++i) {
        {
            std::lock_guard g(step.lock);
            if (!step.worker)
                return true;
        }
        QThread::msleep(300);
    }
    // One more look, for a worker that ended during the last sleep.
    std::lock_guard g(step.lock);
    return !step.worker;
}

namespace {

void startWorker(const StepStateNode &node) {
    std::shared_ptr<TStepThreed> worker;
    try {
        worker =
            std::make_shared<TStepThreed>(node.ID_SState_From, node.StateCode, node.step,
                                          DM->NewPooledSession(), &DM->OSPool, ProgramContext());
    } catch (const std::exception &e) {
        LogFailure({}, e);
    }
    if (!worker) {
        LogMessage(StateLinePrefix(node.StateCode) + QStringLiteral(" ошибка создания потока"));
        return;
    }
    {
        // The pointer is stored before Start. A worker that ended at once would otherwise find
        // nothing to clear, and the step would then be left holding a finished worker.
        std::lock_guard g(node.step->lock);
        node.step->worker = worker;
    }
    worker->Start();
}

} // namespace

// Called on the runner's passes. It does not run batches itself but starts a worker, leaves a busy
// one alone, or replaces one that has passed its time limit.
void SuperviseThreadedStep(const StepStateNode &node) {
    StepRec &step = *node.step;
    const QString prefix = StateLinePrefix(node.StateCode);
    LogDetail(QStringLiteral("Старт шага ХП в отдельном потоке состояние -") +
              QString::number(node.StateCode));
    std::shared_ptr<TStepThreed> worker;
    {
        std::lock_guard g(step.lock);
        worker = step.worker;
    }
    if (!worker) {
        startWorker(node);
        return;
    }
    // Names the point reached, for the error raised at the end; it has to be set before each
    // action it describes.
    QString stage = QStringLiteral("Проверка завершения");
    // Created unlocked, so that the handler below can tell whether the lock was held when an error
    // came.
    std::unique_lock lk(step.lock, std::defer_lock);
    try {
        db::Query q(DM->OSMain,
                    QStringLiteral("select count(*) from %1.PAYM t where t.ID_SSTATE = :STATE")
                        .arg(DM->OSMain.schema()));
        q.bind(QStringLiteral("STATE"), node.ID_SState_From);
        q.execute();
        // With no documents in the state the pass ends here, before the time limit is looked at.
        if (!q.next() || q.field(0).toLongLong() == 0)
            return;
        if (worker->Finished()) {
            LogDetail(prefix + QStringLiteral(" поток завершен, но не освобожден"));
            return;
        }
        LogDetail(prefix + QStringLiteral(" поток занят"));
        stage = QStringLiteral("вход в CrS");
        lk.lock();
        stage = QStringLiteral("проверка тайм-аута");
        // The pointer is read again under the lock, as the worker may have ended since the first
        // look. With a Timeout of 60 and a last commit at 12:00:00 the limit is passed after
        // 12:01:00. A Timeout of 0 means no limit.
        const bool timedOut =
            step.worker && step.Timeout != 0 &&
            step.worker->EndWork().addSecs(step.Timeout) < QDateTime::currentDateTime();
        if (!timedOut) {
            stage = QStringLiteral("выход из CrS2");
            lk.unlock();
            LogDetail(prefix + QStringLiteral(" ждем окончания потока"));
            return;
        }
        stage = QStringLiteral("чтение StartWork");
        // Both times are read while the lock still keeps the pointer in place; once it is released
        // the worker may remove itself.
        const QDateTime started = step.worker->StartWork();
        stage = QStringLiteral("чтение EndWork");
        const QDateTime lastSeen = step.worker->EndWork();
        stage = QStringLiteral("Threed->Terminate");
        step.worker->Terminate();
        stage = QStringLiteral("Threed->Break");
        step.worker->BreakExecution();
        stage = QStringLiteral("выход из CrS1");
        // Released before the wait, or the worker could not clear the pointer that the loop below
        // watches.
        lk.unlock();
        LogMessage(prefix + QStringLiteral(" превышен Timeout стартовал в ") + workTime(started) +
                   QStringLiteral(" последний отклик  ") + workTime(lastSeen));
        stage = QStringLiteral("ожидание завершения");
        bool gone = false;
        for (int i = 0; i < 30 && !gone; ++i) {
            QThread::msleep(300);
            std::lock_guard g(step.lock);
            gone = !step.worker;
        }
        stage = QStringLiteral("проверка остановки");
        if (!gone)
            LogMessage(prefix + QStringLiteral(" ошибка остановки потока"));
        stage = QStringLiteral("создание потока");
        // Runs even if the old worker has not gone. The new one takes its place in the step, and
        // the old one lives on by its own reference until its thread ends.
        startWorker(node);
    } catch (const std::exception &) {
        // Locking a unique_lock that already owns its mutex throws, so the state is tested first.
        // The step then drops its worker, and a later pass can start a new one.
        if (!lk.owns_lock())
            lk.lock();
        step.worker.reset();
        lk.unlock();
        throw AppError(QStringLiteral("Критическая ошибка при адресации потока ") + stage);
    }
}
