// What the shipped programs keep to themselves, on the lane's backend: a library preloaded into
// the installer and the workstation lowers no password digest's rounds, a kept digest of fewer
// rounds is rewritten at its user's next sign-on, and a workstation that crashes holding its key
// password leaves no core file with the password in it.
#include "admin/admin.h"
#include "core/inifile.h"
#include "db/query.h"
#include "db/session.h"
#include "demoinstall.h"
#include "demousers.h"
#include "testdb.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>

namespace {

// The administrator's password, which also opens his key: a text no program holds by chance.
const QString Secret = QStringLiteral("Kx7-tajna-Qw39z");

QString binary(const char *name) {
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(name);
}

// A library that, preloaded, answers one round for every way a program could ask for the count.
QString paceHook() {
    return binary("testlibs/libtarv_pacehook.so");
}

class Secrets : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home = new QTemporaryDir;
        QStringList args{dir(), "--admin-password", Secret, "--demo-documents", "3"};
        for (const auto &[nick, password] : testdb::demoUserPasswords().asKeyValueRange())
            args << "--user-password" << nick + QLatin1Char('=') + password;
        if (testdb::postgresLane()) {
            database = new testdb::TestDatabase;
            args << "--database" << database->database() << "--schema" << database->schema();
        }
        QProcess installer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_PRELOAD"), paceHook());
        installer.setProcessEnvironment(env);
        installer.start(binary("tarvoltine-install"), args);
        installer.closeWriteChannel();
        ASSERT_TRUE(installer.waitForFinished(120000));
        ASSERT_EQ(installer.exitCode(), 0) << installer.readAllStandardError().toStdString();
        for (const QString &line : QString::fromUtf8(installer.readAllStandardOutput()).split('\n'))
            if (line.startsWith(QStringLiteral("Ключ подписи пользователя admin: ")))
                adminKey = line.section(QLatin1Char(' '), 4, 4);
        const IniFile ini(dir() + QStringLiteral("/tarvolt.ini"));
        session = new db::Session;
        session->open(ini.value(QStringLiteral("Common"), QStringLiteral("DATABASE"), {}),
                      ini.value(QStringLiteral("Common"), QStringLiteral("SHEMA"), {}));
    }
    static void TearDownTestSuite() {
        delete session;
        delete database;
        delete home;
        session = nullptr;
        database = nullptr;
        home = nullptr;
    }

    static QString dir() { return home->path() + QStringLiteral("/inst"); }
    static QVariant scalar(const QString &sql) {
        db::Query q(*session, QString(sql).replace(QStringLiteral("%S"), session->schema()));
        return q.scalar(q.sql());
    }
    static QString digestOf(const QString &nick) {
        return scalar(QStringLiteral("select PAROL from %S.USERS where USERNICK = '%1'").arg(nick))
            .toString();
    }
    static QProcessEnvironment programEnvironment() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARVOLTINE_HOME"), dir());
        env.insert(QStringLiteral("TARV_PASSWORD"), Secret);
        env.insert(QStringLiteral("TARV_KEY_PASSWORD"), Secret);
        return env;
    }

    static QTemporaryDir *home;
    static testdb::TestDatabase *database;
    static db::Session *session;
    static QString adminKey;
};

QTemporaryDir *Secrets::home = nullptr;
testdb::TestDatabase *Secrets::database = nullptr;
db::Session *Secrets::session = nullptr;
QString Secrets::adminKey;

