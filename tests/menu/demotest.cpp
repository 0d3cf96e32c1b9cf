// The main window over a demo installation: its menus come from the menu tables through the
// server package and follow the rights of the user, his roles included.
#include "menufixture.h"

#include "admin/admin.h"
#include "core/apperror.h"
#include "core/frlog.h"
#include "core/usermenu.h"
#include "db/query.h"
#include "saveddirs.h"
#include "server/server.h"
#include "shell/dayopcl.h"
#include "shell/maincmds.h"
#include "shell/maincnt.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QSettings>
#include <QTemporaryDir>
#include <QToolBar>
#include <QToolButton>

namespace {

// Reads the caption from the widget the bar made for each action, so it shows what the button
// displays, not what the action is called. An action whose widget is not a QToolButton, such as a
// separator, fails the cast and is left out.
QStringList buttons(const QToolBar *bar) {
    QStringList texts;
    for (QAction *a : bar->actions())
        if (auto *b = qobject_cast<QToolButton *>(bar->widgetForAction(a)))
            texts << b->text();
    return texts;
}

// The window as it is, and with one of its menus dropped down.
void saveScreenshots(TForm1 &form, QMenu *menu, const QString &dir) {
    // The window has to be shown and its events run before the grab, so that the layout and the
    // menu bar's item geometry are settled.
    form.show();
    QCoreApplication::processEvents();
    form.grab().save(dir + QStringLiteral("/main-window-demo.png"));
    // The rectangle is in menu bar coordinates, while popup() wants a screen position, hence the
    // mapping of its lower left corner.
    const QRect item = form.menuBar()->actionGeometry(menu->menuAction());
    menu->popup(form.menuBar()->mapToGlobal(item.bottomLeft()));
    QCoreApplication::processEvents();
    // A popup menu is a window of its own and does not appear in the grab of the form. It is
    // grabbed separately and painted in at its screen position converted back to form coordinates.
    QPixmap shot = form.grab();
    QPainter painter(&shot);
    painter.drawPixmap(form.mapFromGlobal(menu->pos()), menu->grab());
    painter.end();
    shot.save(dir + QStringLiteral("/main-window-demo-menu.png"));
    menu->hide();
}

// Runs the real installer into a temporary folder, opens the session on the database it reports
// and builds the window over it. A test then switches users with loginAs on that one window.
class DemoInstallation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        // Affects only QSettings objects created later, so it comes before anything that may read
        // the user's settings.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
        server::registerPackages();
        server::InstallOptions options;
        options.dir = home.filePath(QStringLiteral("demo"));
        options.adminPassword = QStringLiteral("demo-pw");
        options.documents = 0;
        // On the PostgreSQL lane the installer is pointed at the fixture's database and schema.
        // Otherwise the options keep their defaults, which is why the session below is opened from
        // the result and not from the options.
        if (testdb::postgresLane()) {
            options.database = database.database();
            options.schema = database.schema();
        }
        const server::InstallResult r = server::install(options);
        startDir = QDir::currentPath();
        QDir::setCurrent(options.dir);
        DM->OSMain.open(r.database, r.schema);
        LOGSDIR = options.dir + QStringLiteral("/Logs/");
        // Every message box is answered with OK at once, so that no modal dialog waits for a
        // person during the run.
        SetMessageBoxHook([](const QString &, const QString &, int) { return int(AnswerOk); });
        ASSERT_TRUE(LoadSettings());
        OperationalDay = ReadOpenDay(DM->OSMain);
        form = std::make_unique<TForm1>();
        // The right is looked up at each call, so the answer follows whoever is logged in at that
        // moment.
        form->stages().holdsBackgroundRight = [] { return HasRight(GetRightIdByCode(130)) != 0; };
    }
    // The form goes first, while the session is still open. The current folder is left before the
    // temporary one is removed, and the globals are cleared because they outlive the test.
    void TearDown() override {
        form.reset();
        SetMessageBoxHook({});
        DM->OSMain.close();
        QDir::setCurrent(startDir);
        CurrentUserId.clear();
        CurrentUserIsAdmin = false;
        OperationalDay = QDate();
    }
    // The user goes both into the program's global and into the session context; both must be set
    // before the menus are rebuilt.
    void loginAs(const QString &user, bool admin) {
        CurrentUserId = user;
        CurrentUserIsAdmin = admin;
        DM->OSMain.context().userId = user;
        form->ApplyRightsAndMenus();
        form->UpdateCaption();
    }
    QAction *item(const char *name) { return form->Commands->Item(QLatin1String(name)); }
    QMenu *operations() { return item("mmOperations")->menu(); }
    // Looks only at the direct entries of "mmOperations" and compares the whole caption; nullptr
    // means that the item is not in that menu.
    QAction *userItem(const QString &caption) {
        for (QAction *a : operations()->actions())
            if (a->text() == caption)
                return a;
        return nullptr;
    }

    QTemporaryDir home;
    testdb::TestDatabase database;
    TDM dm;
    QString startDir;
    std::unique_ptr<TForm1> form;
    SavedDirs savedDirs; // the folder settings put back right after TearDown
};

TEST_F(DemoInstallation, MenusFollowTheUsersRights) {
    loginAs(QStringLiteral("admin"), true);
    EXPECT_TRUE(item("mmSetup")->isVisible());
    QAction *payments = userItem(QStringLiteral("Платежные документы"));
    ASSERT_NE(payments, nullptr);
    EXPECT_EQ(payments->shortcut(), QKeySequence(Qt::Key_F2));
    EXPECT_NE(userItem(QStringLiteral("Документы на контроле")), nullptr);
    EXPECT_EQ(item("mmARM")->shortcut(), QKeySequence(QStringLiteral("Ctrl+F5")));
    EXPECT_EQ(buttons(form->Commands->ToolBar), (QStringList{"ZEZ-I", "Протокол"}));
    EXPECT_EQ(buttons(form->Commands->ToolBarUser), (QStringList{"Ввод", "Документы"}));
    // Taken only on request, and here because the administrator's menus are still in place.
    if (!qEnvironmentVariableIsEmpty("TARV_SCREENSHOT_DIR"))
        saveScreenshots(*form, operations(), qEnvironmentVariable("TARV_SCREENSHOT_DIR"));

    // The demo's clerk holds the payments and the background right through his role only, and
    // neither the control nor the visa list.
    loginAs(QStringLiteral("oper"), false);
    EXPECT_FALSE(item("mmSetup")->isVisible());
    EXPECT_FALSE(item("mmDayOp")->isVisible());
    EXPECT_TRUE(form->actionArm()->isEnabled());
    EXPECT_NE(userItem(QStringLiteral("Ввод документов")), nullptr);
    EXPECT_NE(userItem(QStringLiteral("Платежные документы")), nullptr);
    // The administrator had this item in the same window, so its absence also shows that the
    // rebuild removes old entries.
    EXPECT_EQ(userItem(QStringLiteral("Документы на контроле")), nullptr);
    EXPECT_EQ(userItem(QStringLiteral("Визирование документов")), nullptr);
}

} // namespace
