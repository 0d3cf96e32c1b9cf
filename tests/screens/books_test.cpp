// The demo's reference books refuse what a bank would not keep (a text longer than its column,
// a key another record holds among it), naming the field, and a changed record, of a book or of
// the node list, is not dropped without a question; the payment card's bank fields take only a
// bank of the book.
#include "demoinstall.h"
#include "documents/frmaket.h"
#include "exchange/frgate.h"
#include "forms/framegrid.h"
#include "forms/smdbgrid.h"
#include "references/frnsigrd.h"
#include "references/frnsipnl.h"
#include "references/g_koracc.h"
#include "references/references.h"
#include "shell/maincmds.h"

#include "db/dataset.h"
#include "db/query.h"
#include "db/session.h"
#include "db/wholeunit.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <optional>

namespace {

using namespace demoinstall;

class DemoBooks : public DemoInstallation<0> {
protected:
    qint64 count(const QString &sql) {
        db::Query q(DM->OSMain, QString(sql).replace(QStringLiteral("%S"), DM->OSMain.schema()));
        q.execute();
        return q.next() ? q.field(0).toLongLong() : -1;
    }
    // The text the query reads, "none" when it reads no row.
    QString text(const QString &sql) {
        db::Query q(DM->OSMain, QString(sql).replace(QStringLiteral("%S"), DM->OSMain.schema()));
        q.execute();
        return q.next() ? q.field(0).toString() : QStringLiteral("none");
    }
    // Every question recorded and answered with answer, which the test sets as it goes.
    void answerQuestions() {
        forms::SetBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return answer;
        });
    }
    int answer = forms::AnswerCancel;

    // A new record typed in an editor of «Настройка Корсчетов» opened under the counterparty (by
    // open), a record it names deleted by another administrator at his own workstation before OK
    // is pressed; the boxes OK showed. The record is given up.
    template <class Editor>
    QStringList savedAfterADelete(TForm1 &form, qint64 counterparty, void (TFormG_KorAcc::*open)(),
                                  const std::function<void(Editor *)> &fill,
                                  const QString &deleted) {
        QStringList said;
        onModal<TFormG_KorAcc>([&](TFormG_KorAcc *w) {
            ASSERT_TRUE(w->Tp_nKorr->locate(QStringLiteral("ID_NKORR"), counterparty));
            onModal<Editor>([&](Editor *d) {
                fill(d);
                db::Session other;
                other.open(DM->OSMain.database(), DM->OSMain.schema());
                db::Query q(other, QString(deleted).replace(QStringLiteral("%S"), other.schema()));
                q.execute();
                other.commit();
                boxes.clear();
                d->Button1->click();
                said = boxes;
                answer = forms::AnswerNo;
                if (d->isVisible())
                    d->reject();
            });
            (w->*open)();
            w->reject();
        });
        form.Commands->Item(QStringLiteral("mmCorrAcc"))->trigger();
        return said;
    }
};

void type(QLineEdit *edit, const QString &text) {
    edit->setText(text);
    emit edit->textEdited(text);
}

void choose(QComboBox *box, qint64 key) {
    const int at = box->findData(key);
    ASSERT_GE(at, 0) << key;
    box->setCurrentIndex(at);
    emit box->activated(at);
}

struct Typed {
    const char *column, *text;
};

// A new record of a book is typed on its panel and OK pressed until it saves: each attempt
// types its texts over the last ones and is refused with the message, or saved when the message
// is empty.
struct Attempt {
    std::vector<Typed> typed;
    QString refusal;
};

