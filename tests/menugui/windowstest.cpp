// The log window following the log, the modal editor base, the rejection-reason dialog and the
// protocol file viewer's verdicts.
#include "core/frlog.h"
#include "core/frlogwin.h"
#include "core/globals.h"
#include "core/messages.h"
#include "core/russian.h"
#include "core/settings.h"
#include "core/sstool.h"
#include "documents/frptkview.h"
#include "forms/frshamm.h"
#include "forms/gridmodel.h"
#include "saveddirs.h"

#include <QApplication>
#include <QDate>
#include <QFile>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Fixture for tests of real widgets: each test logs into its own temporary folder, and message
// boxes are caught by a hook that records their text and caption, so no modal box stops the run.
class Windows : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(logs.isValid());
        // The closing slash is needed because paths are formed by plain concatenation, as in
        // LOGSDIR + name further down.
        LOGSDIR = logs.path() + QLatin1Char('/');
        // DBLOGS has to be off for the log window's title to name a file; the line limit test
        // turns it on to get the title without one.
        DAILY = DBLOGS = false;
        HeadlessMode = false;
        // The hook captures this, so it must not outlive the fixture; TearDown takes it out again.
        SetMessageBoxHook([this](const QString &text, const QString &caption, int) {
            boxes << text;
            captions << caption;
            return int(AnswerOk);
        });
    }
    void TearDown() override {
        // The pointer is null in tests that open no log window or have closed it already.
        if (TfrmLog *w = LogWindow())
            w->close();
        SetMessageBoxHook({});
    }
    // Needs an open log window, as the pointer is not checked. Empty parts are dropped, so an
    // empty memo counts as no lines rather than one.
    QStringList memoLines() {
        return LogWindow()->me->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QTemporaryDir logs;
    QStringList boxes, captions;
    // Declared last and therefore destroyed first: the settings stop pointing at the temporary
    // folder before QTemporaryDir removes it.
    SavedDirs savedDirs; // the folder settings put back right after TearDown
};

TEST_F(Windows, LogWindowFollowsTheLogOfTheMainThread) {
    ShowLogWindow();
    TfrmLog *window = LogWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Протокол работы системы: файл ") +
                                         QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) +
                                         QStringLiteral(".Ptk"));
    // Opening the window logs a line of its own, so the counts below start from one and not from
    // zero.
    ASSERT_EQ(memoLines().size(), 1);
    // The day may have one digit while the month has two, and the milliseconds follow a colon, as
    // in "5.03.2024 09:07:01:045".
    static const QRegularExpression stamped(
        QStringLiteral(R"(^\d{1,2}\.\d\d\.\d{4} \d\d:\d\d:\d\d:\d{3} Открытие окна протокола$)"));
    EXPECT_TRUE(stamped.match(memoLines()[0]).hasMatch()) << memoLines()[0].toStdString();

    LogMessage(QStringLiteral("первая\r\nвторая"));
    EXPECT_EQ(memoLines().size(), 3); // a text with a line break shows as two lines
    // Lines of another thread reach the log file only.
    std::thread([] { LogMessage(QStringLiteral("из потока")); }).join();
    // The thread was joined first, so its call has ended by now; the count is still the opening
    // line plus the two lines of the text.
    EXPECT_EQ(memoLines().size(), 3);

    // Opening again brings the same window back.
    window->showMinimized();
    ShowLogWindow();
    EXPECT_EQ(LogWindow(), window);
    EXPECT_FALSE(window->isMinimized());

    // Clearing logs a line about itself afterwards, which is why one line remains and not none.
    window->Button1Click();
    ASSERT_EQ(memoLines().size(), 1);
    EXPECT_TRUE(memoLines()[0].endsWith(QStringLiteral(" Очистка экрана протокола")));

    window->close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(LogWindowOpen());
    EXPECT_EQ(LogWindow(), nullptr);
}

