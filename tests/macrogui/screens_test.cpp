// Screens built by Lua macros: creation and placement, buttons ending a modal screen or running
// the handler, non-modal handlers through the module, scroll boxes, tabs, stale handles and the
// 866 code page.
#include "guifixture.h"

#include "forms/edittyped.h"

#include <QDialog>
#include <QFocusEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>

namespace {

// Builds windows with the Scr functions of Lua macros and checks the handles, geometry, texts and
// events they produce. A screen outlives the macro call that made it, hidden or not, so the tests
// look it up among the top-level widgets by object name and delete leftovers themselves. Modal
// tests arm whenShown before call, because the macro waits inside ScrShowModal; non-modal ones
// click after call has returned. Modules keep handles and event logs in their own variables, which
// lets a later call act on, or report about, what an earlier one built.
QList<QWidget *> screens() {
    QList<QWidget *> found;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("frmKavScr"))
            found << w;
    return found;
}

// Finds a button by its caption and returns the first match. A fatal assertion cannot be used in a
// function that returns a value, so a missing button is recorded with ADD_FAILURE and answered
// with null.
QPushButton *button(QWidget *w, const QString &text) {
    for (QPushButton *b : w->findChildren<QPushButton *>())
        if (b->text() == text)
            return b;
    ADD_FAILURE() << text.toStdString();
    return nullptr;
}

} // namespace

class ScreensTest : public MacroGuiTest {
protected:
    void TearDown() override {
        // screens() sees the windows of the whole process, so a leftover would break the next test
        // that expects exactly one. They go before the base class cleans up.
        qDeleteAll(screens());
        MacroGuiTest::TearDown();
    }
};

TEST_F(ScreensTest, ScreensAreCreatedHiddenAndCentredUnlessPlaced) {
    writeModule("SCR.MAC",
                QStringLiteral("function Centred() return ScrCreate(0, 0, 300, 400) end\n"
                               "function HalfPlaced() return ScrCreate(10, 0, 300, 400) end\n"
                               "function Placed() return ScrCreate(10, 20, 300, 400, 'Своё') end\n"
                               "function Three() return ScrCreate(10, 20, 300) end\n"
                               "function Text() return ScrCreate(10, 20, '300', 400) end\n"));
    const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // HalfPlaced gives a top of 10 but a left of 0, and is still centred on both axes: the 10 is
    // ignored.
    for (const char *procedure : {"Centred", "HalfPlaced"}) {
        SCOPED_TRACE(procedure);
        // Removes the screen of the previous round, so the count of 1 below refers to the new one.
        qDeleteAll(screens());
        const int handle = call(QStringLiteral("SCR"), QString::fromLatin1(procedure)).toInt();
        EXPECT_GT(handle, 0);
        ASSERT_EQ(screens().size(), 1);
        QWidget *w = screens()[0];
        EXPECT_FALSE(w->isVisible());
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Экран макроса KAV"));
        // ScrCreate takes top, left, height and width in that order, so 300, 400 becomes a QSize
        // of 400 by 300.
        EXPECT_EQ(w->size(), QSize(400, 300));
        EXPECT_EQ(w->geometry().center(), centre);
    }
    qDeleteAll(screens());
    EXPECT_GT(call(QStringLiteral("SCR"), QStringLiteral("Placed")).toInt(), 0);
    ASSERT_EQ(screens().size(), 1);
    // The same order applies to the position: a top of 10 and a left of 20 read as QPoint(20, 10).
    EXPECT_EQ(screens()[0]->pos(), QPoint(20, 10));
    EXPECT_EQ(screens()[0]->windowTitle(), QStringLiteral("Своё"));
    qDeleteAll(screens());
    // A missing width gives -1, and so does the height '300' passed as a string, although Lua
    // itself would convert it in arithmetic.
    EXPECT_EQ(call(QStringLiteral("SCR"), QStringLiteral("Three")), QStringLiteral("-1"));
    EXPECT_EQ(call(QStringLiteral("SCR"), QStringLiteral("Text")), QStringLiteral("-1"));
    EXPECT_TRUE(screens().isEmpty()) << "nothing is created";
}

