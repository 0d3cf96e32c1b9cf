// The one-second timer, the "ZEZ-I" command and the background cycle: gating, countdown, the
// day check, the order of the stages with the stop tests, the context drop and failures.
#include "core/apperror.h"
#include "core/frlog.h"
#include "core/globals.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/toolsbtr.h"
#include "saveddirs.h"
#include "shell/maincnt.h"
#include "shell/progend.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Drives the form's cycle with its stages replaced by stubs that write their names to calls, so a
// test compares one list to see which stages ran and in what order. The settings and flags are
// globals of the program: SetUp puts them into a state where a cycle may start, and each test then
// spoils just what it is about.
class Cycle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(logs.isValid());
        LOGSDIR = logs.path() + QLatin1Char('/');
        SetLogWindowSink([this](const QString &line) { logged << line; });
        // The hook answers at once, so a message box cannot hold up the test, and its text is kept
        // for comparison.
        SetMessageBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(AnswerOk);
        });
        HeadlessMode = false;
        HeadlessStateCode = 0;
        NOFERROWIN = false;
        // The two days must agree, or both the command and the timer refuse to start a cycle; the
        // tests of that refusal change one of them.
        OperationalDay = QDate(2024, 3, 29);
        BankDay = DateToPacked(OperationalDay);
        SLEEPTIME = 5;
        PERIODCACHCLEARING = 0;
        BackgroundAllowed = true;
        BackgroundPaused = false;
        // Equal to SLEEPTIME, as after a finished period: four ticks only count down and the fifth
        // starts a cycle.
        BackgroundCountdown = 5;
        Busy = false;
        ExitRequested = false;
        RefreshRequested = false;
        Stopping = false;
        MACROBEFOREARM = QStringLiteral("B.MAC");
        MACRODURINGARM = QStringLiteral("D.MAC");
        MACROAFTERARM = QStringLiteral("A.MAC");

        form = std::make_unique<TForm1>();
        CycleStages &s = form->stages();
        s.initAllCryptPlugins = [this] { return record("crypto"), cryptoReady; };
        // This stub, stepsLoaded and holdsBackgroundRight only answer a question and record
        // nothing, so the expected lists hold no entry for them.
        s.exchangeKeyReady = [this] { return exchangeKeyKept; };
        s.stepsLoaded = [this] { return stepsLoaded; };
        // Keeps the rule of a real list: once steps are found it counts as loaded, and later
        // cycles of the same test have no "load" entry. With stepsFound at 0 it stays unloaded and
        // the cycle gets 0 back.
        s.loadSteps = [this](int state) {
            record(QStringLiteral("load %1").arg(state));
            stepsLoaded = stepsFound > 0;
            return stepsFound;
        };
        s.runSteps = [this] { record("steps"); };
        s.receiveSessions = [this] { record("receive"); };
        s.receiveOldGateRecords = [this] { record("convert"); };
        s.sendSessions = [this] { record("send"); };
        s.callNodes = [this] { record("call"); };
        s.runMacro = [this](const QString &file, const QString &proc) {
            record(file + QLatin1Char(':') + proc);
            return true;
        };
        s.clearMacroContexts = [this] { record("drop"); };
        s.holdsBackgroundRight = [this] { return hasRight; };
    }

    void TearDown() override {
        // The form goes first, while the log and box hooks still lead to a living fixture that can
        // take what it may say on the way out.
        form.reset();
        // a test whose program ended leaves the next one a program that has not
        ForgetProgramEnd();
        // Both hooks hold this fixture's address; left in place, the next logged line or box would
        // reach a destroyed object.
        SetLogWindowSink({});
        SetMessageBoxHook({});
        HeadlessMode = false;
        MACROBEFOREARM.clear();
        MACRODURINGARM.clear();
        MACROAFTERARM.clear();
    }

    // Besides keeping the order, checks at every recorded stage that the cycle has already set
    // Busy, the flag that keeps a second cycle from starting inside the first.
    void record(const QString &what) {
        calls << what;
        EXPECT_TRUE(Busy) << what.toStdString() << " ran without Busy";
    }
    void record(const char *what) { record(QString::fromLatin1(what)); }

    QTemporaryDir logs;
    std::unique_ptr<TForm1> form;
    QStringList calls, logged, boxes;
    bool cryptoReady = true;
    bool exchangeKeyKept = false;
    bool stepsLoaded = false;
    int stepsFound = 3;
    bool hasRight = true;
    // Declared last and so destroyed first: LOGSDIR no longer names the temporary folder when logs
    // deletes it.
    SavedDirs savedDirs; // the folder settings put back right after TearDown
};