TEST_F(Windows, LogWindowKeepsItsLineLimit) {
    // DBLOGS is on just while the window opens, which is when the title is checked for lacking a
    // file name.
    DBLOGS = true;
    ShowLogWindow();
    DBLOGS = false;
    TfrmLog *window = LogWindow();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Протокол работы системы"));
    window->edStr->setText(QStringLiteral("3"));
    for (int i = 0; i < 3; ++i)
        AppendToLogWindow(QString::number(i));
    // The limit is compared before a line is added: the opening line and "0", "1" make 3, which is
    // not above 3, so "2" still goes in and makes 4. The next append finds 4 above 3, empties the
    // memo and leaves itself alone in it.
    EXPECT_EQ(window->LineCount(), 4); // the limit is passed by one before the memo empties
    AppendToLogWindow(QStringLiteral("next"));
    EXPECT_EQ(window->LineCount(), 1);

    // The limit as the up-down control writes it, with a non-breaking group separator.
    window->edStr->setText(QStringLiteral("1") + QChar(0x00A0) + QStringLiteral("000"));
    EXPECT_EQ(window->LineLimit(), 1000);
    for (int i = 0; i < 9; ++i)
        AppendToLogWindow(QString::number(i));
    window->edStr->setText(QStringLiteral("4"));
    // Leaving the field trims at once, unlike an append, which empties the memo. Of the 1 + 9 = 10
    // lines the newest 4 stay, those ending in 5, 6, 7 and 8.
    window->edStrExit();
    ASSERT_EQ(window->LineCount(), 4);
    EXPECT_TRUE(window->me->toPlainText().endsWith(QStringLiteral(" 8")));
    EXPECT_TRUE(memoLines()[0].endsWith(QStringLiteral(" 5")));

    // An empty or zero limit lets the memo grow.
    for (const char *none : {"", "0"}) {
        window->edStr->setText(QString::fromLatin1(none));
        EXPECT_EQ(window->LineLimit(), 0);
    }
    for (int i = 0; i < 10; ++i)
        AppendToLogWindow(QString::number(i));
    // The 4 lines kept by the trim and the 10 new ones.
    EXPECT_EQ(window->LineCount(), 14);

    // The up-down pair writes the limit in Russian and the limit reads it back, whatever the
    // machine's locale: 1 000 and a step up is 1 100, not "1,100" read as no limit.
    window->edStr->setText(QStringLiteral("1000"));
    // The buttons carry no names here, so the test relies on their order as children: the first
    // steps up, the second down, by 100 each.
    auto arrows = window->UpDown1->findChildren<QToolButton *>();
    ASSERT_EQ(arrows.size(), 2);
    arrows[0]->click();
    EXPECT_EQ(window->edStr->text(), QStringLiteral("1") + QChar(0x00A0) + QStringLiteral("100"));
    EXPECT_EQ(window->LineLimit(), 1100);
    arrows[1]->click();
    arrows[1]->click();
    EXPECT_EQ(window->LineLimit(), 900);
    window->edStr->setText(QStringLiteral("0"));
    // A step down from zero stays at zero, so the arrows cannot produce a negative limit.
    arrows[1]->click();
    EXPECT_EQ(window->LineLimit(), 0);
}

// Runs the action on the dialog once it is shown modally.
template <typename Dialog> void whenShown(std::function<void(Dialog *)> action) {
    // The timer fires inside the event loop of the modal dialog, so this must be called before the
    // call that blocks. The action has to close the dialog, or that call does not return. It is
    // captured by value because the parameter is gone when the timer fires.
    QTimer::singleShot(0, [action] {
        auto *dialog = qobject_cast<Dialog *>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        action(dialog);
    });
}

TEST_F(Windows, RejectionReasonDialog) {
    // Each typed line is followed by one space in the result, so "a\nb" gives "a b " and a final
    // line break adds nothing more. Refusing empties the reason even though a text was typed.
    const struct {
        const char *typed;
        bool confirm;
        const char *expected;
    } cases[] = {
        {"", true, ""},         {"нет подписи", true, "нет подписи "},
        {"a\nb", true, "a b "}, {"a\nb\n", true, "a b "},
        {"что-то", false, ""},
    };
    for (const auto &c : cases) {
        // The text passed in is what the dialog shows first; it also proves that the result is
        // overwritten in the refused and the empty case.
        QString reason = QStringLiteral("по умолчанию");
        whenShown<TscrMessage>([&c](TscrMessage *d) {
            EXPECT_EQ(d->memText->toPlainText(), QStringLiteral("по умолчанию"));
            d->memText->setPlainText(QString::fromUtf8(c.typed));
            (c.confirm ? d->btYes : d->btNo)->click();
        });
        EXPECT_EQ(AskRejectReason(reason), c.confirm) << c.typed;
        EXPECT_EQ(reason, QString::fromUtf8(c.expected)) << c.typed;
    }
    // "0" is not shown as a text.
    QString zero = QStringLiteral("0");
    whenShown<TscrMessage>([](TscrMessage *d) {
        EXPECT_TRUE(d->memText->toPlainText().isEmpty());
        d->btYes->click();
    });
    EXPECT_TRUE(AskRejectReason(zero));
    // Confirming the empty field returns an empty string, not the "0" that was passed in.
    EXPECT_EQ(zero, QString());
}

