// The status text in the main window's status bar, the progress window, and stopping an endless
// macro with Esc in the status window.
#include "guifixture.h"

#include "forms/edittyped.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QtTest/QTest>

namespace {

// Finds the first visible top-level window with this object name, or null if there is none. Hidden
// windows are skipped, so a window that was closed but not yet deleted counts as gone.
QWidget *topLevel(const char *name) {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(name) && w->isVisible())
            return w;
    return nullptr;
}

// Goes through the whole list where topLevel stops at the first match, so a second window left
// open beside the first is noticed. Each comparison adds 0 or 1.
int visibleCount(const char *name) {
    int n = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        n += w->objectName() == QLatin1String(name) && w->isVisible();
    return n;
}

} // namespace

class StatusTest : public MacroGuiTest {
protected:
    void TearDown() override {
        // The bar a test registers is a local of its body and is already destroyed here, so the
        // registration is dropped before another test sets a status text.
        RegisterStatusBar(nullptr);
        ProgressClose();
        // The delay is a global shared by the tests; those that lower it to 100 rely on this line
        // to put it back.
        MacroStatusWindowDelay = 1000;
        MacroGuiTest::TearDown();
    }
};

TEST_F(StatusTest, StatusTextLivesInPanelOneOfTheRegisteredBar) {
    // Without a bar, setting and saving must both be harmless, and the text must not turn up later
    // in the bar registered below.
    SetStatusText(QStringLiteral("до окна"));
    SaveStatusText();
    EXPECT_EQ(GetStatusText(), QString()) << "nothing without a status bar";

    QStatusBar bar;
    QLabel *panels[3];
    for (int i = 0; i < 3; ++i) {
        // The bar owns its labels and deletes them with itself, so the array holds plain pointers.
        panels[i] = new QLabel(&bar);
        panels[i]->setObjectName(QStringLiteral("sbPanel%1").arg(i));
        bar.addWidget(panels[i]);
    }
    RegisterStatusBar(&bar);
    EXPECT_EQ(GetStatusText(), QString());
    SetStatusText(QStringLiteral("Печать"));
    EXPECT_EQ(panels[1]->text(), QStringLiteral("Печать"));
    EXPECT_EQ(panels[0]->text(), QString());
    // One save and restore round: "Печать" is saved, "Компиляция" overwrites it, and the restore
    // brings "Печать" back.
    SaveStatusText();
    SetStatusText(QStringLiteral("Компиляция"));
    RestoreStatusText();
    EXPECT_EQ(GetStatusText(), QStringLiteral("Печать"));
}

TEST_F(StatusTest, MacrosDriveOneProgressWindow) {
    // Main first sets a position with no window open, which must not fail the run. It then opens a
    // window with maximum 10, a second with maximum 20, and moves to 7, so the bar must end at 7
    // of 20.
    writeModule("PROG.MAC", QStringLiteral("function Main()\n"
                                           "  VclUseProgress(3)\n"
                                           "  VclInitProgress(10, 'Первый')\n"
                                           "  VclInitProgress(20, 'Обработка')\n"
                                           "  VclUseProgress(7)\n"
                                           "end\n"
                                           "function Close() VclRemProgress() end\n"));
    ASSERT_TRUE(RunMacro(QStringLiteral("PROG"), QStringLiteral("Main")))
        << AccumulatedEngineErrors().toStdString();
    EXPECT_EQ(visibleCount("frmVclProgr"), 1) << "the second window replaces the first";
    QWidget *w = topLevel("frmVclProgr");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Обработка"));
    EXPECT_EQ(w->size(), QSize(459, 108));
    auto *bar = w->findChild<QProgressBar *>(QStringLiteral("Bar"));
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->maximum(), 20);
    EXPECT_EQ(bar->value(), 7);
    EXPECT_EQ(bar->geometry(), QRect(24, 24, 409, 25));
    // The progress window outlives the run that opened it: Main has ended and the window is still
    // up, so a separate run has to remove it.
    ASSERT_TRUE(RunMacro(QStringLiteral("PROG"), QStringLiteral("Close")));
    EXPECT_EQ(visibleCount("frmVclProgr"), 0);
}

