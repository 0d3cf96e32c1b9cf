// The demo's reference books refuse what a bank would not keep (a text longer than its column,
// a key another record holds among it), naming the field, and a changed record is not dropped
// without a question; the payment card's bank fields take only a bank of the book.
#include "demoinstall.h"
#include "documents/frmaket.h"
#include "forms/framegrid.h"
#include "forms/smdbgrid.h"
#include "references/frnsigrd.h"
#include "references/frnsipnl.h"
#include "references/references.h"

#include "db/dataset.h"
#include "db/query.h"

#include <QLineEdit>
#include <QTest>

#include <algorithm>

namespace {

using namespace demoinstall;

class DemoBooks : public DemoInstallation<0> {
protected:
    qint64 count(const QString &sql) {
        db::Query q(DM->OSMain, QString(sql).replace(QStringLiteral("%S"), DM->OSMain.schema()));
        q.execute();
        return q.next() ? q.field(0).toLongLong() : -1;
    }
};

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
           QStringLiteral("В таблице SBANK уже есть запись с таким значением поля BIC")},
          {{{"BIC", "044525777"}}, QString()}}},
        {"Валюты",
         "SFI",
         "CODE = '392'",
         {{{{"CODE", "JP"}, {"TEXT", "Иена"}}, QStringLiteral("Не заполнено поле \"Код валюты\"")},
          {{{"CODE", "39"}},
           QStringLiteral("Неверное значение поля \"Код валюты\" (39): значение не соответствует "
                          "маске ввода")},
          {{{"CODE", "392"}}, QString()}}},
        {"Назначения платежа",
         "SPURPOSE",
         "CODE = '07'",
         {{{{"CODE", "07"}}, QStringLiteral("Не заполнено поле \"Назначение платежа\"")},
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
        db::Query q(DM->OSMain, QStringLiteral("select TEXT from %1.SBANK where BIC = '044525002'")
                                    .arg(DM->OSMain.schema()));
        q.execute();
        return q.next() ? q.field(0).toString() : QStringLiteral("none");
    };
    const QString before = stored();
    int answer = forms::AnswerCancel;
    forms::SetBoxHook([&](const QString &text, const QString &, int) {
        boxes << text;
        return answer;
    });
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

// The payer's and the receiver's bank on a new payment cannot be typed: the button of the field
// chooses a bank of the book.
TEST_F(DemoBooks, CardBankFieldsTakeOnlyABankOfTheBook) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    QAction *entry = shownAction(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(entry, nullptr);
    entry->trigger();
    TfrmAllDoc *list = shownWindow<TfrmAllDoc>();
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
