// The program on a demo installation: headless runs through the real executable with their
// exit codes and log lines, and the interactive start-up in this process with its splash,
// main window and close.
#include "admin/admin.h"
#include "admin/frworkusers.h"
#include "core/datamodule.h"
#include "core/frlog.h"
#include "core/globals.h"
#include "core/messages.h"
#include "core/persist.h"
#include "core/settings.h"
#include "core/toolsbtr.h"
#include "db/dataset.h"
#include "db/dialect.h"
#include "db/query.h"
#include "db/session.h"
#include "demoinstall.h"
#include "demousers.h"
#include "exchange/exchange.h"
#include "forms/forms.h"
#include "forms/framegrid.h"
#include "server/server.h"
#include "shell/dayopcl.h"
#include "shell/entry.h"
#include "shell/frlogo.h"
#include "shell/maincnt.h"
#include "testdb.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QSettings>
#include <QStatusBar>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <vector>

namespace {

const QString AdminPassword = QStringLiteral("demo-pw");

QString program() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/tarvoltine");
}

using demoinstall::anyContains;
using demoinstall::logLines;

struct RunResult {
    int exitCode = -1;
    QString stdErr;
};

class Program : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home = new QTemporaryDir;
        ASSERT_TRUE(home->isValid());
        server::InstallOptions options;
        options.dir = home->path() + QStringLiteral("/demo");
        options.adminPassword = AdminPassword;
        options.documents = 0;
        // On the PostgreSQL lane the installation's database is the lane's (the tests that open
        // its SQLite file run on the SQLite lane only).
        if (testdb::postgresLane()) {
            database = new testdb::TestDatabase;
            options.database = database->database();
            options.schema = database->schema();
        }
        // The installer puts the signing plug-in and the users' keys into the installation; the
        // cycle signs in with the administrator's key (/U, /C).
        installed = new server::InstallResult(server::install(options));
        adminKey = testdb::demoKeyId(*installed, QStringLiteral("admin"));
    }
    static void TearDownTestSuite() {
        delete home;
        home = nullptr;
        delete database;
        database = nullptr;
        delete installed;
        installed = nullptr;
    }

    // A setting of the installation's settings tree, as the settings editor writes it.
    static void setSetting(const QString &name, const QString &value) {
        db::Session s;
        s.open(installed->database, installed->schema);
        db::Query q(
            s, QStringLiteral("update %1.SETUP set VALUE = :V where NAME = :N").arg(s.schema()));
        q.bind(QStringLiteral("V"), value);
        q.bind(QStringLiteral("N"), name);
        q.execute();
        s.commit();
        s.close();
    }

    static QString installDir() { return home->path() + QStringLiteral("/demo"); }
    static QString logsDir() { return installDir() + QStringLiteral("/Logs"); }
    static void clearLogs() {
        QDir d(logsDir());
        for (const QString &name : d.entryList({QStringLiteral("*.Ptk")}, QDir::Files))
            d.remove(name);
    }

    RunResult run(const QStringList &args, const QString &workDir = {}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARVOLTINE_HOME"), installDir());
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(workDir.isEmpty() ? home->path() : workDir);
        p.start(program(), args);
        EXPECT_TRUE(p.waitForFinished(60000)) << "the program did not end";
        return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardError())};
    }

    // Starts the program headless on a macro module of that name whose Main runs the body (by
    // default a loop that never ends).
    static void startEndlessMacro(QProcess &p, const QString &module,
                                  const QByteArray &body = "while true do end") {
        QFile mac(installDir() + QStringLiteral("/Macro/") + module + QStringLiteral(".MAC"));
        if (mac.open(QIODevice::WriteOnly))
            mac.write("function Main() " + body + " end\n");
        mac.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARVOLTINE_HOME"), installDir());
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(home->path());
        p.start(program(),
                {"/M", module.toLower(), "/MF", "Main", "/B", "/L", "admin", "/P", AdminPassword});
    }

    // Starts the program on the offscreen platform on the installation in that directory, the
    // sign-on's password in TARV_PASSWORD (none when empty), and expects it to end by itself with
    // 255, the reason on its standard error and in the log of that directory.
    static void expectUnattendedStartFails(const QString &home, const QStringList &args,
                                           const QString &password, const QString &reason,
                                           const QString &logDir) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARVOLTINE_HOME"), home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.remove(QStringLiteral("TARV_PASSWORD"));
        if (!password.isEmpty())
            env.insert(QStringLiteral("TARV_PASSWORD"), password);
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(home);
        p.start(program(), args);
        const bool ended = p.waitForFinished(120000);
        if (!ended) {
            p.kill();
            p.waitForFinished();
        }
        ASSERT_TRUE(ended) << "the program waits for an answer nobody gives";
        const QString stdErr = QString::fromLocal8Bit(p.readAllStandardError());
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 255) << stdErr.toStdString();
        EXPECT_TRUE(stdErr.contains(reason)) << stdErr.toStdString();
        const QStringList lines = logLines(logDir);
        EXPECT_TRUE(anyContains(lines, reason)) << lines.join('\n').toStdString();
    }

    // Waits until the file exists while the program runs (or 60 s have passed).
    static bool waitForFile(const QProcess &p, const QString &path) {
        QElapsedTimer t;
        t.start();
        while (!QFile::exists(path) && p.state() == QProcess::Running && t.elapsed() < 60000)
            QThread::msleep(10);
        return QFile::exists(path);
    }

    static QTemporaryDir *home;
    static testdb::TestDatabase *database;
    static server::InstallResult *installed;
    static QString adminKey; // the administrator's signing key
};

QTemporaryDir *Program::home = nullptr;
QString Program::adminKey;
testdb::TestDatabase *Program::database = nullptr;
server::InstallResult *Program::installed = nullptr;