TEST_F(Windows, EmptyFieldMessage) {
    ShowFieldNotFilled(QStringLiteral("Сумма"));
    // An empty field name still gives the message, with nothing between the quotes.
    ShowFieldNotFilled(QString());
    EXPECT_EQ(boxes, (QStringList{QStringLiteral("Не заполнено поле \"Сумма\""),
                                  QStringLiteral("Не заполнено поле \"\"")}));
    EXPECT_EQ(captions.first(), QStringLiteral(" Ошибка "));
}

TEST_F(Windows, MinimisingAModalEditorMinimisesTheApplication) {
    QMainWindow main;
    main.show();
    TModalForm editor(&main);
    editor.show();
    editor.setWindowState(Qt::WindowMinimized);
    // The editor does not stay minimised itself; the request is passed on to its parent window.
    EXPECT_FALSE(editor.isMinimized());
    EXPECT_TRUE(main.isMinimized());
}

TEST_F(Windows, ProtocolViewerReportsTheChainVerdict) {
    for (int i = 1; i <= 5; ++i)
        LogMessage(QStringLiteral("строка %1").arg(i));
    const QString name =
        QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".Ptk");
    TfrmPtkVie viewer;
    viewer.LoadFile(LOGSDIR, name);
    EXPECT_TRUE(viewer.re->toPlainText().contains(QStringLiteral("строка 3")));
    viewer.btCheckClick();
    EXPECT_EQ(boxes.last(), QStringLiteral("Протокол корректен!"));

    QFile file(LOGSDIR + name);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Read and written back without text mode, so the bytes of untouched lines stay exactly as
    // logged and just the intended change can spoil the check.
    QList<QByteArray> lines = file.readAll().split('\n');
    file.close();
    auto rewrite = [&file](const QList<QByteArray> &content) {
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content.join('\n'));
        file.close();
    };
    QList<QByteArray> edited = lines;
    edited[3].replace("3", "8");
    rewrite(edited);
    // LoadFile is not called again after the rewrite: the check reads the file on disk, not the
    // text shown.
    viewer.btCheckClick();
    EXPECT_EQ(boxes.last(), QStringLiteral("Повреждена строка 3 файла протокола!"));

    // The four lines kept are unaltered, so no single line can be blamed and the verdict is the
    // general one. The empty last element makes the join end the file with a line break.
    QList<QByteArray> cut = lines.mid(0, 4);
    cut << QByteArray();
    rewrite(cut);
    viewer.btCheckClick();
    EXPECT_EQ(boxes.last(), QStringLiteral("Протокол поврежден!"));

    // A file that cannot be read leaves the text empty and raises.
    EXPECT_ANY_THROW(viewer.LoadFile(LOGSDIR, QStringLiteral("нет.Ptk")));
    EXPECT_TRUE(viewer.re->toPlainText().isEmpty());
    // The failed load also drops the file opened before, so the check has nothing to work on and
    // says so.
    viewer.btCheckClick();
    EXPECT_EQ(boxes.last(), QStringLiteral("файл протокола не открыт"));

    EXPECT_EQ(ProtocolCaptionOfFile(QStringLiteral("Dazure.Ptk")),
              QStringLiteral("Файл протокола"));
    EXPECT_EQ(ProtocolCaptionOfFile(QStringLiteral("20240329.Ptk")),
              ProtocolCaption(QDate(2024, 3, 29)));
    // Eight digits are not enough: month 13 makes no valid date, so the caption falls back to the
    // general one.
    EXPECT_EQ(ProtocolCaptionOfFile(QStringLiteral("20241399.Ptk")),
              QStringLiteral("Файл протокола"));
}

