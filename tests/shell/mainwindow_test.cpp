// The main window without a database: its caption, the exit question, the day panel and the
// look of its tool bars.
#include "core/frlog.h"
#include "core/frlogwin.h"
#include "core/globals.h"
#include "core/settings.h"
#include "core/toolsbtr.h"
#include "saveddirs.h"
#include "shell/dayopcl.h"
#include "shell/maincnt.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <gtest/gtest.h>

namespace {

// Gives each test its own main window and its own empty log folder, then drives the window through
// its public slots and reads back what it shows. The caption and the day panel are built from
// process-wide globals, so the tests set those first and then ask the window to refresh. Questions
// to the user go through a replaceable hook, so no dialog waits for input. TearDown clears the
// globals and the hook again, because the next test runs in the same process.
class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(logs.isValid());
        LOGSDIR = logs.path() + QLatin1Char('/');
        form = std::make_unique<TForm1>();
    }
    void TearDown() override {
        // The window goes first, before the globals its caption and day panel are built from are
        // cleared.
        form.reset();
        SetOkCancelHook({});
        MODULENAME.clear();
        OWNNODE = 0;
        ARMS.clear();
        ARMSList.clear();
        OperationalDay = QDate();
        BankDay = 0;
    }
    // Members are destroyed in reverse order, so savedDirs puts LOGSDIR back before this folder is
    // deleted.
    QTemporaryDir logs;
    std::unique_ptr<TForm1> form;
    SavedDirs savedDirs; // the folder settings put back right after TearDown
};

TEST_F(MainWindow, CaptionNamesModuleNodeAndWorkstations) {
    // The wording follows the number of entries in list: {2} gives "АРМ 2", {2, 5} gives the
    // plural "АРМы 2, 5". The text "0" with an empty list reads as not set, while an empty text
    // adds nothing at all. An empty module name leaves the caption starting with a space.
    const struct {
        QString module;
        int node;
        QString arms;
        QList<int> list;
        QString caption;
    } cases[] = {
        {{}, 3, {}, {}, QStringLiteral(" (узел 3)")},
        {QStringLiteral("Филиал"),
         1,
         QStringLiteral("2"),
         {2},
         QStringLiteral("Филиал (узел 1) -- АРМ 2")},
        {QStringLiteral("Филиал"),
         1,
         QStringLiteral("2, 5"),
         {2, 5},
         QStringLiteral("Филиал (узел 1) -- АРМы 2, 5")},
        {QStringLiteral("Филиал"),
         1,
         QStringLiteral("0"),
         {},
         QStringLiteral("Филиал (узел 1) -- АРМы не заданы")},
    };
    for (const auto &c : cases) {
        MODULENAME = c.module;
        OWNNODE = c.node;
        ARMS = c.arms;
        ARMSList = c.list;
        form->UpdateCaption();
        EXPECT_EQ(form->windowTitle(), c.caption);
    }
}

TEST_F(MainWindow, ExitAsksFirst) {
    QStringList asked;
    bool answer = false;
    // The lambda holds references to asked and answer, so changing answer below changes the reply
    // to the next question.
    SetOkCancelHook([&](const QString &text, const QString &caption) {
        asked << caption + QLatin1Char('|') + text;
        return answer;
    });
    form->show();
    form->btExitClick();
    EXPECT_TRUE(form->isVisible());
    // One entry at this point proves that the first click asked exactly once, with the caption
    // before the bar and the text after it.
    EXPECT_EQ(asked, QStringList{QStringLiteral("Выход|Выйти из программы ?")});
    answer = true;
    form->btExitClick();
    EXPECT_FALSE(form->isVisible());
}

