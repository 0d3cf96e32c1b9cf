// What the clerk signs in a payment's card on an installation made by the installer, on the lane's
// backend: "Подписать" stores a new or changed card only through the card's save and its checks,
// and signs the payment as it is stored, so that the card shows what is stored and what the
// signature covers; a card's "Подписан" says whether the signatures check; a card whose save is
// refused and that turns read-only shows what is stored.
#include "demoinstall.h"

#include "documents/cardbind.h"
#include "macro/frvclview.h"
#include "macro/macro.h"
#include "xscreen.h"

#include <QCoreApplication>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using namespace demoinstall;

const QString Payer = QStringLiteral("40702810000000000001");
const QString Receiver = QStringLiteral("40702810000000000002");

class SignCard : public DemoInstallation<0> {
protected:
    TfrmAllDoc *openEntryList(TForm1 *form) {
        return openShownList<TfrmAllDoc>(form, QStringLiteral("Ввод документов"));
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
    // The card's verdict on the signatures whole, however much of it the window shows.
    static QString verdictOf(TfrmMaket *card) {
        auto *mark = card->findChild<QLabel *>(QStringLiteral("lbSign"));
        return mark && !mark->isHidden() ? mark->property("verdict").toString() : QString();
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
    // The journal events of a failed signature check, as another program reads them.
    static qint64 failedCheckEvents(db::Session &other) {
        db::Query q(other, QStringLiteral("select count(*) from %1.JRNEVENT j join %1.SEVENT t on "
                                          "t.ID_SEVENT = j.ID_SEVENT where t.CODE = 70")
                               .arg(other.schema()));
        q.execute();
        const qint64 n = q.next() ? q.field(0).toLongLong() : -1;
        other.rollback();
        return n;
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
// values and "Подписан". "Подписать" is then disabled on the read-only card.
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
        QString afterRefusal, afterSign, amountShown, mark;
        bool readOnlyAfterSign = false, signableAgain = true;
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
            // The card is read only now: "Подписать" is offered no more.
            QAction *signing = shownAction(card, QStringLiteral("Подписать"));
            signableAgain = signing && signing->isEnabled();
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
        if (!c.refusal.isEmpty()) {
            EXPECT_EQ(afterRefusal, c.typed);
        }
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
        if (std::string(c.column) == "PAYM8DATEREFERDOC") {
            EXPECT_EQ(stored(id, "DATEREFERDOC").toString().left(10), QStringLiteral("2026-02-28"));
        }
        EXPECT_EQ(mark, QStringLiteral("Подписан"));
        EXPECT_TRUE(readOnlyAfterSign);
        EXPECT_FALSE(signableAgain);
        QWidget *viewer = CurrentOutputViewer();
        EXPECT_TRUE(!viewer || !viewer->isVisible())
            << "a window of macro output opened: "
            << qobject_cast<TfrmVclView *>(viewer)->text().toStdString();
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
    db::Session other; // another program of the installation
    other.open(DM->OSMain.database(), DM->OSMain.schema());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const qint64 eventsBefore = failedCheckEvents(other);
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
        // The card's check wrote its journal event and left nothing open behind it: another
        // program writes at once and reads the event.
        EXPECT_EQ(leftBehindBy(DM->OSMain, other), QString());
        if (c.id == &spoiled) {
            EXPECT_GT(failedCheckEvents(other), eventsBefore);
        }
    }
    exec(QStringLiteral("delete from %S.SIGN where ID_PAYM = :ID"), {{"ID", twin}});
    exec(QStringLiteral("delete from %S.PAYM where ID_PAYM = :ID"), {{"ID", twin}});
    DM->OSMain.commit();
    stop(form);
}

// The administrator corrects payments in "Платежные документы" with no key signed in, so that no
// plug-in can check a signature there. Storing a changed requisite of a signed payment asks him
// first, naming the payment: refused, nothing is stored; agreed, the correction is stored, the
// day's log names the payment, that it was changed after signing and who changed it, and the
// card says "Подпись неверна", which the controller's check confirms. A payment not signed is
// stored without a question or a line.
TEST_F(SignCard, ACorrectedSignedPaymentIsToldToVoidItsSignature) {
    qint64 signedOne = 0, plain = 0;
    {
        TDM dm;
        auto form = start(QStringLiteral("oper"));
        TfrmAllDoc *list = openEntryList(form.get());
        ASSERT_NE(list, nullptr);
        signedOne = enterPayment(list, 6101, true);
        plain = enterPayment(list, 6102, false);
        ASSERT_TRUE(signedOne > 0 && plain > 0) << boxes.join('\n').toStdString();
        stop(form);
    }
    const QString logs = installDir() + QStringLiteral("/Logs");
    const QString voided = QStringLiteral("изменен после подписи пользователем admin: подпись "
                                          "документа стала неверной");
    const QString question = QStringLiteral(
        " подписан: после изменения его подпись станет неверной, и документ не пройдет проверку "
        "подписи.\nСохранить изменения?");
    const struct {
        const char *what;
        const qint64 *id;
        bool agree;       // the answer to the question
        bool asked;       // the question came
        int typed;        // the amount typed into the card
        double stored;    // the amount stored after the save
        QString markThen; // the card's verdict after the save
    } cases[] = {
        {"signed, refused", &signedOne, false, true, 6111, 6101,
         QStringLiteral("Подпись не проверена")},
        {"signed, agreed", &signedOne, true, true, 6111, 6111, QStringLiteral("Подпись неверна")},
        {"not signed", &plain, true, false, 6112, 6112, QString()},
    };
    TDM dm;
    auto form = start(QStringLiteral("admin"));
    SignOutActiveCryptPlugin();
    auto *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Платежные документы"));
    ASSERT_NE(list, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString name = QStringLiteral("Документ № %1 от %2")
                                 .arg(stored(*c.id, "NUMREFERDOC").toString(),
                                      QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy")));
        const qsizetype linesBefore = logLines(logs).filter(voided).size();
        QStringList questions;
        QString markBefore, markAfter, hint;
        bool saved = true;
        withCardOf(list, *c.id, [&](TfrmMaket *card) {
            markBefore = verdictOf(card);
            forms::SetBoxHook([&](const QString &text, const QString &, int) {
                questions << text;
                return int(c.agree ? forms::AnswerYes : forms::AnswerNo);
            });
            type(card, "PAYM8AMOUNT", QString::number(c.typed));
            saved = card->SaveDocument();
            markAfter = verdictOf(card);
            hint = card->findChild<QLabel *>(QStringLiteral("lbSign"))->toolTip();
        });
        EXPECT_EQ(markBefore, *c.id == plain ? QString() : QStringLiteral("Подпись не проверена"));
        EXPECT_EQ(questions, c.asked ? QStringList{name + question} : QStringList())
            << questions.join('\n').toStdString();
        EXPECT_EQ(saved, c.agree);
        EXPECT_EQ(stored(*c.id, "AMOUNT").toDouble(), c.stored);
        EXPECT_EQ(markAfter, c.markThen);
        const QStringList lines = logLines(logs).filter(voided);
        EXPECT_EQ(lines.size() - linesBefore, c.asked && c.agree ? 1 : 0)
            << lines.join('\n').toStdString();
        if (c.asked && c.agree) {
            EXPECT_TRUE(lines.last().contains(name + QStringLiteral(" (ИД %1) ").arg(*c.id)))
                << lines.last().toStdString();
            EXPECT_TRUE(hint.contains(QStringLiteral("изменен после подписи")))
                << hint.toStdString();
        }
    }
    // The controller's check, with a key signed in, finds the corrected signature wrong.
    ASSERT_TRUE(InitCryptPlugin(ActiveCryptPlugin, true));
    EXPECT_EQ(check(signedOne).verdict, SignVerdict::Fails) << check(signedOne).text.toStdString();
    stop(form);
}

// A date field without a mask of its own takes digits alone ("17122026" reads 17.12.2026), and a
// time field the same with the time mask; a half-typed date is refused naming the field.
TEST_F(SignCard, DigitsAloneFillDateAndTimeFields) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    TfrmAllDoc *list = openEntryList(form.get());
    ASSERT_NE(list, nullptr);
    QString shownDate, firstField;
    QVariant stored;
    bool refused = false;
    onModal<TfrmMaket>([&](TfrmMaket *card) {
        EXPECT_TRUE(QTest::qWaitFor([card] { return card->focusWidget() != nullptr; }, 10000));
        firstField = card->focusWidget() ? card->focusWidget()->objectName() : QString();
        type(card, "PAYM8DATEREFERDOC", QStringLiteral("17122026"));
        shownDate = shown(card, "PAYM8DATEREFERDOC");
        stored = card->document()->DataSet->value(QStringLiteral("PAYM8DATEREFERDOC"));
        type(card, "PAYM8DATEREFERDOC", QStringLiteral("1712"));
        auto *date = card->findChild<QLineEdit *>(QStringLiteral("PAYM8DATEREFERDOC"));
        refused = date && card->refuseBadValue(date);
        closeDiscarding(card);
    });
    list->NewExecute();
    EXPECT_EQ(firstField, QStringLiteral("PAYM8NUMREFERDOC"));
    EXPECT_EQ(shownDate, QStringLiteral("17.12.2026"));
    EXPECT_EQ(stored.toDate(), QDate(2026, 12, 17));
    EXPECT_TRUE(refused);
    EXPECT_TRUE(boxes.join('\n').contains(QStringLiteral("Неверное значение поля")))
        << boxes.join('\n').toStdString();

    QLineEdit time;
    time.setInputMask(TCardLink::editMaskOf(QString(), 6));
    time.setFocus();
    time.home(false);
    QTest::keyClicks(&time, QStringLiteral("093000"));
    EXPECT_EQ(time.text(), QStringLiteral("09:30:00"));
    QVariant moment;
    EXPECT_TRUE(TCardLink::parseValue(time.text(), 6, moment));
    EXPECT_EQ(moment.toDateTime().time(), QTime(9, 30));
    EXPECT_EQ(TCardLink::editMaskOf(QStringLiteral("000000000;0;_"), 5),
              TCardLink::inputMaskOf(QStringLiteral("000000000;0;_")));
    EXPECT_TRUE(TCardLink::editMaskOf(QString(), 1).isEmpty());
    stop(form);
}

// The clerk loses his entry right while a saved payment's card with a retyped amount is open:
// its save stores nothing and says why, and the card, read only from then on, shows what is
// stored (what "Печать" prints), not the amount it may no longer store; "Подписать" of the entry
// list is disabled on it.
TEST_F(SignCard, ARefusedSaveShowsWhatIsStoredAndOffersNoSigning) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    TfrmAllDoc *list = openEntryList(form.get());
    ASSERT_NE(list, nullptr);
    const qint64 id = enterPayment(list, 640.5, false);
    ASSERT_GT(id, 0) << boxes.join('\n').toStdString();
    bool saved = true, editable = true, signable = false, signableAfter = true;
    QString afterRefusal;
    withCardOf(list, id, [&](TfrmMaket *card) {
        QAction *signing = shownAction(card, QStringLiteral("Подписать"));
        signable = signing && signing->isEnabled();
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
        signing = shownAction(card, QStringLiteral("Подписать"));
        signableAfter = signing && signing->isEnabled();
    });
    EXPECT_FALSE(saved);
    ASSERT_EQ(boxes.size(), 1) << boxes.join('\n').toStdString();
    // The box says why: the right the clerk no longer holds.
    EXPECT_TRUE(boxes.front().startsWith(QStringLiteral("Ошибка сохранения документа!\n")))
        << boxes.front().toStdString();
    EXPECT_TRUE(boxes.front().contains(QStringLiteral("нет права"))) << boxes.front().toStdString();
    EXPECT_EQ(afterRefusal, QStringLiteral("640,50"));
    EXPECT_FALSE(editable);
    EXPECT_TRUE(signable);
    EXPECT_FALSE(signableAfter);
    EXPECT_EQ(stored(id, "AMOUNT").toDouble(), 640.5);
    stop(form);
}

// A card whose payment another user stored meanwhile: "Подписать" says so, once, and the card reads
// the payment again, so that the next "Подписать" signs what is stored now.
TEST_F(SignCard, ACardWhosePaymentChangedMeanwhileSignsItAtTheNextTry) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    TfrmAllDoc *list = openEntryList(form.get());
    ASSERT_NE(list, nullptr);
    const qint64 id = enterPayment(list, 7003, false);
    ASSERT_GT(id, 0) << boxes.join('\n').toStdString();
    QStringList first, second;
    QString amountShown;
    withCardOf(list, id, [&](TfrmMaket *card) {
        exec(QStringLiteral("update %S.PAYM set AMOUNT = 7004, VERSIONREC = VERSIONREC + 1 where "
                            "ID_PAYM = :ID"),
             {{"ID", id}});
        DM->OSMain.commit();
        boxes.clear();
        sign(card);
        first = boxes;
        amountShown = shown(card, "PAYM8AMOUNT");
        boxes.clear();
        sign(card);
        second = boxes;
    });
    ASSERT_EQ(first.size(), 1) << first.join('\n').toStdString();
    EXPECT_TRUE(first.front().contains(QStringLiteral("изменен другим пользователем")))
        << first.front().toStdString();
    EXPECT_TRUE(amountShown.startsWith(QStringLiteral("7")) && amountShown.contains(u'4'))
        << amountShown.toStdString();
    EXPECT_EQ(second, QStringList()) << second.join('\n').toStdString();
    EXPECT_EQ(
        scalar(QStringLiteral("select count(*) from %S.SIGN where ID_PAYM = :ID"), {{"ID", id}})
            .toInt(),
        1);
    EXPECT_TRUE(check(id).ok()) << check(id).text.toStdString();
    stop(form);
}

