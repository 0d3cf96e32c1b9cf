// Settings over the settings tree, the operation log in the database, the thread log, journal
// events, the SQL trace, worker sessions and work committed alone, on the lane's backend.
#include "core/datamodule.h"
#include "core/frlog.h"
#include "core/globals.h"
#include "core/jrneventtools.h"
#include "core/messages.h"
#include "core/mtlog.h"
#include "core/settings.h"
#include "core/sqltrace.h"
#include "db/packages.h"
#include "db/query.h"
#include "saveddirs.h"
#include "server/server.h"
#include "testdb.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

class CoreDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        server::registerPackages();
        ASSERT_TRUE(tmp.isValid());
        dir = tmp.path() + QLatin1Char('/');
        DM->OSMain.open(db.database(), db.schema());
        server::installSchema(DM->OSMain);
        DM->OSMain.commit();
        LOGSDIR = dir;
        EMGLOGSDIR.clear();
        DAILY = DBLOGS = FULLTRACE = false;
        HeadlessMode = false;
        SettingsRoot.clear();
        SetMessageBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(AnswerNo);
        });
    }
    void TearDown() override {
        SetMessageBoxHook({});
        DBLOGS = FULLTRACE = false;
        SettingsRoot.clear();
        DM->OSMain.close();
    }

    void exec(const QString &sql, const QVariantMap &binds = {}) {
        db::Query q(DM->OSMain, sql);
        for (auto it = binds.begin(); it != binds.end(); ++it)
            q.bind(it.key(), it.value());
        q.execute();
    }
    QString table(const QString &name) const { return db.schema() + QLatin1Char('.') + name; }
    void setupRow(int id, QVariant owner, const QString &name, const QString &value = {}) {
        exec("insert into " + table("SETUP") +
                 " (ID_SETUP, ID_SETUPOWN, NAME, VALUE) values (:ID, :OWN, :NAME, :VALUE)",
             {{"ID", id}, {"OWN", owner}, {"NAME", name}, {"VALUE", value}});
    }
    QList<QStringList> logRows() {
        db::Query q(DM->OSMain, "select KIND, TEXT from " + table("LOGS") + " order by ID_LOGS");
        q.execute();
        QList<QStringList> rows;
        while (q.next())
            rows << QStringList{q.field(0).toString(), q.field(1).toString()};
        return rows;
    }
    QByteArray dayFile() const {
        QFile f(dir + QDate::currentDate().toString("yyyyMMdd") + ".Ptk");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    testdb::TestDatabase db;
    TDM dm;
    QTemporaryDir tmp;
    QString dir;
    QStringList boxes;
    SavedDirs savedDirs; // the folder settings put back right after TearDown
};

TEST_F(CoreDbTest, SettingsPrecedenceOfRootsIniAndDefault) {
    setupRow(1, {}, DefaultSettingsRoot);
    setupRow(2, 1, "SLEEPTIME", "60");
    setupRow(3, {}, "Филиал");
    setupRow(4, 3, "SLEEPTIME", "30");
    setupRow(5, 1, "Сервер IP");
    setupRow(6, 5, "HOSTPORT", "70000");
    QFile ini(dir + "tarvolt.ini");
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Common]\nSLEEPTIME=45\nARMS=1,,x,0,3\n");
    ini.close();
    TreeSettingsSource source(DM->OSMain, dir + "tarvolt.ini");

    SettingsRoot = "Филиал";
    ASSERT_TRUE(LoadSettings(source));
    EXPECT_EQ(SLEEPTIME, 30);
    EXPECT_EQ(HOSTPORT, 4464);
    EXPECT_EQ(ARMSList, QList<int>({1, 3}));

    exec("update " + table("SETUP") + " set VALUE = null where ID_SETUP = 4");
    ASSERT_TRUE(LoadSettings(source));
    EXPECT_EQ(SLEEPTIME, 60);

    exec("delete from " + table("SETUP") + " where ID_SETUP = 2");
    ASSERT_TRUE(LoadSettings(source));
    EXPECT_EQ(SLEEPTIME, 45);

    SettingsRoot.clear();
    TreeSettingsSource noIni(DM->OSMain, dir + "none.ini");
    ASSERT_TRUE(LoadSettings(noIni));
    EXPECT_EQ(SLEEPTIME, 0);

    setupRow(7, 1, "KAVCODEPAGE", " 866");
    setupRow(8, 1, "OWNNODE", "abc");
    EXPECT_FALSE(LoadSettings(source));
    EXPECT_FALSE(KAVCODEPAGE);
    EXPECT_EQ(SettingsRefusal(), "Значение для настройки OWNNODE должно быть целым числом");
}