// The program started with /B offscreen runs its background cycle every second. With the crypto
// values /U and /C (the passwords also from TARV_PASSWORD and TARV_KEY_PASSWORD) it signs the
// signing plug-in in with them and never shows the sign-in dialog (a dialog nobody answers would
// hold the first cycle for good); without them the first cycle names what is missing, once, and
// every cycle goes on without the exchange.
TEST_F(Program, BackgroundCycleOffscreenSignsInWithTheCommandLineValues) {
    setSetting(QStringLiteral("SLEEPTIME"), QStringLiteral("1"));
    const QString cycle = QStringLiteral("Сеанс фоновой обработки...");
    const QString missing = QStringLiteral("Инициализация криптоплагина C_OPENSSL: не заданы "
                                           "пользователь (/U) и пароль (/C) в командной строке");
    const QString skipped =
        QStringLiteral("Криптоплагины не готовы к работе: прием и отправка сеансов пропущены");
    // The passwords come from the command line or, out of the other local users' sight, from
    // the environment.
    const QStringList password{"/P", AdminPassword};
    const struct {
        QStringList args;
        bool fromEnvironment;
        bool signedIn;
    } runs[] = {{password + QStringList{"/U", adminKey, "/C", AdminPassword}, false, true},
                {QStringList{"/U", adminKey}, true, true},
                {password, false, false}};
    for (const auto &c : runs) {
        clearLogs();
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARVOLTINE_HOME"), installDir());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        if (c.fromEnvironment) {
            env.insert(QStringLiteral("TARV_PASSWORD"), AdminPassword);
            env.insert(QStringLiteral("TARV_KEY_PASSWORD"), AdminPassword);
        }
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(home->path());
        p.start(program(), QStringList{"/B", "/L", "admin"} + c.args);
        ASSERT_TRUE(p.waitForStarted());
        const auto cycles = [&] { return logLines(logsDir()).filter(cycle).size(); };
        QElapsedTimer t;
        t.start();
        while (cycles() < 3 && t.elapsed() < 60000 && p.state() == QProcess::Running)
            QThread::msleep(100);
        p.kill();
        p.waitForFinished(10000);
        const QStringList lines = logLines(logsDir());
        EXPECT_GE(cycles(), 3) << "a cycle held by a dialog\n" << lines.join('\n').toStdString();
        // Said once, not at every cycle.
        EXPECT_EQ(lines.filter(missing).size(), c.signedIn ? 0 : 1)
            << lines.join('\n').toStdString();
        EXPECT_EQ(anyContains(lines, skipped), !c.signedIn) << lines.join('\n').toStdString();
        EXPECT_FALSE(anyContains(lines, QStringLiteral("Ошибка выполнения фоновой обработки")))
            << lines.join('\n').toStdString();
    }
    setSetting(QStringLiteral("SLEEPTIME"), QStringLiteral("0"));
}

// A program that serves an exchange node while its background cycle is off (SLEEPTIME 0, the
// demo's value) exchanges nothing: it says so once at start, with the setting to change.
TEST_F(Program, BackgroundOffWithExchangeNodesIsLoggedOnceAtStart) {
    const auto nodeRow = [](const QString &sql) {
        db::Session s;
        s.open(installed->database, installed->schema);
        db::Query(s, sql.arg(s.schema())).execute();
        s.commit();
        s.close();
    };
    nodeRow(QStringLiteral("insert into %1.NODE (ID_NODE, CODE, TEXT, ARMID) values (902, 2, "
                           "'Филиал', 1)"));
    const QString off = QStringLiteral("Фоновая обработка выключена (SLEEPTIME = 0, \"Настройки "
                                       "системы\"): узлы 2 не вызываются, сеансы файлового шлюза "
                                       "не принимаются и не отправляются, принятые документы не "
                                       "обрабатываются");
    clearLogs();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARVOLTINE_HOME"), installDir());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(home->path());
    p.start(program(),
            {"/B", "/L", "admin", "/P", AdminPassword, "/U", adminKey, "/C", AdminPassword});
    ASSERT_TRUE(p.waitForStarted());
    QElapsedTimer t;
    t.start();
    while (!anyContains(logLines(logsDir()), off) && t.elapsed() < 60000 &&
           p.state() == QProcess::Running)
        QThread::msleep(100);
    p.kill();
    p.waitForFinished(10000);
    const QStringList lines = logLines(logsDir());
    EXPECT_EQ(lines.filter(off).size(), 1) << lines.join('\n').toStdString();
    nodeRow(QStringLiteral("delete from %1.NODE where ID_NODE = 902"));
}

TEST_F(Program, OptionFailuresEndWith255AndAreLogged) {
    const struct {
        QStringList args;
        QString message;
    } cases[] = {
        {{"/V", "abc"}, "Не задано Состояние \"ИЗ\" шага для безинтерфейсного режима"},
        {{"/B", "/L", "admin", "/M"}, "Не задано имя макрофайла для безинтерфейсного режима"},
        {{"/V", "5"}, "Не задана учетная запись для безинтерфейсного режима"},
    };
    for (const auto &c : cases) {
        QTemporaryDir start;
        const RunResult r = run(c.args, start.path());
        EXPECT_EQ(r.exitCode, 255) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.stdErr.contains(c.message)) << r.stdErr.toStdString();
        // Before the settings are read the log is written under the installation, never in the
        // caller's working directory.
        EXPECT_TRUE(anyContains(logLines(installDir()), c.message))
            << c.args.join(' ').toStdString();
        EXPECT_TRUE(logLines(start.path()).isEmpty()) << c.args.join(' ').toStdString();
    }
}

TEST_F(Program, MissingDatabaseInTheConfigurationFailsTheStart) {
    QTemporaryDir other;
    QFile ini(other.path() + QStringLiteral("/tarvolt.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Common]\nUSERNAME=tarv\n");
    ini.close();
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARVOLTINE_HOME"), other.path());
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(other.path());
    p.start(program(), {"/V", "5", "/B", "/L", "admin", "/P", AdminPassword});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 255);
    const QString expected =
        QStringLiteral("Ненормальный старт : В конфигурационном файле не указано имя БД!") +
        other.path();
    EXPECT_TRUE(anyContains(logLines(other.path()), expected));
}

