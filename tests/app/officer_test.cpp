// Who may do what on an installation made by the installer program: the security officer
// administers users through his right and becomes nothing more through the user screens, the
// headless runs or an emptied registry; an administrator appoints and removes administrators and
// security officers; powers are read from the registry at the moment of acting; the system logon
// takes the process's own account. Also: the security officer runs no macro headless or from a
// menu, another user runs headless only the procedure of a menu item he holds the right of, and
// the installer's password digests take the full iteration count whatever the environment says.
#include "admin/admin.h"
#include "admin/fradmin.h"
#include "admin/fredpassw.h"
#include "admin/freduser.h"
#include "core/datamodule.h"
#include "core/frlog.h"
#include "core/globals.h"
#include "core/inifile.h"
#include "core/messages.h"
#include "core/persist.h"
#include "core/settings.h"
#include "core/usermenu.h"
#include "db/dataset.h"
#include "db/packages.h"
#include "db/processlogin.h"
#include "db/query.h"
#include "db/session.h"
#include "demoinstall.h"
#include "documents/documents.h"
#include "documents/frhotinf.h"
#include "documents/signinit.h"
#include "forms/frlodflt.h"
#include "forms/frsavflt.h"
#include "shell/entry.h"
#include "shell/frlogin.h"
#include "shell/maincmds.h"
#include "shell/maincnt.h"
#include "testdb.h"

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>