// The clerk's new card, "Подписать", the controller's Ctrl+F5 and his "Провести" in "Документы на
// контроле": a card missing its required fields is refused at "Подписать" and stores nothing, so
// that only the complete payment, stored as typed and signed as stored, goes on control and is
// posted.
TEST_F(SignCard, OnlyACompleteCheckedPaymentGoesFromTheCardToPosting) {
    qint64 complete = 0;
    QStringList refused, signedBoxes;
    {
        TDM dm;
        auto form = start(QStringLiteral("oper"));
        const qint64 payments = count("PAYM");
        TfrmAllDoc *list = openEntryList(form.get());
        ASSERT_NE(list, nullptr);
        onModal<TfrmMaket>([&](TfrmMaket *card) {
            type(card, "PAYM8NUMREFERDOC", QStringLiteral("904"));
            boxes.clear();
            sign(card);
            refused = boxes;
            closeDiscarding(card);
        });
        list->NewExecute();
        onModal<TfrmMaket>([&](TfrmMaket *card) {
            type(card, "PAYM8NUMREFERDOC", QStringLiteral("905"));
            type(card, "PAYM8DATEREFERDOC",
                 QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy")));
            type(card, "PAYM8AMOUNT", QStringLiteral("905,50"));
            type(card, "PAYM8PAYERACCOUNT", Payer);
            type(card, "PAYM8RECEIVERACCOUNT", Receiver);
            boxes.clear();
            sign(card);
            signedBoxes = boxes;
            complete = card->document()->DocId;
            closeDiscarding(card);
        });
        list->NewExecute();
        EXPECT_EQ(refused, QStringList{QStringLiteral("Не заполнены обязательные поля")});
        EXPECT_EQ(signedBoxes, QStringList());
        EXPECT_EQ(count("PAYM"), payments + 1);
        EXPECT_EQ(stored(complete, "AMOUNT").toDouble(), 905.5);
        stop(form);
    }
    ASSERT_GT(complete, 0);

    TDM dm;
    auto form = start(QStringLiteral("kontr"));
    ASSERT_EQ(form->actionArm()->shortcut(), QKeySequence(QStringLiteral("Ctrl+F5")));
    boxes.clear();
    form->actionArm()->trigger();
    EXPECT_EQ(stateOf(complete), 2) << boxes.join('\n').toStdString();
    QAction *control = shownAction(form.get(), QStringLiteral("Документы на контроле"));
    ASSERT_NE(control, nullptr);
    control->trigger();
    TfrmAllDoc *list = shownWindow<TfrmAllDoc>();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->FGrid1->Next()->text(), QStringLiteral("Провести"));
    markAll(list->FGrid1, list->tbPay);
    QList<qint64> onControl;
    for (int row = 0; row < list->tbPay->fetchedRows(); ++row)
        onControl << list->tbPay->value(row, 0).toLongLong();
    EXPECT_TRUE(onControl.contains(complete));
    list->FGrid1->Next()->trigger();
    closeWorkWindows();
    EXPECT_EQ(stateOf(complete), 3) << boxes.join('\n').toStdString();
    // Every posted payment is whole and its signatures check against its stored row.
    db::Query posted(DM->OSMain,
                     QStringLiteral("select p.ID_PAYM, p.NUMREFERDOC, p.AMOUNT, p.DATEREFERDOC, "
                                    "p.PAYERACCOUNT, p.RECEIVERACCOUNT from %1.PAYM p join "
                                    "%1.SSTATE s on s.ID_SSTATE = p.ID_SSTATE where s.CODE = 3")
                         .arg(DM->OSMain.schema()));
    posted.execute();
    int rows = 0;
    while (posted.next()) {
        ++rows;
        const qint64 id = posted.field(0).toLongLong();
        SCOPED_TRACE(posted.field(1).toString().toStdString());
        EXPECT_NE(posted.field(1).toString(), QStringLiteral("904"));
        for (int c : {2, 4, 5}) // the amount and the accounts the card requires
            EXPECT_FALSE(posted.field(c).isNull()) << c;
        EXPECT_TRUE(check(id).ok()) << check(id).text.toStdString();
    }
    EXPECT_GE(rows, 1);
    EXPECT_EQ(
        scalar(QStringLiteral("select count(*) from %S.PAYM where NUMREFERDOC = '904'")).toInt(),
        0);
    stop(form);
}