TEST_F(CoreDbTest, DatabaseLogTakesAMessageInOneCall) {
    DBLOGS = true;
    int fed = 0;
    SetLogWindowSink([&](const QString &) { ++fed; });
    LogMessage("one\r\ntwo");
    LogMessage(QString(5000, QLatin1Char('x')));
    SetLogWindowSink({});
    const auto rows = logRows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0], QStringList({"0", "one\r\ntwo"}));
    EXPECT_EQ(rows[1][1], QString(4000, QLatin1Char('x')));
    EXPECT_EQ(fed, 2);
    EXPECT_TRUE(dayFile().isEmpty());
}

TEST_F(CoreDbTest, ThreadLogWritesThroughItsOwnSession) {
    auto worker = db.open();
    server::installSchema(*worker, true);
    TThreadLog log(worker.get());
    log.Write(QString(5000, QLatin1Char('y')), 0);
    worker->commit();
    const auto rows = logRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0], QStringList({"0", QString(4000, QLatin1Char('y'))}));
}

TEST_F(CoreDbTest, WorkerSessionWorksInTheProgramsContext) {
    db::PackageContext &shared = DM->OSMain.context();
    shared.module = "Tarvoltine";
    shared.computerName = "ws-7";
    shared.noFwn = true;
    shared.values.insert("route", 5);
    CurrentUserId = "clerk";
    CurrentUserIsAdmin = true;
    const db::PackageContext program = ProgramContext();
    CurrentUserId.clear();
    CurrentUserIsAdmin = false;

    auto worker = db.open();
    server::installSchema(*worker, true);
    PrepareWorkerSession(*worker, program);
    db::Packages::call(*worker, "QVT_COMMON.INS_LOG", {{"P_KIND", 0}, {"P_TEXT", "from a worker"}});
    worker->commit();

    db::Query q(DM->OSMain, "select USERNICK, MODULE, COMPUTERNAME from " + table("LOGS"));
    q.execute();
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.field(0).toString(), "clerk");
    EXPECT_EQ(q.field(1).toString(), "Tarvoltine");
    EXPECT_EQ(q.field(2).toString(), "ws-7");
    EXPECT_TRUE(worker->context().isUserAdmin);
    EXPECT_TRUE(worker->context().noFwn);
    EXPECT_TRUE(worker->context().values.isEmpty()); // the shared session's package state stays
}

TEST_F(CoreDbTest, CommitAloneNeverTakesPendingWorkAlong) {
    auto other = db.open();
    const auto names = [&] {
        db::Query q(*other, "select NAME from " + table("SETUP") + " order by ID_SETUP");
        q.execute();
        QStringList list;
        while (q.next())
            list << q.field(0).toString();
        return list;
    };
    const auto insertOn = [&](db::Session &on, int id, const QString &name) {
        db::Query q(on, "insert into " + table("SETUP") + " (ID_SETUP, NAME) values (:ID, :NAME)");
        q.bind("ID", id);
        q.bind("NAME", name);
        q.execute();
    };

    CommitAlone(DM->OSMain, [&](db::Session &on) { insertOn(on, 1, "alone"); });
    EXPECT_FALSE(DM->OSMain.inTransaction());
    EXPECT_EQ(names(), QStringList({"alone"}));

    setupRow(2, {}, "pending");
    ASSERT_TRUE(DM->OSMain.inTransaction());
    bool ran = false;
    const auto beside = [&] {
        CommitAlone(DM->OSMain, [&](db::Session &on) {
            ran = true;
            EXPECT_NE(&on, &DM->OSMain);
            insertOn(on, 3, "beside");
        });
    };
    if (testdb::postgresLane()) {
        beside();
        EXPECT_EQ(names(), QStringList({"alone", "beside"}));
    } else {
        // One writer at a time: refused at once instead of waiting for its own lock.
        try {
            beside();
            ADD_FAILURE() << "work beside pending work was not refused";
        } catch (const db::DbError &e) {
            EXPECT_EQ(e.code(), db::DbError::Locked);
            EXPECT_EQ(e.message(),
                      "Действие не выполнено: есть несохранённые изменения. Сохраните или "
                      "отмените их и повторите действие.");
        }
        EXPECT_FALSE(ran);
    }
    EXPECT_TRUE(DM->OSMain.inTransaction());
    DM->OSMain.rollback();
    EXPECT_EQ(names(),
              testdb::postgresLane() ? QStringList({"alone", "beside"}) : QStringList({"alone"}));
}