TEST_F(ScreensTest, ModalScreenEndsWithATagOrTheHandlersAnswer) {
    // Handler logs event, source and the edit's current text, and answers 7 for the Стоп button
    // and 0 for anything else. It can tell them apart because Show stores the handles in locals of
    // the module. Show also empties clicks first, so each result lists the events of its own run.
    writeModule("MOD.MAC",
                QStringLiteral("local clicks = {}\n"
                               "local ed, stop\n"
                               "function Handler(event, handle)\n"
                               "  clicks[#clicks + 1] = event .. ':' .. (handle == stop and 'stop' "
                               "or 'zero') .. ':' .. ScrGetText(ed)\n"
                               "  if handle == stop then return 7 end\n"
                               "  return 0\n"
                               "end\n"
                               "function Show()\n"
                               "  clicks = {}\n"
                               "  local s = ScrCreate(0, 0, 200, 300, 'Экран', 'Handler')\n"
                               "  ScrAddButton(s, 10, 10, 0, 0, 'Пять', 5)\n"
                               "  ScrAddButton(s, 40, 10, 0, 0, 'Ноль', 0)\n"
                               "  stop = ScrAddButton(s, 70, 10, 30, 100, 'Стоп', 0)\n"
                               "  ed = ScrAddEdit(s, 100, 10, 0, 0, 'начало', 1)\n"
                               "  local r = ScrShowModal(s)\n"
                               "  return r .. '|' .. table.concat(clicks, ',')\n"
                               "end\n"));
    QSize defaultSize, stopSize;
    whenShown("frmKavScr", [&](QWidget *w) {
        defaultSize = button(w, QStringLiteral("Пять"))->size();
        stopSize = button(w, QStringLiteral("Стоп"))->size();
        QTest::mouseClick(button(w, QStringLiteral("Пять")), Qt::LeftButton);
    });
    EXPECT_EQ(call(QStringLiteral("MOD"), QStringLiteral("Show")), QStringLiteral("5|"))
        << "a tag ends the dialog without the handler";
    // A height and width of 0 select the default button size of 75 by 25, while Стоп passes 30 and
    // 100 and is 100 wide by 30 high.
    EXPECT_EQ(defaultSize, QSize(75, 25));
    EXPECT_EQ(stopSize, QSize(100, 30));

    // One action makes both clicks: after a tag of 0 the handler decides, and its answer 0 leaves
    // the screen open. The edit is changed in between to prove that the handler reads the text as
    // it is at each click.
    whenShown("frmKavScr", [](QWidget *w) {
        QTest::mouseClick(button(w, QStringLiteral("Ноль")), Qt::LeftButton);
        EXPECT_TRUE(w->isVisible()) << "the handler answered 0";
        w->findChild<TEditTyped *>(QStringLiteral("kavEdit"))->setText(QStringLiteral("ввод"));
        QTest::mouseClick(button(w, QStringLiteral("Стоп")), Qt::LeftButton);
    });
    // The 7 is the handler's answer to the second click. The log holds "начало" for the first
    // click and "ввод" for the second, both as event 1.
    EXPECT_EQ(call(QStringLiteral("MOD"), QStringLiteral("Show")),
              QStringLiteral("7|1:zero:начало,1:stop:ввод"));

    // Esc ends the modal screen with 0, and the empty log shows that the handler did not run.
    whenShown("frmKavScr", [](QWidget *w) { QTest::keyClick(w, Qt::Key_Escape); });
    EXPECT_EQ(call(QStringLiteral("MOD"), QStringLiteral("Show")), QStringLiteral("0|"));

    // The ended screens' edits losing their focus late run no handler into the next dialog.
    whenShown("frmKavScr", [](QWidget *) {
        // Screens from the earlier runs still exist but are hidden, which is how they are told
        // from the running dialog.
        for (QWidget *ended : screens()) {
            if (ended->isVisible())
                continue;
            QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
            // sendEvent delivers at once, so a handler started by it would add to clicks before
            // the button below is pressed. The log of this run was emptied when Show began, so
            // such an entry would appear after the bar in "5|".
            QCoreApplication::sendEvent(ended->findChild<TEditTyped *>(QStringLiteral("kavEdit")),
                                        &out);
        }
        for (QWidget *w : screens())
            if (w->isVisible())
                QTest::mouseClick(button(w, QStringLiteral("Пять")), Qt::LeftButton);
    });
    EXPECT_EQ(call(QStringLiteral("MOD"), QStringLiteral("Show")), QStringLiteral("5|"));
}