namespace {

const QString AdminPassword = QStringLiteral("inst-pw");
const QString OfficerPassword = QStringLiteral("officer-pw");
const QString ClerkPassword = QStringLiteral("clerk-pw");
const QString ControllerPassword = QStringLiteral("controller-pw");

using demoinstall::onModal;

// The grid row of the user in the user administration window.
int rowOf(TfrmAdmin *f, const QString &login) {
    for (int r = 1; r <= f->userCount(); ++r)
        if (f->loginAt(r) == login)
            return r;
    return -1;
}

void tick(QListWidget *list, const QString &text, bool on) {
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->text() == text)
            list->item(i)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
}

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
             {std::pair{"security", OfficerPassword}, std::pair{"oper", ClerkPassword},
              std::pair{"kontr", ControllerPassword}})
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
    // The program run headless on the macro as the user; with no password on the command line
    // when it is empty (the environment may give one).
    Run run(const QString &user, const QString &password, const QStringList &macro,
            const QMap<QString, QString> &environment = {}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARVOLTINE_HOME"), installDir());
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        for (auto it = environment.cbegin(); it != environment.cend(); ++it)
            env.insert(it.key(), it.value());
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(home->path());
        QStringList args = QStringList{"/M"} + macro + QStringList{"/B", "/L", user};
        if (!password.isEmpty())
            args << QStringLiteral("/P") << password;
        p.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tarvoltine"), args);
        EXPECT_TRUE(p.waitForFinished(60000)) << "the program did not end";
        return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardError())};
    }

    // Every row of the user registry, of its grants and of its users' key permissions, as text:
    // what no refused way may change.
    static QString registry() {
        QStringList rows;
        for (const char *sql :
             {"select USERNICK, USERNAME, PAROL, SEEK from %1.USERS order by USERNICK",
              "select USERNICK, ID_SRIGHT, RAZR from %1.URIGHT order by USERNICK, ID_SRIGHT, RAZR",
              "select USERNICK, ID_UROLE from %1.USERROLE order by USERNICK, ID_UROLE",
              "select USERNICK, KEYID from %1.NSIGN where USERNICK is not null order by "
              "USERNICK, KEYID"}) {
            db::Query q(*session, QString::fromLatin1(sql).arg(schema()));
            q.execute();
            while (q.next()) {
                QStringList fields;
                for (int i = 0; i < q.fieldCount(); ++i)
                    fields << q.field(i).toString();
                rows << fields.join(QLatin1Char('|'));
            }
        }
        session->rollback();
        return rows.join(QLatin1Char('\n'));
    }
    static int flagOf(const QString &user) {
        return scalar(QStringLiteral("select SEEK from %1.USERS where USERNICK = '") + user +
                      QLatin1Char('\''))
            .toInt();
    }
    static QString leftBehind() { return demoinstall::leftBehindBy(DM->OSMain, *session); }
    static void setSetting(const QString &name, const QString &value) {
        exec(QStringLiteral("update %1.SETUP set VALUE = :V0 where NAME = :V1").arg(schema()),
             {value, name});
    }

    // In-process starts of the main window: the layouts in a directory of their own, every box
    // recorded and answered Yes, every operation log line recorded.
    void SetUp() override {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, layouts.path());
        qputenv("TARVOLTINE_HOME", installDir().toLocal8Bit());
        startDir = QDir::currentPath();
        SetMessageBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(AnswerYes);
        });
        SetLogWindowSink([this](const QString &line) { logged << line; });
    }
    void TearDown() override {
        stop();
        SetMessageBoxHook({});
        SetLogWindowSink({});
        LayoutRoot = QStringLiteral("2.1/");
        QDir::setCurrent(startDir);
        qunsetenv("TARVOLTINE_HOME");
    }
    // The main window started in the test process as the user signs in with /B.
    TForm1 *start(const QString &user, const QString &password) {
        stop();
        dm = std::make_unique<TDM>();
        BatchSignIn = true;
        BatchLogin = user;
        BatchPassword = password;
        form = std::make_unique<TForm1>();
        form->Create();
        form->timer()->stop();
        return form.get();
    }
    void stop() {
        if (form)
            form->close();
        form.reset();
        dm.reset();
        BatchSignIn = false;
        StartupComplete = false;
    }
    bool shown(const char *item) const {
        return form->Commands->Item(QLatin1String(item))->isVisible();
    }
    // Opens "Права пользователей" and acts in the window; the window is closed afterwards.
    void inUserAdministration(const std::function<void(TfrmAdmin *)> &act) {
        bool opened = false;
        onModal<TfrmAdmin>([&](TfrmAdmin *f) {
            opened = true;
            act(f);
            f->reject();
        });
        form->Commands->Item(QStringLiteral("mmRight"))->trigger();
        EXPECT_TRUE(opened);
    }
    // Opens the editor of the user (empty: "Добавить"), lets edit change it and presses OK;
    // whether the editor stored the row and whether its flag box was enabled.
    static std::pair<bool, bool> editUser(TfrmAdmin *f, const QString &login,
                                          const std::function<void(TfrmEdUser *)> &edit) {
        bool stored = false, flagEnabled = false;
        onModal<TfrmEdUser>([&](TfrmEdUser *ed) {
            flagEnabled = ed->cbAdmin->isEnabled();
            edit(ed);
            ed->btOk->click();
            stored = !ed->isVisible();
            if (!stored)
                ed->btCancel->click();
        });
        if (login.isEmpty()) {
            f->btAdd->click();
        } else {
            f->sgUsr->setCurrentCell(rowOf(f, login), 0);
            f->btOpen->click();
        }
        return {stored, flagEnabled};
    }

    // Adds the user through "Добавить" with the password typed twice; whether he was stored.
    static bool addUser(TfrmAdmin *f, const QString &login, const QString &password) {
        bool stored = false;
        onModal<TfrmEdUser>([&](TfrmEdUser *ed) {
            ed->edLogin->setText(login);
            onModal<TfrmEdPassw>([&](TfrmEdPassw *pw) {
                pw->ed1->setText(password);
                pw->ed2->setText(password);
                pw->btOk->click();
            });
            ed->btOk->click();
            stored = !ed->isVisible();
            if (!stored)
                ed->btCancel->click();
        });
        f->btAdd->click();
        return stored;
    }

    static QTemporaryDir *home;
    static testdb::TestDatabase *database;
    static db::Session *session;
    static QMap<QString, QString> installedDigests;
    QTemporaryDir layouts;
    QString startDir;
    std::unique_ptr<TDM> dm;
    std::unique_ptr<TForm1> form;
    QStringList boxes, logged;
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
    start(QStringLiteral("security"), OfficerPassword);
    ASSERT_EQ(CurrentUserId, QStringLiteral("security"));
    EXPECT_FALSE(AdministratorPowers());
    for (QAction *a : form->Commands->AListUser->actions())
        EXPECT_NE(MenuTag(a), 9002) << a->text().toStdString();
    QAction item(QStringLiteral("Макрос 9002"));
    SetMenuTag(&item, 9002);
    form->Commands->UserMenuExecute(&item);
    EXPECT_TRUE(boxes.contains(QStringLiteral("Нет права на пункт меню «Макрос 9002»")))
        << boxes.join('\n').toStdString();
    stop();
    EXPECT_EQ(state(), before);
    exec(QStringLiteral("delete from %1.NMENU where ID_NMENU = 9002").arg(schema()));
}