// The texts the windows write are Russian whatever the machine's locale: the same under the C
// locale and under ru_RU.
TEST_F(Windows, RussianFormatsWhateverTheLocale) {
    // The default locale is shared by the whole process, so it is kept here and put back after the
    // loop.
    const QLocale before;
    const QString nb(QChar(0x00A0));
    // One-digit day, minute and second show that the formats pad with zeros.
    const QDateTime moment(QDate(2026, 12, 2), QTime(14, 5, 9));
    for (const QLocale &machine : {QLocale::c(), QLocale(QLocale::Russian, QLocale::Russia),
                                   QLocale(QLocale::English, QLocale::UnitedStates)}) {
        SCOPED_TRACE(machine.name().toStdString());
        QLocale::setDefault(machine);
        EXPECT_EQ(ProtocolCaption(QDate(2026, 12, 2)), QStringLiteral("Протокол за 02.12.2026"));
        EXPECT_EQ(RuDateTime(moment), QStringLiteral("02.12.2026 14:05:09"));
        EXPECT_EQ(FormatFieldValue(moment, FieldFormat::Plain),
                  QStringLiteral("02.12.2026 14:05:09"));
        EXPECT_EQ(FormatFieldValue(moment, FieldFormat::Date), QStringLiteral("02.12.2026"));
        // Half a kopeck rounds up to 0,01, and an amount that rounds to zero loses its minus sign.
        const struct {
            double amount;
            QString text;
        } amounts[] = {{1048.29, "1" + nb + "048,29"},
                       {0.005, "0,01"},
                       {-1234567.5, "-1" + nb + "234" + nb + "567,50"},
                       {-0.001, "0,00"},
                       {100, "100,00"}};
        for (const auto &a : amounts)
            EXPECT_EQ(FormatFieldValue(a.amount, FieldFormat::Amount), a.text) << a.amount;
        EXPECT_EQ(RuInteger(1100), "1" + nb + "100");
        bool ok = false;
        EXPECT_EQ(ParseRuInteger("1" + nb + "100", &ok), 1100);
        EXPECT_TRUE(ok);
        // A comma is the decimal sign in Russian, not a group separator, so this is refused
        // instead of being read as 1100.
        ParseRuInteger(QStringLiteral("1,100"), &ok);
        EXPECT_FALSE(ok);

        // Built inside the loop so that it is created and filled under each locale. The first
        // value lands in cell (1, 1) as an integer, the fourth in cell (2, 1) as an amount.
        TfrmShAmm sums;
        sums.fill({12345, 0, 2, 1048.29, 0.0, 0.0});
        EXPECT_EQ(sums.cellText(1, 1), "12" + nb + "345");
        EXPECT_EQ(sums.cellText(2, 1), "1" + nb + "048,29");
    }
    QLocale::setDefault(before);
}

// Qt's own buttons read Russian once the program has loaded its Russian texts.
TEST_F(Windows, StandardButtonsAreRussian) {
    const QLocale before;
    // Starting from the C locale means that the Russian found below comes from UseRussianTexts and
    // not from the machine.
    QLocale::setDefault(QLocale::c());
    if (!UseRussianTexts())
        GTEST_SKIP() << "qtbase_ru.qm is not installed (package qt6-translations-l10n)";
    // The box is not shown; its buttons get their texts when it is built, so it must be built
    // after the translation is loaded.
    QMessageBox box(QMessageBox::Question, QStringLiteral("Выход"),
                    QStringLiteral("Выйти из программы ?"),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    // The ampersand marking the shortcut letter is removed, as its place is not what is tested.
    auto text = [&](QMessageBox::StandardButton b) { return box.button(b)->text().remove('&'); };
    EXPECT_EQ(text(QMessageBox::Yes), QStringLiteral("Да"));
    EXPECT_EQ(text(QMessageBox::No), QStringLiteral("Нет"));
    EXPECT_EQ(text(QMessageBox::Cancel), QStringLiteral("Отмена"));
    EXPECT_EQ(QLocale().language(), QLocale::Russian);
    QLocale::setDefault(before);
}

} // namespace