TEST_F(CoreDbTest, CommitAloneStopsAtItsOwnPendingLockAndWaitsForAnotherSessions) {
    if (!testdb::postgresLane())
        GTEST_SKIP() << "SQLite refuses any work beside pending work (test above)";
    setupRow(1, {}, "first");
    setupRow(2, {}, "second");
    DM->OSMain.commit();
    const auto rename = [&](db::Session &on, int id, const QString &name) {
        db::Query q(on, "update " + table("SETUP") + " set NAME = :NAME where ID_SETUP = :ID");
        q.bind("ID", id);
        q.bind("NAME", name);
        q.execute();
    };
    auto other = db.open();
    const auto nameOf = [&](int id) {
        db::Query q(*other);
        return q
            .scalar("select NAME from " + table("SETUP") +
                    " where ID_SETUP = " + QString::number(id))
            .toString();
    };
    rename(DM->OSMain, 2, "pending");
    ASSERT_TRUE(DM->OSMain.inTransaction());

    // The row the pending work locked: refused long before the 15 s lock timeout.
    QElapsedTimer clock;
    clock.start();
    try {
        CommitAlone(DM->OSMain, [&](db::Session &on) {
            rename(on, 1, "beside");
            rename(on, 2, "beside");
        });
        ADD_FAILURE() << "work waiting for the pending work's own lock was not refused";
    } catch (const db::DbError &e) {
        EXPECT_EQ(e.code(), db::DbError::Locked);
        EXPECT_EQ(e.message(), "Действие не выполнено: есть несохранённые изменения. Сохраните или "
                               "отмените их и повторите действие.");
    }
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(nameOf(1), "first"); // nothing of the refused work is kept
    EXPECT_TRUE(DM->OSMain.inTransaction());

    // A row another session holds is waited for until that session lets go.
    rename(*other, 1, "other");
    clock.restart(); // before the release can begin, however late this thread runs again
    std::thread release([&] {
        QThread::msleep(700);
        other->rollback();
    });
    EXPECT_NO_THROW(CommitAlone(DM->OSMain, [&](db::Session &on) { rename(on, 1, "beside"); }));
    release.join();
    EXPECT_GE(clock.elapsed(), 700);
    EXPECT_EQ(nameOf(1), "beside");

    DM->OSMain.rollback();
    EXPECT_EQ(nameOf(2), "second");
}

TEST_F(CoreDbTest, FailedDatabaseLogEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    exec("drop table " + table("LOGS"));
    DM->OSMain.commit();
    DBLOGS = true;
    EXPECT_EXIT(LogMessage("lost"), ::testing::ExitedWithCode(254), "");
}

