// The main window's fixed items by rights and settings, the user menu built into it from the
// menu tables, its dispatch by action code, and the pause, help and trace commands.
#include "menufixture.h"

#include "admin/admin.h"
#include "core/frlog.h"
#include "core/msguser.h"
#include "core/sqltrace.h"
#include "core/toolsbtr.h"
#include "core/usermenu.h"
#include "macro/macro.h"
#include "saveddirs.h"
#include "shell/frlogin.h"
#include "shell/maincmds.h"
#include "shell/maincnt.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QTemporaryDir>
#include <QToolBar>

namespace {

// Puts a window with known settings over the small tables of MenuDb. Tests log in through loginAs,
// which rebuilds the menus, and then read the items through cmds; message boxes land in boxes and
// log lines in logged.
class MainWindow : public menutest::MenuDb {
protected:
    void SetUp() override {
        // The base opens the session and creates the schema, which the inserts below and the form
        // depend on.
        MenuDb::SetUp();
        ASSERT_TRUE(tmp.isValid());
        // The trailing slash belongs to the folder value. TEMPDIR gets the same folder, so the
        // trace file is also removed together with tmp.
        LOGSDIR = tmp.path() + QLatin1Char('/');
        TEMPDIR = LOGSDIR;
        SetLogWindowSink([this](const QString &line) { logged << line; });
        addUsersAndRights();
        // The codes 130, 140, 141 and 200 already exist from addUsersAndRights. Of the ones added
        // here the administrator is granted only four, so the others, such as 150 and 170, serve
        // as rights he lacks.
        addRights({142, 143, 144, 145, 146, 147, 148, 149, 150, 160, 170, 180});
        for (int code : {142, 149, 160, 180})
            grant(QStringLiteral("admin"), code);
        addMenus();
        // These globals are set before the form is built, so that it starts from known values
        // whatever an earlier test left behind.
        SLEEPTIME = 30;
        SYSINPUT = 0;
        FRNABS = false;
        BackgroundPaused = false;
        OperationalDay = QDate::currentDate();
        form = std::make_unique<TForm1>();
        // Asked anew at each call, which lets one form serve several logins in a row.
        form->stages().holdsBackgroundRight = [] { return HasRight(GetRightIdByCode(130)) != 0; };
        cmds = form->Commands;
    }
    // The form is destroyed while the log sink and the session still exist. The sink captures this
    // fixture and must be removed before the fixture dies; the base closes the session last.
    void TearDown() override {
        form.reset();
        SetLogWindowSink({});
        SLEEPTIME = 0;
        OperationalDay = QDate();
        MenuDb::TearDown();
    }
    // The administrator flag is separate from the user's rights, and both have to be in place
    // before the rebuild reads them.
    void loginAs(const QString &user, bool admin) {
        login(user);
        CurrentUserIsAdmin = admin;
        form->ApplyRightsAndMenus();
    }
    // A missing item fails the test by itself. Without that check a misspelled name would return
    // false and satisfy an EXPECT_FALSE.
    bool visible(const char *name) {
        QAction *a = cmds->Item(QLatin1String(name));
        EXPECT_NE(a, nullptr) << name;
        return a && a->isVisible();
    }
    // Has no check for a missing item, so the name must be one that exists.
    bool enabled(const char *name) { return cmds->Item(QLatin1String(name))->isEnabled(); }
    // Searches the list of user items instead of a single menu, so it also finds items outside
    // "Операции", such as "Настройка отчетов".
    QAction *userItem(const QString &caption) {
        for (QAction *a : cmds->AListUser->actions()) {
            if (a->text() == caption)
                return a;
        }
        return nullptr;
    }
    // Leaves out hidden entries and writes a separator as "-", so a comparison covers the visible
    // entries, their order and the separators between them. The named item must own a menu.
    QStringList captions(const char *menu) {
        QStringList list;
        for (QAction *a : cmds->Item(QLatin1String(menu))->menu()->actions())
            if (a->isVisible())
                list << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return list;
    }