// The security officer is a user administrator by his right, without the administrator flag:
// "Права пользователей" is his only administrator's item, and there he neither deletes himself
// nor the last administrator, nor sets anybody's flag, so that the registry is never emptied and
// he never signs on as an administrator; with an empty registry out of reach, a stranger's
// headless run is refused. Each way is refused in Russian and changes nothing stored.
TEST_F(Officer, SecurityOfficerBecomesNothingMoreThroughTheUserScreens) {
    const QString before = registry();
    EXPECT_EQ(flagOf(QStringLiteral("security")), 0);
    start(QStringLiteral("security"), OfficerPassword);
    EXPECT_FALSE(CurrentUserIsAdmin);
    EXPECT_TRUE(IsUserAdministrator());
    EXPECT_TRUE(shown("mmRight"));
    for (const char *item : {"mmDropContext", "mmNSign", "mmPtkVie", "mmSetup"})
        EXPECT_FALSE(shown(item)) << item;
    QStringList said;
    bool flagEnabledForClerk = true, flagEnabledForNew = true;
    inUserAdministration([&](TfrmAdmin *f) {
        EXPECT_TRUE(f->grantSide->isHidden());
        EXPECT_TRUE(f->btAdd->isVisibleTo(f) && f->btDel->isVisibleTo(f) &&
                    f->btOpen->isVisibleTo(f));
        for (const char *user : {"security", "admin"}) {
            boxes.clear();
            f->sgUsr->setCurrentCell(rowOf(f, QLatin1String(user)), 0);
            f->btDel->click();
            said << boxes.join(QStringLiteral(" / "));
        }
        boxes.clear();
        const auto [clerkStored, clerkFlag] = editUser(
            f, QStringLiteral("oper"), [](TfrmEdUser *ed) { ed->cbAdmin->setChecked(true); });
        EXPECT_FALSE(clerkStored);
        flagEnabledForClerk = clerkFlag;
        said << boxes.join(QStringLiteral(" / "));
        boxes.clear();
        const auto [newStored, newFlag] = editUser(f, QString(), [](TfrmEdUser *ed) {
            ed->edLogin->setText(QStringLiteral("boss3"));
            ed->cbAdmin->setChecked(true);
        });
        EXPECT_FALSE(newStored);
        flagEnabledForNew = newFlag;
        said << boxes.join(QStringLiteral(" / "));
    });
    EXPECT_FALSE(flagEnabledForClerk);
    EXPECT_FALSE(flagEnabledForNew);
    const QString flagRefusal =
        QStringLiteral("Признак «Администратор» ставит и снимает только администратор");
    EXPECT_EQ(said, (QStringList{"Свою учетную запись удалить нельзя",
                                 "Удалить пользователя? / Нельзя удалить последнего администратора",
                                 flagRefusal, flagRefusal}));
    EXPECT_TRUE(logged.contains(QStringLiteral("Удаление пользователя: Свою учетную запись "
                                               "удалить нельзя")))
        << logged.join('\n').toStdString();
    EXPECT_FALSE(AdministratorPowers());
    stop();
    EXPECT_EQ(registry(), before);

    // Nobody signs on by a name the registry does not hold.
    const QString payments = state();
    const Run stranger =
        run(QStringLiteral("anybody"), QStringLiteral("whatever"), {"evil", "/MF", "Main"});
    EXPECT_EQ(stranger.exitCode, 255) << stranger.stdErr.toStdString();
    EXPECT_EQ(state(), payments);
}

// The security officer deletes a user whose key the key permissions bind to him, and later adds a
// user of the same login: the permission went with the first, so that the sign-in of the signing
// plug-in offers the newcomer no key and refuses the old one's id.
TEST_F(Officer, ADeletedUsersKeyPermissionGoesWithHim) {
    const QString oldKey = QStringLiteral("kassir-1");
    start(QStringLiteral("security"), OfficerPassword);
    inUserAdministration([&](TfrmAdmin *f) {
        ASSERT_TRUE(addUser(f, QStringLiteral("kassir"), QStringLiteral("first-pw")));
        exec(QStringLiteral("insert into %1.NSIGN (KEYID, ID_SCRYPTOSYS, USERNICK) select :V0, "
                            "ID_SCRYPTOSYS, 'kassir' from %1.SCRYPTOSYS where ISGENERAL = 1")
                 .arg(schema()),
             {oldKey});
        ASSERT_EQ(testdb::demoKeyId(*session, QStringLiteral("kassir")), oldKey);
        session->rollback();
        f->sgUsr->setCurrentCell(rowOf(f, QStringLiteral("kassir")), 0);
        f->btDel->click();
        EXPECT_EQ(rowOf(f, QStringLiteral("kassir")), -1);
        EXPECT_EQ(scalar(QStringLiteral("select count(*) from %1.NSIGN where USERNICK = "
                                        "'kassir'"))
                      .toInt(),
                  0);
        ASSERT_TRUE(addUser(f, QStringLiteral("kassir"), QStringLiteral("second-pw")));
    });

    start(QStringLiteral("kassir"), QStringLiteral("second-pw"));
    ASSERT_EQ(CurrentUserId, QStringLiteral("kassir"));
    ASSERT_NE(ActiveCryptPlugin, nullptr);
    SignOutActiveCryptPlugin();
    BatchSignIn = false;
    QString offered = QStringLiteral("not asked");
    SetSignInDialogHook([&](TfrmSignInit &dialog) {
        offered = dialog.edUser->text();
        dialog.edUser->setText(oldKey);
        dialog.edPassw->setText(QStringLiteral("first-pw"));
        return true;
    });
    boxes.clear();
    EXPECT_FALSE(InitCryptPlugin(ActiveCryptPlugin, false));
    SetSignInDialogHook({});
    EXPECT_EQ(offered, QString());
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Недопустимый идентификатор ключа СКЗИ!")});
    stop();
    exec(QStringLiteral("delete from %1.USERS where USERNICK = 'kassir'").arg(schema()));
}