TEST_F(CoreDbTest, FailedThreadLogIsReportedToTheFileFirst) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    exec("drop table " + table("LOGS"));
    DM->OSMain.commit();
    TThreadLog log(&DM->OSMain);
    // The dying child runs this test anew with a directory of its own; it writes into ours.
    if (!qEnvironmentVariableIsSet("TARV_TEST_LOGDIR"))
        qputenv("TARV_TEST_LOGDIR", dir.toUtf8());
    ASSERT_EXIT(
        {
            LOGSDIR = qEnvironmentVariable("TARV_TEST_LOGDIR");
            log.Write("сообщение", 0);
        },
        ::testing::ExitedWithCode(254), "");
    qunsetenv("TARV_TEST_LOGDIR");
    EXPECT_TRUE(dayFile().contains(" \xEF\xF0\xE8 \xE7\xE0\xEF\xE8\xF1\xE8 \xE2 \xEF\xF0\xEE"
                                   "\xF2\xEE\xEA\xEE\xEB \xF1\xEE\xEE\xE1\xF9\xE5\xED\xE8\xFF "
                                   "\"\xF1\xEE\xEE\xE1\xF9\xE5\xED\xE8\xE5\""));
    EXPECT_TRUE(VerifyLogFile(dir + QDate::currentDate().toString("yyyyMMdd") + ".Ptk"));
}

TEST_F(CoreDbTest, JournalEventsByTypeCode) {
    exec("insert into " + table("SEVENT") + " (ID_SEVENT, CODE, TEXT) values (5, 70, 'sign')");
    // With no transaction open the event is stored at once and its key is known.
    DM->OSMain.commit();
    const int id = CreateJournalEvent(70, QString(4100, QLatin1Char('e')), "", "", 1);
    EXPECT_GT(id, 0);
    db::Query q(DM->OSMain, "select ID_SEVENT, TEXT, DEFER from " + table("JRNEVENT") +
                                " where ID_JRNEVENT = :ID");
    q.bind("ID", id);
    q.execute();
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.field(0).toInt(), 5);
    EXPECT_EQ(q.field(1).toString().size(), 4000);
    EXPECT_EQ(q.field(2).toInt(), 1);

    EXPECT_EQ(CreateJournalEvent(999, "текст", "u1", "u2", 1), 0);
    EXPECT_TRUE(dayFile().contains(
        "QVT_ALERTS.CREATJRNEVENTMAIL: \xEE\xF8\xE8\xE1\xEA\xE0 \xE2\xFB\xEF\xEE\xEB\xED\xE5\xED"
        "\xE8\xFF, \xEF\xE0\xF0\xE0\xEC\xE5\xF2\xF0\xFB: TypEvent=999, Text='"));
}

TEST_F(CoreDbTest, TraceShowsStatementsAndHidesPasswords) {
    FULLTRACE = true;
    TEMPDIR = dir;
    InstallSqlTrace();
    {
        db::Query q(DM->OSMain, "select :P_NAME, :P_PASSWORD, :NEWPAROL from " + table("SETUP"));
        q.bind("P_NAME", "visible-name");
        q.bind("P_PASSWORD", "secret-1");
        q.bind("NEWPAROL", "secret-2");
        q.execute();
    }
    const QString mainFile = SqlTraceFileName(dir);
    QString workerFile;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        workerFile = SqlTraceFileName(dir);
        auto s = db.open();
        db::Query(*s, "select count(*) from " + table("SETUP")).execute();
    }));
    worker->start();
    ASSERT_TRUE(worker->wait(30000));
    db::Session::setGlobalTraceHook({});

    QFile f(mainFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString trace = QString::fromUtf8(f.readAll());
    EXPECT_TRUE(trace.contains("Query Start")) << trace.toStdString();
    EXPECT_TRUE(trace.contains(" SQL =  select :P_NAME"));
    EXPECT_TRUE(trace.contains("P_NAME = visible-name"));
    EXPECT_TRUE(trace.contains("P_PASSWORD = ***"));
    EXPECT_TRUE(trace.contains("NEWPAROL = ***"));
    EXPECT_FALSE(trace.contains("secret"));
    EXPECT_TRUE(trace.contains("Query End"));
    EXPECT_TRUE(trace.contains(" ms\n \r\n"));
    EXPECT_NE(workerFile, mainFile);
    // Only the owner reads a trace.
    EXPECT_TRUE(f.permissions().testFlag(QFile::ReadOwner));
    EXPECT_FALSE(f.permissions() &
                 (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther));
    QFile wf(workerFile);
    ASSERT_TRUE(wf.open(QIODevice::ReadOnly));
    EXPECT_TRUE(wf.readAll().contains("select count(*)"));
}

} // namespace