// A database file put back under another name, or damaged, ends the start with a Russian text
// naming it, and the file stays as it was: none is made in place of a missing one. Several
// programs fail at once, each ending as it should while the batch sign-in's own session still
// works on the file.
TEST_F(Program, AMissingOrDamagedDatabaseFileFailsTheStart) {
    QTemporaryDir other;
    const QString missing = other.path() + QStringLiteral("/missing.db"),
                  damaged = other.path() + QStringLiteral("/damaged.db");
    const QByteArray text = "[Common]\nDATABASE=x\n";
    QFile bad(damaged);
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write(text);
    bad.close();
    const struct {
        QString database, expected;
    } cases[] = {
        {missing, QStringLiteral("Ненормальный старт : Не найден файл базы данных ") + missing +
                      QStringLiteral(", указанный в tarvolt.ini (DATABASE)")},
        {damaged, QStringLiteral("Ненормальный старт : Не удалось открыть базу данных ") + damaged +
                      QStringLiteral(": Файл базы данных поврежден или не является базой данных "
                                     "SQLite. Восстановите его из резервной копии; если ошибка "
                                     "повторится, сообщите администратору")},
    };
    for (const auto &c : cases) {
        QFile ini(other.path() + QStringLiteral("/tarvolt.ini"));
        ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
        ini.write("[Common]\nUSERNAME=tarv\nSHEMA=TARV\nDATABASE=" + c.database.toUtf8() + "\n");
        ini.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARVOLTINE_HOME"), other.path());
        std::vector<std::unique_ptr<QProcess>> programs;
        for (int i = 0; i < 12; ++i) {
            programs.push_back(std::make_unique<QProcess>());
            QProcess &p = *programs.back();
            p.setProcessEnvironment(env);
            p.setWorkingDirectory(other.path());
            p.start(program(), {"/V", "5", "/B", "/L", "admin", "/P", AdminPassword});
        }
        for (const auto &p : programs) {
            ASSERT_TRUE(p->waitForFinished(60000));
            EXPECT_EQ(p->exitStatus(), QProcess::NormalExit) << c.database.toStdString();
            EXPECT_EQ(p->exitCode(), 255) << c.database.toStdString();
        }
        EXPECT_TRUE(anyContains(logLines(other.path()), c.expected))
            << logLines(other.path()).join(u'\n').toStdString();
    }
    EXPECT_FALSE(QFile::exists(missing));
    ASSERT_TRUE(bad.open(QIODevice::ReadOnly));
    EXPECT_EQ(bad.readAll(), text);
}

// A program nobody watches (/B on the offscreen platform) that cannot start opens no box: it
// ends with 255 at once, the reason in its log and on its standard error. The day not open;
// on SQLite the database file missing or held by another program (waited for once, as long as a
// lock is waited for); on PostgreSQL a database that is not there or a server that does not
// answer.
TEST_F(Program, AnUnattendedStartThatFailsEndsWith255SayingWhy) {
    const bool pg = testdb::postgresLane();
    QTemporaryDir other;
    // The installation's configuration with another database.
    const auto configure = [&](const QString &database) {
        QFile ini(other.path() + QStringLiteral("/tarvolt.ini"));
        if (!ini.open(QIODevice::WriteOnly))
            return;
        ini.write("[Common]\nUSERNAME=tarv\nSHEMA=" + installed->schema.toUtf8() +
                  "\nDATABASE=" + database.toUtf8() + "\n");
    };
    const auto elsewhere = [&](const QString &what, const QString &value) {
        QUrl url(installed->database);
        if (what == QLatin1String("path"))
            url.setPath(value);
        else
            url.setPort(value.toInt());
        return url.toString();
    };
    sqlite3 *holder = nullptr;
    std::vector<qint64> openDays;
    const struct {
        const char *what;
        bool onPg, onSqlite, inOther;
        std::function<void()> before, after;
        QString database, reason;
    } cases[] = {
        {"day not open",
         true,
         true,
         false,
         [&] {
             db::Session s;
             s.open(installed->database, installed->schema);
             db::Query q(
                 s, QStringLiteral("select ID_DATES from %1.DATES where IsZ = 0").arg(s.schema()));
             q.execute();
             while (q.next())
                 openDays.push_back(q.field(0).toLongLong());
             db::Query(s,
                       QStringLiteral("update %1.DATES set IsZ = 1 where IsZ = 0").arg(s.schema()))
                 .execute();
             s.commit();
         },
         [&] {
             db::Session s;
             s.open(installed->database, installed->schema);
             for (qint64 id : openDays) {
                 db::Query q(s, QStringLiteral("update %1.DATES set IsZ = 0 where ID_DATES = :I")
                                    .arg(s.schema()));
                 q.bind(QStringLiteral("I"), id);
                 q.execute();
             }
             s.commit();
         },
         {},
         QStringLiteral("Операционный день не открыт")},
        {"file missing", false, true, true, [] {}, [] {}, other.path() + QStringLiteral("/gone.db"),
         QStringLiteral("Не найден файл базы данных")},
        {"file held", false, true, true,
         [&] {
             // another program holds the file for its own while it writes
             sqlite3_open(installed->database.toUtf8().constData(), &holder);
             sqlite3_exec(holder,
                          "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                          "UPDATE SETUP SET VALUE = VALUE WHERE NAME = 'SLEEPTIME';",
                          nullptr, nullptr, nullptr);
         },
         [&] {
             sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
             sqlite3_close(holder);
         },
         installed->database, QStringLiteral("Ненормальный старт : ")},
        {"no such database", true, false, true, [] {}, [] {},
         pg ? elsewhere(QStringLiteral("path"), QStringLiteral("/tarv_no_such_database"))
            : QString(),
         QStringLiteral("Ненормальный старт : ")},
        {"server away", true, false, true, [] {}, [] {},
         pg ? elsewhere(QStringLiteral("port"), QStringLiteral("1")) : QString(),
         QStringLiteral("Ненормальный старт : ")},
    };
    for (const auto &c : cases) {
        if (pg ? !c.onPg : !c.onSqlite)
            continue;
        SCOPED_TRACE(c.what);
        const QString home = c.inOther ? other.path() : installDir();
        if (c.inOther)
            configure(c.database);
        clearLogs();
        c.before();
        expectUnattendedStartFails(home, {"/B", "/L", "admin", "/U", adminKey}, AdminPassword,
                                   c.reason, c.inOther ? other.path() : logsDir());
        c.after();
    }
}