TEST_F(DemoBooks, NewRecordsAreRefusedWithTheFieldNamedUntilTheyAreWhatABankKeeps) {
    TDM dm;
    auto form = start(QStringLiteral("admin"));
    std::string longPurpose;
    for (int i = 0; i < 211; ++i)
        longPurpose += "ж";
    const struct {
        const char *book, *table, *where;
        std::vector<Attempt> attempts;
    } cases[] = {
        {"Банки",
         "SBANK",
         "BIC = '044525777'",
         {{{{"BIC", "12ab"}},
           QStringLiteral("Неверное значение поля \"БИК\" (12): значение не соответствует маске "
                          "ввода")},
          // The fields are checked in their order on the panel.
          {{{"BIC", "044525777"}, {"KS", "3010181"}},
           QStringLiteral("Не заполнено поле \"Наименование банка\"")},
          {{{"TEXT", "АО \"Новый банк\""}},
           QStringLiteral("Неверное значение поля \"Корреспондентский счет\" (3010181): значение "
                          "не соответствует маске ввода")},
          // A bank of the book holds the BIC: the database's refusal is told in Russian.
          {{{"BIC", "044525001"}, {"KS", "30101810000000000777"}},
           QStringLiteral("В справочнике \"Банки\" уже есть запись со значением 044525001 "
                          "поля \"БИК\"")},
          {{{"BIC", "044525777"}}, QString()}}},
        {"Валюты",
         "SFI",
         "CODE = '392'",
         {{{{"CODE", "JP"}, {"TEXT", "Иена"}}, QStringLiteral("Не заполнено поле \"Код валюты\"")},
          {{{"CODE", "39"}},
           QStringLiteral("Неверное значение поля \"Код валюты\" (39): значение не соответствует "
                          "маске ввода")},
          {{{"CODE", "810"}},
           QStringLiteral("В справочнике \"Валюты\" уже есть запись со значением 810 поля "
                          "\"Код валюты\"")},
          {{{"CODE", "392"}}, QString()}}},
        {"Назначения платежа",
         "SPURPOSE",
         "CODE = '07'",
         {{{{"CODE", "7"}},
           QStringLiteral("Неверное значение поля \"Код\" (7): значение не соответствует маске "
                          "ввода")},
          {{{"CODE", "07"}}, QStringLiteral("Не заполнено поле \"Назначение платежа\"")},
          // A text is kept whole or refused: it is counted in characters against its column.
          {{{"TEXT", longPurpose.c_str()}},
           QStringLiteral("В поле \"Назначение платежа\" 211 символов, а помещается не более "
                          "210")},
          {{{"TEXT", "Оплата аренды"}}, QString()}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.book);
        QAction *book = shownAction(form.get(), QString::fromUtf8(c.book));
        ASSERT_NE(book, nullptr);
        QStringList refusals;
        bool saved = false;
        onModal<TfrmNSIGrd>([&](TfrmNSIGrd *grid) {
            onModal<TfrmNSIPnl>([&](TfrmNSIPnl *panel) {
                for (const Attempt &a : c.attempts) {
                    for (const Typed &t : a.typed) {
                        auto *edit = panel->card()->findChild<QLineEdit *>(QLatin1String(t.column));
                        if (!edit) {
                            refusals << QStringLiteral("no field ") + QLatin1String(t.column);
                            continue;
                        }
                        edit->setFocus();
                        edit->selectAll();
                        QTest::keyClick(edit, Qt::Key_Delete);
                        edit->setCursorPosition(0);
                        // Keys for Latin letters and digits (the mask sees them typed); other
                        // letters have no key of the test's keyboard and are put in as typed.
                        const QString text = QString::fromUtf8(t.text);
                        if (std::all_of(text.begin(), text.end(),
                                        [](QChar ch) { return ch.unicode() < 0x80; }))
                            QTest::keyClicks(edit, text);
                        else
                            edit->insert(text);
                    }
                    boxes.clear();
                    panel->btSave->click();
                    refusals << boxes.join(QLatin1Char('|'));
                    if (!panel->isVisible()) {
                        saved = true;
                        break;
                    }
                }
                if (panel->isVisible())
                    panel->reject();
            });
            grid->btAddClick();
            grid->reject();
        });
        book->trigger();
        QStringList expected;
        for (const Attempt &a : c.attempts)
            expected << a.refusal;
        EXPECT_EQ(refusals, expected) << refusals.join(u'\n').toStdString();
        EXPECT_TRUE(saved);
        EXPECT_EQ(count(QStringLiteral("select count(*) from %S.") + QLatin1String(c.table) +
                        QStringLiteral(" where ") + QLatin1String(c.where)),
                  1);
    }
    stop(form);
}

// A changed record of a book closed by the panel's window button is asked about as Cancel asks:
// Cancel keeps the panel with the typed text, No drops the change, Yes saves it; an unchanged
// record closes without a question.
TEST_F(DemoBooks, AChangedRecordClosedByItsWindowButtonIsAskedAbout) {
    TDM dm;
    ResetAllSpr(); // the books an earlier test's session loaded
    auto form = start(QStringLiteral("admin"));
    QAction *book = shownAction(form.get(), QStringLiteral("Банки"));
    ASSERT_NE(book, nullptr);
    const QString question = QStringLiteral("Запись изменена, сохранить?");
    const auto stored = [this] {
        return text(QStringLiteral("select TEXT from %S.SBANK where BIC = '044525002'"));
    };
    const QString before = stored();
    answerQuestions();
    const struct {
        const char *typed; // nothing typed when null
        QList<int> answers;
        QStringList asked;
        bool keptOpen;      // after the last answer
        const char *stored; // null: as before
    } cases[] = {
        {"Переименованный банк", {forms::AnswerCancel}, {question}, true, nullptr},
        {"Переименованный банк",
         {forms::AnswerCancel, forms::AnswerNo},
         {question, question},
         false,
         nullptr},
        {"ПАО \"Северный кредит плюс\"",
         {forms::AnswerYes},
         {question},
         false,
         "ПАО \"Северный кредит плюс\""},
        {nullptr, {}, {}, false, "ПАО \"Северный кредит плюс\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed ? c.typed : "nothing typed");
        QString shownText;
        QStringList asked;
        bool keptOpen = false;
        boxes.clear();
        onModal<TfrmNSIGrd>([&](TfrmNSIGrd *grid) {
            // The user clicks the bank's row.
            db::DataSet &ds = grid->Spr->DataSet();
            ASSERT_TRUE(ds.locate(QStringLiteral("BIC"), QStringLiteral("044525002")));
            grid->FGrid1->dbGrid()->setFocus();
            grid->FGrid1->dbGrid()->setCurrentIndex(
                grid->FGrid1->gridModel()->index(ds.currentRow(), 0));
            onModal<TfrmNSIPnl>([&](TfrmNSIPnl *panel) {
                auto *edit = panel->card()->findChild<QLineEdit *>(QStringLiteral("TEXT"));
                ASSERT_NE(edit, nullptr);
                if (c.typed) {
                    edit->setFocus();
                    edit->selectAll();
                    edit->insert(QString::fromUtf8(c.typed));
                }
                for (int a : c.answers) {
                    answer = a;
                    panel->close();
                }
                if (c.answers.isEmpty())
                    panel->close();
                keptOpen = panel->isVisible();
                shownText = edit->text();
                asked = boxes;
                if (keptOpen) {
                    answer = forms::AnswerNo;
                    panel->btExitClick();
                }
            });
            grid->btOpenClick();
            grid->reject();
        });
        book->trigger();
        EXPECT_EQ(asked, c.asked);
        EXPECT_EQ(keptOpen, c.keptOpen);
        if (c.keptOpen) {
            EXPECT_EQ(shownText, QString::fromUtf8(c.typed)) << "the typed text stays";
        }
        EXPECT_EQ(stored(), c.stored ? QString::fromUtf8(c.stored) : before);
    }
    stop(form);
}

// The node editor of "Шлюз" asks about a changed node however it is left without "&ОК" (Esc,
// "О&тмена", the window's button): Cancel keeps it with the typed text, No drops the change,
// Yes saves it; an unchanged node closes without a question.
TEST_F(DemoBooks, AChangedNodeIsAskedAboutHoweverItsEditorIsLeft) {
    TDM dm;
    auto form = start(QStringLiteral("admin"));
    QAction *gate = form->Commands->Item(QStringLiteral("mmGate"));
    ASSERT_NE(gate, nullptr);
    ASSERT_TRUE(gate->isVisible());
    const QString question = QStringLiteral("Запись изменена, сохранить?");
    // The branch the bank exchanges with.
    exec(QStringLiteral("insert into %S.NODE (ID_NODE, CODE, TEXT, DIRINP, DIROUT) values (901, "
                        "2, 'Филиал', '/exchange/in', '/exchange/out')"));
    DM->OSMain.commit();
    const auto stored = [this] { return text(QStringLiteral("select TEXT from %S.NODE")); };
    const QString before = stored();
    answerQuestions();
    enum Way { Esc, CancelButton, WindowButton };
    const struct {
        const char *what;
        Way way;
        const char *typed; // nothing typed when null
        int answer;
        bool keptOpen;
        const char *stored; // null: as before
    } cases[] = {
        {"Esc, Cancel", Esc, "Узел Север", forms::AnswerCancel, true, nullptr},
        {"Esc, No", Esc, "Узел Север", forms::AnswerNo, false, nullptr},
        {"Esc, Yes", Esc, "Узел Север", forms::AnswerYes, false, "Узел Север"},
        {"Отмена, Cancel", CancelButton, "Узел Юг", forms::AnswerCancel, true, nullptr},
        {"Отмена, Yes", CancelButton, "Узел Юг", forms::AnswerYes, false, "Узел Юг"},
        {"window button, No", WindowButton, "Узел Запад", forms::AnswerNo, false, nullptr},
        {"Esc, nothing typed", Esc, nullptr, forms::AnswerCancel, false, nullptr},
    };
    QString expected = before;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bool keptOpen = false;
        QString shownText;
        QStringList asked;
        onModal<TfrmGate>([&](TfrmGate *list) {
            ASSERT_FALSE(list->FGrid->isEmpty());
            onModal<TfrmEdGate>([&](TfrmEdGate *editor) {
                if (c.typed) {
                    editor->edText->setFocus();
                    editor->edText->selectAll();
                    editor->edText->insert(QString::fromUtf8(c.typed));
                }
                boxes.clear();
                answer = c.answer;
                switch (c.way) {
                case Esc:
                    QTest::keyClick(editor->edText, Qt::Key_Escape);
                    break;
                case CancelButton:
                    editor->btCancel->click();
                    break;
                case WindowButton:
                    editor->close();
                    break;
                }
                keptOpen = editor->isVisible();
                shownText = editor->edText->text();
                asked = boxes;
                if (keptOpen) {
                    answer = forms::AnswerNo;
                    editor->btCancel->click();
                }
            });
            list->btFullClick();
            list->reject();
        });
        gate->trigger();
        EXPECT_EQ(asked, c.typed ? QStringList{question} : QStringList{});
        EXPECT_EQ(keptOpen, c.keptOpen);
        if (c.keptOpen) {
            EXPECT_EQ(shownText, QString::fromUtf8(c.typed)) << "the typed text stays";
        }
        if (c.stored)
            expected = QString::fromUtf8(c.stored);
        EXPECT_EQ(stored(), expected);
    }
    exec(QStringLiteral("delete from %S.NODE"));
    DM->OSMain.commit();
    stop(form);
}

// A record other records still refer to is not deleted, and the refusal names both in the
// screens' words: a currency of the book «Валюты» named by a correspondent scheme, and a node of
// the gate's list named by a counterparty (deleted through the list's own grid command).
TEST_F(DemoBooks, ARecordStillReferredToIsRefusedInTheScreensWords) {
    TDM dm;
    ResetAllSpr();
    auto form = start(QStringLiteral("admin"));
    const QString currency = text(
        QStringLiteral("select min(f.CODE) from %S.NKS k join %S.SFI f on f.ID_SFI = k.ID_SFI"));
    ASSERT_NE(currency, QStringLiteral("none"));
    answer = forms::AnswerOk;
    answerQuestions();
    QStringList said;
    onModal<TfrmNSIGrd>([&](TfrmNSIGrd *book) {
        db::DataSet &rows = book->Spr->DataSet();
        if (rows.locate(QStringLiteral("CODE"), currency)) {
            book->FGrid1->setCurrentRow(rows.currentRow());
            boxes.clear();
            book->btDelClick();
            said = boxes;
        }
        book->reject();
    });
    shownAction(form.get(), QStringLiteral("Валюты"))->trigger();
    EXPECT_EQ(said, (QStringList{QStringLiteral("Удалить запись?"),
                                 QStringLiteral("Запись из «Валюты» нельзя удалить: на неё "
                                                "ссылаются записи из «Корсхемы»")}));
    EXPECT_EQ(count(QStringLiteral("select count(*) from %S.SFI where CODE = '") + currency +
                    QStringLiteral("'")),
              1);

    exec(QStringLiteral("insert into %S.NODE (ID_NODE, CODE, TEXT, DIRINP, DIROUT) values (902, "
                        "2, 'Филиал', '/exchange/in', '/exchange/out')"));
    exec(QStringLiteral("insert into %S.NKORR (CODE, TEXT, ID_NODE) values (92, 'Филиал', 902)"));
    DM->OSMain.commit();
    said.clear();
    onModal<TfrmGate>([&](TfrmGate *list) {
        db::DataSet *rows = list->FGrid->dataSet();
        if (rows && rows->locate(QStringLiteral("ID_NODE"), 902)) {
            list->FGrid->setCurrentRow(rows->currentRow());
            boxes.clear();
            list->FGrid->Delette()->trigger();
            said = boxes;
        }
        list->reject();
    });
    form->Commands->Item(QStringLiteral("mmGate"))->trigger();
    EXPECT_EQ(said, (QStringList{QStringLiteral("Удалить запись?"),
                                 QStringLiteral("Запись из «Узлы» нельзя удалить: на неё "
                                                "ссылаются записи из «Контрагенты»")}));
    EXPECT_EQ(count(QStringLiteral("select count(*) from %S.NODE where ID_NODE = 902")), 1);
    exec(QStringLiteral("delete from %S.NKORR where ID_NODE = 902"));
    exec(QStringLiteral("delete from %S.NODE where ID_NODE = 902"));
    DM->OSMain.commit();
    stop(form);
}

// A change the database refuses, shown in the program's error box, is told as the screens call
// the table and its fields: a value of a unique key another record holds, a required field left
// empty, a key naming a record that does not exist. So it is also while the transaction the
// refusal broke still stands and reads nothing (a unit undone whole on any error): the names are
// read on a session of their own.
TEST_F(DemoBooks, ARefusalInTheErrorBoxIsToldInTheScreensWords) {
    TDM dm;
    auto form = start(QStringLiteral("admin"));
    answerQuestions();
    const struct {
        const char *sql;
        QString said;
    } cases[] = {
        {"insert into %S.SSTATE (ID_SSTATE, CODE, TEXT) select max(ID_SSTATE) + 1000, min(CODE), "
         "'x' from %S.SSTATE",
         QStringLiteral("В «Состояния документов» уже есть запись с таким значением поля «Код "
                        "состояния»")},
        {"insert into %S.SSTATE (ID_SSTATE, TEXT) select max(ID_SSTATE) + 1000, 'x' from "
         "%S.SSTATE",
         QStringLiteral("В «Состояния документов» не заполнено обязательное поле «Код "
                        "состояния»")},
        {"insert into %S.PAYHST (ID_PAYM, ID_SSTATE) select -5, min(ID_SSTATE) from %S.SSTATE",
         QStringLiteral("В «История документов» поле «Документ» ссылается на запись, которой нет "
                        "в «Платежные документы»")},
    };
    for (const auto &c : cases) {
        for (const bool broken : {false, true}) {
            SCOPED_TRACE(std::string(c.sql) + (broken ? " (transaction broken)" : ""));
            boxes.clear();
            bool refused = false;
            {
                db::Transaction unit(DM->OSMain);
                std::optional<db::WholeUnit> whole;
                if (broken)
                    whole.emplace(DM->OSMain);
                try {
                    exec(QString::fromUtf8(c.sql));
                } catch (const db::DbError &e) {
                    refused = true;
                    forms::ShowError(e);
                }
            }
            EXPECT_TRUE(refused);
            EXPECT_EQ(boxes, QStringList{c.said});
        }
        // A handler that lets the refusal escape: the application's last catch says it alike.
        SCOPED_TRACE(std::string(c.sql) + " (escaped from its handler)");
        boxes.clear();
        QTimer::singleShot(0, form.get(), [&] {
            db::Transaction unit(DM->OSMain);
            exec(QString::fromUtf8(c.sql));
            unit.commit();
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.isEmpty(); }, 60000));
        EXPECT_EQ(boxes, QStringList{c.said});
        EXPECT_FALSE(DM->OSMain.inTransaction());
    }
    stop(form);
}

