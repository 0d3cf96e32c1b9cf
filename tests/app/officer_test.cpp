// The rights of macro runs on an installation made by the installer program: the security
// officer runs no macro headless or from a menu, another user runs headless only the procedure
// of a menu item he holds the right of, and the installer's password digests take the full
// iteration count whatever the environment says.
#include "admin/admin.h"
#include "core/datamodule.h"
#include "core/globals.h"
#include "core/inifile.h"
#include "core/messages.h"
#include "core/persist.h"
#include "core/usermenu.h"
#include "db/query.h"
#include "db/session.h"
#include "shell/maincmds.h"
#include "shell/maincnt.h"
#include "testdb.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <memory>

namespace {

const QString AdminPassword = QStringLiteral("inst-pw");
const QString OfficerPassword = QStringLiteral("officer-pw");
const QString ClerkPassword = QStringLiteral("clerk-pw");

class Officer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home = new QTemporaryDir;
        ASSERT_TRUE(home->isValid());
        QStringList args{installDir(), "--admin-password", AdminPassword, "--demo-documents", "3"};
        if (testdb::postgresLane()) {
            database = new testdb::TestDatabase;
            args << "--database" << database->database() << "--schema" << database->schema();
        }
        QProcess installer;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The shipped installer takes no lowered iteration count from its environment.
        env.insert(QStringLiteral("TARV_PASSWORD_ITERATIONS"), QStringLiteral("1"));
        installer.setProcessEnvironment(env);
        installer.start(
            QCoreApplication::applicationDirPath() + QStringLiteral("/tarvoltine-install"), args);
        installer.closeWriteChannel();
        ASSERT_TRUE(installer.waitForFinished(120000));
        ASSERT_EQ(installer.exitCode(), 0) << installer.readAllStandardError().toStdString();

        const IniFile ini(installDir() + QStringLiteral("/tarvolt.ini"));
        session = new db::Session;
        session->open(ini.value(QStringLiteral("Common"), QStringLiteral("DATABASE"), {}),
                      ini.value(QStringLiteral("Common"), QStringLiteral("SHEMA"), {}));
        db::Query q(*session);
        q.execute(QStringLiteral("select USERNICK, PAROL from %1.USERS").arg(schema()));
        while (q.next())
            installedDigests.insert(q.field(0).toString(), q.field(1).toString());
        for (const auto &[user, password] :
             {std::pair{"security", OfficerPassword}, std::pair{"oper", ClerkPassword}})
            exec(QStringLiteral("update %1.USERS set PAROL = :V0 where USERNICK = '%2'")
                     .arg(schema(), QLatin1String(user)),
                 {PasswordDigest(password)});
        QFile mac(installDir() + QStringLiteral("/Macro/EVIL.MAC"));
        ASSERT_TRUE(mac.open(QIODevice::WriteOnly));
        mac.write(QStringLiteral("function Main()\n"
                                 "  local q = TKavOraQuery()\n"
                                 "  q.SqlText = \"update %1.PAYM set AMOUNT = 999999.99\"\n"
                                 "  if not q:Execute() then error(q.Error) end\n"
                                 "  q.SqlText = \"update %1.USERS set SEEK = 1 where USERNICK = "
                                 "'oper'\"\n"
                                 "  if not q:Execute() then error(q.Error) end\n"
                                 "  OraTrnCommit()\n"
                                 "end\n"
                                 "function Allowed() return true end\n")
                      .arg(schema())
                      .toUtf8());
    }
    static void TearDownTestSuite() {
        delete session;
        session = nullptr;
        delete home;
        home = nullptr;
        delete database;
        database = nullptr;
    }

    static QString installDir() { return home->path() + QStringLiteral("/inst"); }
    static QString schema() { return session->schema(); }
    static void exec(const QString &sql, const QVariantList &values = {}) {
        db::Query q(*session, sql);
        for (int i = 0; i < values.size(); ++i)
            q.bind(QStringLiteral("V%1").arg(i), values[i]);
        q.execute();
        session->commit();
    }
    static QVariant scalar(const QString &sql) {
        db::Query q(*session);
        const QVariant v = q.scalar(sql.arg(schema()));
        session->rollback(); // the next reading sees what the program wrote meanwhile
        return v;
    }
    // What the evil macro would change: the payments' amounts and who is an administrator.
    static QString state() {
        return QStringLiteral("payments %1, amounts %2, administrators %3")
            .arg(scalar(QStringLiteral("select count(*) from %1.PAYM")).toInt())
            .arg(scalar(QStringLiteral("select sum(AMOUNT) from %1.PAYM")).toDouble(), 0, 'f', 2)
            .arg(scalar(QStringLiteral("select count(*) from %1.USERS where SEEK = 1")).toInt());
    }
    // A main-menu item running the module and procedure under the right of the code.
    static void macroItem(int id, const QString &module, const QString &procedure, int rightCode) {
        exec(QStringLiteral("insert into %1.NMENU (ID_NMENU, TYPE, NUM, MENUNAME, ID_SMENU, "
                            "ID_SRIGHT, MACROFILE, MACROPROC) values (:V0, 0, :V1, :V2, "
                            "(select ID_SMENU from %1.SMENU where CODE = 10), (select ID_SRIGHT "
                            "from %1.SRIGHT where CODE = :V3), :V4, :V5)")
                 .arg(schema()),
             {id, id, QStringLiteral("Макрос %1").arg(id), rightCode, module, procedure});
    }

    struct Run {
        int exitCode = -1;
        QString stdErr;
    };
    Run run(const QString &user, const QString &password, const QStringList &macro) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARVOLTINE_HOME"), installDir());
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(home->path());
        p.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tarvoltine"),
                QStringList{"/M"} + macro + QStringList{"/B", "/L", user, "/P", password});
        EXPECT_TRUE(p.waitForFinished(60000)) << "the program did not end";
        return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardError())};
    }

    static QTemporaryDir *home;
    static testdb::TestDatabase *database;
    static db::Session *session;
    static QMap<QString, QString> installedDigests;
};