TEST_F(Program, HeadlessCycleStartsLogsOnAndRunsTheCommand) {
    const RunResult r = run(
        {"/v", "5", "/b", "/l", "admin", "/p", AdminPassword, "/u", adminKey, "/c", AdminPassword});
    const QStringList lines = logLines(logsDir());
    for (const char *expected : {"Начало работы", "Версия: ", "Открыт день ",
                                 "Безинтерфейсный режим", "Запуск ZEZ-I", "Окончание работы"})
        EXPECT_TRUE(anyContains(lines, QString::fromUtf8(expected))) << expected;
    // Without a step engine no step of state 5 exists: the run must not end as a success.
    if (r.exitCode != 0) {
        EXPECT_EQ(r.exitCode, 255);
        EXPECT_TRUE(anyContains(lines, QStringLiteral("Не найден шаг состояния 5")))
            << r.stdErr.toStdString();
    }
}

TEST_F(Program, HeadlessMacroRunEndsWithZero) {
    QFile mac(installDir() + QStringLiteral("/Macro/JOB.MAC"));
    ASSERT_TRUE(mac.open(QIODevice::WriteOnly));
    mac.write("function Run(text)\n  return text == \"x y\"\nend\n");
    mac.close();
    const RunResult r = run(
        {"/M", "job.mac", "/MF", "Run", "/MP", "x y", "/B", "/L", "admin", "/P", AdminPassword});
    EXPECT_EQ(r.exitCode, 0) << r.stdErr.toStdString();
    EXPECT_TRUE(anyContains(logLines(logsDir()), QStringLiteral("Безинтерфейсный режим")));
}

TEST_F(Program, HeadlessMacroFailuresEndWith255) {
    QFile mac(installDir() + QStringLiteral("/Macro/FAILS.MAC"));
    ASSERT_TRUE(mac.open(QIODevice::WriteOnly));
    mac.write("function No() return false end\n"
              "function Bad() error('FAILS-RUN-ERROR') end\n");
    mac.close();
    QFile syn(installDir() + QStringLiteral("/Macro/BROKEN.MAC"));
    ASSERT_TRUE(syn.open(QIODevice::WriteOnly));
    syn.write("function Main( end\n");
    syn.close();
    const struct {
        const char *module, *procedure;
        int exitCode;
        const char *logged;
    } cases[] = {
        {"fails", "No", 0, "Окончание работы"},
        {"fails", "Bad", 255, "FAILS-RUN-ERROR"},
        {"fails", "Missing", 255, "Не найдена процедура"},
        {"broken", "Main", 255, "BROKEN.MAC строка 1"},
        {"nosuch", "Main", 255, "Не найден файл NOSUCH.MAC"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.module) + "." + c.procedure);
        clearLogs();
        const RunResult r =
            run({"/M", c.module, "/MF", c.procedure, "/B", "/L", "admin", "/P", AdminPassword});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.stdErr.toStdString();
        const QStringList lines = logLines(logsDir());
        EXPECT_TRUE(anyContains(lines, QString::fromUtf8(c.logged)))
            << lines.join('\n').toStdString();
        EXPECT_TRUE(anyContains(lines, QStringLiteral("Окончание работы")));
    }
}

// A user without rights cannot run a macro module headless: the module below would make him an
// administrator. Holding the right of a menu item that runs the module lets it run.
TEST_F(Program, HeadlessMacroNeedsTheRightOfAMenuItemRunningIt) {
    if (testdb::postgresLane())
        GTEST_SKIP() << "the test writes into the installation's SQLite file";
    QFile mac(installDir() + QStringLiteral("/Macro/EVIL.MAC"));
    ASSERT_TRUE(mac.open(QIODevice::WriteOnly));
    mac.write("function Main()\n"
              "  local q = TKavOraQuery()\n"
              "  q.SqlText = \"update TARV.USERS set SEEK = 1 where USERNICK = 'nobody'\"\n"
              "  if not q:Execute() then error(q.Error) end\n"
              "  OraTrnCommit()\n"
              "end\n");
    mac.close();
    db::Session s;
    s.open(installDir() + QStringLiteral("/tarvolt.db"), QStringLiteral("TARV"));
    const auto exec = [&s](const QString &sql, const QVariantList &values = {}) {
        db::Query q(s, sql);
        for (int i = 0; i < values.size(); ++i)
            q.bind(QStringLiteral("V%1").arg(i), values[i]);
        q.execute();
        s.commit();
    };
    exec(QStringLiteral("insert into TARV.USERS (ID_USERS, USERNICK, PAROL, SEEK) values "
                        "(900, 'nobody', :V0, 0)"),
         {PasswordDigest(QStringLiteral("nobody-pw"))});
    const auto seek = [&s] {
        db::Query q(s);
        const int value =
            q.scalar(QStringLiteral("select SEEK from TARV.USERS where USERNICK = 'nobody'"))
                .toInt();
        s.rollback(); // the next reading sees what the program wrote meanwhile
        return value;
    };
    const QStringList args{"/M", "evil", "/MF", "Main", "/B", "/L", "nobody", "/P", "nobody-pw"};

    clearLogs();
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 255) << r.stdErr.toStdString();
    const QStringList lines = logLines(logsDir());
    EXPECT_TRUE(anyContains(
        lines, QStringLiteral("Нет права запуска макрофайла EVIL.MAC для пользователя nobody")))
        << lines.join('\n').toStdString();
    EXPECT_EQ(seek(), 0);

    // The right of a menu item running the module, granted to him.
    exec(QStringLiteral("insert into TARV.SRIGHT (ID_SRIGHT, CODE, TEXT) values (900, 900, 'x')"));
    exec(QStringLiteral("insert into TARV.NMENU (ID_NMENU, MACROFILE, MACROPROC, ID_SRIGHT) "
                        "values (900, 'Evil.mac', 'Main', 900)"));
    exec(QStringLiteral("insert into TARV.URIGHT (ID_URIGHT, USERNICK, ID_SRIGHT) values "
                        "(900, 'nobody', 900)"));
    r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.stdErr.toStdString();
    EXPECT_EQ(seek(), 1);
}