TEST_F(Secrets, APreloadedLibraryLowersNoDigestAndAWeakDigestIsRewrittenAtTheNextSignOn) {
    const QString full = QStringLiteral("pbkdf2-sha256$%1$").arg(PasswordIterationsDefault);
    for (const char *nick : {"admin", "oper", "kontr", "security"})
        EXPECT_TRUE(digestOf(QLatin1String(nick)).startsWith(full))
            << nick << " " << digestOf(QLatin1String(nick)).toStdString();

    // A digest of one round, as a program that took its count from such a library wrote it.
    const QString weak =
        PasswordDigest(Secret, QStringLiteral("pbkdf2-sha256$1$00112233445566778899aabbccddeeff$") +
                                   QString(64, QLatin1Char('0')));
    ASSERT_TRUE(weak.startsWith(QStringLiteral("pbkdf2-sha256$1$")));
    {
        db::Query q(*session, QStringLiteral("update %1.USERS set PAROL = :P where USERNICK = "
                                             "'admin'")
                                  .arg(session->schema()));
        q.bind(QStringLiteral("P"), weak);
        q.execute();
        session->commit();
    }
    // The headless step run signs its user on with the same library preloaded; its steps are
    // beside the point here.
    QProcess run;
    QProcessEnvironment env = programEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), paceHook());
    run.setProcessEnvironment(env);
    run.start(binary("tarvoltine"), {"/V", "1", "/B", "/L", "admin", "/U", adminKey});
    ASSERT_TRUE(run.waitForFinished(120000));
    EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    const QString rewritten = digestOf(QStringLiteral("admin"));
    EXPECT_TRUE(rewritten.startsWith(full)) << rewritten.toStdString();
    EXPECT_TRUE(PasswordMatches(Secret, rewritten));
}

// The workstation in the background with its key opened from the environment, its core files
// allowed by the limit it was started with, is aborted: it turned core files off for itself, and
// any core file left holds the password in no form.
TEST_F(Secrets, ACrashHoldingTheKeyPasswordLeavesNoCoreFileWithIt) {
    {
        db::Query q(*session, QStringLiteral("update %1.SETUP set VALUE = '1' where NAME = "
                                             "'SLEEPTIME'")
                                  .arg(session->schema()));
        q.execute();
        session->commit();
    }
    QProcess program;
    QProcessEnvironment env = programEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(env);
    program.setChildProcessModifier([] {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &unlimited);
    });
    program.start(binary("tarvoltine"), {"/B", "/L", "admin", "/U", adminKey});
    ASSERT_TRUE(program.waitForStarted());
    // The second cycle begins once the first one has opened the key.
    const auto cycles = [] {
        return int(demoinstall::logLines(dir() + QStringLiteral("/Logs"))
                       .filter(QStringLiteral("Сеанс фоновой обработки"))
                       .size());
    };
    QElapsedTimer waited;
    waited.start();
    while (cycles() < 2 && waited.elapsed() < 120000 && program.state() == QProcess::Running)
        QThread::msleep(50);
    ASSERT_GE(cycles(), 2) << program.readAllStandardError().toStdString();
    EXPECT_FALSE(demoinstall::anyContains(demoinstall::logLines(dir() + QStringLiteral("/Logs")),
                                          QStringLiteral("Криптоплагины не готовы к работе")));

    QFile limits(QStringLiteral("/proc/%1/limits").arg(program.processId()));
    ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
    const QString coreLimit = QString::fromLatin1(limits.readAll())
                                  .split(QLatin1Char('\n'))
                                  .filter(QStringLiteral("Max core file size"))
                                  .value(0);
    EXPECT_EQ(coreLimit.simplified(), QStringLiteral("Max core file size 0 0 bytes"));

    ::kill(pid_t(program.processId()), SIGABRT);
    ASSERT_TRUE(program.waitForFinished(60000));
    EXPECT_EQ(program.exitStatus(), QProcess::CrashExit);
    const QList<QByteArray> forms{
        Secret.toUtf8(), Secret.toLatin1(),
        QByteArray(reinterpret_cast<const char *>(Secret.utf16()), Secret.size() * 2)};
    for (const QString &where : {dir(), QDir::currentPath()}) {
        for (const QFileInfo &core :
             QDir(where).entryInfoList({QStringLiteral("core*")}, QDir::Files)) {
            if (!QRegularExpression(QStringLiteral("^core(\\.\\d+)?$"))
                     .match(core.fileName())
                     .hasMatch())
                continue;
            QFile f(core.filePath());
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            const QByteArray bytes = f.readAll();
            for (const QByteArray &form : forms)
                EXPECT_EQ(bytes.indexOf(form), -1) << core.filePath().toStdString();
            f.remove();
        }
    }
}

} // namespace