// A record the database refuses because a field it requires is empty, or because a record it
// names was deleted by another administrator while its editor stood open, is told as the screens
// call the tables and fields, whichever window saved it: a new scheme of «Настройка Корсчетов»
// whose currency or whose counterparty went meanwhile, a new account of a scheme whose kind went,
// a new bank of a book whose panel lacks a field the table requires.
TEST_F(DemoBooks, ARefusedRecordIsToldInTheScreensWordsWhateverWindowSavedIt) {
    TDM dm;
    ResetAllSpr();
    auto form = start(QStringLiteral("admin"));
    exec(QStringLiteral("insert into %S.SFI (ID_SFI, CODE, TEXT) values (900001, '999', "
                        "'Валюта на удаление')"));
    exec(QStringLiteral("insert into %S.SACC (ID_SACC, CODE, TEXT) values (900001, 99, "
                        "'Тип на удаление')"));
    exec(QStringLiteral("insert into %S.NKORR (ID_NKORR, CODE, TEXT) values (900001, 79, "
                        "'Контрагент на удаление')"));
    DM->OSMain.commit();
    const qint64 counterparty =
        count(QStringLiteral("select min(ID_NKORR) from %S.NKS where ID_NKORR <> 900001"));
    const qint64 currency = count(QStringLiteral("select min(ID_SFI) from %S.SFI"));
    answerQuestions();
    // A new scheme of the counterparty in the currency.
    const auto scheme = [](qint64 currency) {
        return std::function<void(TFormE_nKS *)>([currency](TFormE_nKS *d) {
            type(d->DBE_Num, QStringLiteral("77"));
            choose(d->DBLCB_FIID, currency);
            type(d->DBE_Name, QStringLiteral("Схема на удаление"));
        });
    };
    EXPECT_EQ(savedAfterADelete(*form, counterparty, &TFormG_KorAcc::NewKS, scheme(900001),
                                QStringLiteral("delete from %S.SFI where ID_SFI = 900001")),
              QStringList{QStringLiteral(
                  "В «Корсхемы» поле «Валюта» ссылается на запись, которой нет в «Валюты»")});
    EXPECT_EQ(savedAfterADelete(*form, 900001, &TFormG_KorAcc::NewKS, scheme(currency),
                                QStringLiteral("delete from %S.NKORR where ID_NKORR = 900001")),
              QStringList{QStringLiteral(
                  "Запись из «Корсхемы» ссылается на запись из «Контрагенты», которой нет")});
    EXPECT_EQ(count(QStringLiteral("select count(*) from %S.NKS where TEXT = 'Схема на удаление'")),
              0);
    // A new account of the counterparty's first scheme.
    EXPECT_EQ(savedAfterADelete(*form, counterparty, &TFormG_KorAcc::NewKSA,
                                std::function<void(TFormE_nKSA *)>([](TFormE_nKSA *d) {
                                    type(d->DBE_AccNum, QStringLiteral("30109810000000000077"));
                                    choose(d->DBLCB_AccKind, 900001);
                                }),
                                QStringLiteral("delete from %S.SACC where ID_SACC = 900001")),
              QStringList{QStringLiteral("В «Счета корсхем» поле «Тип счета» ссылается на запись, "
                                         "которой нет в «Счета»")});

    // The book's panel without the bank's name: the table still requires it.
    exec(QStringLiteral("update %S.FIELD set ISPANEL = 0 where NAME = 'TEXT' and ID_FORM = "
                        "(select ID_FORM from %S.FORM where TEXT = 'Банки')"));
    DM->OSMain.commit();
    ResetAllSpr();
    QStringList said;
    onModal<TfrmNSIGrd>([&](TfrmNSIGrd *grid) {
        onModal<TfrmNSIPnl>([&](TfrmNSIPnl *panel) {
            for (const auto &[column, text] :
                 {std::pair{"BIC", "044525778"}, {"KS", "30101810000000000778"}}) {
                auto *edit = panel->card()->findChild<QLineEdit *>(QLatin1String(column));
                ASSERT_NE(edit, nullptr) << column;
                edit->setFocus();
                edit->setCursorPosition(0);
                QTest::keyClicks(edit, QLatin1String(text));
            }
            answer = forms::AnswerOk;
            boxes.clear();
            panel->btSave->click();
            said = boxes;
            answer = forms::AnswerNo;
            if (panel->isVisible())
                panel->reject();
        });
        grid->btAddClick();
        grid->reject();
    });
    shownAction(form.get(), QStringLiteral("Банки"))->trigger();
    exec(QStringLiteral("update %S.FIELD set ISPANEL = 1 where NAME = 'TEXT' and ID_FORM = "
                        "(select ID_FORM from %S.FORM where TEXT = 'Банки')"));
    DM->OSMain.commit();
    ResetAllSpr();
    EXPECT_EQ(said, QStringList{QStringLiteral(
                        "В «Банки» не заполнено обязательное поле «Наименование банка»")});
    EXPECT_EQ(count(QStringLiteral("select count(*) from %S.SBANK where BIC = '044525778'")), 0);
    stop(form);
}