// The files a run writes into the installation are readable by their owner only.
TEST_F(Program, FilesOfARunAreTheOwnersOnly) {
    clearLogs();
    run({"/V", "5", "/B", "/L", "admin", "/P", AdminPassword, "/U", adminKey, "/C", AdminPassword});
    const auto mode = [](const QString &path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    };
    QStringList files;
    for (const QString &name : QDir(logsDir()).entryList({"*.Ptk"}, QDir::Files))
        files << QDir(logsDir()).filePath(name);
    EXPECT_FALSE(files.isEmpty());
    for (const QString &name : QDir(installDir()).entryList({"tarvolt.*"}, QDir::Files))
        files << QDir(installDir()).filePath(name);
    for (const QString &f : files)
        EXPECT_EQ(mode(f), 0600) << f.toStdString();
    // The list is named: a range over "demoDirectories(...) << dir" would walk a dead temporary.
    QStringList dirs = server::demoDirectories(installDir());
    dirs << installDir();
    for (const QString &d : dirs)
        EXPECT_EQ(mode(d), 0700) << d.toStdString();
}

TEST_F(Program, HeadlessEndlessMacroStopsOnSigterm) {
    clearLogs();
    const QString running = home->path() + QStringLiteral("/endless.running");
    QFile::remove(running);
    QProcess p;
    startEndlessMacro(p, QStringLiteral("ENDLESS"),
                      QStringLiteral(R"(assert(WriteStrToFile("x", "%1")) while true do end)")
                          .arg(running)
                          .toUtf8());
    ASSERT_TRUE(p.waitForStarted());
    ASSERT_TRUE(waitForFile(p, running)) << p.readAllStandardError().toStdString();
    EXPECT_EQ(p.state(), QProcess::Running) << "the endless macro still runs";
    p.terminate();
    ASSERT_TRUE(p.waitForFinished(30000)) << "SIGTERM stops the macro";
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 255);
    const QStringList lines = logLines(logsDir());
    qsizetype stopped = -1, ended = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].contains(
                QStringLiteral("ENDLESS.MAC строка 1[0]: Выполнение макроса прервано")))
            stopped = i;
        if (lines[i].contains(QStringLiteral("Окончание работы")))
            ended = i;
    }
    EXPECT_GE(stopped, 0) << lines.join('\n').toStdString();
    EXPECT_GT(ended, stopped);
}

// A macro killed while it writes a file over and over (a text written over it, a copy of it)
// leaves each file as it was or as written, never cut short, and the program starts again.
TEST_F(Program, MacroKilledWhileWritingLeavesItsFilesWhole) {
    const QString dir = home->path() + QStringLiteral("/written");
    ASSERT_TRUE(QDir().mkpath(dir));
    const QByteArray body = QStringLiteral(R"(  local text = "0123456789abcdef"
  for i = 1, 19 do text = text .. text end
  while true do
    assert(WriteStrToFile(text, "%1/w.txt"))
    assert(CopyFile("%1/w.txt", "%1/c.txt"))
  end)")
                                .arg(dir)
                                .toUtf8();
    const QByteArray whole = QByteArray("0123456789abcdef").repeated(1 << 19);
    const QString first = dir + QStringLiteral("/w.txt");
    for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE(trial);
        clearLogs();
        for (const char *name : {"w.txt", "c.txt"})
            QFile::remove(dir + QLatin1Char('/') + QLatin1String(name));
        QProcess p;
        startEndlessMacro(p, QStringLiteral("REWRITE"), body);
        ASSERT_TRUE(p.waitForStarted());
        // The kill lands at a random point of the writes that follow the first whole file.
        ASSERT_TRUE(waitForFile(p, first)) << p.readAllStandardError().toStdString();
        QThread::msleep(QRandomGenerator::global()->bounded(400));
        ASSERT_EQ(p.state(), QProcess::Running) << p.readAllStandardError().toStdString();
        p.kill();
        p.waitForFinished();
        for (const char *name : {"w.txt", "c.txt"}) {
            QFile f(dir + QLatin1Char('/') + QLatin1String(name));
            if (!f.exists())
                continue;
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            const QByteArray bytes = f.readAll();
            EXPECT_TRUE(bytes == whole) << name << " holds " << bytes.size() << " bytes";
        }
    }
}

