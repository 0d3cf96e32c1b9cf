// The routing map: the three modes with their captions and order, the entry editor's counterparty
// control, the BIC mask locking the account mask, times typed as HH:MM and the ways out.
#include "netfixture.h"
#include "references/frroute.h"
#include "references/references.h"

#include "db/dataset.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

// The routes are inserted out of order, so a list that comes out sorted cannot owe it to the order
// of insertion. A route with a null counterparty is an own alias.
class Route : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        seedReferences();
        k1 = addCounterparty(11, QStringLiteral("Первый"));
        k2 = addCounterparty(22, QStringLiteral("Второй"));
        empty = addCounterparty(33, QStringLiteral("Без маршрутов"));
        // A missing counterparty is bound as a null of the key's integer type, not as an untyped
        // empty value.
        const auto route = [this](const QVariant &korr, int prio, const QString &bic) {
            exec("insert into %1.nroute (ID_NKORR, PRIO, BIC, ID_STBIC) values (:V0, :V1, :V2, 1)",
                 {korr.isNull() ? QVariant(QMetaType(QMetaType::LongLong)) : korr, prio, bic});
        };
        route(k2, 1, QStringLiteral("0445*"));
        route(QVariant(), 1, QStringLiteral("own1"));
        route(k1, 2, QStringLiteral("k1p2"));
        route(k1, 1, QStringLiteral("k1p1"));
        route(QVariant(), 2, QStringLiteral("own2"));
        s().commit();
    }
    // All rows are fetched first, because fetchedRows counts only those already read and the list
    // could otherwise come out short.
    QStringList bics(TfrmRoute &form) {
        QStringList list;
        form.ODSet->fetchAll();
        const int bic = form.ODSet->fieldIndex(QStringLiteral("BIC"));
        for (int r = 0; r < form.ODSet->fetchedRows(); ++r)
            list << form.ODSet->value(r, bic).toString();
        return list;
    }
    // Keys of the three counterparties; empty is the one that has no routes, not a flag.
    qint64 k1 = 0, k2 = 0, empty = 0;
};

TEST_F(Route, ModesListTheirEntriesInOrderWithOwnAliasesLast) {
    // Mode 0 lists everything, -1 the own aliases, and a positive number is the key of one
    // counterparty. In the whole list the counterparty with code 11 comes before 22, each one's
    // entries go by priority, and the rows without a counterparty follow.
    TfrmRoute whole(nullptr, 0);
    EXPECT_EQ(bics(whole), (QStringList{"k1p1", "k1p2", "0445*", "own1", "own2"}));
    EXPECT_EQ(whole.ODSet->value(0, whole.ODSet->fieldIndex("K8TEXT")).toString(), "Первый");
    EXPECT_EQ(whole.ODSet->value(0, whole.ODSet->fieldIndex("B8TEXT")).toString(), "БИК");
    TfrmRoute own(nullptr, -1);
    EXPECT_EQ(bics(own), (QStringList{"own1", "own2"}));
    TfrmRoute one(nullptr, k1);
    EXPECT_EQ(bics(one), (QStringList{"k1p1", "k1p2"}));

    const struct {
        qint64 mode;
        QString caption;
    } captions[] = {{0, "Настройка карты маршрутизации"},
                    {-1, "Настройка карты маршрутизации (свои алиасы)"},
                    {k2, "Настройка карты маршрутизации (контрагент 22)"},
                    {empty, "Настройка карты маршрутизации (контрагент )"}};
    for (const auto &c : captions) {
        QString seen;
        // ShowRouteMap returns only after the window closes, so the action is queued first and
        // rejects the window once the caption is taken. That also keeps the captured reference to
        // seen valid.
        whenShown<TfrmRoute>([&seen](TfrmRoute *w) {
            seen = w->windowTitle();
            w->reject();
        });
        ShowRouteMap(c.mode);
        EXPECT_EQ(seen, c.caption);
    }
}