// "Проверить" in the signatures window of a signed payment's card judges the payment as stored,
// as the card's "Подписан" does: once the stored amount or purpose of payment changed under the
// open card, whose screen still shows the signed one, the check says the signature fails; with
// the value put back it is correct again.
TEST_F(SignCard, TheSignaturesCheckJudgesTheStoredPayment) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    TfrmAllDoc *list = openEntryList(form.get());
    ASSERT_NE(list, nullptr);
    const qint64 id = enterPayment(list, 8125, true);
    ASSERT_GT(id, 0) << boxes.join('\n').toStdString();
    ASSERT_TRUE(check(id).ok());
    const QString purpose = stored(id, "PURPOSE").toString();
    ASSERT_FALSE(purpose.isEmpty());
    // A stored value changed under the open card (on the card's own session: SQLite lets no
    // other writer in while the card holds its row).
    const auto store = [this, id](const char *column, const QVariant &value) {
        exec(QStringLiteral("update %S.PAYM set %1 = :V where ID_PAYM = :ID")
                 .arg(QLatin1String(column)),
             {{"V", value}, {"ID", id}});
        DM->OSMain.commit();
    };
    // Runs "Проверить" in the card's signatures window; the boxes it showed.
    const auto checkInWindow = [this](TfrmMaket *card) {
        boxes.clear();
        bool offered = false;
        // The poll's timers end with this call, also when the window never opened.
        QObject pollScope;
        std::function<void(int)> poll = [&](int attempts) {
            QWidget *w = QApplication::activeModalWidget();
            if (w && w->objectName() == QLatin1String("frmPaySgn")) {
                auto *grid = w->findChild<TFGrid *>(QStringLiteral("FGrid1"));
                offered = grid && grid->CheckSign()->isEnabled();
                if (offered)
                    grid->execute(grid->CheckSign());
                w->close();
            } else if (attempts > 0) {
                QTimer::singleShot(10, &pollScope, [&poll, attempts] { poll(attempts - 1); });
            }
        };
        QTimer::singleShot(0, &pollScope, [&poll] { poll(500); });
        QAction *signatures = shownAction(card, QStringLiteral("Подписи"));
        EXPECT_NE(signatures, nullptr);
        if (signatures)
            signatures->trigger();
        EXPECT_TRUE(offered);
        return boxes;
    };
    const int formId = int(stored(id, "ID_NFORM").toLongLong());
    TDoc *doc = AcquireDoc(formId, 0, 0);
    ASSERT_NE(doc, nullptr);
    ASSERT_TRUE(doc->Open(id, 0)) << doc->LastError.toStdString();
    QStringList changed, purposeChanged, restored;
    QString amountShown;
    onModal<TfrmMaket>([&](TfrmMaket *card) {
        store("AMOUNT", 8126);
        amountShown = shown(card, "PAYM8AMOUNT");
        changed = checkInWindow(card);
        store("AMOUNT", 8125);
        store("PURPOSE", QStringLiteral("Возврат займа по договору 77 третьему лицу"));
        purposeChanged = checkInWindow(card);
        store("PURPOSE", purpose);
        restored = checkInWindow(card);
        card->reject();
    });
    db::Session other; // another program of the installation
    other.open(DM->OSMain.database(), DM->OSMain.schema());
    const qint64 eventsBefore = failedCheckEvents(other);
    ShowDocumentCardModal(doc, 0, QString(), QString());
    doc->InUse = false;
    // "Проверить" wrote the failed check's journal event and left nothing open behind it.
    EXPECT_EQ(leftBehindBy(DM->OSMain, other), QString());
    EXPECT_GT(failedCheckEvents(other), eventsBefore);
    QVariant shownValue;
    EXPECT_TRUE(TCardLink::parseValue(amountShown, 4, shownValue)) << amountShown.toStdString();
    EXPECT_EQ(shownValue.toDouble(), 8125);
    ASSERT_EQ(changed.size(), 1) << changed.join('\n').toStdString();
    EXPECT_TRUE(changed.front().contains(QStringLiteral("неверна")))
        << changed.front().toStdString();
    ASSERT_EQ(purposeChanged.size(), 1) << purposeChanged.join('\n').toStdString();
    EXPECT_TRUE(purposeChanged.front().contains(QStringLiteral("неверна")))
        << purposeChanged.front().toStdString();
    EXPECT_EQ(restored, QStringList{QStringLiteral("Подпись корректна!")});
    stop(form);
}