// The payer's and the receiver's bank on a new payment cannot be typed: the button of the field
// chooses a bank of the book.
TEST_F(DemoBooks, CardBankFieldsTakeOnlyABankOfTheBook) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    QStringList seen;
    onModal<TfrmMaket>([&](TfrmMaket *card) {
        for (const auto &f : card->document()->Fields) {
            if ((f->NAME != QLatin1String("PAYERBANKID") &&
                 f->NAME != QLatin1String("RECEIVERBANKID")) ||
                !f->Control)
                continue;
            auto *edit = qobject_cast<QLineEdit *>(f->Control);
            ASSERT_NE(edit, nullptr);
            const QString before = edit->text();
            edit->setFocus();
            QTest::keyClicks(edit, QStringLiteral("999"));
            seen << f->NAME +
                        (edit->isReadOnly() ? QStringLiteral(" read-only")
                                            : QStringLiteral(" typed")) +
                        (edit->text() == before ? QString() : QStringLiteral(" changed"));
        }
        forms::SetBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(forms::AnswerNo);
        });
        card->reject();
    });
    list->NewExecute();
    EXPECT_EQ(seen, (QStringList{QStringLiteral("PAYERBANKID read-only"),
                                 QStringLiteral("RECEIVERBANKID read-only")}));
    stop(form);
}

} // namespace
