// Worker sessions from the pool and its workers, cancelling from another thread, the trace hook
// and the count of other sessions.
#include "dbtest.h"

#include <QElapsedTimer>
#include <atomic>
#include <future>
#include <thread>

using db::DbError;
using db::Query;

TEST_F(DbTest, PoolGivesAtMostTwentySessionsOpenedInTheirThreads) {
    ddl("CREATE TABLE HITS (ID NUMBER(10) NOT NULL, PRIMARY KEY (ID));");
    db::Pool pool;
    EXPECT_FALSE(pool.hasLogon());
    pool.setLogon(tdb.database(), tdb.schema(), {}, {});
    std::vector<std::shared_ptr<db::Session>> sessions;
    for (int i = 0; i < db::Pool::MaxSessions; ++i)
        sessions.push_back(pool.newSession());
    EXPECT_THROW(pool.newSession(), DbError);
    EXPECT_EQ(pool.sessionCount(), 20);

    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i) {
        workers.emplace_back([&, i, ses = std::move(sessions[i])]() mutable {
            try {
                pool.openPooled(*ses);
                Query q(*ses, "INSERT INTO HITS (ID) VALUES (:ID)");
                q.bind("ID", i);
                q.execute();
                ses->commit();
            } catch (const DbError &e) {
                ++failures;
                ADD_FAILURE() << e.message().toStdString();
            }
            ses.reset(); // closed and freed in its own thread
        });
    }
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM HITS").toInt(), 8);
    sessions.clear();
    EXPECT_EQ(pool.sessionCount(), 0);
}

// A connection made on another thread and taken over goes on in the taking session's thread, in
// place of the one that session had; the session it was taken from is left closed and opens
// again.
TEST_F(DbTest, SessionTakesOverAConnectionMadeOnAnotherThread) {
    ddl("CREATE TABLE HITS (ID NUMBER(10) NOT NULL, PRIMARY KEY (ID));");
    s->commit();
    db::Session made;
    std::thread([&] {
        made.open(tdb.database(), tdb.schema(), {}, {});
        Query(made, "SELECT count(*) FROM HITS").execute();
    }).join();
    const QString connection = made.connectionName();
    db::Session taking;
    taking.open(tdb.database(), tdb.schema(), {}, {});
    taking.takeOver(made);
    EXPECT_FALSE(made.isOpen());
    ASSERT_TRUE(taking.isOpen());
    EXPECT_EQ(taking.connectionName(), connection);
    Query(taking, "INSERT INTO HITS (ID) VALUES (1)").execute();
    taking.rollback();
    Query(taking, "INSERT INTO HITS (ID) VALUES (2)").execute();
    taking.commit();
    EXPECT_EQ(scalar("SELECT sum(ID) FROM HITS").toInt(), 2);
    made.open(tdb.database(), tdb.schema(), {}, {});
    EXPECT_EQ(Query(made).scalar("SELECT count(*) FROM HITS").toInt(), 1);
}

// Work given to the pool's workers: a worker keeps its session open for the next work, ends the
// transaction after each, refuses work cancelled before it starts, and gives its session back
// when the pool has no other left.
TEST_F(DbTest, PoolWorkersKeepTheirSessionBetweenWorksButNoTransaction) {
    ddl("CREATE TABLE HITS (ID NUMBER(10) NOT NULL, PRIMARY KEY (ID));");
    s->commit();
    db::Pool pool(2);
    pool.setLogon(tdb.database(), tdb.schema(), {}, {});
    struct Seen {
        db::Session *session = nullptr;
        qint64 process = 0;
        std::exception_ptr failure;
    };
    const auto runAndWait = [&pool](bool cancelFirst) {
        auto task = std::make_shared<db::PoolTask>();
        auto seen = std::make_shared<Seen>();
        std::promise<void> done;
        QObject::connect(
            task.get(), &db::PoolTask::finished, task.get(), [&] { done.set_value(); },
            Qt::DirectConnection);
        if (cancelFirst)
            task->cancel();
        pool.run(task, [seen](db::Session &w) {
            Query(w, "SELECT count(*) FROM HITS").execute();
            seen->session = &w;
            seen->process = w.backendProcessId();
        });
        done.get_future().wait();
        seen->failure = task->failure();
        return *seen;
    };
    const Seen first = runAndWait(false), second = runAndWait(false);
    EXPECT_FALSE(first.failure || second.failure);
    EXPECT_EQ(second.session, first.session);
    EXPECT_EQ(second.process, first.process) << "the same connection";
    EXPECT_EQ(pool.sessionCount(), 1);
    // no lock of the worker's last statement is held: the table can go
    s->setLockTimeout(5);
    ddl("DROP TABLE HITS;");
    s->commit();

    const Seen cancelled = runAndWait(true);
    ASSERT_TRUE(cancelled.failure);
    EXPECT_EQ(cancelled.session, nullptr) << "the work never ran";
    try {
        std::rethrow_exception(cancelled.failure);
    } catch (const DbError &e) {
        EXPECT_EQ(e.code(), DbError::Cancelled);
    }

    runAndWait(false); // a worker waits again, holding one of the two sessions
    const auto a = pool.newSession();
    const auto b = pool.newSession(); // the waiting worker gave its session back
    EXPECT_EQ(pool.sessionCount(), 2);
    EXPECT_THROW(pool.newSession(), DbError);
}