TEST_F(ScreensTest, NonModalButtonsRunTheModulesHandler) {
    // got belongs to the module and keeps its value between calls, so Got can report events that
    // arrive after Open has returned. Open answers the screen's handle and then the button's,
    // separated by a space.
    writeModule("NM.MAC",
                QStringLiteral("got = ''\n"
                               "function OnEvent(event, handle) got = got .. event .. ':' .. "
                               "handle .. ';' end\n"
                               "function Open(module)\n"
                               "  local s = ScrCreate(0, 0, 200, 300, 'Окно', 'OnEvent', module)\n"
                               "  local b = ScrAddButton(s, 10, 10, 0, 0, 'Жми', 5)\n"
                               "  ScrShow(s)\n"
                               "  return s .. ' ' .. b\n"
                               "end\n"
                               "function WithModule() return Open('NM') end\n"
                               "function WithoutModule() return Open('') end\n"
                               "function Got() return got end\n"));
    const QStringList handles = call(QStringLiteral("NM"), QStringLiteral("WithModule")).split(' ');
    ASSERT_EQ(handles.size(), 2);
    ASSERT_EQ(screens().size(), 1);
    QWidget *w = screens()[0];
    EXPECT_TRUE(w->isVisible());
    // These clicks happen outside any macro run, so the handler has to be started through the
    // module named in ScrCreate.
    QTest::mouseClick(button(w, QStringLiteral("Жми")), Qt::LeftButton);
    w->close();
    EXPECT_FALSE(w->isVisible());
    // The button reports with its own handle and the closing with the screen's. With a screen of 3
    // and a button of 4 the log would read "1:4;4:3;".
    EXPECT_EQ(call(QStringLiteral("NM"), QStringLiteral("Got")),
              QStringLiteral("1:%1;4:%2;").arg(handles[1], handles[0]))
        << "the tag plays no part; closing reports event 4";

    qDeleteAll(screens());
    call(QStringLiteral("NM"), QStringLiteral("WithoutModule"));
    ASSERT_EQ(screens().size(), 1);
    QTest::mouseClick(button(screens()[0], QStringLiteral("Жми")), Qt::LeftButton);
    // got is not reset between the two parts, so an unchanged log proves that the click on the
    // screen without a module added nothing.
    EXPECT_EQ(call(QStringLiteral("NM"), QStringLiteral("Got")),
              QStringLiteral("1:%1;4:%2;").arg(handles[1], handles[0]))
        << "no module, no handler";
}

TEST_F(ScreensTest, ControlsInScrollBoxesAndTabs) {
    writeModule("BOX.MAC",
                QStringLiteral("local s, box, tabs, page\n"
                               "function Build()\n"
                               "  s = ScrCreate(0, 0, 300, 400)\n"
                               "  box = ScrAddScroll(s, 0, 0, 100, 200)\n"
                               "  ScrAddLabel(box, 300, 5, 'внизу')\n"
                               "  tabs = ScrAddTabCtr(s, 120, 0, 150, 300)\n"
                               "  page = ScrAddTabShit(tabs, 'Реквизиты')\n"
                               "  ScrAddLabel(page, 5, 5, 'на вкладке')\n"
                               "  ScrShow(s)\n"
                               "  return box\n"
                               "end\n"
                               "function AddAt100() return ScrAddLabel(box, 100, 5, 'сто') end\n"
                               "function Page() return ScrGetText(page) .. '|' .. "
                               "ScrDelete(page) .. '|' .. ScrGetText(page) end\n"));
    ASSERT_GT(call(QStringLiteral("BOX"), QStringLiteral("Build")).toInt(), 0);
    ASSERT_EQ(screens().size(), 1);
    auto *box = screens()[0]->findChild<QScrollArea *>(QStringLiteral("kavScroll"));
    ASSERT_TRUE(box);
    // The label at 300 makes the content taller than the box of 100. Without it there would be
    // nothing to scroll, and the bar would clamp 40 to its maximum.
    box->verticalScrollBar()->setValue(40);
    ASSERT_EQ(box->verticalScrollBar()->value(), 40);
    ASSERT_GT(call(QStringLiteral("BOX"), QStringLiteral("AddAt100")).toInt(), 0);
    QLabel *added = nullptr;
    for (QLabel *l : box->widget()->findChildren<QLabel *>())
        if (l->text() == QStringLiteral("сто"))
            added = l;
    ASSERT_TRUE(added);
    // Coordinates count from the top of the content, whatever the scroll position. Scrolled down
    // by 40, the label at 100 appears at 100 - 40 = 60 in the viewport.
    EXPECT_EQ(added->y(), 100) << "below the top of the content";
    EXPECT_EQ(added->mapTo(box->viewport(), QPoint(0, 0)).y(), 60) << "below the visible top";

    auto *tabs = screens()[0]->findChild<QTabWidget *>(QStringLiteral("kavTabs"));
    ASSERT_TRUE(tabs);
    // The macro's top 120, left 0, height 150 and width 300 turn into QRect's order of x, y, width
    // and height.
    EXPECT_EQ(tabs->geometry(), QRect(0, 120, 300, 150));
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("Реквизиты"));
    // The text is read before and after the attempt within one call, so the second "Реквизиты"
    // shows that the handle still works after the -1.
    EXPECT_EQ(call(QStringLiteral("BOX"), QStringLiteral("Page")),
              QStringLiteral("Реквизиты|-1|Реквизиты"))
        << "a tab page is not destroyed by ScrDelete";
}

