// The menu builder on real widgets: the main-menu tree with groups merged into fixed menus,
// hot keys from SKEY.TEXT, tool-bar buttons, NMKEY on fixed items, window menus and clearing.
#include "menufixture.h"

#include "core/apperror.h"
#include "core/usermenu.h"

#include <QAction>
#include <QBuffer>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <QToolButton>

namespace {

// Captions of a menu as an outline: "-" for a separator, indentation for sub-menus.
QStringList outline(const QWidget *menu, const QString &indent = {}) {
    QStringList lines;
    for (QAction *a : menu->actions()) {
        lines << indent + (a->isSeparator() ? QStringLiteral("-") : a->text());
        if (a->menu())
            lines << outline(a->menu(), indent + QStringLiteral("  "));
    }
    return lines;
}

QAction *find(const QWidget *menu, const QString &caption) {
    for (QAction *a : menu->actions()) {
        if (a->text() == caption)
            return a;
        if (a->menu())
            if (QAction *found = find(a->menu(), caption))
                return found;
    }
    return nullptr;
}

class Builder : public menutest::MenuDb {
protected:
    void SetUp() override {
        MenuDb::SetUp();
        addUsersAndRights();
        addMenus();
        // The window's fixed menus: "Операции" ending with a fixed item, and "Разное".
        operations = window.menuBar()->addMenu(QStringLiteral("&Операции"));
        arm = operations->addAction(QStringLiteral("ZEZ-I"));
        arm->setObjectName(QStringLiteral("mmARM"));
        misc = window.menuBar()->addMenu(QStringLiteral("Разное"));
        misc->addAction(QStringLiteral("Выход"))->setObjectName(QStringLiteral("mmExit"));
        userBar = window.addToolBar(QStringLiteral("user"));
        systemBar = window.addToolBar(QStringLiteral("system"));
        handler = [this](QAction *a) { executed << MenuTag(a); };
    }
    void loadMain() {
        LoadMenu(window.menuBar(), &actions, true, handler, 0, 0, 0, userBar, &baseImages, &images);
    }

    QMainWindow window;
    QMenu *operations = nullptr;
    QMenu *misc = nullptr;
    QAction *arm = nullptr;
    QToolBar *userBar = nullptr;
    QToolBar *systemBar = nullptr;
    TActionList actions;
    TImageList baseImages, images;
    MenuHandler handler;
    QList<int> executed;
};

TEST_F(Builder, MainMenuTreeHotKeysButtonsAndClearing) {
    login(QStringLiteral("admin"));
    loadMain();
    // "Операции" is found without regard to the ampersand and filled; "Отчеты" is new and goes
    // before the last menu; a sub-group after a fixed item is preceded by a separator.
    EXPECT_EQ(outline(window.menuBar()),
              (QStringList{"&Операции", "  ZEZ-I", "  Платежные документы", "  -", "Отчеты",
                           "  Настройка отчетов", "  Выписки", "    Выписка за день", "  -",
                           "Разное", "  Выход"}));
    QAction *payments = find(window.menuBar(), QStringLiteral("Платежные документы"));
    ASSERT_NE(payments, nullptr);
    EXPECT_EQ(payments->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_F5));
    EXPECT_EQ(payments->toolTip(), QStringLiteral("Платежные документы (подсказка)"));
    EXPECT_EQ(MenuTag(payments), 11);
    EXPECT_EQ(actions.count(), 3);
    EXPECT_TRUE(userBar->isVisibleTo(&window));
    ASSERT_EQ(userBar->actions().size(), 1);
    auto *button = qobject_cast<QToolButton *>(userBar->widgetForAction(userBar->actions()[0]));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), QStringLiteral("Платежи"));
    EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonTextOnly);

    payments->trigger();
    find(window.menuBar(), QStringLiteral("Выписка за день"))->trigger();
    EXPECT_EQ(executed, (QList<int>{11, 14}));

    // Rebuilding as another user: generated items, actions and buttons go, fixed items stay.
    login(QStringLiteral("useradm"));
    loadMain();
    EXPECT_EQ(outline(window.menuBar()),
              (QStringList{"&Операции", "  ZEZ-I", "Разное", "  Выход"}));
    EXPECT_EQ(actions.count(), 0);
    EXPECT_TRUE(userBar->actions().isEmpty());
    EXPECT_FALSE(userBar->isVisibleTo(&window));
}

