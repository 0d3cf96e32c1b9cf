// Sessions for worker threads, counted so that no more than the pool's number exist at once, and
// the workers that keep theirs open between one piece of work and the next.
#include "pool.h"

#include "dberror.h"
#include "libpq.h"
#include "sessionstate.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <thread>

using db::detail::pq;

namespace db {

namespace {

constexpr int IdleWorkers = 2; // workers that wait for work with their session open
constexpr auto IdleTime = std::chrono::seconds(60);
constexpr size_t KeptSessions = 2; // sessions kept open for the next exchange

// A session that the next piece of work may take as it stands: nothing of this work's own stays
// in it but its temporary tables and prepared statements.
bool atRest(Session &s) {
    const detail::SessionState &st = s.state();
    return st.open && st.backend == Backend::PostgreSQL && st.pg && !st.inTx &&
           st.wholeUnits == 0 && st.sendAheadScopes == 0 && !st.unitUndone && !st.ahead.pipeline &&
           st.heldLocks.isEmpty() && !st.hook && !st.waitCheck && st.cursors.isEmpty() &&
           pq().PQstatus(st.pg) == CONNECTION_OK && pq().PQtransactionStatus(st.pg) == PQTRANS_IDLE;
}

} // namespace

void PoolTask::cancel() {
    std::lock_guard g(mutex_);
    cancelled_ = true;
    if (running_)
        running_->cancel();
}

struct Pool::Workers {
    struct Job {
        std::shared_ptr<PoolTask> task;
        std::function<void(Session &)> work;
    };
    struct Worker {
        std::thread thread;
        PoolTask *task = nullptr; // the work it runs
        bool done = false;
    };
    std::mutex mutex;
    std::condition_variable wake;    // work given, a retirement asked for, the pool ends
    std::condition_variable changed; // a worker ended
    std::deque<Job> jobs;
    std::list<Worker> workers;
    // Open sessions kept for the next reusedSession(), the newest last, with when each was kept.
    std::deque<std::pair<std::shared_ptr<Session>, std::chrono::steady_clock::time_point>> kept;
    int idle = 0;    // workers waiting for work
    int retire = 0;  // waiting workers asked to end
    int leaving = 0; // workers that took that request and still hold their session
    bool stopping = false;