TEST_F(ScreensTest, EditsColoursAndStaleHandles) {
    writeModule("ED.MAC",
                QStringLiteral("local s, e2, e3, b\n"
                               "function Build()\n"
                               "  s = ScrCreate(0, 0, 300, 400)\n"
                               "  e2 = ScrAddEdit(s, 10, 10, 0, 120, '12', 2)\n"
                               "  e3 = ScrAddEdit(s, 40, 10, 0, 120, '13', 3, s, 3)\n"
                               "  b = ScrAddButton(s, 70, 10, 0, 0, 'Кнопка', 0)\n"
                               "  return ScrReadOnly(e2, true) .. ScrEnable(e3, false) .. "
                               "ScrSetColor(b, 255) .. ScrReadOnly(b, true) .. ScrEnable(e3)\n"
                               "end\n"
                               "function Stale()\n"
                               "  ScrDelete(b)\n"
                               "  return ScrSetText(b, 'x') .. '|' .. ScrGetText(b) .. '|' .. "
                               "ScrGetText() .. '|' .. ScrGetText(e2, e3) .. '|' .. "
                               "ScrSetText(12345, 'x') .. '|' .. ScrShowModal(0)\n"
                               "end\n"));
    // Five results run together: 0 for the read-only edit, the disabled edit and the coloured
    // button, then -1 for ScrReadOnly on a button and -1 for ScrEnable without its flag.
    EXPECT_EQ(call(QStringLiteral("ED"), QStringLiteral("Build")), QStringLiteral("000-1-1"));
    ASSERT_EQ(screens().size(), 1);
    // The edits are listed in order of creation, so edits[0] is e2 and edits[1] is e3 in the
    // checks below.
    const auto edits = screens()[0]->findChildren<TEditTyped *>(QStringLiteral("kavEdit"));
    ASSERT_EQ(edits.size(), 2);
    for (TEditTyped *ed : edits) {
        EXPECT_EQ(ed->typeValue(), TEditTyped::teInteger) << "type 3 is type 2";
        EXPECT_EQ(ed->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
        // One edit is read-only and the other disabled, and both states give the same grey.
        EXPECT_EQ(ed->palette().color(QPalette::Base), QColor(0xC0, 0xC0, 0xC0));
    }
    EXPECT_TRUE(edits[0]->isReadOnly());
    EXPECT_FALSE(edits[1]->isEnabled());
    EXPECT_EQ(edits[1]->buttonStyle(), TEditTyped::bsEllipsis);
    // The colour applies to the caption and not to the button's face. In 255 only the low byte is
    // set, and that byte is red.
    EXPECT_EQ(button(screens()[0], QStringLiteral("Кнопка"))->palette().color(QPalette::ButtonText),
              QColor(255, 0, 0))
        << "0x00BBGGRR";
    // Needs Build to have run, since it uses the handles stored there. Setters answer -1 and
    // ScrGetText "<Undefined>" for the deleted button; a wrong number of arguments, the unknown
    // handle 12345 and the screen 0 are refused in the same way.
    EXPECT_EQ(call(QStringLiteral("ED"), QStringLiteral("Stale")),
              QStringLiteral("-1|<Undefined>|<Undefined>|<Undefined>|-1|-1"));
}

TEST_F(ScreensTest, CaptionsInCodePage866AndHeadlessRuns) {
    KAVCODEPAGE = true;
    writeModule("OEM.MAC",
                QStringLiteral("function Main()\n"
                               "  local s = ScrCreate(0, 0, 100, 100, 'Платёж')\n"
                               "  local l = ScrAddLabel(s, 1, 1, 'Сумма')\n"
                               "  return tostring(ScrGetText(l) == 'Сумма') .. ' ' .. "
                               "tostring(ScrGetText(s) == 'Платёж') .. ' ' .. ScrShow(s) .. ' ' "
                               ".. ScrShowModal(s)\n"
                               "end\n"));
    // Main shows the screen with ScrShow and then again with ScrShowModal. The action waits for an
    // active modal window, so Esc arrives in the second phase, and both calls answer 0.
    whenShown("frmKavScr", [](QWidget *w) { QTest::keyClick(w, Qt::Key_Escape); });
    // The two true values compare ScrGetText with literals of the same module, so the texts
    // survive the way to the control and back in code page 866.
    EXPECT_EQ(call(QStringLiteral("OEM"), QStringLiteral("Main")), QStringLiteral("true true 0 0"));
    ASSERT_FALSE(screens().isEmpty());
    EXPECT_EQ(screens().last()->windowTitle(), QStringLiteral("Платёж"));

    HeadlessMode = true;
    // Without a user interface the screen and its label are still created and keep their texts;
    // the two show calls are what answer -1.
    EXPECT_EQ(call(QStringLiteral("OEM"), QStringLiteral("Main")),
              QStringLiteral("true true -1 -1"));
    EXPECT_TRUE(logged(QStringLiteral("ScrShowModal: окно не показывается")));
    EXPECT_TRUE(logged(QStringLiteral("ScrShow: окно не показывается")));
    // Global like KAVCODEPAGE, and put back so that later screens can be shown.
    HeadlessMode = false;
}