// Esc in the status window of a long run, or its "Отмена", stops a macro looping without a call,
// also one that loops on inside a pcall.
TEST_F(StatusTest, EscOrCancelInTheStatusWindowStopsAnEndlessMacro) {
    MacroStatusWindowDelay = 100;
    // Main loops with no call at which a stop could be noticed. Stubborn restarts its inner loop
    // whenever pcall returns, so a stop raised as an ordinary error would be caught and the macro
    // would go on forever.
    writeModule("LOOP.MAC",
                QStringLiteral("function Main() while true do end end\n"
                               "function Stubborn()\n"
                               "  while true do pcall(function() while true do end end) end\n"
                               "end\n"
                               "function Ok() return true end\n"));
    for (const char *procedure : {"Main", "Stubborn"}) {
        for (const bool button : {false, true}) {
            SCOPED_TRACE(std::string(procedure) + (button ? " Отмена" : " Esc"));
            // Emptied for each of the four rounds, so the interruption message of an earlier round
            // cannot satisfy the check below.
            logLines.clear();
            bool sawWindow = false;
            QTimer stop;
            stop.setInterval(20);
            // RunMacro blocks until the macro ends, so the stop request has to come from a timer
            // served during the run. It repeats because the first ticks come before the window is
            // up.
            QObject::connect(&stop, &QTimer::timeout, [&] {
                QWidget *w = topLevel("frmVclProgr");
                if (!w)
                    return;
                sawWindow = true;
                auto *cancel = w->findChild<QPushButton *>(QStringLiteral("btCancel"));
                // A round uses just one way of stopping: if the button is missing, Esc is not sent
                // in its place, and the round cannot pass by the wrong route.
                if (button && cancel)
                    cancel->click();
                else if (!button)
                    QTest::keyClick(w, Qt::Key_Escape);
            });
            stop.start();
            EXPECT_FALSE(RunMacro(QStringLiteral("LOOP"), QString::fromLatin1(procedure)));
            stop.stop();
            EXPECT_TRUE(sawWindow);
            EXPECT_TRUE(KavCache->lastRunFailed());
            EXPECT_TRUE(logged(QStringLiteral("Выполнение макроса прервано")))
                << logLines.join('\n').toStdString();
            EXPECT_EQ(visibleCount("frmVclProgr"), 0) << "the status window goes with the run";
            // The stop request must not linger: the next macro of the same module runs to its end.
            EXPECT_TRUE(RunMacro(QStringLiteral("LOOP"), QStringLiteral("Ok")));
        }
    }
}

// A macro looping in a finalizer, during its run or when its module's state closes (a cleared
// context, the program's end), is stopped by Esc in the status window, which shows for both.
TEST_F(StatusTest, EscStopsAMacroLoopingInAFinalizer) {
    MacroStatusWindowDelay = 100;
    // Lua marks an object for finalization only if __gc is present when setmetatable is called, so
    // SetAfter puts in true first and swaps in the loop before collecting. Keep holds its object
    // in a global, so its finalizer waits until the state closes.
    writeModule("FIN.MAC", QStringLiteral("local function loop() while true do end end\n"
                                          "function SetAfter()\n"
                                          "  local mt = {__gc = true}\n"
                                          "  setmetatable({}, mt)\n"
                                          "  mt.__gc = loop\n"
                                          "  collectgarbage()\n"
                                          "end\n"
                                          "function Keep()\n"
                                          "  Kept = setmetatable({}, {__gc = loop})\n"
                                          "  return true\n"
                                          "end\n"));
    // Each showing of the status window counts once, however many ticks it takes Esc to close it.
    int windows = 0;
    bool showing = false;
    QTimer esc;
    esc.setInterval(20);
    QObject::connect(&esc, &QTimer::timeout, [&] {
        QWidget *w = topLevel("frmVclProgr");
        if (w && !showing)
            ++windows;
        // Two ticks on one window count once: the first finds showing false and counts, the second
        // finds it true. A tick without a window arms the count again.
        showing = w != nullptr;
        if (w)
            QTest::keyClick(w, Qt::Key_Escape);
    });
    esc.start();
    EXPECT_FALSE(RunMacro(QStringLiteral("FIN"), QStringLiteral("SetAfter")));
    EXPECT_EQ(windows, 1);
    // No tick need fall between the two runs, so the flag could still be true and the next window
    // would go uncounted.
    showing = false; // the status window went with the run
    EXPECT_TRUE(RunMacro(QStringLiteral("FIN"), QStringLiteral("Keep")));
    // Closing the state runs the finalizer of Kept, which loops until Esc arrives, so the timer
    // must be stopped after this call and not before.
    KavCache->Clear();
    esc.stop();
    EXPECT_EQ(windows, 2) << "the close waited for Esc in its own status window";
    EXPECT_EQ(visibleCount("frmVclProgr"), 0);
}

