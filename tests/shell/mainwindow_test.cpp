// The main window without a database: its caption, the exit question and the day panel.
#include "core/frlog.h"
#include "core/globals.h"
#include "core/settings.h"
#include "core/toolsbtr.h"
#include "shell/dayopcl.h"
#include "shell/maincnt.h"

#include <QAction>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class MainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(logs.isValid());
        LOGSDIR = logs.path() + QLatin1Char('/');
        form = std::make_unique<TForm1>();
    }
    void TearDown() override {
        form.reset();
        SetOkCancelHook({});
        MODULENAME.clear();
        OWNNODE = 0;
        ARMS.clear();
        ARMSList.clear();
        OperationalDay = QDate();
        BankDay = 0;
        LOGSDIR.clear();
    }
    QTemporaryDir logs;
    std::unique_ptr<TForm1> form;
};

TEST_F(MainWindow, CaptionNamesModuleNodeAndWorkstations) {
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
    SetOkCancelHook([&](const QString &text, const QString &caption) {
        asked << caption + QLatin1Char('|') + text;
        return answer;
    });
    form->show();
    form->btExitClick();
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(asked, QStringList{QStringLiteral("Выход|Выйти из программы ?")});
    answer = true;
    form->btExitClick();
    EXPECT_FALSE(form->isVisible());
}

TEST_F(MainWindow, DayPanelShowsOpenAndBankDays) {
    form->ShowDayStatus();
    EXPECT_EQ(form->panelText(2), QStringLiteral("Опер.день: не открыт"));
    EXPECT_TRUE(form->actionDayOpen()->isEnabled());
    EXPECT_FALSE(form->actionDayClose()->isEnabled());

    OperationalDay = QDate(2024, 3, 31);
    form->ShowDayStatus();
    EXPECT_EQ(form->panelText(2), QStringLiteral("Опер.день: 31.03.2024"));
    EXPECT_FALSE(form->actionDayOpen()->isEnabled());
    EXPECT_TRUE(form->actionDayClose()->isEnabled());

    BankDay = DateToPacked(QDate(2024, 4, 1));
    form->ShowDayStatus();
    EXPECT_EQ(form->panelText(2), QStringLiteral("Опер.день: 31.03.2024  День в АБС: 01.04.2024"));
}

} // namespace
