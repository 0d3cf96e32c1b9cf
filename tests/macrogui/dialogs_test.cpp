// The macro value, question, message, choice and list dialogs driven by Lua macros.
#include "guifixture.h"

#include "forms/edittyped.h"

#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>

// Opens the Vcl dialogs from small Lua modules and checks both what the window showed and what the
// macro got back. A test writes a module, arms whenShown with the action for the expected window,
// then runs the function through call, which returns once the action has ended the modal window.
// That order matters, because the action fires from a timer while call is still waiting. Values
// copied out of the window are compared afterwards, next to the text the macro returned. Message
// boxes are answered by a hook instead, and the headless test expects no window at all.
class DialogsTest : public MacroGuiTest {};

namespace {

// Replaces the text of edMain and presses OK, for use inside a whenShown action. A failed
// ASSERT_TRUE returns from this helper alone, so the calling action carries on.
void enter(QWidget *dialog, const QString &text) {
    auto *ed = dialog->findChild<TEditTyped *>(QStringLiteral("edMain"));
    ASSERT_TRUE(ed);
    ed->selectAll();
    ed->setText(text);
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("btOk")), Qt::LeftButton);
}

} // namespace

TEST_F(DialogsTest, ValueDialogTakesAnIntegerOnOkAndKeepsItOnEsc) {
    writeModule("VAL.MAC",
                QStringLiteral("function Int()\n"
                               "  local n = Ref(12)\n"
                               "  local ok = VclGetInt(n, 'Сумма', 'Ввод суммы', 0, 0)\n"
                               "  return tostring(ok) .. ' ' .. math.type(n.value) .. ' ' .. "
                               "n.value\n"
                               "end\n"));
    QString shownText, prompt, caption;
    // The action fills these locals by reference, which works because it runs while call is still
    // on the stack.
    whenShown("frmVclKav", [&](QWidget *w) {
        shownText = child<TEditTyped>(w, "edMain")->text();
        prompt = child<QLabel>(w, "lbMain")->text();
        caption = w->windowTitle();
        enter(w, QStringLiteral("15"));
    });
    // math.type answers "integer", so the typed "15" reached the Ref as a Lua integer and not as a
    // string or a float.
    EXPECT_EQ(call(QStringLiteral("VAL"), QStringLiteral("Int")),
              QStringLiteral("true integer 15"));
    EXPECT_EQ(shownText, QStringLiteral("12"));
    EXPECT_EQ(prompt, QStringLiteral("Сумма"));
    EXPECT_EQ(caption, QStringLiteral("Ввод суммы"));

    // Int makes a fresh Ref(12) on each run, so the 12 after Esc means that the typed 99 was
    // dropped; the 15 of the first run plays no part.
    whenShown("frmVclKav", [](QWidget *w) {
        child<TEditTyped>(w, "edMain")->setText(QStringLiteral("99"));
        QTest::keyClick(w, Qt::Key_Escape);
    });
    EXPECT_EQ(call(QStringLiteral("VAL"), QStringLiteral("Int")),
              QStringLiteral("false integer 12"));
}