// SIGTERM stops a headless macro looping in a finalizer: one Lua would call with its hooks off
// (put into the metatable after setmetatable), and one that runs when the program ends and
// closes the module's state.
TEST_F(Program, HeadlessMacroLoopingInAFinalizerStopsOnSigterm) {
    // Each writes the file named by Reached where it loops for good: in the finalizer the
    // collection runs, or once the module's Main has made the object whose finalizer runs at
    // the end.
    const struct {
        const char *module, *body;
    } shapes[] = {
        {"FINSET", "local mt = {__gc = true}\n"
                   "setmetatable({}, mt)\n"
                   "mt.__gc = function() WriteStrToFile(\"x\", Reached) while true do end end\n"
                   "collectgarbage()\n"},
        {"FINKEEP", "Kept = setmetatable({}, {__gc = function() while true do end end})\n"
                    "WriteStrToFile(\"x\", Reached)\n"},
    };
    for (const auto &shape : shapes) {
        SCOPED_TRACE(shape.module);
        clearLogs();
        const QString reached =
            home->path() + QStringLiteral("/") + shape.module + QStringLiteral(".reached");
        QFile::remove(reached);
        QFile mac(installDir() + QStringLiteral("/Macro/") + shape.module + QStringLiteral(".MAC"));
        ASSERT_TRUE(mac.open(QIODevice::WriteOnly));
        mac.write("Reached = \"" + reached.toUtf8() + "\"\nfunction Main()\n" + shape.body +
                  "end\n");
        mac.close();
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARVOLTINE_HOME"), installDir());
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(home->path());
        p.start(program(), {"/M", QString::fromLatin1(shape.module), "/MF", "Main", "/B", "/L",
                            "admin", "/P", AdminPassword});
        ASSERT_TRUE(p.waitForStarted());
        EXPECT_TRUE(waitForFile(p, reached)) << p.readAllStandardError().toStdString();
        EXPECT_EQ(p.state(), QProcess::Running) << "the finalizer still loops";
        p.terminate();
        EXPECT_TRUE(p.waitForFinished(30000)) << "SIGTERM stops the finalizer";
        if (p.state() != QProcess::NotRunning) {
            p.kill();
            p.waitForFinished();
        }
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_TRUE(anyContains(logLines(logsDir()), QStringLiteral("Окончание работы")));
    }
}

// A sign-on the batch values refuse ends the start with 255, headless or unattended on the
// offscreen platform, and says why in the log and on standard error: the password wrong or not
// given, the user unknown.
TEST_F(Program, ARefusedBatchSignOnEndsTheStartWith255SayingWhy) {
    const QString wrong = QStringLiteral("Неверный пароль пользователя admin");
    const struct {
        const char *what;
        QStringList args;
        QString password; // TARV_PASSWORD, none when empty
        QString reason;
    } cases[] = {
        {"step run, wrong password", {"/V", "5", "/B", "/L", "admin", "/P", "wrong"}, {}, wrong},
        {"offscreen, wrong password", {"/B", "/L", "admin"}, QStringLiteral("wrong"), wrong},
        {"offscreen, no password", {"/B", "/L", "admin", "/U", adminKey}, {}, wrong},
        {"offscreen, unknown user",
         {"/B", "/L", "nosuch"},
         AdminPassword,
         QStringLiteral("Не найден пользователь nosuch")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clearLogs();
        expectUnattendedStartFails(installDir(), c.args, c.password, c.reason, logsDir());
    }
}

// A batch start at an X display that no server answers is a failed start: 255, the reason on
// standard error and in the log, whether the sign-on would be watched or not.
TEST_F(Program, ABatchStartAtADisplayNobodyServesFailsSayingWhy) {
    // a display number no X server of this machine holds: its socket is not there
    int number = 4000 + int(QCoreApplication::applicationPid() % 1000);
    while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)))
        ++number;
    const QString display = QStringLiteral(":%1").arg(number);
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARVOLTINE_HOME"), installDir());
    env.insert(QStringLiteral("DISPLAY"), display);
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(home->path());
    p.start(program(), {"/B", "/L", "admin", "/P", AdminPassword});
    ASSERT_TRUE(p.waitForFinished(60000)) << "the program did not end";
    const QString stdErr = QString::fromLocal8Bit(p.readAllStandardError());
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << stdErr.toStdString();
    EXPECT_EQ(p.exitCode(), 255) << stdErr.toStdString();
    const QString reason = QStringLiteral("Не могу подключиться к дисплею X «%1»").arg(display);
    EXPECT_TRUE(stdErr.contains(reason)) << stdErr.toStdString();
    EXPECT_TRUE(anyContains(logLines(installDir()), reason));
}

// A setting whose value is no integer ends the start naming the setting, once, on standard error
// and in the log of the installation's log directory.
TEST_F(Program, ASettingThatIsNoNumberIsNamedAtTheStart) {
    for (const auto &[setting, value] : {std::pair{"SEANSREPDELAY", "1800"}}) {
        SCOPED_TRACE(setting);
        setSetting(QLatin1String(setting), QStringLiteral("abc"));
        clearLogs();
        const RunResult r = run({"/V", "5", "/B", "/L", "admin", "/P", AdminPassword});
        setSetting(QLatin1String(setting), QLatin1String(value));
        EXPECT_EQ(r.exitCode, 255) << r.stdErr.toStdString();
        const QStringList lines = r.stdErr.split(QLatin1Char('\n'));
        const QString named = QStringLiteral("Значение для настройки %1 должно быть целым числом")
                                  .arg(QLatin1String(setting));
        const QString refused = QStringLiteral("Не могу прочитать настройки из таблицы Setup! ");
        EXPECT_TRUE(anyContains(lines, refused + named)) << lines.join('\n').toStdString();
        EXPECT_EQ(lines.filter(named).size(), 1) << lines.join('\n').toStdString();
        EXPECT_TRUE(anyContains(logLines(logsDir()), refused + named))
            << QDir(installDir()).entryList().join(' ').toStdString();
        EXPECT_TRUE(QDir(installDir()).entryList({QStringLiteral("Logs*.Ptk")}).isEmpty())
            << QDir(installDir()).entryList().join(' ').toStdString();
    }
}