TEST_F(Cycle, InteractiveCycleRunsEveryStageInOrder) {
    form->btARMClick();
    // A full cycle makes 14 calls. Receive, convert, steps and send run twice, before and after
    // the nodes are called, and the DuringARM macro stands between the two passes.
    EXPECT_EQ(calls, QStringList({"crypto", "load 0", "B.MAC:BeforeARM", "receive", "convert",
                                  "steps", "send", "call", "D.MAC:DuringARM", "receive", "convert",
                                  "steps", "send", "A.MAC:AfterARM"}));
    EXPECT_TRUE(logged.contains(QStringLiteral("Запуск ZEZ-I")));
    EXPECT_FALSE(Busy);
    // A loaded step list is not loaded again; empty macro settings run no macro.
    calls.clear();
    MACROBEFOREARM.clear();
    MACRODURINGARM.clear();
    MACROAFTERARM.clear();
    form->btARMClick();
    // Ten calls are left of the 14: the load and the three macros are gone.
    EXPECT_EQ(calls, QStringList({"crypto", "receive", "convert", "steps", "send", "call",
                                  "receive", "convert", "steps", "send"}));
}

TEST_F(Cycle, HeadlessCycleRunsTheStepsOnly) {
    HeadlessMode = true;
    HeadlessStateCode = 5;
    form->btARMClick();
    // The state code is handed to the load in place of the interactive 0. Neither the exchange
    // stages nor the macros run, although the plugins are ready and the macro settings are filled.
    EXPECT_EQ(calls, QStringList({"crypto", "load 5", "steps"}));
}

TEST_F(Cycle, StopFlagEndsTheCycleAtItsNextTest) {
    form->stages().receiveOldGateRecords = [this] {
        record("convert");
        Stopping = true;
    };
    ExitRequested = false;
    form->btARMClick();
    // The stage that raises the flag finishes; the test after it keeps steps and all that follows
    // from running, the AfterARM macro included.
    EXPECT_EQ(calls, QStringList({"crypto", "load 0", "B.MAC:BeforeARM", "receive", "convert"}));

    // The flag is cleared when the next cycle begins.
    calls.clear();
    // Stopping is still true from the cycle before, so reaching steps here proves that the start
    // of a cycle clears it.
    form->stages().runSteps = [this] {
        record("steps");
        Stopping = true;
    };
    // Without this the earlier stub would raise the flag again and the cycle would end at convert,
    // before the stage under test.
    form->stages().receiveOldGateRecords = [this] { record("convert"); };
    form->btARMClick();
    EXPECT_EQ(calls, QStringList({"crypto", "B.MAC:BeforeARM", "receive", "convert", "steps"}));
}

TEST_F(Cycle, ExitRequestedByAMacroEndsTheApplicationAfterTheCycle) {
    form->stages().runSteps = [this] {
        record("steps");
        ExitRequested = true;
    };
    // The cycle has to run inside the event loop, since a request to quit made before exec would
    // be lost. The guard leaves the loop with code 1 after five seconds, so a cycle that does not
    // end the application fails the test instead of hanging it.
    QTimer start, guard;
    start.setSingleShot(true);
    guard.setSingleShot(true);
    QObject::connect(&start, &QTimer::timeout, [this] { form->btARMClick(); });
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    start.start(0);
    guard.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(calls.last(), QStringLiteral("A.MAC:AfterARM")); // the cycle ran to its end
}