TEST_F(DialogsTest, MoneyKeepsItsFractionAndTextCanBeMasked) {
    writeModule("VAL.MAC",
                QStringLiteral("function Money()\n"
                               "  local m = Ref(10.5)\n"
                               "  local ok = VclGetMoney(m)\n"
                               "  return tostring(ok) .. ' ' .. math.type(m.value) .. ' ' .. "
                               "m.value\n"
                               "end\n"
                               "function Secret()\n"
                               "  local s = Ref('старый')\n"
                               "  local ok = VclGetString(s, 'Пароль', 'Вход', 0, 0, true)\n"
                               "  return tostring(ok) .. ' ' .. s.value\n"
                               "end\n"));
    QString shownText;
    whenShown("frmVclKav", [&](QWidget *w) {
        auto *ed = child<TEditTyped>(w, "edMain");
        shownText = ed->text();
        // The mask strips the vertical flags, so the comparison is about the horizontal alignment
        // alone.
        EXPECT_EQ(ed->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignRight);
        // The entry uses a decimal comma and still arrives as a float: "12,75" comes back as
        // 12.75, although the start value is shown with a point as 10.5.
        enter(w, QStringLiteral("12,75"));
    });
    EXPECT_EQ(call(QStringLiteral("VAL"), QStringLiteral("Money")),
              QStringLiteral("true float 12.75"));
    EXPECT_EQ(shownText, QStringLiteral("10.5"));

    // Starts as Normal so that the Password check below fails if the action never runs.
    QLineEdit::EchoMode echo = QLineEdit::Normal;
    whenShown("frmVclKav", [&](QWidget *w) {
        auto *ed = child<TEditTyped>(w, "edMain");
        echo = ed->echoMode();
        // Masking changes what is drawn, not what text() returns, so the start value can still be
        // read here.
        shownText = ed->text();
        enter(w, QStringLiteral("новый"));
    });
    EXPECT_EQ(call(QStringLiteral("VAL"), QStringLiteral("Secret")), QStringLiteral("true новый"));
    EXPECT_EQ(echo, QLineEdit::Password);
    EXPECT_EQ(shownText, QStringLiteral("старый"));
}

TEST_F(DialogsTest, TheWindowTakesTheLabelAndTheEdit) {
    writeModule("VAL.MAC", QStringLiteral("function Wide()\n"
                                          "  local n = Ref(1)\n"
                                          "  VclGetInt(n, 'Номер счёта', '', 200, 5)\n"
                                          "end\n"));
    int label = 0, width = 0, editLeft = 0, editWidth = 0, okLeft = 0, maxLength = 0;
    whenShown("frmVclKav", [&](QWidget *w) {
        label = child<QLabel>(w, "lbMain")->width();
        width = w->width();
        editLeft = child<TEditTyped>(w, "edMain")->x();
        editWidth = child<TEditTyped>(w, "edMain")->width();
        maxLength = child<TEditTyped>(w, "edMain")->maxLength();
        okLeft = child<QPushButton>(w, "btOk")->x();
        // The macro passes an empty caption, and the window falls back to its default title.
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Ввод значения"));
        QTest::keyClick(w, Qt::Key_Escape);
    });
    // Wide returns nothing, so the answer of call is ignored and the geometry gathered by the
    // action is what counts.
    call(QStringLiteral("VAL"), QStringLiteral("Wide"));
    // The label's width depends on the font, so the positions below are derived from the measured
    // value. With a label of 92 the window is 427 wide, the edit starts at 167 and OK at (427 -
    // 75) / 2 = 176. The check also catches a window that never showed, which would leave the
    // zero.
    ASSERT_GT(label, 0);
    // The 200 passed by the macro is the edit's width and the 5 its maximum length.
    EXPECT_EQ(editWidth, 200);
    EXPECT_EQ(maxLength, 5);
    EXPECT_EQ(width, 200 + label + 135) << "a label of 92 and an edit of 200 give 427";
    EXPECT_EQ(editLeft, label + 75);
    EXPECT_EQ(okLeft, (width - 75) / 2);
}

