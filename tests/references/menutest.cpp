// The user menus of the reference-book list and panel: building them, hot keys, a macro that
// asks to close the screen, and the linked book of a menu item.
#include "screenfixture.h"

#include "references/frnsigrd.h"
#include "references/frnsipnl.h"
#include "references/nsimenu.h"

#include "sprmacros.h"

#include <QMenu>
#include <QMenuBar>
#include <QTest>

// Prepares what the menu tests share: a folder for macros, the menu codes and two hot keys. Each
// test then adds its own items and macro text and resets the pool if it opens a book.
class SprMenuTest : public SprScreenTest {
protected:
    void SetUp() override {
        SprScreenTest::SetUp();
        macros.setUp();
        // In the tests below, items with code 10 name a macro, those with 20 a book to open, and
        // those with 21 a linked book.
        for (int code : {10, 20, 21})
            exec("insert into %1.smenu (ID_SMENU, CODE) values (:V0, :V0)", {code});
        exec("insert into %1.skey (ID_SKEY, CODE, TEXT) values (1, 1, 'Ctrl + F2')");
        // A text that names no real key, to check that such an item is still built, only without a
        // shortcut.
        exec("insert into %1.skey (ID_SKEY, CODE, TEXT) values (2, 2, 'Ctrl + Nothing')");
        DM->OSMain.commit();
    }
    void TearDown() override {
        macros.tearDown();
        // Both requests outlive a single screen, so one left set here would reach the next test.
        RefreshRequested = false;
        ExitRequested = false;
        SprScreenTest::TearDown();
    }