// A clerk with a login as long as the editor takes saves a filter of a list and chooses the items
// the documents-present monitor counts; the security officer deletes him and later adds a user of
// the same login, who finds neither: his filters and watched items went with the first.
TEST_F(Officer, ADeletedUsersFiltersAndWatchedItemsGoWithHim) {
    const QString listKey = QStringLiteral("frAllDoc.Ввод документов");
    const QString kassa = QStringLiteral("kassa-of-the-second-floor-desk-7");
    ASSERT_EQ(kassa.size(), 32);
    const auto addKassa = [this, &kassa](const QString &password) {
        start(QStringLiteral("security"), OfficerPassword);
        inUserAdministration([&](TfrmAdmin *f) { ASSERT_TRUE(addUser(f, kassa, password)); });
        // The administrator gives him the clerk's role.
        exec(QStringLiteral("insert into %1.USERROLE (USERNICK, ID_UROLE) select :V0, ID_UROLE "
                            "from %1.UROLE where CODE = 1")
                 .arg(schema()),
             {kassa});
        start(kassa, password);
        ASSERT_EQ(CurrentUserId, kassa);
    };
    const auto watched = [] {
        TfrmHIS choice;
        QStringList ticked;
        for (int i = 0; i < choice.List->count(); ++i)
            if (choice.List->item(i)->checkState() == Qt::Checked)
                ticked << choice.List->item(i)->text();
        return ticked;
    };
    const auto monitorQuery = [] {
        return db::Packages::call(DM->OSMain, QStringLiteral("QVT_WEB.GET_MONITORSTATE"),
                                  {{QStringLiteral("P_NAME"), QStringLiteral("MENUNAME")}})
            .result.toString();
    };
    const auto savedFilters = [&] {
        TfrmLoaFlt load(DM->OSMain);
        load.Prepare(CurrentUserId, listKey, QString());
        load.tbFlt->fetchAll();
        return load.tbFlt->fetchedRows();
    };

    addKassa(QStringLiteral("first-pw"));
    {
        TfrmSavFlt save(DM->OSMain);
        save.Prepare(CurrentUserId, listKey, 0, true, QString(),
                     QStringLiteral("<?xml version=\"1.0\"?><Filter><SQL><Value>PAYM.AMOUNT &gt; "
                                    "100</Value></SQL></Filter>"));
        save.edFlt->setText(QStringLiteral("Крупные"));
        save.BtOkClick();
        ASSERT_EQ(save.result(), QDialog::Accepted) << boxes.join('\n').toStdString();
    }
    {
        TfrmHIS choice;
        ASSERT_GT(choice.List->count(), 0);
        choice.List->item(0)->setCheckState(Qt::Checked);
        ASSERT_TRUE(choice.Save());
    }
    ASSERT_EQ(savedFilters(), 1);
    ASSERT_EQ(watched().size(), 1);
    ASSERT_FALSE(monitorQuery().isEmpty());

    start(QStringLiteral("security"), OfficerPassword);
    inUserAdministration([&](TfrmAdmin *f) {
        f->sgUsr->setCurrentCell(rowOf(f, kassa), 0);
        f->btDel->click();
        EXPECT_EQ(rowOf(f, kassa), -1);
    });
    for (const char *table : {"NFLT", "SETUPU"})
        EXPECT_EQ(scalar(QStringLiteral("select count(*) from %1.") + QLatin1String(table) +
                         QStringLiteral(" where USERNICK = '") + kassa + QLatin1Char('\''))
                      .toInt(),
                  0)
            << table;

    addKassa(QStringLiteral("second-pw"));
    EXPECT_EQ(savedFilters(), 0);
    EXPECT_EQ(watched(), QStringList());
    EXPECT_EQ(monitorQuery(), QString());
    stop();
    for (const char *table : {"USERROLE", "USERS"})
        exec(QStringLiteral("delete from %1.%2 where USERNICK = :V0")
                 .arg(schema(), QLatin1String(table)),
             {kassa});
}