TEST_F(DialogsTest, DatesStartFromTheEmptyDayAndRefuseNonsense) {
    // D starts from Date() without arguments, which packs to 0 and is shown as 30/12/1899. Kept
    // starts from a real date, so a refused entry can be told apart from a reset to the empty day.
    writeModule("VAL.MAC", QStringLiteral("function D()\n"
                                          "  local d = Ref(Date())\n"
                                          "  local ok = VclGetDate(d)\n"
                                          "  return tostring(ok) .. ' ' .. d.value.packed\n"
                                          "end\n"
                                          "function Kept()\n"
                                          "  local d = Ref(Date(2024, 5, 1))\n"
                                          "  local ok = VclGetDate(d)\n"
                                          "  return tostring(ok) .. ' ' .. tostring(d.value)\n"
                                          "end\n"
                                          "function T()\n"
                                          "  local t = Ref(Time(9, 30, 0))\n"
                                          "  local ok = VclGetTime(t)\n"
                                          "  return tostring(ok) .. ' ' .. t.value.hour .. ':' "
                                          ".. t.value.minute\n"
                                          "end\n"));
    struct Case {
        const char *procedure;
        // A null string presses OK on the untouched text, while an empty one clears the edit
        // first. Both end as the empty day in D.
        QString entry;
        QString shown;
        // The dialog's result, then the value of the Ref after it. A refused entry still closes
        // the window on OK, but with false and the start value kept: 31/02/2024 gives "false 0".
        QString answer;
    } cases[] = {
        {"D", QString(), QStringLiteral("30/12/1899"), QStringLiteral("true 0")},
        {"D", QStringLiteral("31/12/2024"), QStringLiteral("30/12/1899"),
         QStringLiteral("true %1").arg(DateToPacked(QDate(2024, 12, 31)))},
        {"D", QStringLiteral("31/02/2024"), QStringLiteral("30/12/1899"),
         QStringLiteral("false 0")},
        {"D", QStringLiteral(""), QStringLiteral("30/12/1899"), QStringLiteral("true 0")},
        {"Kept", QStringLiteral("не дата"), QStringLiteral("01/05/2024"),
         QStringLiteral("false 01.05.2024")},
        {"T", QStringLiteral("17:45"), QStringLiteral("09:30:00"), QStringLiteral("true 17:45")},
    };
    for (const Case &c : cases) {
        // The untouched and the cleared case of D print the same trace, because a null and an
        // empty entry both convert to an empty string.
        SCOPED_TRACE(c.procedure + (" " + c.entry.toStdString()));
        QString shownText;
        whenShown("frmVclKav", [&](QWidget *w) {
            shownText = child<TEditTyped>(w, "edMain")->text();
            // isNull and not isEmpty: the latter would skip the cleared case too and leave
            // 30/12/1899 in the edit.
            if (!c.entry.isNull())
                child<TEditTyped>(w, "edMain")->setText(c.entry);
            QTest::mouseClick(child<QPushButton>(w, "btOk"), Qt::LeftButton);
        });
        EXPECT_EQ(call(QStringLiteral("VAL"), QString::fromLatin1(c.procedure)), c.answer);
        EXPECT_EQ(shownText, c.shown);
    }
}

TEST_F(DialogsTest, QuestionAndMessageBoxes) {
    writeModule("BOX.MAC",
                QStringLiteral("function Ask()\n"
                               "  local a = Ref(0)\n"
                               "  local ok = VclGetTrue(a)\n"
                               "  return tostring(ok) .. ' ' .. tostring(a.value)\n"
                               "end\n"
                               "function Msg() VclMsgBox('Сумма: ', 5, ' ', true) end\n"));
    QStringList asked;
    // The hook receives the text, caption and flags of a box and supplies its answer, so no window
    // has to be found and clicked here. Each box is recorded as caption|text|flags.
    SetMessageBoxHook([&](const QString &text, const QString &caption, int flags) {
        asked << caption + QLatin1Char('|') + text + QLatin1Char('|') + QString::number(flags);
        return int(AnswerYes);
    });
    // The Ref starts as the number 0 and ends as the boolean true, matching the function's own
    // result after a Yes.
    EXPECT_EQ(call(QStringLiteral("BOX"), QStringLiteral("Ask")), QStringLiteral("true true"));
    EXPECT_EQ(asked, QStringList{QStringLiteral("Подтверждение|Вы уверены?|32")});
    // Emptied so that the next comparison sees the box of Msg alone.
    asked.clear();
    call(QStringLiteral("BOX"), QStringLiteral("Msg"));
    // The arguments are joined into one text, with numbers and booleans written out: 'Сумма: ', 5,
    // ' ' and true become "Сумма: 5 true".
    EXPECT_EQ(asked, QStringList{QStringLiteral("Сообщение|Сумма: 5 true|64")});
}

