// What the clerk signs in a payment's card on an installation made by the installer, on the lane's
// backend: "Подписать" stores a new or changed card only through the card's save and its checks,
// and signs the payment as it is stored, so that the card shows what is stored and what the
// signature covers; a card's "Подписан" says whether the signatures check; a card whose save is
// refused keeps on screen what the clerk typed.
#include "demoinstall.h"

#include "documents/cardbind.h"
#include "macro/macro.h"

#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using namespace demoinstall;

const QString Payer = QStringLiteral("40702810000000000001");
const QString Receiver = QStringLiteral("40702810000000000002");

class SignCard : public DemoInstallation<0> {
protected:
    TfrmAllDoc *openEntryList(TForm1 *form) {
        QAction *entry = shownAction(form, QStringLiteral("Ввод документов"));
        EXPECT_NE(entry, nullptr);
        if (!entry)
            return nullptr;
        entry->trigger();
        TfrmAllDoc *list = shownWindow<TfrmAllDoc>();
        EXPECT_NE(list, nullptr);
        return list;
    }
    // Types the text into the card's field as the clerk would, without leaving it.
    static void type(TfrmMaket *card, const char *column, const QString &text) {
        auto *edit = card->findChild<QLineEdit *>(QLatin1String(column));
        ASSERT_NE(edit, nullptr) << column;
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, text);
    }
    static QString shown(TfrmMaket *card, const char *column) {
        auto *edit = card->findChild<QLineEdit *>(QLatin1String(column));
        return edit ? edit->text() : QStringLiteral("<no field>");
    }
    static QString signMark(TfrmMaket *card) {
        auto *mark = card->findChild<QLabel *>(QStringLiteral("lbSign"));
        return mark && !mark->isHidden() ? mark->text() : QString();
    }
    static void sign(TfrmMaket *card) {
        QAction *a = shownAction(card, QStringLiteral("Подписать"));
        ASSERT_NE(a, nullptr);
        a->trigger();
    }
    // The card of the stored payment opened from the list, handed to fn while it is shown.
    void withCardOf(TfrmAllDoc *list, qint64 id, const std::function<void(TfrmMaket *)> &fn) {
        list->tbPay->refresh();
        list->tbPay->fetchAll();
        int row = -1;
        for (int r = 0; r < list->tbPay->fetchedRows(); ++r)
            if (list->tbPay->value(r, 0).toLongLong() == id)
                row = r;
        ASSERT_GE(row, 0) << id;
        list->FGrid1->setCurrentRow(row);
        bool opened = false;
        onModal<TfrmMaket>([&](TfrmMaket *card) {
            opened = true;
            fn(card);
            closeDiscarding(card);
        });
        list->btOpenClick();
        EXPECT_TRUE(opened);
    }
    // Closes the card answering "Нет" to its question about unsaved changes.
    void closeDiscarding(TfrmMaket *card) {
        forms::SetBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(forms::AnswerNo);
        });
        card->reject();
        forms::SetBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(forms::AnswerYes);
        });
    }
    qint64 count(const char *table) {
        return scalar(QStringLiteral("select count(*) from %S.%1").arg(QLatin1String(table)))
            .toLongLong();
    }
    QVariant stored(qint64 id, const char *column) {
        return scalar(
            QStringLiteral("select %1 from %S.PAYM where ID_PAYM = :ID").arg(QLatin1String(column)),
            {{"ID", id}});
    }
    // The stored payment's signatures as the controller's step would check them.
    SignCheck check(qint64 id) {
        const int form = int(stored(id, "ID_NFORM").toLongLong());
        return CheckDocumentSignatures(form, id, 0, 0);
    }
};