TEST_F(MainWindow, ExitWithTheLogWindowOpenEndsTheRun) {
    SetOkCancelHook([](const QString &, const QString &) { return true; });
    form->show();
    ShowLogWindow();
    QPointer<TfrmLog> log = LogWindow();
    ASSERT_TRUE(log);
    bool hung = false;
    // The click is queued to run inside exec(): a quit requested before the loop starts would have
    // no effect, and the test would then wait for the watchdog.
    QTimer::singleShot(0, form.get(), [this] { form->btExitClick(); });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // Turns an endless loop into a failed check after 5 seconds instead of a stuck test run.
    QObject::connect(&watchdog, &QTimer::timeout, [&hung] {
        hung = true;
        QCoreApplication::quit();
    });
    watchdog.start(5000);
    QApplication::exec();
    EXPECT_FALSE(hung) << "the event loop went on with the log window open";
    EXPECT_TRUE(log.isNull()) << "the log window closes with the run";
    form.reset(); // the end of the run as the entry does it
    // The log is named after the day, for example 20240331.Ptk, and is read only after the window
    // is gone, so that the closing lines are already in it.
    QFile file(LOGSDIR + QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) +
               QStringLiteral(".Ptk"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QStringDecoder("windows-1251").decode(file.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("Закрытие экрана протокола")));
    EXPECT_TRUE(text.contains(QStringLiteral("Окончание работы")));
}

TEST_F(MainWindow, DayPanelShowsOpenAndBankDays) {
    form->ShowDayStatus();
    EXPECT_EQ(form->panelText(2), QStringLiteral("Опер.день: не открыт"));
    EXPECT_TRUE(form->actionDayOpen()->isEnabled());
    EXPECT_FALSE(form->actionDayClose()->isEnabled());

    // From here the two actions swap: with a day open only closing is offered, with none only
    // opening.
    OperationalDay = QDate(2024, 3, 31);
    form->ShowDayStatus();
    EXPECT_EQ(form->panelText(2), QStringLiteral("Опер.день: 31.03.2024"));
    EXPECT_FALSE(form->actionDayOpen()->isEnabled());
    EXPECT_TRUE(form->actionDayClose()->isEnabled());

    // The bank day is kept packed, and zero means there is none, which is why the panel left that
    // part out above.
    BankDay = DateToPacked(QDate(2024, 4, 1));
    form->ShowDayStatus();
    EXPECT_EQ(form->panelText(2), QStringLiteral("Опер.день: 31.03.2024  День в АБС: 01.04.2024"));
}

// Each tool bar of the window, along any side and as long as the window, looks pixel for pixel
// as the application's style draws it.
TEST_F(MainWindow, ToolBarsLookAsTheApplicationStyleDrawsThem) {
    // Both sides are longer than 500 pixels, so a bar that fills its side passes the length check
    // below, whether it lies or stands.
    form->resize(900, 600);
    form->show();
    for (const char *name : {"ToolBar", "ToolBarUser"}) {
        auto *bar = form->findChild<QToolBar *>(QLatin1String(name));
        ASSERT_TRUE(bar) << name;
        bar->addAction(QStringLiteral("Первая"));
        bar->addAction(QStringLiteral("Вторая"));
        bar->setVisible(true);
        for (const Qt::ToolBarArea area : {Qt::TopToolBarArea, Qt::BottomToolBarArea,
                                           Qt::LeftToolBarArea, Qt::RightToolBarArea}) {
            form->addToolBar(area, bar);
            // Lets the layout move and stretch the bar before it is grabbed; otherwise the picture
            // could show the old place and size.
            QApplication::processEvents();
            const QImage drawn = bar->grab().toImage();
            QStyle *own = bar->style();
            // A null style makes the widget fall back to the application's style, so the second
            // picture is the reference for the first.
            bar->setStyle(nullptr);
            const QImage byApplication = bar->grab().toImage();
            bar->setStyle(own);
            // Guards the comparison: two equal pictures of a bar shrunk to its buttons would say
            // nothing about the long empty part.
            EXPECT_GT(std::max(bar->width(), bar->height()), 500) << name << " " << area;
            EXPECT_TRUE(drawn == byApplication) << name << " " << area;
        }
        // Hidden again so that the next bar has the side to itself and can take its full length.
        bar->setVisible(false);
    }
}

} // namespace
