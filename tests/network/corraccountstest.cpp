// The correspondent accounts window: the three linked lists, the editors' checks and posts, the
// counterparty's buttons that store it first, and deletes refused while rows hang below.
#include "netfixture.h"
#include "references/frkorrcatlnk.h"
#include "references/g_koracc.h"

#include "db/dataset.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

namespace {

// Every test starts with the reference rows only. A test that needs counterparties calls
// seedNetwork before it builds the form, since the lists are expected to be filled as soon as the
// form is constructed.
class CorrAccounts : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        seedReferences();
    }
    // Two counterparties; the first with a scheme (810, number 5) holding one account.
    void seedNetwork() {
        // The last argument is the key of the node, whose code is 5; the second counterparty gets
        // a null node. The scheme inserted below also has the number 5, which is unrelated to the
        // node.
        korr = addCounterparty(10, QStringLiteral("Альфа"), 1);
        addCounterparty(20, QStringLiteral("Бета"));
        exec("insert into %1.nks (ID_NKORR, CODE, ID_SFI, TEXT, ISLORO, AMOUNT) values "
             "(:V0, 5, 1, 'Рублёвая', 1, 1234.5)",
             {korr});
        // The database assigns the key, so it is read back as the highest one. That is right here
        // because this is the only scheme in the table at this moment.
        scheme = scalar("select max(ID_NKS) from %1.nks").toLongLong();
        exec("insert into %1.nksa (ID_NKS, ACCNUM, ID_SACC) values (:V0, '30109810', 1)", {scheme});
        s().commit();
    }
    // Looks the column up by name on each call. A null value turns into an empty string, which the
    // check for the counterparty without a node relies on.
    static QString text(db::DataSet *ds, int row, const char *column) {
        return ds->value(row, ds->fieldIndex(QLatin1String(column))).toString();
    }
    qint64 korr = 0, scheme = 0;
};

TEST_F(CorrAccounts, ListsFollowTheCurrentRowAboveThem) {
    seedNetwork();
    TFormG_KorAcc form;
    ASSERT_EQ(form.Tp_nKorr->fetchedRows(), 2);
    EXPECT_EQ(text(form.Tp_nKorr, 0, "T8TEXT"), "Альфа");
    EXPECT_EQ(text(form.Tp_nKorr, 0, "G8CODE"), "5");
    EXPECT_TRUE(text(form.Tp_nKorr, 1, "G8CODE").isEmpty()); // no node: still listed
    ASSERT_EQ(form.Tp_nKS->fetchedRows(), 1);
    EXPECT_EQ(text(form.Tp_nKS, 0, "F8CODE"), "810");
    EXPECT_EQ(text(form.Tp_nKS, 0, "K8ISLORO"), "1");
    EXPECT_DOUBLE_EQ(form.Tp_nKS->value(0, form.Tp_nKS->fieldIndex("K8AMOUNT")).toDouble(), 1234.5);
    ASSERT_EQ(form.Tp_nKSA->fetchedRows(), 1);
    EXPECT_EQ(text(form.Tp_nKSA, 0, "F8TEXT"), "Корсчет");

    // The second counterparty has no schemes, so the accounts list must empty as well, although it
    // hangs on the scheme and not directly on the counterparty. Going back to row 0 has to fill
    // both again.
    form.FGrid1->setCurrentRow(1);
    EXPECT_EQ(form.Tp_nKS->fetchedRows(), 0);
    EXPECT_EQ(form.Tp_nKSA->fetchedRows(), 0);
    form.FGrid1->setCurrentRow(0);
    EXPECT_EQ(form.Tp_nKS->fetchedRows(), 1);
    EXPECT_EQ(form.Tp_nKSA->fetchedRows(), 1);
}