const char *const DisplayChildMark = "TARV_CARD_DISPLAY_CHILD";

// The card at a real display with a window manager, where a window gets the size it asks for only
// once the manager has given it: run by SignCardScreen.TheVerdictReadsWholeOnEveryScreen.
class SignCardAtDisplay : public SignCard {
protected:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty(DisplayChildMark))
            GTEST_SKIP() << "run at a display of its own by SignCardScreen";
        SignCard::SetUp();
    }
    // Why the card's verdict does not read whole once the window has settled (a minute at most):
    // cut with an ellipsis, wider than its label, or standing past the window's edge. Empty when
    // it reads whole, or when the card shows none.
    static QString verdictCut(TfrmMaket *card) {
        auto *label = card->findChild<QLabel *>(QStringLiteral("lbSign"));
        if (!label || label->isHidden())
            return {};
        const auto cut = [card, label]() -> QString {
            const QString verdict = label->property("verdict").toString();
            const int needed = label->fontMetrics().horizontalAdvance(label->text());
            const int right = label->mapTo(card, QPoint(label->width(), 0)).x();
            if (label->text() != verdict)
                return QStringLiteral("«%1» shows as «%2»").arg(verdict, label->text());
            if (needed > label->width())
                return QStringLiteral("«%1» needs %2 px, its label is %3 px")
                    .arg(verdict)
                    .arg(needed)
                    .arg(label->width());
            if (right > card->width())
                return QStringLiteral("«%1» ends at %2 px, the card is %3 px wide")
                    .arg(verdict)
                    .arg(right)
                    .arg(card->width());
            return {};
        };
        if (QTest::qWaitFor([&] { return cut().isEmpty(); }, 60000))
            return {};
        return cut();
    }
};