TEST_F(DialogsTest, ChoiceGrowsForTwelveItemsAndAnswersTheIndex) {
    writeModule("CH.MAC", QStringLiteral("function Choose(n)\n"
                                         "  local items = {}\n"
                                         "  for i = 1, n do items[i] = 'Вариант ' .. i end\n"
                                         "  return VclChoice(items, 'Счета', 'Выберите счёт', 2)\n"
                                         "end\n"
                                         "function Eleven() return Choose(11) end\n"
                                         "function Twelve() return Choose(12) end\n"
                                         "function NoArray() return VclChoice('x') end\n"));
    struct Case {
        const char *procedure;
        // Going from eleven items to twelve adds 11 to the group box, 28 to the window and 3 to
        // the top of the buttons. There is no common step, so each measure has its own expected
        // number.
        int group, window, buttons;
    } cases[] = {{"Eleven", 201, 282, 240}, {"Twelve", 212, 310, 243}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.procedure);
        // checked starts at -1, which is neither of the values isChecked can give, so an action
        // that never ran is not mistaken for an unchecked item.
        int group = 0, window = 0, buttons = 0, checked = -1;
        QString title, groupTitle;
        whenShown("frmVclChoice", [&](QWidget *w) {
            auto *rg = child<QGroupBox>(w, "rg");
            group = rg->height();
            groupTitle = rg->title();
            window = w->height();
            title = w->windowTitle();
            buttons = child<QPushButton>(w, "btRef")->y();
            // The buttons are numbered from 0 although the Lua table starts at 1: the preselection
            // 2 is the third item, 'Вариант 3'. Checking rgItem4 makes the macro return 4 by the
            // same count.
            auto *third = child<QRadioButton>(w, "rgItem2");
            checked = third->isChecked();
            child<QRadioButton>(w, "rgItem4")->setChecked(true);
            QTest::mouseClick(child<QPushButton>(w, "btOk"), Qt::LeftButton);
        });
        EXPECT_EQ(call(QStringLiteral("CH"), QString::fromLatin1(c.procedure)),
                  QStringLiteral("4"));
        EXPECT_EQ(group, c.group);
        EXPECT_EQ(window, c.window);
        EXPECT_EQ(buttons, c.buttons);
        EXPECT_EQ(checked, 1);
        EXPECT_EQ(title, QStringLiteral("Счета"));
        EXPECT_EQ(groupTitle, QStringLiteral("Выберите счёт"));
    }
    // Leaving through btRef gives -1, which no item can have as its index.
    whenShown("frmVclChoice", [](QWidget *w) {
        QTest::mouseClick(child<QPushButton>(w, "btRef"), Qt::LeftButton);
    });
    EXPECT_EQ(call(QStringLiteral("CH"), QStringLiteral("Eleven")), QStringLiteral("-1"));
    // No action is armed any more, since the timer stopped at the previous window. The string
    // argument therefore has to be refused without opening a window that nobody would close.
    EXPECT_EQ(call(QStringLiteral("CH"), QStringLiteral("NoArray")), QStringLiteral("-1"));
}