TEST_F(Cycle, WithoutASignedInPluginTheCycleRunsWhatNeedsNoKey) {
    cryptoReady = false;
    form->btARMClick();
    // Nine of the 14 calls remain: both receives, both sends and the call of the nodes need the
    // key, while convert, steps and the macros do not.
    EXPECT_EQ(calls, QStringList({"crypto", "load 0", "B.MAC:BeforeARM", "convert", "steps",
                                  "D.MAC:DuringARM", "convert", "steps", "A.MAC:AfterARM"}));
    // Skipping is said when it starts and when it ends, not at every cycle.
    const QString skipped =
        QStringLiteral("Криптоплагины не готовы к работе: прием и отправка сеансов пропущены");
    const QString resumed =
        QStringLiteral("Криптоплагины готовы к работе: прием и отправка сеансов возобновлены");
    // The second cycle without a key, after the one above: the count stays at 1 because only a
    // change of state is logged. The two ready cycles below likewise give one line of resuming,
    // and losing the key again gives the second line of skipping.
    form->btARMClick();
    EXPECT_EQ(logged.count(skipped), 1);
    EXPECT_EQ(logged.count(resumed), 0);
    cryptoReady = true;
    form->btARMClick();
    form->btARMClick();
    EXPECT_EQ(logged.count(resumed), 1);
    cryptoReady = false;
    form->btARMClick();
    EXPECT_EQ(logged.count(skipped), 2);
    EXPECT_EQ(logged.count(resumed), 1);
    // A headless run does what needs no key as well, and then fails, saying what was left.
    calls.clear();
    logged.clear();
    HeadlessMode = true;
    HeadlessStateCode = 5;
    QString failure;
    try {
        form->btARMClick();
    } catch (const AppError &e) {
        failure = e.message();
    }
    // No "load 5" here, as the list loaded by the interactive cycles above still counts as loaded.
    // That steps is recorded shows the failure is raised after the work, not in place of it.
    EXPECT_EQ(calls, QStringList({"crypto", "steps"}));
    EXPECT_EQ(failure, QStringLiteral("Криптоплагины не готовы к работе: шаги состояния 5 "
                                      "выполнены без ключа подписи, документы, которым он нужен, "
                                      "не обработаны"));
    EXPECT_FALSE(logged.contains(
        QStringLiteral("Криптоплагины не готовы к работе: прием и отправка сеансов пропущены")));
    EXPECT_FALSE(Busy);
}

// The user signed on now has no key open, the exchange's kept key is: the exchange goes on.
TEST_F(Cycle, WithTheExchangeKeyKeptTheExchangeGoesOnWithoutTheUsersKey) {
    cryptoReady = false;
    exchangeKeyKept = true;
    // Either key is enough for the exchange: with the plugins not ready and the kept key at hand,
    // the same 14 calls are made as in a full cycle.
    form->btARMClick();
    EXPECT_EQ(calls, QStringList({"crypto", "load 0", "B.MAC:BeforeARM", "receive", "convert",
                                  "steps", "send", "call", "D.MAC:DuringARM", "receive", "convert",
                                  "steps", "send", "A.MAC:AfterARM"}));
    EXPECT_FALSE(logged.contains(
        QStringLiteral("Криптоплагины не готовы к работе: прием и отправка сеансов пропущены")));
}

TEST_F(Cycle, HeadlessRunThatCannotCycleFails) {
    HeadlessMode = true;
    HeadlessStateCode = 5;
    // Gives an empty text when nothing is thrown, so a run that wrongly succeeds fails the
    // comparison of messages.
    auto failure = [this]() -> QString {
        try {
            form->btARMClick();
        } catch (const AppError &e) {
            return e.message();
        }
        return {};
    };
    hasRight = false;
    EXPECT_EQ(failure(), QStringLiteral("Нет права запуска АРМ-Х"));
    EXPECT_TRUE(logged.contains(QStringLiteral("Отобрали право запуска АРМ-Х")));
    hasRight = true;
    // The list is still unloaded, because the run refused for want of the right ended before the
    // load. This run gets as far as the load, finds 0 steps and fails for that reason.
    stepsFound = 0;
    EXPECT_EQ(failure(), QStringLiteral("Не найден шаг состояния 5"));
    EXPECT_FALSE(Busy);
}