// The first administrator of an emptied registry locks his workstation: OK unlocks it while the
// registry is still empty; once it has its users again, neither OK with no name, nor a clerk, nor
// the security officer unlocks it, and an administrator who proves himself does and becomes the
// signed-in user.
TEST_F(Officer, FirstAdministratorsLockOpensOnlyForAnAdministratorOnceTheRegistryHasUsers) {
    QList<QVariantList> users;
    {
        db::Query q(*session, QStringLiteral("select ID_USERS, USERNICK, USERNAME, PAROL, SEEK "
                                             "from %1.USERS")
                                  .arg(schema()));
        q.execute();
        while (q.next())
            users.append({q.field(0), q.field(1), q.field(2), q.field(3), q.field(4)});
        session->rollback();
    }
    const QString before = registry();
    exec(QStringLiteral("delete from %1.USERS").arg(schema()));
    start(QString(), QString());
    ASSERT_TRUE(CurrentUserId.isEmpty());
    ASSERT_TRUE(AdministratorPowers());
    BatchSignIn = false; // the lock is a person's at the screen
    struct Try {
        QString user, password;
    };
    QList<Try> tries{{QString(), QStringLiteral("anything")}};
    SetLoginDialogRunner([&](TfrmLogin &dialog) {
        EXPECT_FALSE(dialog.edUser->isReadOnly());
        if (tries.isEmpty()) {
            HeadlessMode = true; // ends the lock instead of showing the dialog again
            return int(QDialog::Rejected);
        }
        const Try t = tries.takeFirst();
        dialog.edUser->setText(t.user);
        dialog.edPsw->setText(t.password);
        dialog.btOkClick();
        return dialog.result();
    });
    const auto lock = [&] {
        form->Commands->Item(QStringLiteral("mmBlock"))->trigger();
        HeadlessMode = false;
    };
    lock();
    EXPECT_TRUE(tries.isEmpty());
    EXPECT_TRUE(CurrentUserId.isEmpty());

    for (const QVariantList &u : users)
        exec(QStringLiteral("insert into %1.USERS (ID_USERS, USERNICK, USERNAME, PAROL, SEEK) "
                            "values (:V0, :V1, :V2, :V3, :V4)")
                 .arg(schema()),
             u);
    EXPECT_EQ(registry(), before);
    boxes.clear();
    tries = {{QString(), QStringLiteral("anything")},
             {QStringLiteral("oper"), ClerkPassword},
             {QStringLiteral("security"), OfficerPassword}};
    lock();
    EXPECT_TRUE(tries.isEmpty());
    EXPECT_TRUE(CurrentUserId.isEmpty());
    const QString refusal = QStringLiteral("Рабочее место заблокировано первым администратором: "
                                           "разблокировать его может только администратор");
    EXPECT_EQ(boxes, (QStringList{"Не найден пользователь !", refusal, refusal}))
        << boxes.join('\n').toStdString();

    tries = {{QStringLiteral("admin"), AdminPassword}};
    lock();
    EXPECT_TRUE(tries.isEmpty());
    EXPECT_EQ(CurrentUserId, QStringLiteral("admin"));
    EXPECT_TRUE(shown("mmPtkVie"));
    SetLoginDialogRunner({});
    stop();
    EXPECT_EQ(registry(), before);
}

// An administrator appoints a second administrator (the flag, in the user's editor) and a second
// security officer (the security officer's role), and removes them; each change is in the
// operation log. He changes neither his own flag nor his own right 10, nor takes right 10 from
// the last security officer; and grants never make an administrator of a security officer of an
// older installation who still holds the flag.
TEST_F(Officer, AdministratorAppointsAndRemovesAdministratorsAndSecurityOfficers) {
    const QString before = registry();
    const QString securityRole = QStringLiteral("Администратор безопасности");
    const QString userAdministration = QStringLiteral("Администрирование пользователей");
    // One change in the window: lines of the user's lists ticked or unticked, saved; the boxes
    // it brought.
    using Lines = QList<std::pair<QListWidget *, QString>>;
    const auto saveTicks = [this](TfrmAdmin *f, const QString &user, const Lines &lines, bool on) {
        boxes.clear();
        f->sgUsr->setCurrentCell(rowOf(f, user), 0);
        for (const auto &[list, line] : lines)
            tick(list, line, on);
        f->btSave->click();
        const QString said = boxes.join(QStringLiteral(" / "));
        f->btRest->click();
        return said;
    };
    start(QStringLiteral("admin"), AdminPassword);
    ASSERT_TRUE(AdministratorPowers());
    inUserAdministration([&](TfrmAdmin *f) {
        EXPECT_FALSE(f->grantSide->isHidden());
        EXPECT_TRUE(f->btOpen->isVisibleTo(f));
        EXPECT_FALSE(f->btAdd->isVisibleTo(f));
        EXPECT_FALSE(f->btDel->isVisibleTo(f));
        EXPECT_EQ(saveTicks(f, QStringLiteral("security"), {{f->cbRole, securityRole}}, false),
                  QStringLiteral("Нельзя лишить права администрирования пользователей последнего "
                                 "администратора пользователей"));
        // He holds right 10 himself and through the administrator's role.
        EXPECT_EQ(saveTicks(f, QStringLiteral("admin"),
                            {{f->cbRight, userAdministration},
                             {f->cbRole, QStringLiteral("Администратор")}},
                            false),
                  QStringLiteral("Свои полномочия администратора и право администрирования "
                                 "пользователей изменить нельзя"));
        const auto [ownStored, ownFlag] = editUser(f, QStringLiteral("admin"), [](TfrmEdUser *) {});
        EXPECT_TRUE(ownStored);
        EXPECT_FALSE(ownFlag);

        boxes.clear();
        const auto [stored, flag] = editUser(f, QStringLiteral("kontr"),
                                             [](TfrmEdUser *ed) { ed->cbAdmin->setChecked(true); });
        EXPECT_TRUE(stored && flag) << boxes.join('\n').toStdString();
        EXPECT_EQ(saveTicks(f, QStringLiteral("oper"), {{f->cbRole, securityRole}}, true),
                  QString());
    });
    stop();
    EXPECT_EQ(flagOf(QStringLiteral("kontr")), 1);
    for (const char *line : {"Пользователю <kontr> установлен признак «Администратор»",
                             "Пользователю <oper> дано право администрирования пользователей"})
        EXPECT_TRUE(logged.contains(QString::fromUtf8(line))) << line;

    start(QStringLiteral("kontr"), ControllerPassword);
    EXPECT_TRUE(AdministratorPowers());
    EXPECT_TRUE(shown("mmRight") && shown("mmPtkVie"));
    start(QStringLiteral("oper"), ClerkPassword);
    EXPECT_FALSE(AdministratorPowers());
    EXPECT_TRUE(IsUserAdministrator());
    EXPECT_TRUE(shown("mmRight"));
    EXPECT_FALSE(shown("mmPtkVie"));

    logged.clear();
    start(QStringLiteral("admin"), AdminPassword);
    inUserAdministration([&](TfrmAdmin *f) {
        const auto [stored, flag] = editUser(
            f, QStringLiteral("kontr"), [](TfrmEdUser *ed) { ed->cbAdmin->setChecked(false); });
        EXPECT_TRUE(stored);
        EXPECT_EQ(saveTicks(f, QStringLiteral("oper"), {{f->cbRole, securityRole}}, false),
                  QString());
    });
    stop();
    for (const char *line : {"У пользователя <kontr> снят признак «Администратор»",
                             "У пользователя <oper> отнято право администрирования пользователей"})
        EXPECT_TRUE(logged.contains(QString::fromUtf8(line))) << line;
    EXPECT_EQ(registry(), before);

    // A security officer of an older installation, with the flag and right 10 alone, is no
    // administrator, and a grant that would make him one is refused.
    exec(QStringLiteral("update %1.USERS set SEEK = 1 where USERNICK = 'security'").arg(schema()));
    const QString older = registry();
    start(QStringLiteral("security"), OfficerPassword);
    EXPECT_FALSE(AdministratorPowers());
    start(QStringLiteral("admin"), AdminPassword);
    inUserAdministration([&](TfrmAdmin *f) {
        EXPECT_EQ(saveTicks(f, QStringLiteral("security"),
                            {{f->cbRight, QStringLiteral("Платежные документы")}}, true),
                  QStringLiteral("Права не сохранены: с ними пользователь стал бы "
                                 "администратором. Администратора назначает признак "
                                 "«Администратор»"));
    });
    stop();
    EXPECT_EQ(registry(), older);
    exec(QStringLiteral("update %1.USERS set SEEK = 0 where USERNICK = 'security'").arg(schema()));
}