TEST_F(Builder, FixedItemsTakeTheirNmkeyRows) {
    insert("NMKEY", {"ID_NMKEY", "CODE", "TEXT", "ID_SKEY", "HINT", "ISTOOLBAR"},
           {1, 100, QStringLiteral("mmARM"), 2, QStringLiteral("Фоновая обработка"), 1});
    insert("NMKEY", {"ID_NMKEY", "CODE", "TEXT", "ID_SKEY"}, {2, 200, QStringLiteral("mmExit"), 1});
    arm->setShortcut(QKeySequence(Qt::Key_F9));
    QAction *exit = find(misc, QStringLiteral("Выход"));
    exit->setShortcut(QKeySequence(Qt::Key_F10));
    LoadSystemKeys(window.menuBar(), nullptr, 100, systemBar, &baseImages);
    // "Shift + F5" is read with its blanks removed; the row of another window is not used.
    EXPECT_EQ(arm->shortcut(), QKeySequence(Qt::SHIFT | Qt::Key_F5));
    EXPECT_EQ(arm->toolTip(), QStringLiteral("Фоновая обработка"));
    EXPECT_TRUE(exit->shortcut().isEmpty());
    ASSERT_EQ(systemBar->actions().size(), 1);
    auto *button = qobject_cast<QToolButton *>(systemBar->widgetForAction(systemBar->actions()[0]));
    EXPECT_EQ(button->toolButtonStyle(), Qt::ToolButtonIconOnly);
    // Applied again, the bar is rebuilt rather than grown.
    LoadSystemKeys(window.menuBar(), nullptr, 100, systemBar, &baseImages);
    EXPECT_EQ(systemBar->actions().size(), 1);
}

TEST_F(Builder, IconsAreStretchedIntoTheImageList) {
    QImage bitmap(32, 32, QImage::Format_RGB32);
    bitmap.fill(QColor(255, 0, 255)); // fuchsia: transparent
    bitmap.setPixel(16, 16, qRgb(0, 0, 255));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    bitmap.save(&buffer, "BMP");
    insert("NMKEY", {"ID_NMKEY", "CODE", "TEXT", "ICON"}, {1, 100, QStringLiteral("mmARM"), bytes});
    LoadSystemKeys(window.menuBar(), nullptr, 100, systemBar, &baseImages);
    ASSERT_EQ(baseImages.count(), 1);
    const QImage shown = arm->icon().pixmap(baseImages.size()).toImage();
    EXPECT_EQ(shown.size(), QSize(16, 16));
    EXPECT_EQ(qAlpha(shown.pixel(0, 0)), 0);

    // The user image list starts as a copy of the base list.
    images.add(QIcon());
    ClearUserMenu(window.menuBar(), &actions, userBar, &baseImages, &images);
    EXPECT_EQ(images.count(), 1);

    exec(QStringLiteral("update %1 set ICON = :V0").arg(table("NMKEY")), {QByteArray("no bitmap")});
    EXPECT_THROW(LoadSystemKeys(window.menuBar(), nullptr, 100, systemBar, &baseImages), AppError);
}

TEST_F(Builder, WindowMenuGathersItemsUnderTheirMainName) {
    login(QStringLiteral("oper"));
    QMenuBar bar;
    QMenu *own = bar.addMenu(QStringLiteral("Действия"));
    own->addAction(QStringLiteral("Обновить"));
    LoadMenu(&bar, &actions, true, handler, 11, 5, 1, userBar, nullptr, &images);
    EXPECT_EQ(outline(&bar),
              (QStringList{"Действия", "  Обновить", "  -", "  Печать списка", "  Выгрузка"}));
    // An item of the window menu takes its hot key only with ID_SKEY; "Shift + F5" here.
    EXPECT_EQ(find(&bar, QStringLiteral("Печать списка"))->shortcut(),
              QKeySequence(Qt::SHIFT | Qt::Key_F5));
    LoadMenu(&bar, &actions, true, handler, 0, 7, 5, userBar, nullptr, &images);
    EXPECT_EQ(outline(&bar), (QStringList{"Действия", "  Обновить", "Справочник", "  Связанный"}));
    EXPECT_EQ(MenuTag(bar.actions().last()), 31);
}

TEST(Shortcuts, TextsAsTheMenusReadThem) {
    const struct {
        const char *text;
        QKeySequence expected;
    } cases[] = {
        {"Ctrl+F5", QKeySequence(Qt::CTRL | Qt::Key_F5)},
        {" Ctrl + F5 ", QKeySequence(Qt::CTRL | Qt::Key_F5)},
        {"Shift+Ctrl+A", QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_A)},
        {"Alt+X", QKeySequence(Qt::ALT | Qt::Key_X)},
        {"Ins", QKeySequence(Qt::Key_Insert)},
        {"Ctrl+BkSp", QKeySequence(Qt::CTRL | Qt::Key_Backspace)},
        {"PgDn", QKeySequence(Qt::Key_PageDown)},
        {"Ctrl+Enter", QKeySequence(Qt::CTRL | Qt::Key_Return)},
        {"Ctrl+Нечто", QKeySequence()},
        {"", QKeySequence()},
        {"Ctrl+F5, F6", QKeySequence()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ShortcutFromText(QString::fromUtf8(c.text)), c.expected) << c.text;
}

} // namespace