// "Подписать" on a card that "Сохранить" would refuse, and on a saved card whose amount was retyped
// and not left: what "Сохранить" refuses is refused with the card's own message, nothing is stored
// or signed and the card keeps what was typed; once the clerk puts it right, "Подписать" stores the
// card through its save and signs the stored row, which checks, and the card shows the stored
// values and "Подписан". "Подписать" again answers in one box and changes nothing.
TEST_F(SignCard, SignStoresOnlyWhatTheCardChecksAndSignsWhatIsStored) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    TfrmAllDoc *list = openEntryList(form.get());
    ASSERT_NE(list, nullptr);
    const auto fill = [](TfrmMaket *card, const QString &number) {
        db::DataSet *ds = card->document()->DataSet.get();
        ds->setValue(QStringLiteral("PAYM8NUMREFERDOC"), number);
        ds->setValue(QStringLiteral("PAYM8DATEREFERDOC"), QDate::currentDate());
        ds->setValue(QStringLiteral("PAYM8AMOUNT"), 100.0);
        ds->setValue(QStringLiteral("PAYM8PAYERACCOUNT"), Payer);
        ds->setValue(QStringLiteral("PAYM8RECEIVERACCOUNT"), Receiver);
    };
    const qint64 saved = enterPayment(list, 9300.5, false);
    ASSERT_GT(saved, 0) << boxes.join('\n').toStdString();
    struct Case {
        const char *what;
        bool isNew;
        std::function<void(TfrmMaket *)> enter; // what the clerk typed
        QString refusal;                        // the card's box; none: stored and signed
        const char *column;                     // the field he typed into last
        QString typed;                          // what it shows after the refusal
        std::function<void(TfrmMaket *)> fix;   // puts it right
        double amount;                          // stored after the fix
    };
    const Case cases[] = {
        {"new card with only its number", true,
         [](TfrmMaket *card) { type(card, "PAYM8NUMREFERDOC", QStringLiteral("901")); },
         QStringLiteral("Не заполнены обязательные поля"), "PAYM8NUMREFERDOC",
         QStringLiteral("901"),
         [](TfrmMaket *card) {
             db::DataSet *ds = card->document()->DataSet.get();
             ds->setValue(QStringLiteral("PAYM8AMOUNT"), 901.0);
             ds->setValue(QStringLiteral("PAYM8PAYERACCOUNT"), Payer);
             ds->setValue(QStringLiteral("PAYM8RECEIVERACCOUNT"), Receiver);
         },
         901},
        {"new card with an amount still in its editor", true,
         [&](TfrmMaket *card) {
             fill(card, QStringLiteral("902"));
             type(card, "PAYM8AMOUNT", QStringLiteral("12abc"));
         },
         QStringLiteral("Неверное значение поля \"Сумма\" (12abc): ожидается сумма, не более "
                        "двух знаков после запятой"),
         "PAYM8AMOUNT", QStringLiteral("12abc"),
         [](TfrmMaket *card) { type(card, "PAYM8AMOUNT", QStringLiteral("12,30")); }, 12.3},
        {"new card with a day its month has not", true,
         [&](TfrmMaket *card) {
             fill(card, QStringLiteral("903"));
             type(card, "PAYM8DATEREFERDOC", QStringLiteral("31.02.2026"));
         },
         QStringLiteral("Неверное значение поля \"Дата документа\" (31.02.2026): ожидается "
                        "дата в виде ДД.ММ.ГГГГ"),
         "PAYM8DATEREFERDOC", QStringLiteral("31.02.2026"),
         [](TfrmMaket *card) { type(card, "PAYM8DATEREFERDOC", QStringLiteral("28.02.2026")); },
         100},
        {"saved card with its amount retyped",
         false,
         [](TfrmMaket *card) { type(card, "PAYM8AMOUNT", QStringLiteral("5555")); },
         QString(),
         "PAYM8AMOUNT",
         QStringLiteral("5555"),
         {},
         5555},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const qint64 payments = count("PAYM"), signatures = count("SIGN");
        qint64 id = 0;
        QString afterRefusal, afterSign, amountShown, mark, again;
        bool readOnlyAfterSign = false;
        const auto run = [&](TfrmMaket *card) {
            boxes.clear();
            c.enter(card);
            sign(card);
            if (!c.refusal.isEmpty()) {
                EXPECT_EQ(boxes, QStringList{c.refusal});
                EXPECT_EQ(count("PAYM"), payments);
                EXPECT_EQ(count("SIGN"), signatures);
                EXPECT_TRUE(card->document()->IsNew);
                afterRefusal = shown(card, c.column);
                boxes.clear();
                c.fix(card);
                sign(card);
            }
            id = card->document()->DocId;
            afterSign = shown(card, c.column);
            amountShown = shown(card, "PAYM8AMOUNT");
            mark = signMark(card);
            for (const auto &f : card->document()->Fields)
                if (f->NAME == QLatin1String("AMOUNT") && f->Control)
                    readOnlyAfterSign = !card->acceptsInput(f->Control);
            EXPECT_EQ(boxes, QStringList()) << boxes.join('\n').toStdString();
            // Twice: one plain box, no macro output.
            boxes.clear();
            sign(card);
            again = boxes.join('\n');
        };
        if (c.isNew) {
            onModal<TfrmMaket>([&](TfrmMaket *card) {
                run(card);
                closeDiscarding(card);
            });
            list->NewExecute();
        } else {
            withCardOf(list, saved, run);
        }
        if (!c.refusal.isEmpty())
            EXPECT_EQ(afterRefusal, c.typed);
        ASSERT_GT(id, 0) << boxes.join('\n').toStdString();
        // Stored as checked and typed, signed as stored.
        EXPECT_EQ(stored(id, "AMOUNT").toDouble(), c.amount);
        EXPECT_EQ(
            scalar(QStringLiteral("select count(*) from %S.SIGN where ID_PAYM = :ID"), {{"ID", id}})
                .toInt(),
            1);
        const SignCheck verdict = check(id);
        EXPECT_TRUE(verdict.ok()) << verdict.text.toStdString();
        // The card shows what is stored and that it is signed, read only.
        QVariant value;
        EXPECT_TRUE(TCardLink::parseValue(amountShown, 4, value)) << amountShown.toStdString();
        EXPECT_EQ(value.toDouble(), c.amount) << amountShown.toStdString();
        if (std::string(c.column) == "PAYM8DATEREFERDOC")
            EXPECT_EQ(stored(id, "DATEREFERDOC").toString().left(10), QStringLiteral("2026-02-28"));
        EXPECT_EQ(mark, QStringLiteral("Подписан"));
        EXPECT_TRUE(readOnlyAfterSign);
        EXPECT_TRUE(again.contains(QStringLiteral("открыт только для просмотра")))
            << again.toStdString();
        EXPECT_FALSE(again.contains(QLatin1Char('\n'))) << again.toStdString();
        QWidget *viewer = CurrentOutputViewer();
        EXPECT_TRUE(!viewer || !viewer->isVisible()) << "a window of macro output opened";
        EXPECT_TRUE(check(id).ok());
    }
    stop(form);
}