// Every refusal of the user administration ends the transaction it began: another program writes
// at once afterwards and the server sees no transaction of the session, while the window stays
// open; what was refused is not stored.
TEST_F(Officer, ARefusalInTheUserScreensLeavesNoTransactionBehind) {
    const QString before = registry();
    const auto said = [this] {
        const QString text = boxes.join(QStringLiteral(" / "));
        boxes.clear();
        return text;
    };
    start(QStringLiteral("security"), OfficerPassword);
    inUserAdministration([&](TfrmAdmin *f) {
        boxes.clear();
        f->sgUsr->setCurrentCell(rowOf(f, QStringLiteral("admin")), 0);
        f->btDel->click();
        EXPECT_EQ(said(), QStringLiteral("Удалить пользователя? / Нельзя удалить последнего "
                                         "администратора"));
        EXPECT_EQ(leftBehind(), QString()) << "refused delete";

        // Another program adds the same login while the password is typed.
        bool stored = true;
        onModal<TfrmEdUser>([&](TfrmEdUser *ed) {
            ed->edLogin->setText(QStringLiteral("twin"));
            onModal<TfrmEdPassw>([&](TfrmEdPassw *pw) {
                exec(QStringLiteral("insert into %1.USERS (ID_USERS, USERNICK, USERNAME, PAROL, "
                                    "SEEK) values (9902, 'twin', 'Другой', 'x', 0)")
                         .arg(schema()));
                pw->ed1->setText(QStringLiteral("twin-pw"));
                pw->ed2->setText(QStringLiteral("twin-pw"));
                pw->btOk->click();
            });
            ed->btOk->click();
            stored = !ed->isVisible();
            EXPECT_EQ(leftBehind(), QString()) << "refused add, the editor still open";
            if (!stored)
                ed->btCancel->click();
        });
        f->btAdd->click();
        EXPECT_FALSE(stored);
        EXPECT_TRUE(said().startsWith(QStringLiteral("Пользователь с таким логином уже есть")))
            << said().toStdString();
        EXPECT_EQ(scalar(QStringLiteral("select USERNAME from %1.USERS where USERNICK = 'twin'"))
                      .toString(),
                  QStringLiteral("Другой"));
        exec(QStringLiteral("delete from %1.USERS where ID_USERS = 9902").arg(schema()));
    });
    start(QStringLiteral("admin"), AdminPassword);
    inUserAdministration([&](TfrmAdmin *f) {
        boxes.clear();
        f->sgUsr->setCurrentCell(rowOf(f, QStringLiteral("security")), 0);
        tick(f->cbRole, QStringLiteral("Администратор безопасности"), false);
        f->btSave->click();
        EXPECT_EQ(said(), QStringLiteral("Нельзя лишить права администрирования пользователей "
                                         "последнего администратора пользователей"));
        EXPECT_EQ(leftBehind(), QString()) << "refused grants";
        f->btRest->click();
    });
    stop();
    EXPECT_EQ(registry(), before);
}