// A macro that pauses between its progress steps stops at Esc or at the window's "Отмена" during
// a pause, not after it (each pause lasts five seconds).
TEST_F(StatusTest, EscOrCancelStopsAProgressMacroDuringItsPause) {
    writeModule("STEPS.MAC", QStringLiteral("function Main()\n"
                                            "  VclInitProgress(20, 'Обработка')\n"
                                            "  for i = 1, 20 do VclUseProgress(i) Pause(5000) end\n"
                                            "end\n"));
    for (const bool button : {false, true}) {
        QTimer stop;
        stop.setSingleShot(true);
        // The request comes 300 ms in, well inside the first pause of 5000 ms.
        stop.setInterval(300);
        QObject::connect(&stop, &QTimer::timeout, [&] {
            QWidget *w = topLevel("frmVclProgr");
            // A failed assertion here leaves just the lambda; the macro would then sit out its
            // twenty pauses.
            ASSERT_TRUE(w);
            auto *cancel = w->findChild<QPushButton *>(QStringLiteral("btCancel"));
            ASSERT_TRUE(cancel);
            EXPECT_EQ(cancel->text(), QStringLiteral("Отмена"));
            if (button)
                cancel->click();
            else
                QTest::keyClick(w, Qt::Key_Escape);
        });
        stop.start();
        QElapsedTimer run;
        run.start();
        EXPECT_FALSE(RunMacro(QStringLiteral("STEPS"), QStringLiteral("Main")));
        // The limit is below a single pause, so a run that waited out even the first one fails.
        EXPECT_LT(run.elapsed(), 4500) << "the pause did not end at the stop request";
        EXPECT_TRUE(logged(QStringLiteral("Выполнение макроса прервано")));
        // Clears away the progress window between rounds, so the next round finds the one its own
        // run opens.
        ProgressClose();
    }
}

namespace {

// Counts the status windows shown.
class ShowCounter : public QObject {
public:
    int shown = 0;
    // Installed on the application, the filter sees the events of its objects, so it also catches
    // a window that opens and closes within the run, which visibleCount afterwards would miss.
    // Returning false lets each event go on to its receiver.
    bool eventFilter(QObject *o, QEvent *e) override {
        if (e->type() == QEvent::Show && o->objectName() == QLatin1String("frmVclProgr"))
            ++shown;
        return false;
    }
};

} // namespace

TEST_F(StatusTest, AWaitForTheUserDoesNotCountAsALongRun) {
    MacroStatusWindowDelay = 100;
    // The loop after the dialog gives a wrongly counted wait the chance to bring up the status
    // window. The sum is 200000 * 200001 / 2 = 20000100000, which is even, so the macro returns
    // "0".
    writeModule("WAIT.MAC", QStringLiteral("function Main()\n"
                                           "  local n = Ref(1)\n"
                                           "  VclGetInt(n)\n"
                                           "  local s = 0\n"
                                           "  for i = 1, 200000 do s = s + i end\n"
                                           "  return tostring(s & 1)\n"
                                           "end\n"));
    ShowCounter counter;
    qApp->installEventFilter(&counter);
    // Arranged before the call, which does not return until the dialog has been answered.
    whenShown("frmVclKav", [](QWidget *w) {
        // Keeps the dialog open for 300 ms, three times the delay set above, while events are
        // still handled.
        QTest::qWait(300);
        QTest::mouseClick(w->findChild<QPushButton *>(QStringLiteral("btOk")), Qt::LeftButton);
    });
    EXPECT_EQ(call(QStringLiteral("WAIT"), QStringLiteral("Main")), QStringLiteral("0"));
    qApp->removeEventFilter(&counter);
    EXPECT_EQ(counter.shown, 0);
}