    QTemporaryDir tmp;
    std::unique_ptr<TForm1> form;
    TMainCommands *cmds = nullptr;
    QStringList logged;
    SavedDirs savedDirs; // the folder settings put back right after TearDown
};

TEST_F(MainWindow, OperatorWithoutSettingsRight) {
    // The operator holds only 130 and 200, both through his role, and has no grant of his own.
    loginAs(QStringLiteral("oper"), false);
    // No right 140: no "Настройки"; no 160 or 170: neither day item nor their separator.
    EXPECT_FALSE(visible("mmSetup"));
    EXPECT_FALSE(visible("mmDayOp"));
    EXPECT_FALSE(visible("mmDaySeparator"));
    EXPECT_FALSE(visible("mmRight"));
    EXPECT_FALSE(visible("mmPtkVie"));
    EXPECT_FALSE(visible("mmDropContext"));
    EXPECT_FALSE(visible("mmSpr"));
    // No right 180: neither the macro debug mode nor the session trace.
    EXPECT_FALSE(visible("mmDebugMac"));
    EXPECT_FALSE(visible("mmTraceOracle"));
    EXPECT_TRUE(form->actionArm()->isEnabled()); // 130 through his role
    EXPECT_TRUE(enabled("mmStopPh"));
    // The countdown shown is the SLEEPTIME of 30 given in SetUp.
    EXPECT_EQ(form->panelText(1), QStringLiteral("Осталось 30 секунд"));
    EXPECT_TRUE(visible("mmPassw"));
    EXPECT_TRUE(visible("mmBlock"));

    // The user menu: the group "Операции" of the tables fills the fixed menu.
    EXPECT_EQ(captions("mmOperations"), (QStringList{"ZEZ-I", "Платежные документы", "-"}));
    QAction *payments = userItem(QStringLiteral("Платежные документы"));
    ASSERT_NE(payments, nullptr);
    EXPECT_EQ(payments->shortcut(), QKeySequence(QStringLiteral("Ctrl+F5")));
    // The form is not shown in this test, so isVisible() would be false for any child.
    // isVisibleTo() tells whether the bar would appear together with the form.
    EXPECT_TRUE(cmds->ToolBarUser->isVisibleTo(form.get()));
    // Item 13 needs right 141, which the operator does not hold.
    EXPECT_EQ(userItem(QStringLiteral("Настройка отчетов")), nullptr);
}

TEST_F(MainWindow, AdministratorSeesHisItemsAndNotYetBuiltOnesDisabled) {
    // With the grants of SetUp the administrator holds 130, 140, 141, 142, 149, 160, 180 and 200.
    loginAs(QStringLiteral("admin"), true);
    EXPECT_TRUE(visible("mmSetup"));
    EXPECT_TRUE(enabled("mmSetup"));
    EXPECT_TRUE(visible("mmSetupSys"));
    EXPECT_TRUE(enabled("mmSetupSys"));
    EXPECT_TRUE(visible("mmCorrAcc"));
    EXPECT_TRUE(enabled("mmCorrAcc"));
    EXPECT_FALSE(visible("mmGate"));
    EXPECT_TRUE(visible("mmForm"));
    EXPECT_TRUE(visible("mmSetupSeparator"));
    // The exact list also proves that hidden entries leave no second separator behind.
    EXPECT_EQ(captions("mmSetup"),
              (QStringList{"Настройки системы", "Корсчета", "-", "Формы документов"}));
    // 150 without 149 would not do; the admin lacks 150: "Справочники" has nothing to show.
    EXPECT_FALSE(visible("mmFSpr"));
    EXPECT_FALSE(visible("mmSpr"));
    EXPECT_TRUE(visible("mmDayOp"));
    EXPECT_TRUE(visible("mmDaySeparator"));
    EXPECT_FALSE(visible("mmDayCl"));
    for (const char *name :
         {"mmRight", "mmPtkVie", "mmDropContext", "mmNSign", "mmDebugMac", "mmTraceOracle"})
        EXPECT_TRUE(visible(name)) << name;
    for (const char *name : {"mmRight", "mmDocInSta", "mmPtkVie", "mmBlock", "mmRelorin", "mmPassw",
                             "mmUsers", "mmHelp", "mmLog", "mmAbout", "mmPlug", "mmNSign"})
        EXPECT_TRUE(enabled(name)) << name;

    // Granting 150 shows "Справочники" with "Формы справочников", which opens the list of
    // definitions, at the next rebuild.
    grant(QStringLiteral("admin"), 150);
    form->ApplyRightsAndMenus();
    // He already held 149, so the new grant completes the pair that the item needs.
    EXPECT_TRUE(visible("mmFSpr"));
    EXPECT_TRUE(visible("mmSpr"));
    EXPECT_TRUE(enabled("mmFSpr"));
}

TEST_F(MainWindow, SettingsAndRegistryDecideThePasswordAndLockItems) {
    // Rows two and three each change one switch of the first row: SYSINPUT 1 hides the password
    // and lock items, NOFERROWIN false only the password item. Row four adds FRNABS to row three
    // and hides all three items.
    const struct {
        bool noFerrowin;
        int sysInput;
        bool frnAbs;
        bool password, lock, relogin;
    } cases[] = {
        {true, 0, false, true, true, true},
        {true, 1, false, false, false, true},
        {false, 0, false, false, true, true},
        {false, 0, true, false, false, false},
    };
    // Only the user is set here; the rebuild happens in the loop, after the switches of each case
    // are in place.
    login(QStringLiteral("admin"));
    for (const auto &c : cases) {
        NOFERROWIN = c.noFerrowin;
        SYSINPUT = c.sysInput;
        FRNABS = c.frnAbs;
        form->ApplyRightsAndMenus();
        // The three switches are streamed to identify the failing row: "true1false" is the second
        // one.
        EXPECT_EQ(visible("mmPassw"), c.password) << c.noFerrowin << c.sysInput << c.frnAbs;
        EXPECT_EQ(visible("mmBlock"), c.lock) << c.noFerrowin << c.sysInput << c.frnAbs;
        EXPECT_EQ(visible("mmRelorin"), c.relogin) << c.noFerrowin << c.sysInput << c.frnAbs;
    }
    // No TearDown resets these three globals, so the values of SetUp are put back here.
    NOFERROWIN = true;
    SYSINPUT = 0;
    FRNABS = false;
}

TEST_F(MainWindow, UnlockingIsTheLockingUsersAndKeepsHisMenus) {
    // Both users get the same password hash, so the password cannot tell them apart and only the
    // user name decides who may unlock.
    exec(QStringLiteral("update %1 set PAROL = :V0 where USERNICK in ('oper', 'admin')")
             .arg(table("USERS")),
         {Md5Hex(TextToAnsi(QStringLiteral("пароль")))});
    loginAs(QStringLiteral("admin"), true);
    QStringList users{QStringLiteral("oper"), QStringLiteral("admin")};
    // Plays the login dialog: the first attempt is made as oper, the second as admin. The list
    // holds just two names, so a third attempt would find it empty.
    SetLoginDialogRunner([&users](TfrmLogin &dialog) {
        dialog.edUser->setText(users.takeFirst());
        dialog.edPsw->setText(QStringLiteral("пароль"));
        dialog.btOkClick();
        return dialog.result();
    });
    ASSERT_TRUE(visible("mmSetup"));
    // The check mark of "Сброс контекста " is the macro bridge's flag.
    QAction *drop = cmds->Item(QStringLiteral("mmDropContext"));
    // Triggered twice, so the global flag is off again before the lock is tried.
    drop->trigger();
    EXPECT_TRUE(DropMacroContext);
    drop->trigger();
    EXPECT_FALSE(DropMacroContext);

    cmds->Item(QStringLiteral("mmBlock"))->trigger();
    // The runner refers to the local list of users and must be gone before that list is.
    SetLoginDialogRunner({});
    // An empty list means that oper's attempt was refused and a second one was asked for.
    EXPECT_TRUE(users.isEmpty()) << "oper's password did not unlock the administrator's lock";
    EXPECT_EQ(CurrentUserId, QStringLiteral("admin"));
    // There is no loginAs after the lock, so the items seen here are the ones that survived it.
    EXPECT_TRUE(visible("mmSetup"));
    EXPECT_TRUE(visible("mmDropContext"));
}

// A user administrator (right 10, no administrator flag) gets "Права пользователей" by his
// right: the administrator's items stay hidden, and a menu item's action is refused without its
// right, however the item is reached.
TEST_F(MainWindow, PureUserAdministratorGetsTheUserAdministrationOnly) {
    loginAs(QStringLiteral("useradm"), false);
    EXPECT_TRUE(visible("mmRight"));
    for (const char *name : {"mmDropContext", "mmNSign", "mmPtkVie", "mmSetup"})
        EXPECT_FALSE(visible(name)) << name;
    // The item needs right 200, and this user holds only 10.
    EXPECT_EQ(userItem(QStringLiteral("Выписка за день")), nullptr);

    // The macro item (14) reached by its tag, as a hot key or a stale button would reach it.
    QAction macro(QStringLiteral("Выписка за день"));
    // The tag carries the item's ID_NMENU. The action is made by hand because the rebuilt menu
    // does not offer this item to the user.
    SetMenuTag(&macro, 14);
    boxes.clear();
    cmds->UserMenuExecute(&macro);
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Нет права на пункт меню «Выписка за день»")});
    // The refused launch must not leave Busy set.
    EXPECT_FALSE(Busy);
}

TEST_F(MainWindow, PauseNeedsTheBackgroundRight) {
    loginAs(QStringLiteral("useradm"), false);
    EXPECT_FALSE(form->actionArm()->isEnabled());
    EXPECT_FALSE(enabled("mmStopPh"));
    EXPECT_EQ(form->panelText(1), QStringLiteral("Нет фоновой обработки"));
    // Calls the handler directly: triggering a disabled QAction does nothing, so only this way
    // reaches the handler's own check of the right.
    cmds->mmStopPhClick();
    EXPECT_FALSE(BackgroundPaused);

    loginAs(QStringLiteral("oper"), false);
    // A value other than the SLEEPTIME of 30 shows that the pause keeps the countdown: after
    // resuming, the panel must read 12 and not start over at 30.
    BackgroundCountdown = 12;
    cmds->Item(QStringLiteral("mmStopPh"))->trigger();
    EXPECT_TRUE(BackgroundPaused);
    EXPECT_TRUE(cmds->Item(QStringLiteral("mmStopPh"))->isChecked());
    EXPECT_EQ(form->panelText(1), QStringLiteral("Фоновая обработка приостановлена"));
    cmds->Item(QStringLiteral("mmStopPh"))->trigger();
    EXPECT_FALSE(BackgroundPaused);
    EXPECT_EQ(form->panelText(1), QStringLiteral("Осталось 12 секунд"));
}

TEST_F(MainWindow, UserItemsRunByTheirActionCode) {
    loginAs(QStringLiteral("admin"), true);
    // Code 1 opens the document list of the item's form; this item's form does not exist.
    userItem(QStringLiteral("Платежные документы"))->trigger();
    // The 5 is the ID_NFORMDN of item 11; the fixture inserts no such form. Busy must be clear
    // again after the failed launch.
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Отсутствует форма c идентификатором 5")});
    EXPECT_FALSE(Busy);
    // An action code the main menu does not know does nothing.
    boxes.clear();
    // Item 13 moves from action code 10 to 7 in the tables without a rebuild of the menu, so the
    // new code counts only if the launch reads it from there.
    insert("SMENU", {"ID_SMENU", "CODE", "TEXT"}, {6, 7, QStringLiteral("Резерв")});
    exec(QStringLiteral("update %1 set ID_SMENU = 6 where ID_NMENU = 13").arg(table("NMENU")));
    userItem(QStringLiteral("Настройка отчетов"))->trigger();
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(MainWindow, HelpWithoutItsFileSaysSo) {
    const QString start = QDir::currentPath();
    // The temporary folder holds no help file. The start folder is restored before the check, so a
    // failure cannot leave the process in a folder about to be removed.
    QDir::setCurrent(tmp.path());
    cmds->mmHelpClick();
    QDir::setCurrent(start);
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Справка недоступна: файл Tarvolt.chm не найден в "
                                                "папке ") +
                                 QDir::toNativeSeparators(tmp.path()) + QLatin1Char('.')});
}