// Two administrators clear each other's flag at the same moment: the other's change waits
// uncommitted while this window stores its own; the window waits for it at the user registry's
// lock and then, no administrator any more, refuses, so that one administrator stays and may
// appoint others again (SQLite, one writer at a time: the other's change is committed first and
// the window refuses the same way).
TEST_F(Officer, TwoAdministratorsClearingEachOthersFlagLeaveOne) {
    exec(QStringLiteral("update %1.USERS set SEEK = 1 where USERNICK = 'kontr'").arg(schema()));
    const bool pg = session->backend() == db::Backend::PostgreSQL;
    start(QStringLiteral("admin"), AdminPassword);
    const qint64 windowProcess = DM->OSMain.backendProcessId();
    const QString database = session->database();
    const QString schemaName = schema();
    std::mutex m;
    std::condition_variable changed;
    bool holding = false;
    std::atomic<bool> clicked = false;
    // The other administrator's program: kontr clears admin's flag, his check passed, and
    // commits once this window waits for his row (PostgreSQL) or at once (SQLite).
    std::thread other([&] {
        db::Session kontr;
        kontr.open(database, schemaName);
        db::Query q(kontr, QStringLiteral("update %1.USERS set SEEK = 0 where USERNICK = 'admin'")
                               .arg(schemaName));
        q.execute();
        // SQLite takes one writer at a time: there the other's change is committed first.
        if (!pg)
            kontr.commit();
        {
            std::lock_guard lock(m);
            holding = true;
        }
        changed.notify_all();
        QElapsedTimer waited;
        waited.start();
        while (pg && !clicked && waited.elapsed() < 60000) {
            db::Query w(kontr);
            // Inside a transaction the server shows the activity as it was at the first look
            // unless told to look again.
            w.scalar(QStringLiteral("select pg_stat_clear_snapshot()"));
            if (w.scalar(QStringLiteral("select count(*) from pg_stat_activity where pid = %1 "
                                        "and wait_event_type = 'Lock' and query like '% FOR "
                                        "UPDATE'")
                             .arg(windowProcess))
                    .toInt() > 0)
                break;
            QThread::msleep(20);
        }
        kontr.commit();
    });
    bool stored = true;
    inUserAdministration([&](TfrmAdmin *f) {
        boxes.clear();
        onModal<TfrmEdUser>([&](TfrmEdUser *ed) {
            ed->cbAdmin->setChecked(false);
            {
                std::unique_lock lock(m);
                changed.wait(lock, [&] { return holding; });
            }
            ed->btOk->click();
            clicked = true;
            stored = !ed->isVisible();
            if (!stored)
                ed->btCancel->click();
        });
        f->sgUsr->setCurrentCell(rowOf(f, QStringLiteral("kontr")), 0);
        f->btOpen->click();
    });
    clicked = true;
    other.join();
    stop();
    EXPECT_FALSE(stored);
    // Under the lock the other's change is committed: this window's officer is no administrator.
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Признак «Администратор» ставит и снимает только "
                                                "администратор")});
    EXPECT_EQ(flagOf(QStringLiteral("kontr")), 1);
    EXPECT_EQ(flagOf(QStringLiteral("admin")), 0);
    exec(QStringLiteral("update %1.USERS set SEEK = 1 where USERNICK = 'admin'").arg(schema()));
    exec(QStringLiteral("update %1.USERS set SEEK = 0 where USERNICK = 'kontr'").arg(schema()));
}