// A signed payment's card says whether its signatures check, as the signatures' "Проверить"
// does: "Подписан" for a good one, "Подпись неверна" with the reason for a changed byte and for
// a copy under the same number, nothing for one not signed.
TEST_F(SignCard, TheCardsSignedMarkMeansTheSignaturesCheck) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    TfrmAllDoc *list = openEntryList(form.get());
    ASSERT_NE(list, nullptr);
    const qint64 good = enterPayment(list, 7001, true);
    const qint64 spoiled = enterPayment(list, 7002, true);
    const qint64 plain = enterPayment(list, 7003, false);
    ASSERT_TRUE(good > 0 && spoiled > 0 && plain > 0) << boxes.join('\n').toStdString();
    QByteArray sign =
        scalar(QStringLiteral("select SIGN from %S.SIGN where ID_PAYM = :ID"), {{"ID", spoiled}})
            .toByteArray();
    ASSERT_GT(sign.size(), 10);
    sign[10] = char(sign[10] ^ 1);
    exec(QStringLiteral("update %S.SIGN set SIGN = :S where ID_PAYM = :ID"),
         {{"S", sign}, {"ID", spoiled}});
    DM->OSMain.commit();
    qint64 twin = 0;
    const struct {
        const char *what;
        const qint64 *id;
        QString mark, reason;
    } cases[] = {
        {"good", &good, QStringLiteral("Подписан"), QString()},
        {"a byte changed", &spoiled, QStringLiteral("Подпись неверна"), QStringLiteral("неверна")},
        {"not signed", &plain, QString(), QString()},
        {"a copy under its number", &twin, QStringLiteral("Подпись неверна"),
         QStringLiteral("под тем же номером есть другой документ")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.id == &twin) {
            twin = copyPayment(good, QStringLiteral("NODEPAYMENTID"));
            DM->OSMain.commit();
        }
        const int formId = int(stored(*c.id, "ID_NFORM").toLongLong());
        TDoc *doc = AcquireDoc(formId, 0, 0);
        ASSERT_NE(doc, nullptr);
        ASSERT_TRUE(doc->Open(*c.id, 0)) << doc->LastError.toStdString();
        QString mark, hint;
        onModal<TfrmMaket>([&](TfrmMaket *card) {
            auto *label = card->findChild<QLabel *>(QStringLiteral("lbSign"));
            mark = label && !label->isHidden() ? label->text() : QString();
            hint = label ? label->toolTip() : QString();
            card->reject();
        });
        ShowDocumentCardModal(doc, 0, QString(), QString());
        doc->InUse = false;
        // A verdict wider than the window shows cut with an ellipsis, whole in the hint.
        if (mark.endsWith(QChar(0x2026))) {
            EXPECT_TRUE(c.mark.startsWith(mark.chopped(1))) << mark.toStdString();
            EXPECT_TRUE(hint.startsWith(c.mark)) << hint.toStdString();
        } else {
            EXPECT_EQ(mark, c.mark);
        }
        EXPECT_TRUE(hint.contains(c.reason)) << hint.toStdString();
    }
    exec(QStringLiteral("delete from %S.SIGN where ID_PAYM = :ID"), {{"ID", twin}});
    exec(QStringLiteral("delete from %S.PAYM where ID_PAYM = :ID"), {{"ID", twin}});
    DM->OSMain.commit();
    stop(form);
}