TEST_F(Cycle, InteractiveCommandRefusesWithoutDayOrRight) {
    OperationalDay = QDate();
    form->btARMClick();
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Не могу запустить ZEZ-I при неоткрытом дне!")});
    EXPECT_TRUE(logged.contains(QStringLiteral("Попытка запустить ZEZ-I при неоткрытом дне")));

    OperationalDay = QDate(2024, 3, 29);
    BankDay = DateToPacked(QDate(2024, 3, 28));
    form->btARMClick();
    EXPECT_EQ(
        boxes.last(),
        QStringLiteral("Не могу запустить ZEZ-I при несовпадении открытого дня с банковским!"));

    BankDay = DateToPacked(OperationalDay);
    // The days agree again, so the lack of the right is now the only thing that can stop the
    // command. Unlike in a headless run, it is logged without an exception.
    hasRight = false;
    form->btARMClick();
    EXPECT_TRUE(logged.contains(QStringLiteral("Отобрали право запуска АРМ-Х")));
    EXPECT_TRUE(calls.isEmpty());

    // Everything else now allows a cycle, so the empty list shows that Busy alone makes the
    // command do nothing.
    Busy = true;
    hasRight = true;
    form->btARMClick();
    EXPECT_TRUE(calls.isEmpty());
    Busy = false;
}

TEST_F(Cycle, DayCheckMatchesDecember32WithAnyYear) {
    // The bank day is packed as year << 16 | month << 8 | day, which lets it hold a day 32 that
    // QDate cannot. December 32 of 2024 matches December 31 of 2023 and of 2020 alike, but not
    // December 30. With noFerrowin set, even March 29 against March 28 passes.
    const struct {
        QDate open;
        quint32 bank;
        bool noFerrowin;
        bool matches;
    } cases[] = {
        {QDate(2024, 3, 29), DateToPacked(QDate(2024, 3, 29)), false, true},
        {QDate(2024, 3, 29), DateToPacked(QDate(2024, 3, 28)), false, false},
        {QDate(2024, 3, 29), DateToPacked(QDate(2024, 3, 28)), true, true},
        {QDate(2023, 12, 31), 2024u << 16 | 12u << 8 | 32u, false, true},
        {QDate(2020, 12, 31), 2024u << 16 | 12u << 8 | 32u, false, true},
        {QDate(2023, 12, 30), 2023u << 16 | 12u << 8 | 32u, false, false},
    };
    for (const auto &c : cases) {
        OperationalDay = c.open;
        BankDay = c.bank;
        NOFERROWIN = c.noFerrowin;
        EXPECT_EQ(DayMatchesBankDay(), c.matches) << c.open.toString().toStdString();
    }
    NOFERROWIN = false;
}

TEST_F(Cycle, TimerCountsDownAndStartsACycleOnTheFifthTick) {
    QStringList panels;
    // The timer's handler is called directly, so no real seconds pass. The count goes from 5 to 1
    // in four ticks without a cycle.
    for (int tick = 0; tick < 4; ++tick) {
        form->tmTimer();
        panels << form->panelText(1);
    }
    EXPECT_EQ(panels, QStringList({"Осталось 4 секунд", "Осталось 3 секунд", "Осталось 2 секунд",
                                   "Осталось 1 секунд"}));
    EXPECT_TRUE(calls.isEmpty());
    RefreshRequested = true;
    form->tmTimer();
    // The fifth tick runs the whole interactive cycle, all 14 calls, and the count starts again
    // from SLEEPTIME.
    EXPECT_EQ(calls.size(), 14);
    EXPECT_EQ(form->panelText(1), QStringLiteral("Осталось 5 секунд"));
    EXPECT_EQ(BackgroundCountdown, 5);
    EXPECT_FALSE(Busy);
    EXPECT_FALSE(AutoProcessing);
    EXPECT_TRUE(RefreshRequested); // the flags of before the cycle are put back
    ASSERT_FALSE(logged.isEmpty());
    EXPECT_TRUE(logged.last().startsWith(QStringLiteral("Сеанс фоновой обработки... memsize  - ")));
}