TEST_F(DialogsTest, MenuSizesAndAnswers) {
    writeModule("MENU.MAC", QStringLiteral("function Small() return VclMenu({'а', 'б', 'в'}, "
                                           "'Меню', 200, 150, 1) end\n"
                                           "function Big() return VclMenu({'а', 'б'}, nil, 600, "
                                           "400) end\n"
                                           "function Empty() return VclMenu({}) end\n"));
    QSize size;
    int row = -1;
    QString title;
    whenShown("frmVclMenu", [&](QWidget *w) {
        size = w->size();
        title = w->windowTitle();
        row = child<QListWidget>(w, "rg")->currentRow();
        QTest::mouseClick(child<QPushButton>(w, "btOk"), Qt::LeftButton);
    });
    EXPECT_EQ(call(QStringLiteral("MENU"), QStringLiteral("Small")), QStringLiteral("1"));
    // Small asks for 200 by 150 but gets 336 by 277, whereas Big below gets exactly the 600 by 400
    // it asks for.
    EXPECT_EQ(size, QSize(336, 277));
    // The last argument of Small preselects a row counted from 0, so 1 is 'б', and pressing OK
    // straight away returns that row.
    EXPECT_EQ(row, 1);
    EXPECT_EQ(title, QStringLiteral("Меню"));

    whenShown("frmVclMenu", [&](QWidget *w) {
        size = w->size();
        title = w->windowTitle();
        auto *list = child<QListWidget>(w, "rg");
        // The key goes to the list and not to the window, as it would with the focus there, and
        // still has to cancel the whole menu.
        QTest::keyClick(list, Qt::Key_Escape);
    });
    EXPECT_EQ(call(QStringLiteral("MENU"), QStringLiteral("Big")), QStringLiteral("-1"));
    EXPECT_EQ(size, QSize(600, 400));
    // Big passes nil for the title and gets the default one.
    EXPECT_EQ(title, QStringLiteral("Выбор"));

    whenShown("frmVclMenu",
              [](QWidget *w) { QTest::mouseClick(child<QPushButton>(w, "btOk"), Qt::LeftButton); });
    // With no rows there is nothing to choose, so OK gives the same -1 as a cancelled menu.
    EXPECT_EQ(call(QStringLiteral("MENU"), QStringLiteral("Empty")), QStringLiteral("-1"));
}

TEST_F(DialogsTest, HeadlessRunsShowNothingAndSaySo) {
    HeadlessMode = true;
    writeModule("HL.MAC", QStringLiteral("function Main()\n"
                                         "  local n = Ref(3)\n"
                                         "  return tostring(VclGetInt(n)) .. ' ' .. n.value .. ' ' "
                                         ".. tostring(VclGetTrue()) .. ' ' .. VclChoice({'a'}) .. "
                                         "' ' .. VclMenu({'a'})\n"
                                         "end\n"));
    // No action is armed, so all four functions must return without waiting for a user. Each gives
    // its refusal value, false or -1, and the Ref keeps its 3.
    EXPECT_EQ(call(QStringLiteral("HL"), QStringLiteral("Main")),
              QStringLiteral("false 3 false -1 -1"));
    for (const char *name : {"VclGetInt", "VclGetTrue", "VclChoice", "VclMenu"})
        EXPECT_TRUE(logged(QString::fromLatin1(name) +
                           QStringLiteral(": окно не показывается в безынтерфейсном режиме")))
            << name;
    // The flag is global and has to be put back, or dialogs opened later would be refused as well.
    HeadlessMode = false;
}

TEST_F(DialogsTest, CaptionsInCodePage866) {
    // Text is checked in both directions: caption, prompt and start value travel from the macro to
    // the window, and the typed word travels back through the macro to call. Cyrillic is needed
    // for this, as ASCII letters have the same bytes in code page 866 and in UTF-8 and would hide
    // a wrong conversion.
    KAVCODEPAGE = true;
    writeModule("OEM.MAC", QStringLiteral("function Main()\n"
                                          "  local s = Ref('текст')\n"
                                          "  VclGetString(s, 'Поле', 'Заголовок')\n"
                                          "  return s.value\n"
                                          "end\n"));
    QString caption, prompt, shownText;
    whenShown("frmVclKav", [&](QWidget *w) {
        caption = w->windowTitle();
        prompt = child<QLabel>(w, "lbMain")->text();
        shownText = child<TEditTyped>(w, "edMain")->text();
        enter(w, QStringLiteral("ответ"));
    });
    EXPECT_EQ(call(QStringLiteral("OEM"), QStringLiteral("Main")), QStringLiteral("ответ"));
    EXPECT_EQ(caption, QStringLiteral("Заголовок"));
    EXPECT_EQ(prompt, QStringLiteral("Поле"));
    EXPECT_EQ(shownText, QStringLiteral("текст"));
}