// Sessions for work that comes again (the gates' connections): a PostgreSQL session given back
// at rest is handed out again open, on the same connection; one that still holds something of
// its work is closed; SQLite keeps none. Kept sessions give way when the pool runs out.
TEST_F(DbTest, PoolKeepsSessionsAtRestForTheNextWork) {
    ddl("CREATE TABLE HITS (ID NUMBER(10) NOT NULL, PRIMARY KEY (ID));");
    s->commit();
    db::Pool pool(2);
    pool.setLogon(tdb.database(), tdb.schema(), {}, {});
    const struct {
        const char *left;
        std::function<void(db::Session &)> work;
        bool kept;
    } cases[] = {
        {"nothing", [](db::Session &w) { Query(w, "SELECT count(*) FROM HITS").execute(); }, true},
        {"a transaction",
         [](db::Session &w) { Query(w, "INSERT INTO HITS (ID) VALUES (1)").execute(); }, false},
        {"a named lock", [](db::Session &w) { w.tryHoldLock(QStringLiteral("node1")); }, false},
        {"a trace hook", [](db::Session &w) { w.setTraceHook([](const db::TraceEvent &) {}); },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.left);
        std::shared_ptr<db::Session> w = pool.reusedSession();
        ASSERT_FALSE(w->isOpen()) << "nothing kept before";
        pool.openPooled(*w);
        const qint64 process = w->backendProcessId();
        c.work(*w);
        db::Session *const given = w.get();
        pool.keepSession(std::move(w));
        const bool kept = c.kept && pg();
        EXPECT_EQ(pool.sessionCount(), kept ? 1 : 0);
        w = pool.reusedSession();
        EXPECT_EQ(w->isOpen(), kept);
        if (kept) {
            EXPECT_EQ(w.get(), given);
            EXPECT_EQ(w->backendProcessId(), process) << "the same connection";
            EXPECT_FALSE(w->inTransaction());
        }
        w->close();
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM HITS").toInt(), 0) << "the open transaction went back";
    EXPECT_EQ(pool.sessionCount(), 0);

    std::shared_ptr<db::Session> w = pool.reusedSession();
    pool.openPooled(*w);
    pool.keepSession(std::move(w));
    const auto a = pool.newSession();
    const auto b = pool.newSession(); // the kept session was closed for it
    EXPECT_EQ(pool.sessionCount(), 2);
}

TEST_F(DbTest, RunningStatementIsCancelledFromAnotherThread) {
    std::atomic<bool> started{false}, finished{false}, released{false};
    std::atomic<int> code{0};
    std::atomic<db::Session *> workerSession{nullptr};
    std::thread t([&] {
        auto ws = tdb.open();
        workerSession = ws.get();
        started = true;
        try {
            Query q(*ws, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                         "WHERE x < 2000000000) SELECT count(*) FROM c");
            q.execute();
            q.next();
        } catch (const DbError &e) {
            code = e.code();
        }
        workerSession = nullptr;
        finished = true;
        while (!released) // the canceller may still hold the pointer it loaded
            std::this_thread::yield();
    });
    while (!started)
        std::this_thread::yield();
    QElapsedTimer timer;
    timer.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    while (!finished && timer.elapsed() < 20000) {
        if (db::Session *ws = workerSession.load())
            ws->cancel();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    released = true;
    t.join();
    EXPECT_EQ(code.load(), DbError::Cancelled);
    EXPECT_LT(timer.elapsed(), 10000);
}

TEST_F(DbTest, TraceSeesEveryStatementWithBindsAndDuration) {
    ddl("CREATE TABLE T (ID NUMBER(10) NOT NULL, NAME VARCHAR2(10), PRIMARY KEY (ID));");
    QList<db::TraceEvent> mine, global;
    s->setTraceHook([&](const db::TraceEvent &e) { mine << e; });
    auto other = tdb.open();
    db::Session::setGlobalTraceHook([&](const db::TraceEvent &e) {
        if (e.connection == other->connectionName())
            global << e;
    });
    Query q(*s, "INSERT INTO T (ID, NAME) VALUES (:ID, :NAME)");
    q.bind("ID", 1);
    q.bind("NAME", "один");
    q.execute();
    EXPECT_THROW(q.execute(), DbError);
    Query(*other).execute("SELECT count(*) FROM T");
    db::Session::setGlobalTraceHook({});
    s->setTraceHook({});

    QList<db::TraceEvent> inserts;
    for (const auto &e : mine) {
        if (e.sql.startsWith("INSERT"))
            inserts << e;
    }
    ASSERT_EQ(inserts.size(), 2);
    EXPECT_EQ(inserts[0].binds.size(), 2);
    EXPECT_EQ(inserts[0].binds[0].first, "ID");
    EXPECT_EQ(inserts[0].binds[1].second.toString(), "один");
    EXPECT_EQ(inserts[0].rowsAffected, 1);
    EXPECT_GE(inserts[0].microseconds, 0);
    EXPECT_TRUE(inserts[0].error.isEmpty());
    EXPECT_FALSE(inserts[1].error.isEmpty());
    EXPECT_TRUE(std::any_of(mine.begin(), mine.end(),
                            [](const auto &e) { return e.sql.startsWith("BEGIN"); }));
    ASSERT_EQ(global.size(), 1);
    EXPECT_EQ(global[0].sql, "SELECT count(*) FROM T");
}

TEST_F(DbTest, OtherSessionsOfTheInstallationAreCounted) {
    const auto &dialect = s->dialect();
    EXPECT_EQ(dialect.otherSessions(*s), 0);
    auto second = tdb.open();
    auto third = tdb.open();
    EXPECT_EQ(dialect.otherSessions(*s), 2);
    third.reset();
    QElapsedTimer t; // a server backend may take a moment to go away
    t.start();
    while (dialect.otherSessions(*s) != 1 && t.elapsed() < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(dialect.otherSessions(*s), 1);
}