TEST_F(Cycle, TimerDoesNothingWhileGated) {
    // Each gate is closed alone, with the count at 1, where an open timer would start a cycle on
    // this very tick. The count must stay at 1 too: a gated tick is not counted. All four are
    // opened again after each round so that the next one is tested by itself.
    const std::function<void()> gates[] = {[] { BackgroundAllowed = false; }, [] { Busy = true; },
                                           [] { BackgroundPaused = true; }, [] { SLEEPTIME = 0; }};
    for (const auto &gate : gates) {
        gate();
        BackgroundCountdown = 1;
        form->tmTimer();
        EXPECT_EQ(BackgroundCountdown, 1);
        EXPECT_TRUE(calls.isEmpty());
        BackgroundAllowed = true;
        Busy = false;
        BackgroundPaused = false;
        SLEEPTIME = 5;
    }
}

TEST_F(Cycle, TimerRefusesClosedOrMismatchedDayOncePerPeriod) {
    OperationalDay = QDate();
    BackgroundCountdown = 1;
    form->tmTimer();
    // Compares the whole log, so a second line would fail. The refusal also sets the count back to
    // 5, which puts the next attempt, and its next log line, a full period away.
    EXPECT_EQ(logged, QStringList{QStringLiteral(
                          "Попытка запустить сеанс фоновой обработки при неоткрытом дне")});
    EXPECT_EQ(BackgroundCountdown, 5);
    EXPECT_EQ(form->panelText(1), QStringLiteral("Осталось 5 секунд"));

    OperationalDay = QDate(2024, 3, 29);
    BankDay = DateToPacked(QDate(2024, 4, 1));
    BackgroundCountdown = 1;
    form->tmTimer();
    EXPECT_EQ(logged.last(), QStringLiteral("Попытка запустить сеанс фоновой обработки при "
                                            "несовпадении открытого дня с банковским"));
    EXPECT_TRUE(calls.isEmpty());
    EXPECT_FALSE(AutoProcessing);
}

TEST_F(Cycle, TimerDropsMacroContextsAfterThePeriod) {
    PERIODCACHCLEARING = 1;
    // Two hours back is beyond the period, so the cycle that is due drops the contexts, and does
    // so before its first stage.
    LastContextDrop = QDateTime::currentDateTime().addSecs(-2 * 3600);
    BackgroundCountdown = 1;
    form->tmTimer();
    ASSERT_FALSE(calls.isEmpty());
    EXPECT_EQ(calls.first(), QStringLiteral("drop"));
    EXPECT_TRUE(logged.contains(QStringLiteral("Сброс всех контекстов")));
    EXPECT_GT(LastContextDrop, QDateTime::currentDateTime().addSecs(-60));

    // The first cycle moved LastContextDrop to the present, so a second one right after it is
    // within the period and drops nothing.
    calls.clear();
    BackgroundCountdown = 1;
    form->tmTimer();
    EXPECT_FALSE(calls.contains(QStringLiteral("drop")));
    PERIODCACHCLEARING = 0;
}

TEST_F(Cycle, FailedTimerCycleIsLoggedAndClearsBusy) {
    form->stages().sendSessions = [] { throw AppError(QStringLiteral("нет каталога узла")); };
    BackgroundCountdown = 1;
    // The handler must catch the failure itself, since a timer's tick has no caller to take it; an
    // exception leaving it here would fail the test.
    form->tmTimer();
    EXPECT_EQ(logged.last(),
              QStringLiteral("Ошибка выполнения фоновой обработки - нет каталога узла"));
    EXPECT_FALSE(Busy);
    EXPECT_FALSE(AutoProcessing);
    // The panel keeps the text of the running cycle, as the failure came before the seconds were
    // shown again.
    EXPECT_EQ(form->panelText(1), QStringLiteral("Фоновая обработка..."));

    // "ZEZ-I" lets the failure pass to its caller, with Busy cleared.
    EXPECT_THROW(form->btARMClick(), AppError);
    EXPECT_FALSE(Busy);
}

TEST_F(Cycle, StatusPanelFollowsTheWindowWidth) {
    form->resize(600, 400);
    form->show();
    // Lets the show and resize events reach the form before the panel widths are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(form->panelWidth(1), 100);
    EXPECT_EQ(form->panelWidth(0), 200);
    EXPECT_EQ(form->panelWidth(2), 200);
}

} // namespace