// The clerk loses his entry right while a saved payment's card with a retyped amount is open:
// its save stores nothing and says why, and the card keeps the typed amount on screen, read
// only, until he closes it.
TEST_F(SignCard, ARefusedSaveKeepsWhatTheClerkTyped) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    TfrmAllDoc *list = openEntryList(form.get());
    ASSERT_NE(list, nullptr);
    const qint64 id = enterPayment(list, 640.5, false);
    ASSERT_GT(id, 0) << boxes.join('\n').toStdString();
    bool saved = true, editable = true;
    QString afterRefusal;
    withCardOf(list, id, [&](TfrmMaket *card) {
        type(card, "PAYM8AMOUNT", QStringLiteral("777"));
        exec(QStringLiteral("update %S.USERROLE set USERNICK = 'oper-away' where USERNICK = "
                            "'oper'"));
        DM->OSMain.commit();
        boxes.clear();
        saved = card->SaveDocument();
        exec(QStringLiteral("update %S.USERROLE set USERNICK = 'oper' where USERNICK = "
                            "'oper-away'"));
        DM->OSMain.commit();
        afterRefusal = shown(card, "PAYM8AMOUNT");
        for (const auto &f : card->document()->Fields)
            if (f->NAME == QLatin1String("AMOUNT") && f->Control)
                editable = card->acceptsInput(f->Control);
    });
    EXPECT_FALSE(saved);
    ASSERT_EQ(boxes.size(), 1) << boxes.join('\n').toStdString();
    EXPECT_TRUE(boxes.front().startsWith(QStringLiteral("Ошибка сохранения документа!")))
        << boxes.front().toStdString();
    EXPECT_EQ(afterRefusal, QStringLiteral("777"));
    EXPECT_FALSE(editable);
    EXPECT_EQ(stored(id, "AMOUNT").toDouble(), 640.5);
    stop(form);
}

} // namespace