TEST_F(Route, AnOwnAliasIsAddedWithoutACounterpartyAndItsTimesAsTyped) {
    TfrmRoute form(nullptr, -1);
    // In the own-alias mode the editor has a fixed text in place of the counterparty box, so edKor
    // is null and must not be touched. A failed ASSERT leaves only this lambda; whenShown then
    // reports the open window and closes it.
    whenShown<TfrmEdRou>([](TfrmEdRou *e) {
        EXPECT_TRUE(e->windowTitle().endsWith(" (Новый)"));
        EXPECT_EQ(e->edKor, nullptr);
        ASSERT_NE(e->edOwnAlias, nullptr);
        EXPECT_EQ(e->edOwnAlias->text(), "Свой алиас");
        EXPECT_FALSE(e->edOwnAlias->isEnabled());
        EXPECT_FALSE(e->edAcc->isEnabled()); // no BIC mask yet
        QTest::keyClicks(e->edPrio, "7");
        // The BIC mask has to be typed before the account mask, which takes no keys while it is
        // disabled.
        QTest::keyClicks(e->edBic, "0445");
        EXPECT_TRUE(e->edAcc->isEnabled());
        QTest::keyClicks(e->edAcc, "30101*");
        // An hour of 25 is no time: the field goes back and nothing is stored.
        e->edTimeFrom->setFocus();
        // An empty time field reads as ":", so the cursor is put in front and the digits fill in
        // around the colon: 1830 becomes 18:30.
        e->edTimeFrom->setCursorPosition(0);
        QTest::keyClicks(e->edTimeFrom, "2570");
        // No Enter or change of focus happens here, so the signal that ends the editing is sent by
        // hand.
        emit e->edTimeFrom->editingFinished();
        EXPECT_EQ(e->edTimeFrom->text(), ":");
        e->edTimeTo->setCursorPosition(0);
        QTest::keyClicks(e->edTimeTo, "1830");
        e->Button1->click();
    });
    form.btAddClick();
    // Reads the table itself, so the checks cover what was stored and not what the list shows.
    db::Query q(s(), QStringLiteral("select ID_NKORR, PRIO, ACCMASK, TIMEFROM, TIMETO from "
                                    "%1.nroute where BIC = '0445'")
                         .arg(s().schema()));
    q.execute();
    ASSERT_TRUE(q.next());
    EXPECT_TRUE(q.field(0).isNull());
    EXPECT_EQ(q.field(1).toInt(), 7);
    EXPECT_EQ(q.field(2).toString(), "30101*");
    EXPECT_TRUE(q.field(3).isNull());
    // The column comes back as a date with a time; only the time part is what the user typed.
    EXPECT_EQ(q.field(4).toDateTime().time(), QTime(18, 30));
    // The new row is in the list with the key the database gave.
    EXPECT_EQ(form.ODSet->value("BIC").toString(), "0445");
    EXPECT_FALSE(form.ODSet->value("ID_NROUTE").isNull());
    EXPECT_FALSE(s().inTransaction());
}

TEST_F(Route, ACounterpartysEntryKeepsItsCounterpartyAndTheWaysOutCancel) {
    // The counterparty comes from the mode the form was opened with: the editor shows it in a
    // disabled box, and the new entry must carry its key.
    TfrmRoute form(nullptr, empty);
    EXPECT_TRUE(form.FGrid1->isEmpty());
    whenShown<TfrmEdRou>([this](TfrmEdRou *e) {
        ASSERT_NE(e->edKor, nullptr);
        EXPECT_FALSE(e->edKor->isEnabled());
        EXPECT_EQ(e->edKor->currentText(), "Без маршрутов");
        QTest::keyClicks(e->edBic, "9");
        e->Button1->click();
    });
    form.btAddClick();
    EXPECT_EQ(scalar(QStringLiteral("select ID_NKORR from %1.nroute where BIC = '9'")).toLongLong(),
              empty);

    // Editing: emptying the BIC mask empties and locks the account mask; the title bar's close
    // and Cancel both leave the stored entry as it was.
    exec("update %1.nroute set ACCMASK = '4*' where BIC = '9'");
    s().commit();
    // The mask was changed by a separate statement, so the list has to be read again before the
    // editor can show "4*".
    form.ODSet->refresh();
    // Both rounds edit the same row. The second can expect "4*" again only because the first
    // stored nothing.
    for (bool viaCancel : {false, true}) {
        whenShown<TfrmEdRou>([viaCancel](TfrmEdRou *e) {
            EXPECT_TRUE(e->windowTitle().endsWith(" (Редактирование)"));
            EXPECT_EQ(e->edAcc->text(), "4*");
            e->edBic->selectAll();
            // A real key press on the selected text takes the same path as a user's edit, which is
            // what locks the account mask.
            QTest::keyClick(e->edBic, Qt::Key_Backspace);
            EXPECT_FALSE(e->edAcc->isEnabled());
            EXPECT_TRUE(e->edAcc->text().isEmpty());
            if (viaCancel)
                e->Button2->click();
            else
                e->close();
        });
        form.btEditClick();
        EXPECT_EQ(form.ODSet->state(), db::DataSet::State::Browse);
        EXPECT_EQ(
            scalar(QStringLiteral("select ACCMASK from %1.nroute where BIC = '9'")).toString(),
            "4*");
    }
    // OK stores the emptied masks.
    whenShown<TfrmEdRou>([](TfrmEdRou *e) {
        e->edBic->selectAll();
        QTest::keyClick(e->edBic, Qt::Key_Backspace);
        e->Button1->click();
    });
    form.btEditClick();
    // Emptied masks must arrive as nulls; an empty string would not match on a database that tells
    // the two apart. The key is put into the text because scalar binds no values.
    EXPECT_EQ(scalar(QStringLiteral("select count(*) from %1.nroute where ID_NKORR = :V0 and "
                                    "ACCMASK is null and BIC is null")
                         .replace(":V0", QString::number(empty)))
                  .toInt(),
              1);
}

} // namespace