// The interactive start-up in this process, as the entry runs it.
class InteractiveStart : public Program {
protected:
    void SetUp() override {
        qputenv("TARVOLTINE_HOME", installDir().toLocal8Bit());
        SetMessageBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(AnswerOk);
        });
        HeadlessMode = false;
        BatchSignIn = true;
        BatchLogin = QStringLiteral("admin");
        BatchPassword = AdminPassword;
        startDir = QDir::currentPath();
        // Window layouts go to a settings directory of the test.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, layouts.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, layouts.path());
    }
    void TearDown() override {
        SetMessageBoxHook({});
        BatchSignIn = false;
        QDir::setCurrent(startDir);
        qunsetenv("TARVOLTINE_HOME");
    }
    // Another program on the installation, signed on as the administrator in the background.
    void startBeside(QProcess &p) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARVOLTINE_HOME"), installDir());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(home->path());
        p.start(program(), {"/B", "/L", "admin", "/P", AdminPassword});
        ASSERT_TRUE(p.waitForStarted());
    }

    QStringList boxes;
    QString startDir;
    QTemporaryDir layouts;
};

TEST_F(InteractiveStart, SplashThenMainWindowThenClose) {
    TDM dm;
    SplashWindow = new TfrmLogo();
    SplashWindow->show();
    // The splash steps before longer work process events: a zero timer sees their texts.
    QStringList steps;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&steps] {
        if (SplashWindow && (steps.isEmpty() || steps.last() != SplashWindow->lb->text()))
            steps << SplashWindow->lb->text();
        if (SplashWindow && SplashWindow->PB->value() == 6 &&
            !qEnvironmentVariableIsEmpty("TARV_SCREENSHOT_DIR"))
            SplashWindow->grab().save(qEnvironmentVariable("TARV_SCREENSHOT_DIR") + "/splash.png");
    });
    watch.start(0);
    {
        TForm1 form;
        ASSERT_NO_THROW(form.Create()) << boxes.join('\n').toStdString();
        watch.stop();
        EXPECT_EQ(SplashWindow, nullptr);
        EXPECT_TRUE(StartupComplete);
        EXPECT_TRUE(form.timer()->isActive());
        EXPECT_EQ(QDir::currentPath(), QDir(installDir()).absolutePath());
        EXPECT_EQ(CurrentUserId, QStringLiteral("admin"));
        EXPECT_EQ(OperationalDay, QDate::currentDate());
        EXPECT_EQ(form.panelText(2),
                  QStringLiteral("Опер.день: ") +
                      QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy")));
        EXPECT_TRUE(steps.contains(QStringLiteral("Регистрация пользователя")));
        EXPECT_TRUE(steps.contains(QStringLiteral("Инициализация главного меню")));
        EXPECT_LT(steps.indexOf(QStringLiteral("обработка файла конфигурации")),
                  steps.indexOf(QStringLiteral("Установка соединения с БД")));

        form.show();
        form.resize(1000, 640);
        QCoreApplication::processEvents();
        if (!qEnvironmentVariableIsEmpty("TARV_SCREENSHOT_DIR"))
            form.grab().save(qEnvironmentVariable("TARV_SCREENSHOT_DIR") +
                             QStringLiteral("/startup.png"));
        form.close();
    }
    StartupComplete = false;
    // The layouts are kept per installation, not for every installation of the system user.
    EXPECT_EQ(LayoutRoot, InstallationLayoutRoot(installDir()));
    EXPECT_NE(LayoutRoot, InstallationLayoutRoot(home->path()));
    EXPECT_NE(OpenLayoutKeyForRead(LayoutRoot + QStringLiteral("MainForm")), nullptr);
    EXPECT_EQ(OpenLayoutKeyForRead(QStringLiteral("2.1/MainForm")), nullptr);
    LayoutRoot = QStringLiteral("2.1/");
    const QStringList lines = logLines(logsDir());
    EXPECT_TRUE(anyContains(lines, QStringLiteral("Окончание работы")));
}

// The day changes in the running program, which holds sessions of its own besides the shared one
// (the file gate's); a closed day opens again; a second running program keeps the day as it is
// until it is killed. Run on either backend.
TEST_F(InteractiveStart, DayClosesAndOpensAgainInTheRunningProgram) {
    TDM dm;
    TForm1 form;
    ASSERT_NO_THROW(form.Create()) << boxes.join('\n').toStdString();
    SetMessageBoxHook([this](const QString &text, const QString &, int) {
        boxes << text;
        return int(text.startsWith(QStringLiteral("Уже был такой день")) ? AnswerYes : AnswerOk);
    });
    SetOkCancelHook([this](const QString &text, const QString &) {
        boxes << text;
        return true;
    });
    SetDayPicker([](const QDate &proposed) { return std::optional<QDate>(proposed); });
    // The gate's session opens at the gate's first use.
    ASSERT_NE(form.Gate, nullptr);
    form.Gate->WorkSession();
    QElapsedTimer t;
    t.start();
    while (DM->OSMain.dialect().otherSessions(DM->OSMain) < 1 && t.elapsed() < 10000)
        QThread::msleep(20);
    EXPECT_GE(DM->OSMain.dialect().otherSessions(DM->OSMain), 1) << "the gate's session is open";

    form.actionDayClose()->trigger();
    EXPECT_TRUE(OperationalDay.isNull()) << boxes.join('\n').toStdString();
    EXPECT_TRUE(boxes.contains(QStringLiteral("День закрыт!")));
    ASSERT_TRUE(form.actionDayOpen()->isEnabled());
    form.actionDayOpen()->trigger();
    EXPECT_EQ(OperationalDay, QDate::currentDate()) << boxes.join('\n').toStdString();
    EXPECT_TRUE(boxes.contains(QStringLiteral("День открыт!")));

    QProcess other;
    startEndlessMacro(other, QStringLiteral("HOLD"));
    ASSERT_TRUE(other.waitForStarted());
    t.restart();
    while (ActiveSessionCount(DM->OSMain) < 2 && t.elapsed() < 30000)
        QThread::msleep(50);
    boxes.clear();
    form.actionDayClose()->trigger();
    EXPECT_EQ(OperationalDay, QDate::currentDate());
    EXPECT_TRUE(boxes.contains(QStringLiteral("Не могу перейти в монопольный режим! Есть 2 "
                                              "пользователей, работающие с системой ")))
        << boxes.join('\n').toStdString();
    // A killed program keeps the day from changing no longer.
    other.kill();
    EXPECT_TRUE(other.waitForFinished(30000));
    t.restart();
    while (ActiveSessionCount(DM->OSMain) > 1 && t.elapsed() < 10000)
        QThread::msleep(50);
    form.actionDayClose()->trigger();
    EXPECT_TRUE(OperationalDay.isNull()) << boxes.join('\n').toStdString();
    // The installation is left with its day open, as the next test of the binary finds it.
    form.actionDayOpen()->trigger();
    EXPECT_EQ(OperationalDay, QDate::currentDate()) << boxes.join('\n').toStdString();
    SetOkCancelHook({});
    SetDayPicker({});
    form.close();
    StartupComplete = false;
}