    // Joins the workers that ended; with the lock held.
    void reap() {
        for (auto it = workers.begin(); it != workers.end();) {
            if (!it->done) {
                ++it;
                continue;
            }
            it->thread.join();
            it = workers.erase(it);
        }
    }
};

Pool::Pool(int maxSessions) : max_(maxSessions), workers_(std::make_unique<Workers>()) {}

Pool::~Pool() {
    closeKeptSessions(false);
    Workers &w = *workers_;
    std::unique_lock lock(w.mutex);
    w.stopping = true;
    for (Workers::Worker &worker : w.workers)
        if (worker.task)
            worker.task->cancel();
    w.wake.notify_all();
    w.changed.wait(lock, [&] {
        for (const Workers::Worker &worker : w.workers)
            if (!worker.done)
                return false;
        return true;
    });
    w.reap();
}

void Pool::setLogon(const QString &database, const QString &schema, const QString &user,
                    const QString &password) {
    database_ = database;
    schema_ = schema;
    user_ = user;
    password_ = password;
}

bool Pool::hasLogon() const {
    return !database_.isEmpty();
}

void Pool::copyLogon(const Pool &other) {
    setLogon(other.database_, other.schema_, other.user_, other.password_);
}

bool Pool::takeSession() {
    int n = count_.load();
    do {
        if (n >= max_)
            return false;
    } while (!count_.compare_exchange_weak(n, n + 1));
    return true;
}

std::shared_ptr<Session> Pool::newSession() {
    if (!takeSession()) {
        closeKeptSessions(false);
        retireIdleWorkers();
        if (!takeSession())
            throw DbError(DbError::Generic,
                          QStringLiteral("Пул сессий исчерпан (открыто сессий: %1)").arg(max_));
    }
    return std::shared_ptr<Session>(new Session, [this](Session *s) {
        delete s;
        --count_;
    });
}

// Asks the waiting workers that no work is left for to end, and waits (a little at the most)
// until they have given their sessions back.
void Pool::retireIdleWorkers() {
    Workers &w = *workers_;
    std::unique_lock lock(w.mutex);
    w.retire = qMax(0, w.idle - int(w.jobs.size()));
    if (w.retire == 0)
        return;
    w.wake.notify_all();
    w.changed.wait_for(lock, std::chrono::seconds(2),
                       [&] { return (w.retire == 0 && w.leaving == 0) || w.stopping; });
    w.retire = 0;
    w.reap();
}

std::shared_ptr<Session> Pool::reusedSession() {
    closeKeptSessions(true);
    {
        Workers &w = *workers_;
        std::lock_guard g(w.mutex);
        if (!w.kept.empty()) {
            std::shared_ptr<Session> s = std::move(w.kept.back().first);
            w.kept.pop_back();
            return s;
        }
    }
    return newSession();
}

void Pool::keepSession(std::shared_ptr<Session> session) {
    if (!session)
        return;
    if (!session->isOpen() || !atRest(*session)) {
        try {
            session->close();
        } catch (...) {
        }
        return;
    }
    std::shared_ptr<Session> dropped;
    {
        Workers &w = *workers_;
        std::lock_guard g(w.mutex);
        w.kept.emplace_back(std::move(session), std::chrono::steady_clock::now());
        if (w.kept.size() > KeptSessions) {
            dropped = std::move(w.kept.front().first);
            w.kept.pop_front();
        }
    }
    closeKeptSessions(true);
}

// Closes the kept sessions (those kept longer than IdleTime when onlyStale), outside the lock.
void Pool::closeKeptSessions(bool onlyStale) {
    std::vector<std::shared_ptr<Session>> closing;
    {
        Workers &w = *workers_;
        std::lock_guard g(w.mutex);
        const auto now = std::chrono::steady_clock::now();
        while (!w.kept.empty() && (!onlyStale || now - w.kept.front().second >= IdleTime)) {
            closing.push_back(std::move(w.kept.front().first));
            w.kept.pop_front();
        }
    }
    for (const std::shared_ptr<Session> &s : closing) {
        try {
            s->close();
        } catch (...) {
        }
    }
}

void Pool::openPooled(Session &s) const {
    s.open(database_, schema_, user_, password_);
}

int Pool::sessionCount() const {
    return count_.load();
}

void Pool::run(const std::shared_ptr<PoolTask> &task, std::function<void(Session &)> work) {
    Workers &w = *workers_;
    std::shared_ptr<Session> session; // for a new worker, when no waiting one is left for the work
    std::unique_lock lock(w.mutex);
    w.reap();
    while (!session && int(w.jobs.size()) >= w.idle) {
        lock.unlock();
        session = newSession();
        lock.lock();
    }
    w.jobs.push_back({task, std::move(work)});
    if (!session) {
        w.wake.notify_one();
        return;
    }
    Workers::Worker &worker = w.workers.emplace_back();
    worker.thread = std::thread([this, &worker, session] { serve(&worker, session); });
}

// A worker's life: work as it comes on its own session, which it opens when it has none;
// ends when the pool ends, when asked to, or after waiting IdleTime with enough others waiting.
void Pool::serve(void *self, std::shared_ptr<Session> session) {
    Workers &w = *workers_;
    auto &worker = *static_cast<Workers::Worker *>(self);
    bool retiring = false;
    std::unique_lock lock(w.mutex);
    ++w.idle;
    for (;;) {
        const bool woke = w.wake.wait_for(
            lock, IdleTime, [&] { return w.stopping || !w.jobs.empty() || w.retire > 0; });
        --w.idle;
        if (w.stopping || !woke)
            break;
        if (w.jobs.empty()) {
            --w.retire;
            ++w.leaving;
            retiring = true;
            break;
        }
        Workers::Job job = std::move(w.jobs.front());
        w.jobs.pop_front();
        worker.task = job.task.get();
        lock.unlock();
        PoolTask &task = *job.task;
        std::exception_ptr failure;
        try {
            if (!session->isOpen())
                openPooled(*session);
            {
                std::lock_guard g(task.mutex_);
                if (task.cancelled_)
                    throw DbError(DbError::Cancelled, QStringLiteral("Работа отменена"));
                task.running_ = session.get();
            }
            job.work(*session);
            session->rollback();
        } catch (...) {
            failure = std::current_exception();
            try {
                session->close();
            } catch (...) {
            }
        }
        {
            std::lock_guard g(task.mutex_);
            task.running_ = nullptr;
        }
        lock.lock();
        worker.task = nullptr;
        // waiting again before the work is said finished, so that the next work finds it
        const bool stay = !w.stopping && (w.idle < IdleWorkers || !w.jobs.empty());
        if (stay)
            ++w.idle;
        lock.unlock();
        task.failure_ = failure;
        emit task.finished();
        job = {};
        lock.lock();
        if (!stay)
            break;
    }
    lock.unlock();
    try {
        session->close(); // in the thread that opened it
    } catch (...) {
    }
    session.reset();
    lock.lock();
    if (retiring)
        --w.leaving;
    worker.done = true;
    w.changed.notify_all();
}

} // namespace db