// A user deleted by another program while his editor or his grants are open: the save says so,
// stores nothing and the list reads again without him.
TEST_F(Officer, ASaveOfAUserDeletedMeanwhileSaysSoAndTheListReadsAgain) {
    const QString before = registry();
    const QString gone = QStringLiteral("Пользователь ushel удален другим пользователем");
    const auto add = [] {
        exec(QStringLiteral("insert into %1.USERS (ID_USERS, USERNICK, USERNAME, PAROL, SEEK) "
                            "values (9903, 'ushel', 'Ушедший', 'x', 0)")
                 .arg(schema()));
    };
    const auto remove = [] {
        exec(QStringLiteral("delete from %1.USERS where ID_USERS = 9903").arg(schema()));
    };
    add();
    start(QStringLiteral("admin"), AdminPassword);
    inUserAdministration([&](TfrmAdmin *f) {
        const int users = f->userCount();
        boxes.clear();
        bool closed = false;
        onModal<TfrmEdUser>([&](TfrmEdUser *ed) {
            ed->edName->setText(QStringLiteral("Новое имя"));
            remove();
            ed->btOk->click();
            closed = !ed->isVisible();
            if (!closed)
                ed->btCancel->click();
        });
        f->sgUsr->setCurrentCell(rowOf(f, QStringLiteral("ushel")), 0);
        f->btOpen->click();
        EXPECT_TRUE(closed);
        EXPECT_EQ(boxes, QStringList{gone});
        EXPECT_EQ(rowOf(f, QStringLiteral("ushel")), -1);
        EXPECT_EQ(f->userCount(), users - 1);
        EXPECT_EQ(leftBehind(), QString());

        add();
        f->ReloadUsers();
        boxes.clear();
        f->sgUsr->setCurrentCell(rowOf(f, QStringLiteral("ushel")), 0);
        tick(f->cbRight, QStringLiteral("Платежные документы"), true);
        remove();
        f->btSave->click();
        EXPECT_EQ(boxes, QStringList{gone});
        EXPECT_EQ(rowOf(f, QStringLiteral("ushel")), -1);
        EXPECT_EQ(leftBehind(), QString());
    });
    stop();
    EXPECT_EQ(registry(), before);
    EXPECT_EQ(
        scalar(QStringLiteral("select count(*) from %1.URIGHT where USERNICK = 'ushel'")).toInt(),
        0);
}

// A session's powers are the registry's at the moment of acting: an administrator whose row is
// deleted meanwhile keeps none, headless or in the main window.
TEST_F(Officer, PowersAreReadFromTheRegistryAtTheMomentOfActing) {
    exec(QStringLiteral("update %1.USERS set SEEK = 1 where USERNICK = 'kontr'").arg(schema()));
    const QString before = registry();
    start(QStringLiteral("kontr"), ControllerPassword);
    ASSERT_TRUE(AdministratorPowers());
    EXPECT_TRUE(MayRunHeadlessMacro(DM->OSMain, QStringLiteral("evil"), QStringLiteral("Main")));
    {
        db::Transaction unit(DM->OSMain);
        db::Query q(DM->OSMain,
                    QStringLiteral("delete from %1.USERS where USERNICK = 'kontr'").arg(schema()));
        q.execute();
        EXPECT_FALSE(AdministratorPowers());
        EXPECT_FALSE(
            MayRunHeadlessMacro(DM->OSMain, QStringLiteral("evil"), QStringLiteral("Main")));
        form->ApplyRightsAndMenus();
        EXPECT_FALSE(shown("mmRight"));
        EXPECT_FALSE(shown("mmPtkVie"));
        unit.rollback();
    }
    stop();
    EXPECT_EQ(registry(), before);
    exec(QStringLiteral("update %1.USERS set SEEK = 0 where USERNICK = 'kontr'").arg(schema()));
}

// The system logon by name takes the account the process runs as, whatever USER and LOGNAME
// say: refused while the registry has no such user, that user once it has.
TEST_F(Officer, SystemLogonTakesTheProcessAccountNotTheEnvironment) {
    const QString account = db::processLogin();
    const QString other =
        account == QLatin1String("admin") ? QStringLiteral("security") : QStringLiteral("admin");
    setSetting(QStringLiteral("SYSINPUT"), QStringLiteral("1"));
    const QByteArray savedUser = qgetenv("USER"), savedLogname = qgetenv("LOGNAME");
    qputenv("USER", other.toLocal8Bit());
    qputenv("LOGNAME", other.toLocal8Bit());
    try {
        start(QString(), QString());
        ADD_FAILURE() << "signed on as " << CurrentUserId.toStdString();
    } catch (const ProcessExit &) {
    }
    EXPECT_TRUE(boxes.contains(QStringLiteral("Системный вход. Не найден пользователь ") + account))
        << boxes.join('\n').toStdString();
    stop();
    if (!account.isEmpty()) {
        exec(QStringLiteral("insert into %1.USERS (ID_USERS, USERNICK, USERNAME, PAROL, SEEK) "
                            "values (9901, :V0, 'Учетная запись процесса', 'x', 0)")
                 .arg(schema()),
             {account});
        start(QString(), QString());
        EXPECT_EQ(CurrentUserId, account);
        EXPECT_FALSE(AdministratorPowers());
        EXPECT_TRUE(logged.contains(QStringLiteral("Системный вход. Пользователь ") + account));
        EXPECT_FALSE(logged.contains(QStringLiteral("Системный вход. Пользователь ") + other));
        stop();
        exec(QStringLiteral("delete from %1.USERS where ID_USERS = 9901").arg(schema()));
    }
    qputenv("USER", savedUser);
    qputenv("LOGNAME", savedLogname);
    setSetting(QStringLiteral("SYSINPUT"), QStringLiteral("0"));
    SYSINPUT = 0;
}

} // namespace
