// The status text in the main window's status bar, the progress window, and stopping an endless
// macro with Esc in the status window.
#include "macrofixture.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QStatusBar>
#include <QTimer>
#include <QtTest/QTest>

namespace {

QWidget *topLevel(const char *name) {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String(name) && w->isVisible())
            return w;
    return nullptr;
}

int visibleCount(const char *name) {
    int n = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        n += w->objectName() == QLatin1String(name) && w->isVisible();
    return n;
}

} // namespace

class StatusTest : public MacroTest {
protected:
    void TearDown() override {
        RegisterStatusBar(nullptr);
        ProgressClose();
        MacroStatusWindowDelay = 1000;
        MacroTest::TearDown();
    }
};

TEST_F(StatusTest, StatusTextLivesInPanelOneOfTheRegisteredBar) {
    SetStatusText(QStringLiteral("до окна"));
    SaveStatusText();
    EXPECT_EQ(GetStatusText(), QString()) << "nothing without a status bar";

    QStatusBar bar;
    QLabel *panels[3];
    for (int i = 0; i < 3; ++i) {
        panels[i] = new QLabel(&bar);
        panels[i]->setObjectName(QStringLiteral("sbPanel%1").arg(i));
        bar.addWidget(panels[i]);
    }
    RegisterStatusBar(&bar);
    EXPECT_EQ(GetStatusText(), QString());
    SetStatusText(QStringLiteral("Печать"));
    EXPECT_EQ(panels[1]->text(), QStringLiteral("Печать"));
    EXPECT_EQ(panels[0]->text(), QString());
    SaveStatusText();
    SetStatusText(QStringLiteral("Компиляция"));
    RestoreStatusText();
    EXPECT_EQ(GetStatusText(), QStringLiteral("Печать"));
}

TEST_F(StatusTest, MacrosDriveOneProgressWindow) {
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
    EXPECT_EQ(w->size(), QSize(459, 78));
    auto *bar = w->findChild<QProgressBar *>(QStringLiteral("Bar"));
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->maximum(), 20);
    EXPECT_EQ(bar->value(), 7);
    EXPECT_EQ(bar->geometry(), QRect(24, 24, 409, 25));
    ASSERT_TRUE(RunMacro(QStringLiteral("PROG"), QStringLiteral("Close")));
    EXPECT_EQ(visibleCount("frmVclProgr"), 0);
}

TEST_F(StatusTest, EscInTheStatusWindowStopsAnEndlessMacro) {
    MacroStatusWindowDelay = 100;
    writeModule("LOOP.MAC", QStringLiteral("function Main() while true do end end\n"
                                           "function Ok() return true end\n"));
    bool sawWindow = false;
    QTimer esc;
    esc.setInterval(20);
    QObject::connect(&esc, &QTimer::timeout, [&] {
        if (QWidget *w = topLevel("frmVclProgr")) {
            sawWindow = true;
            QTest::keyClick(w, Qt::Key_Escape);
        }
    });
    esc.start();
    EXPECT_FALSE(RunMacro(QStringLiteral("LOOP"), QStringLiteral("Main")));
    esc.stop();
    EXPECT_TRUE(sawWindow);
    EXPECT_TRUE(KavCache->lastRunFailed());
    EXPECT_TRUE(logged(QStringLiteral("Выполнение макроса прервано")))
        << logLines.join('\n').toStdString();
    EXPECT_EQ(visibleCount("frmVclProgr"), 0) << "the status window goes with the run";
    EXPECT_TRUE(RunMacro(QStringLiteral("LOOP"), QStringLiteral("Ok")));
}