    // One menu item of a book's list (5) or panel (6).
    void item(int id, int context, int form, const char *mainName, const char *name, int code,
              const QVariantList &more = {}) {
        // The id serves as NUM too, so items are numbered in the order of their ids. The statement
        // takes ten values, V0 to V9: six come from the named arguments and four from more, in the
        // order hot key, macro file, macro procedure, book. An empty more is filled up with four
        // nulls; any other length would not fit.
        exec("insert into %1.nmenu (ID_NMENU, TYPE, NUM, ID_FORM, MAINNAME, MENUNAME, ID_SMENU, "
             "ID_SRIGHT, ID_SKEY, MACROFILE, MACROPROC, ID_FORMSPR) values (:V0, :V1, :V0, :V2, "
             ":V3, :V4, :V5, 7, :V6, :V7, :V8, :V9)",
             QVariantList{id, context, form, mainName, QString::fromUtf8(name), code} +
                 (more.isEmpty() ? QVariantList{QVariant(), QVariant(), QVariant(), QVariant()}
                                 : more));
        DM->OSMain.commit();
    }
    void macro(const char *text) {
        // Menu rows refer to this file as "M", without the extension.
        QFile f(macros.macroDir.filePath("M.MAC"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }

    SprMacroEnvironment macros;
};

namespace {

// The menu bar as text: groups with their items, "-" for a separator, tags in brackets.
QString menuText(QWidget *bar) {
    QStringList out;
    for (QAction *top : bar->actions()) {
        QStringList items;
        // Every top entry must carry a menu, as it is used without a check.
        for (QAction *a : top->menu()->actions())
            items << (a->isSeparator() ? QStringLiteral("-") : a->text()) +
                         QStringLiteral("[%1]").arg(MenuTag(a));
        out << top->text() + QStringLiteral("[%1]: ").arg(MenuTag(top)) + items.join(", ");
    }
    return out.join(" | ");
}

} // namespace

TEST_F(SprMenuTest, RebuildingLeavesOneCopyGroupsByMainNameAndReadsHotKeys) {
    // Items 101 and 102 name the group that the bar already has and join it; 103 opens a new
    // group, which takes its tag. Item 104 belongs to the panel (6) and must not show in a list
    // menu (5).
    item(101, 5, BookS, "Справочник", "Пересчитать", 10, {1, "M", "Run", QVariant()});
    item(102, 5, BookS, "Справочник", "Книга X", 20, {2, QVariant(), QVariant(), 2});
    item(103, 5, BookS, "Связи", "Связанные", 21, {QVariant(), QVariant(), QVariant(), 1});
    item(104, 6, BookS, "Панель", "Не отсюда", 10);
    QMenuBar bar;
    QMenu *own = bar.addMenu("Справочник");
    own->addAction("Свой пункт");
    // Building twice over the same bar must first take away what the first build added, or the
    // items would appear doubled. The bar's own item, tagged 0, has to survive.
    for (int build = 0; build < 2; ++build)
        BuildSprUserMenu(&bar, 5, BookS, {});
    EXPECT_EQ(menuText(&bar),
              "Справочник[0]: Свой пункт[0], -[2147483647], Пересчитать[101], Книга X[102] | "
              "Связи[103]: Связанные[103]");
    const QList<QAction *> items = own->actions();
    // Index 2 is the first user item, after the bar's own one and the separator.
    EXPECT_EQ(items[2]->shortcut(), QKeySequence("Ctrl+F2"));
    EXPECT_TRUE(items[3]->shortcut().isEmpty());

    // Without the menu right the user part goes away.
    revoke(MenuRight);
    BuildSprUserMenu(&bar, 5, BookS, {});
    EXPECT_EQ(menuText(&bar), "Справочник[0]: Свой пункт[0]");
}

TEST_F(SprMenuTest, AHotKeyRunsTheMacroWithTheKeyAndExitScreenClosesTheListNotThePanel) {
    // The macro receives the key of the current row and asks to exit only for 2, so the test also
    // fails if a wrong key is passed.
    macro("function Quit(id) if id == 2 then ExitScreen() end end");
    exec("update %1.field set ISPANEL = 1 where ID_FIELD = 22");
    // The same macro is hung on the list (5) and on the panel (6), because the exit request must
    // have a different effect in each.
    item(101, 5, BookX, "Действия", "Выход", 10, {1, "M", "Quit", QVariant()});
    item(102, 6, BookX, "Действия", "Выход", 10, {1, "M", "Quit", QVariant()});
    ResetAllSpr();
    bool panelStayed = false, gridClosedByMacro = false;
    whenShown<TfrmNSIGrd>([&](TfrmNSIGrd *grid) {
        grid->FGrid1->setCurrentRow(1); // ID_X 2
        // Registered before btOpenClick, which shows the panel; the handler must also close it, or
        // control would not come back to the list.
        whenShown<TfrmNSIPnl>([&](TfrmNSIPnl *panel) {
            QAction *quit = panel->mm->actions().value(0)->menu()->actions().value(0);
            ASSERT_NE(quit, nullptr);
            quit->trigger();
            // The macro has run by now, and its request to exit must not have closed the panel.
            panelStayed = panel->isVisible();
            panel->reject();
        });
        grid->btOpenClick();
        // The hot key of the list's item; the fallback closes a list the key did not close.
        QTimer::singleShot(3000, grid, [grid] { grid->done(QDialog::Rejected + 100); });
        // Qt delivers a shortcut only in the active window, and the panel has just been closed.
        QApplication::setActiveWindow(grid);
        QTest::keyClick(grid->FGrid1->dbGrid(), Qt::Key_F2, Qt::ControlModifier);
        // The result separates the two ways out: the macro ends the list with Rejected, while the
        // fallback ends it with Rejected + 100.
        gridClosedByMacro = !grid->isVisible() && grid->result() == QDialog::Rejected;
    });
    ShowReferenceBook(BookX);
    EXPECT_TRUE(panelStayed);
    EXPECT_TRUE(gridClosedByMacro) << AccumulatedEngineErrors().toStdString();
}

TEST_F(SprMenuTest, LinkedBookListsTheChildrenAndANewChildCarriesTheParentKey) {
    // Book A links to itself through ID_PARENT, whose lookup copies the parent's NUM.
    exec("update %1.field set ISPANEL = 1 where ID_FIELD = 11");
    // Turns ID_PARENT into a lookup on book A itself. ID_A gets a field row of its own so that it
    // can serve as the key of lookup 34: pair 48 matches ID_PARENT with ID_A, and pair 49 copies
    // NUM.
    exec("update %1.field set ISLKP = 1 where ID_FIELD = 16");
    exec("insert into %1.field (ID_FIELD, ID_FORM, NAME, ORDERFIELD, ID_STYPEFIELD) values "
         "(20, 1, 'ID_A', 0, 102)");
    exec("insert into %1.lkp (ID_LKP, ID_FIELD, ID_FORM) values (34, 16, 1)");
    exec("insert into %1.lkpfl (ID_LKPFL, ID_LKP, ID_FIELD_MAIN, ID_FIELD_CHILD, ISKEY) values "
         "(48, 34, 16, 20, 1)");
    exec("insert into %1.lkpfl (ID_LKPFL, ID_LKP, ID_FIELD_MAIN, ID_FIELD_CHILD, ISKEY) values "
         "(49, 34, 12, 12, 0)");
    item(101, 5, BookA, "Связи", "Подчиненные", 21, {QVariant(), QVariant(), QVariant(), BookA});
    ResetAllSpr();
    QList<int> children;
    whenShown<TfrmNSIGrd>([&](TfrmNSIGrd *parent) {
        parent->FGrid1->setCurrentRow(0); // ID_A 1
        // The child list is the same window class as its parent, so this handler is registered
        // only once the parent's has begun to run.
        whenShown<TfrmNSIGrd>([&](TfrmNSIGrd *child) {
            EXPECT_EQ(child->LinkColumn, "ID_PARENT");
            EXPECT_EQ(child->LinkValue, 1);
            db::DataSet &ds = child->Spr->DataSet();
            // Collected before the new child is added, so row 10 is not expected in the list.
            for (int r = 0; r < ds.fetchedRows(); ++r)
                children << ds.value(r, ds.fieldIndex("ID_A")).toInt();
            whenShown<TfrmNSIPnl>([&ds](TfrmNSIPnl *panel) {
                EXPECT_EQ(ds.state(), db::DataSet::State::Insert);
                // Both values are there before the user types anything: the link gives ID_PARENT
                // 1, and the lookup on that key brings NUM 10 from the parent.
                EXPECT_EQ(ds.value("ID_PARENT").toInt(), 1);
                EXPECT_EQ(ds.value("NUM").toInt(), 10); // the parent's
                ds.setValue("ID_A", 10);
                panel->btSave->click();
            });
            child->btAddClick();
            child->reject();
        });
        QAction *linked = parent->FGrid1->MMenu()->actions().value(0)->menu()->actions().value(0);
        ASSERT_NE(linked, nullptr);
        // Opens the linked list and returns when the inner handler has rejected it.
        linked->trigger();
        parent->reject();
    });
    ShowReferenceBook(BookA);
    EXPECT_EQ(children, QList<int>({2, 3}));
    EXPECT_EQ(scalar("select ID_PARENT from %1.booka where ID_A = 10").toInt(), 1);
    EXPECT_EQ(scalar("select NUM from %1.booka where ID_A = 10").toInt(), 10);
    exec("delete from %1.booka where ID_A = 10");
    DM->OSMain.commit();
}