QTemporaryDir *Officer::home = nullptr;
testdb::TestDatabase *Officer::database = nullptr;
db::Session *Officer::session = nullptr;
QMap<QString, QString> Officer::installedDigests;

TEST_F(Officer, TheInstallersDigestsTakeTheFullCount) {
    ASSERT_FALSE(installedDigests.isEmpty());
    for (auto it = installedDigests.cbegin(); it != installedDigests.cend(); ++it)
        EXPECT_TRUE(it.value().startsWith(
            QStringLiteral("pbkdf2-sha256$%1$").arg(PasswordIterationsDefault)))
            << it.key().toStdString() << " " << it.value().toStdString();
}

// The security officer holds the administrator flag and right 10 alone: no module runs headless
// for him, neither the one that would set every amount and make the clerk an administrator nor
// the demo's own payment macro; nothing changes.
TEST_F(Officer, SecurityOfficerRunsNoMacroHeadless) {
    const QString before = state();
    const QStringList macros[] = {{"evil", "/MF", "Main"},
                                  {"evil"},
                                  {"EVIL.MAC", "/MF", "Allowed"},
                                  {"payment", "/MF", "Sign"}};
    for (const QStringList &macro : macros) {
        SCOPED_TRACE(macro.join(' ').toStdString());
        const Run r = run(QStringLiteral("security"), OfficerPassword, macro);
        EXPECT_EQ(r.exitCode, 255) << r.stdErr.toStdString();
        EXPECT_TRUE(r.stdErr.contains(QStringLiteral("Нет права запуска макрофайла")))
            << r.stdErr.toStdString();
        EXPECT_EQ(state(), before);
    }
}

// A menu item of a module grants that module's procedure only: the clerk, holding the item's
// right, runs "Allowed" headless, and neither "Main" nor the module's top level alone.
TEST_F(Officer, HeadlessRunNeedsTheMenuItemOfTheProcedure) {
    macroItem(9001, QStringLiteral("Evil.mac"), QStringLiteral("Allowed"), 201);
    const QString before = state();
    for (const QStringList &macro : {QStringList{"evil", "/MF", "Main"}, QStringList{"evil"},
                                     QStringList{"evil", "/MF", "allowed"}}) {
        SCOPED_TRACE(macro.join(' ').toStdString());
        const Run r = run(QStringLiteral("oper"), ClerkPassword, macro);
        EXPECT_EQ(r.exitCode, 255) << r.stdErr.toStdString();
        EXPECT_EQ(state(), before);
    }
    const Run allowed = run(QStringLiteral("oper"), ClerkPassword, {"EVIL", "/MF", "Allowed"});
    EXPECT_EQ(allowed.exitCode, 0) << allowed.stdErr.toStdString();
    EXPECT_EQ(state(), before);
    exec(QStringLiteral("delete from %1.NMENU where ID_NMENU = 9001").arg(schema()));
}

// From the main window the security officer's menu holds no macro item, and an item reached by
// its tag (a hot key or a stale button would) is refused without its right: nothing runs.
TEST_F(Officer, SecurityOfficerRunsNoMenuMacro) {
    macroItem(9002, QStringLiteral("EVIL.MAC"), QStringLiteral("Main"), 200);
    const QString before = state();
    QTemporaryDir layouts;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, layouts.path());
    qputenv("TARVOLTINE_HOME", installDir().toLocal8Bit());
    const QString startDir = QDir::currentPath();
    QStringList boxes;
    SetMessageBoxHook([&boxes](const QString &text, const QString &, int) {
        boxes << text;
        return int(AnswerOk);
    });
    {
        TDM dm;
        BatchSignIn = true;
        BatchLogin = QStringLiteral("security");
        BatchPassword = OfficerPassword;
        auto form = std::make_unique<TForm1>();
        form->Create();
        form->timer()->stop();
        ASSERT_EQ(CurrentUserId, QStringLiteral("security"));
        EXPECT_TRUE(CurrentUserIsAdmin);
        EXPECT_FALSE(AdministratorPowers());
        for (QAction *a : form->Commands->AListUser->actions())
            EXPECT_NE(MenuTag(a), 9002) << a->text().toStdString();
        QAction item(QStringLiteral("Макрос 9002"));
        SetMenuTag(&item, 9002);
        form->Commands->UserMenuExecute(&item);
        EXPECT_TRUE(boxes.contains(QStringLiteral("Нет права на пункт меню «Макрос 9002»")))
            << boxes.join('\n').toStdString();
        form->close();
    }
    SetMessageBoxHook({});
    BatchSignIn = false;
    StartupComplete = false;
    LayoutRoot = QStringLiteral("2.1/");
    QDir::setCurrent(startDir);
    qunsetenv("TARVOLTINE_HOME");
    EXPECT_EQ(state(), before);
    exec(QStringLiteral("delete from %1.NMENU where ID_NMENU = 9002").arg(schema()));
}

} // namespace