TEST_F(CorrAccounts, WithoutCounterpartiesTheLowerCommandsDoNothing) {
    TFormG_KorAcc form;
    // NewKor is left out because it needs no current row above it; these five do.
    for (auto command : {&TFormG_KorAcc::EdKor, &TFormG_KorAcc::NewKS, &TFormG_KorAcc::EdKS,
                         &TFormG_KorAcc::NewKSA, &TFormG_KorAcc::EdKSA}) {
        // The check is queued before the command, because a modal window would block the call and
        // only a timer running inside its event loop could report and close it.
        expectNoModal();
        (form.*command)();
        // Delivers the queued check when no window opened. Otherwise it would stay pending and run
        // during a later command.
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(form.Tp_nKS->state(), db::DataSet::State::Browse);
}

TEST_F(CorrAccounts, ANewCounterpartyIsStoredByItsCategoriesAndStaysAfterCancel) {
    TFormG_KorAcc form;
    // The actions are queued before NewKor, which does not return until the editor closes. The
    // inner whenShown is queued in the same way before the click on BtCat opens the categories
    // window, so control runs editor, categories, back to the editor, then Cancel.
    whenShown<TFormE_nKorr>([](TFormE_nKorr *e) {
        EXPECT_EQ(e->windowTitle(), "Контрагент (Добавление)");
        QTest::keyClicks(e->DBE_Num, "77");
        typeText(e->DBE_Name, "Гамма");
        whenShown<TKorrCatLnk>([](TKorrCatLnk *c) {
            c->clInp->item(0)->setCheckState(Qt::Checked);
            c->btSave->click();
        });
        e->BtCat->click();
        // Cancel comes after the categories window has already needed a stored counterparty to
        // link to, so the row must outlive it.
        e->BtCancel->click();
    });
    form.NewKor();
    // A missing row gives a null value and so 0, which the assertion below catches before the key
    // is used in another statement.
    const qint64 id = scalar("select ID_NKORR from %1.nkorr where CODE = 77").toLongLong();
    ASSERT_GT(id, 0);
    EXPECT_EQ(scalar("select AUTOROUTE from %1.nkorr where CODE = 77").toInt(), 0);
    EXPECT_EQ(
        scalar("select count(*) from %1.lnkrct where ID_NKORR = " + QString::number(id)).toInt(),
        1);
    ASSERT_EQ(form.Tp_nKorr->fetchedRows(), 1);
    // Reading by field name alone takes the current row, so this also shows that the list stands
    // on the new counterparty.
    EXPECT_EQ(form.Tp_nKorr->value("ID_NKORR").toLongLong(), id);
    EXPECT_FALSE(s().inTransaction());
}

TEST_F(CorrAccounts, SchemeChecksRefuseInOrderAndKeepTheEditorOpen) {
    seedNetwork();
    TFormG_KorAcc form;
    // A number of 0 and a name of three spaces count as not filled. The fifth case lacks all three
    // fields but expects a single message about the number, so the number is checked first and the
    // first failure ends the checks.
    const struct {
        const char *number, *name;
        bool currency;
        const char *refused; // the caption of the missing field; null: stored
    } cases[] = {{"", "Валютная", true, "Номер"},    {"0", "Валютная", true, "Номер"},
                 {"7", "Валютная", false, "Валюта"}, {"7", "   ", true, "Название"},
                 {"", "", false, "Номер"},           {"7", "Валютная", true, nullptr}};
    for (const auto &c : cases) {
        boxes.clear();
        bool stayed = false;
        whenShown<TFormE_nKS>([&](TFormE_nKS *e) {
            EXPECT_EQ(e->windowTitle(), "Корсхема (Добавление)");
            EXPECT_TRUE(e->DBLCB_FIID->isEnabled());
            QTest::keyClicks(e->DBE_Num, c.number);
            typeText(e->DBE_Name, QString::fromUtf8(c.name));
            if (c.currency) {
                // QComboBox emits activated only for a choice made by the user, not for
                // setCurrentIndex, so the signal is sent by hand.
                e->DBLCB_FIID->setCurrentIndex(1); // 840
                emit e->DBLCB_FIID->activated(1);
            }
            e->Button1->click();
            stayed = e->isVisible();
            // A refused editor must still hold the typed name. It is then cancelled here, because
            // whenShown counts a window left open by its action as a failure.
            if (stayed) {
                EXPECT_EQ(e->DBE_Name->text(), QString::fromUtf8(c.name));
                e->Button2->click();
            }
        });
        form.NewKS();
        const QString expected =
            c.refused ? QStringLiteral(" Ошибка |Не заполнено поле \"%1\"").arg(c.refused)
                      : QString();
        // The whole list is compared, so a second message after the first refusal, or any message
        // on the stored case, fails the test.
        EXPECT_EQ(boxes, expected.isEmpty() ? QStringList() : QStringList{expected})
            << c.number << "/" << c.name;
        EXPECT_EQ(stayed, c.refused != nullptr) << c.number << "/" << c.name;
    }
    // One seeded scheme plus the single accepted case out of six.
    EXPECT_EQ(scalar("select count(*) from %1.nks").toInt(), 2);
    // The stored scheme is the current row with its key, listed by currency after 810.
    ASSERT_EQ(form.Tp_nKS->fetchedRows(), 2);
    EXPECT_EQ(text(form.Tp_nKS, 1, "F8CODE"), "840");
    EXPECT_EQ(form.Tp_nKS->currentRow(), 1);
    EXPECT_FALSE(form.Tp_nKS->value("ID_NKS").isNull());
    EXPECT_EQ(form.Tp_nKS->value("ISBLK").toInt(), 0);

    // An existing scheme keeps its currency; OK without a change posts nothing.
    form.FGrid2->setCurrentRow(0);
    whenShown<TFormE_nKS>([](TFormE_nKS *e) {
        EXPECT_EQ(e->windowTitle(), "Корсхема (Редактирование)");
        EXPECT_FALSE(e->DBLCB_FIID->isEnabled());
        EXPECT_EQ(e->DBLCB_FIID->currentText(), "810");
        EXPECT_TRUE(e->rbLoro->isChecked());
        e->Button1->click();
    });
    form.EdKS();
    // The seeding insert gives no VERSIONREC, so 1 is the value the row began with.
    EXPECT_EQ(scalar("select VERSIONREC from %1.nks where CODE = 5").toInt(), 1);
}

// The outer spaces are typed on purpose of the check: "  30110 " must be stored as "30110" and "
// A-1 " as "A-1", while a number of spaces alone is refused like an empty one.
TEST_F(CorrAccounts, AccountNumbersAreStoredTrimmedAndRequired) {
    seedNetwork();
    TFormG_KorAcc form;
    const struct {
        const char *number, *frn;
        bool kind;
        const char *refused;
    } cases[] = {{"   ", "", true, "Номер Счета"},
                 {"40702", "", false, "Тип Счета"},
                 {"  30110 ", " A-1 ", true, nullptr}};
    for (const auto &c : cases) {
        boxes.clear();
        whenShown<TFormE_nKSA>([&](TFormE_nKSA *e) {
            QTest::keyClicks(e->DBE_AccNum, c.number);
            QTest::keyClicks(e->DBE_AccFrn, c.frn);
            if (c.kind) {
                e->DBLCB_AccKind->setCurrentIndex(1);
                emit e->DBLCB_AccKind->activated(1);
            }
            e->Button1->click();
            // A refusal leaves the editor open, and NewKSA would not return until it is closed. An
            // accepted account has closed it already.
            if (e->isVisible())
                e->Button2->click();
        });
        form.NewKSA();
        if (c.refused) {
            EXPECT_EQ(
                boxes,
                QStringList{QStringLiteral(" Ошибка |Не заполнено поле \"%1\"").arg(c.refused)});
        }
    }
    // The seeded account and the one accepted case.
    EXPECT_EQ(scalar("select count(*) from %1.nksa").toInt(), 2);
    EXPECT_EQ(scalar("select ACCFRN from %1.nksa where ACCNUM = '30110'").toString(), "A-1");
    ASSERT_EQ(form.Tp_nKSA->fetchedRows(), 2);
    EXPECT_EQ(form.Tp_nKSA->value("ACCNUM").toString(), "30110");
    // The kind at index 1 has the key 2. Its text belongs to the kinds table, so the new row must
    // carry the looked-up name and not only the key.
    EXPECT_EQ(form.Tp_nKSA->value("F8TEXT").toString(), "Транзитный");
}

TEST_F(CorrAccounts, ARefusedPostKeepsTheEditorAndWhatWasTyped) {
    seedNetwork();
    // The form has to be built before the update below, so that its list holds the old record
    // version. Built afterwards, it would read version 5 and the post would have nothing to object
    // to.
    TFormG_KorAcc form;
    // Someone else changed the row meanwhile: the record-version check refuses the post.
    exec("update %1.nkorr set VERSIONREC = 5 where CODE = 10");
    s().commit();
    whenShown<TFormE_nKorr>([this](TFormE_nKorr *e) {
        typeText(e->DBE_Name, " плюс");
        // The post fails inside this click. The editor must survive it with the text "Альфа" plus
        // " плюс", and with one message shown.
        e->BtOk->click();
        EXPECT_TRUE(e->isVisible());
        EXPECT_EQ(e->DBE_Name->text(), "Альфа плюс");
        EXPECT_EQ(boxes.size(), 1);
        e->BtCancel->click();
    });
    form.EdKor();
    EXPECT_EQ(scalar("select TEXT from %1.nkorr where CODE = 10").toString(), "Альфа");
    // Cancelling after the refused post must take the dataset out of editing and leave no
    // transaction behind.
    EXPECT_EQ(form.Tp_nKorr->state(), db::DataSet::State::Browse);
    EXPECT_FALSE(s().inTransaction());
}

TEST_F(CorrAccounts, ADeleteOfARowWithRowsBelowIsRefused) {
    seedNetwork();
    // The second counterparty has no schemes, so this route is the only thing that can block its
    // delete.
    exec("insert into %1.nroute (ID_NKORR, PRIO) values (:V0, 1)",
         {scalar("select ID_NKORR from %1.nkorr where CODE = 20")});
    s().commit();
    TFormG_KorAcc form;
    const QString refused = QStringLiteral("Ошибка|Запись используется: сначала удалите "
                                           "подчинённые записи");
    for (int row : {0, 1}) { // schemes below the first, a route below the second
        boxes.clear();
        form.FGrid1->setCurrentRow(row);
        form.FGrid1->execute(form.FGrid1->Delette());
        // The refusal must be the only box: the user is not asked to confirm a delete that cannot
        // go through.
        EXPECT_EQ(boxes, QStringList{refused}) << row;
    }
    // The loop ended on the second counterparty, whose scheme list is empty. Going back to the
    // first brings its scheme under FGrid2, where the account below it blocks the delete.
    form.FGrid1->setCurrentRow(0);
    boxes.clear();
    form.FGrid2->execute(form.FGrid2->Delette());
    EXPECT_EQ(boxes, QStringList{refused});
    EXPECT_EQ(scalar("select count(*) from %1.nkorr").toInt(), 2);
    EXPECT_EQ(scalar("select count(*) from %1.nks").toInt(), 1);

    // Without rows below, the frame's own delete asks and deletes.
    boxes.clear();
    // Both box hooks answer OK unless a test changes boxAnswer, so the question is accepted and
    // the row goes.
    form.FGrid3->execute(form.FGrid3->Delette());
    EXPECT_EQ(boxes, QStringList{"Подтверждение|Удалить запись?"});
    EXPECT_EQ(scalar("select count(*) from %1.nksa").toInt(), 0);
}

} // namespace