// «Работающие пользователи» lists every program at work on the installation, a row each however
// many connections it holds, with its user, machine and process, its own marked; "Отключить
// пользователя" asks the chosen program to end, and it ends within seconds, saying who asked; a
// program killed drops out once it has been silent for ALIVETIMEOUT seconds. On either backend.
TEST_F(InteractiveStart, WorkingUsersListEveryProgramAndEndTheChosenOne) {
    setSetting(QStringLiteral("ALIVETIMEOUT"), QStringLiteral("5"));
    clearLogs();
    TDM dm;
    TForm1 form;
    ASSERT_NO_THROW(form.Create()) << boxes.join('\n').toStdString();
    QProcess others[2];
    for (QProcess &p : others)
        ASSERT_NO_FATAL_FAILURE(startBeside(p));
    const QString own = QString::number(QCoreApplication::applicationPid());
    const QString ended = QString::number(others[0].processId());
    const QString killed = QString::number(others[1].processId());
    forms::SetBoxHook([](const QString &, const QString &, int) { return int(forms::AnswerOk); });

    TFrmWorkUsers w(nullptr);
    db::DataSet &ds = *w.dataSet();
    const auto text = [&ds](int row, const char *column) {
        return ds.value(row, ds.fieldIndex(QLatin1String(column))).toString();
    };
    const auto rowOf = [&](const QString &sid) {
        for (int row = 0; row < ds.fetchedRows(); ++row)
            if (text(row, "SID") == sid)
                return row;
        return -1;
    };
    // Waits until the list, read again and again, shows (or no longer shows) the program.
    const auto waitListed = [&](const QString &sid, bool listed) {
        QElapsedTimer t;
        t.start();
        do {
            w.refresh();
            if ((rowOf(sid) >= 0) == listed)
                return true;
            QThread::msleep(50);
        } while (t.elapsed() < 60000);
        return false;
    };
    ASSERT_TRUE(waitListed(ended, true));
    ASSERT_TRUE(waitListed(killed, true));
    ASSERT_GE(rowOf(own), 0);
    EXPECT_FALSE(text(rowOf(own), "ISMY").isEmpty());
    for (const QString &sid : {ended, killed}) {
        const int row = rowOf(sid);
        EXPECT_TRUE(text(row, "ISMY").isEmpty());
        EXPECT_EQ(text(row, "USERID"), QStringLiteral("admin"));
        EXPECT_EQ(text(row, "STATUS"), QStringLiteral("Активен"));
        EXPECT_EQ(text(row, "PROCESS"), sid);
        EXPECT_EQ(text(row, "MACHINE"), QSysInfo::machineHostName());
    }
    // A row per program, however many connections it holds.
    for (const QString &sid : {own, ended, killed}) {
        int rows = 0;
        for (int row = 0; row < ds.fetchedRows(); ++row)
            rows += text(row, "SID") == sid ? 1 : 0;
        EXPECT_EQ(rows, 1) << sid.toStdString();
    }
    // The other programs read the same rows: each sees this one, the other and itself.
    {
        db::Session other;
        other.open(DM->OSMain.database(), DM->OSMain.schema());
        db::Query q(other, QStringLiteral("select count(*) from %1.WORKUSERS where SID in (:A, "
                                          ":B, :C)")
                               .arg(other.schema()));
        q.bind(QStringLiteral("A"), own.toLongLong());
        q.bind(QStringLiteral("B"), ended.toLongLong());
        q.bind(QStringLiteral("C"), killed.toLongLong());
        q.execute();
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.field(0).toInt(), 3);
    }

    w.grid()->setCurrentRow(rowOf(ended));
    w.FGrid1KillUserUpdate();
    ASSERT_TRUE(w.grid()->KillUser()->isEnabled());
    w.FGrid1KillUserExecute();
    EXPECT_TRUE(others[0].waitForFinished(60000)) << "the program asked to end did not end";
    EXPECT_EQ(others[0].exitStatus(), QProcess::NormalExit);
    EXPECT_TRUE(anyContains(logLines(logsDir()),
                            QStringLiteral("Работа программы завершена по требованию: "
                                           "пользователь admin отключил программу с машины ") +
                                ComputerName))
        << logLines(logsDir()).join('\n').toStdString();
    EXPECT_TRUE(waitListed(ended, false));

    EXPECT_TRUE(waitListed(killed, true));
    others[1].kill();
    EXPECT_TRUE(others[1].waitForFinished(30000));
    EXPECT_TRUE(waitListed(killed, false)) << "a killed program stays in the list";
    EXPECT_GE(rowOf(own), 0);

    forms::SetBoxHook({});
    form.close();
    StartupComplete = false;
    setSetting(QStringLiteral("ALIVETIMEOUT"), QStringLiteral("60"));
    db::setProgramAliveSeconds(60);
}

} // namespace