// The clerk signs a payment in its card, which opened without a verdict and narrower than the
// verdict needs; the administrator with no key signed in opens a signed payment ("Подпись не
// проверена") and corrects it ("Подпись неверна"). Each verdict reads whole on the card.
TEST_F(SignCardAtDisplay, TheVerdictReadsWhole) {
    QStringList cut;
    qint64 id = 0;
    {
        TDM dm;
        auto form = start(QStringLiteral("oper"));
        TfrmAllDoc *list = openEntryList(form.get());
        ASSERT_NE(list, nullptr);
        id = enterPayment(list, 6201, false);
        ASSERT_GT(id, 0) << boxes.join('\n').toStdString();
        withCardOf(list, id, [&](TfrmMaket *card) {
            EXPECT_TRUE(QTest::qWaitForWindowExposed(card, 60000));
            sign(card);
            EXPECT_EQ(signMark(card).left(4), QStringLiteral("Подп"));
            cut << verdictCut(card);
        });
        stop(form);
    }
    TDM dm;
    auto form = start(QStringLiteral("admin"));
    SignOutActiveCryptPlugin();
    auto *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Платежные документы"));
    ASSERT_NE(list, nullptr);
    withCardOf(list, id, [&](TfrmMaket *card) {
        EXPECT_TRUE(QTest::qWaitForWindowExposed(card, 60000));
        cut << verdictCut(card);
        type(card, "PAYM8AMOUNT", QStringLiteral("6211"));
        EXPECT_TRUE(card->SaveDocument()) << boxes.join('\n').toStdString();
        EXPECT_EQ(card->findChild<QLabel *>(QStringLiteral("lbSign"))->property("verdict"),
                  QStringLiteral("Подпись неверна"));
        cut << verdictCut(card);
    });
    stop(form);
    cut.removeAll(QString());
    EXPECT_EQ(cut, QStringList()) << cut.join('\n').toStdString();
}

// The card's verdict at a display of the test's own (Xvfb with openbox) of each size a user's
// screen has; where they are missing the test is skipped, except in CI, where it fails.
TEST(SignCardScreen, TheVerdictReadsWholeOnEveryScreen) {
    if (!qEnvironmentVariableIsEmpty(DisplayChildMark))
        GTEST_SKIP() << "the child runs the screen half only";
    for (const QSize size : {QSize(1024, 768), QSize(1600, 1000)}) {
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        XScreen screen;
        QString why;
        if (!screen.start(&why, size)) {
            if (XScreen::missing() && qgetenv("CI") != "true")
                GTEST_SKIP() << why.toStdString();
            FAIL() << why.toStdString();
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), screen.display());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QString::fromLatin1(DisplayChildMark), QStringLiteral("1"));
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--gtest_filter=SignCardAtDisplay.*")});
        ASSERT_TRUE(child.waitForFinished(600000)) << "the child did not end within 10 minutes";
        const QString out = QString::fromLocal8Bit(child.readAll());
        EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
        EXPECT_TRUE(out.contains(QStringLiteral("[  PASSED  ] 1 test."))) << out.toStdString();
    }
}

} // namespace