TEST_F(MainWindow, TraceSwitchTracesTheSharedSession) {
    loginAs(QStringLiteral("admin"), true);
    QAction *trace = cmds->Item(QStringLiteral("mmTraceOracle"));
    trace->trigger();
    EXPECT_TRUE(trace->isChecked());
    const QString file = SqlTraceFileName(TEMPDIR);
    // Looks for single lines among all those logged, as other messages may come in between.
    EXPECT_TRUE(logged.contains(QStringLiteral("Включение трассировки Oracle. ")));
    EXPECT_TRUE(logged.contains(QStringLiteral("Файл трассировки Oracle:") + file));
    // The query runs on the fixture's session, the same DM->OSMain the window uses, and its table
    // name is what the file is searched for.
    db::Query q(s());
    q.scalar(QStringLiteral("select count(*) from %1").arg(table("SRIGHT")));
    // Read while the trace is still on, so the statement must have reached the file by then and
    // not only at switch-off.
    QFile traced(file);
    ASSERT_TRUE(traced.open(QIODevice::ReadOnly));
    EXPECT_TRUE(traced.readAll().contains("SRIGHT"));
    trace->trigger();
    EXPECT_FALSE(trace->isChecked());
    EXPECT_TRUE(logged.contains(QStringLiteral("Выключение трассировки Oracle")));
    // Measured after the switch-off, so that anything written while closing the trace is already
    // counted. The next query must then leave the size unchanged.
    const qint64 size = QFileInfo(file).size();
    q.scalar(QStringLiteral("select count(*) from %1").arg(table("USERS")));
    EXPECT_EQ(QFileInfo(file).size(), size);
}

} // namespace
