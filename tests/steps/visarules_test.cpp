// The business rules screen: visa types and the rules that follow the current type, the two
// dialogs, a rule that does not parse and the typing limits.
#include "stepsfixture.h"

#include "db/dataset.h"
#include "forms/forms.h"
#include "steps/frbp.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>

namespace {

// Call this before the click that opens the dialog, because that click returns only when the
// dialog closes. The zero timer fires inside the dialog's own event loop, and the action has to
// close the dialog or the test hangs.
template <typename Dialog> void whenShown(std::function<void(Dialog *)> action) {
    QTimer::singleShot(0, [action] {
        auto *dialog = qobject_cast<Dialog *>(QApplication::activeModalWidget());
        // On a wrong or absent dialog this records a failure and leaves the lambda only, not the
        // test.
        ASSERT_NE(dialog, nullptr);
        action(dialog);
    });
}

} // namespace

class VisaRulesTest : public StepsTest {
protected:
    void SetUp() override {
        StepsTest::SetUp();
        s().context().userId = CurrentUserId; // the administrator, who holds the screen's right
        // The screen starts from no visa type: the demo's own goes with its rule and holders.
        db::Query q(s());
        // Holders and rules carry the key of their type, so the types are deleted last.
        for (const char *t : {"UVISA", "NVRUL", "NVTYP"})
            q.execute("delete from " + table(QLatin1String(t)));
        stepLinks().checkVisaRules = &server::visaRuleError;
        // Message boxes are answered with OK at once and kept as caption|text, so none waits for a
        // user and tests can check what was shown.
        forms::SetBoxHook([this](const QString &text, const QString &caption, int) {
            formBoxes << caption + QLatin1Char('|') + text;
            return int(forms::AnswerOk);
        });
        screen = std::make_unique<TfrmBP>();
        screen->FormCreate();
    }
    void TearDown() override {
        // The screen goes first, while the hook, the rule check and the base fixture it was
        // created with are still in place. The hook captures this fixture and must not outlive it.
        screen.reset();
        stepLinks().checkVisaRules = nullptr;
        forms::SetBoxHook({});
        StepsTest::TearDown();
    }
    // The parameter hides the method of the same name, hence this->.
    int rows(const char *table) {
        return scalar("select count(*) from " + this->table(QLatin1String(table))).toInt();
    }
    // Goes through the real dialog; with ok false the name is typed and then Cancel is pressed.
    void addType(const QString &name, bool ok = true) {
        whenShown<TfrmEdVTp>([name, ok](TfrmEdVTp *d) {
            EXPECT_TRUE(d->rbVisa->isChecked()) << "a new type starts as a visa";
            EXPECT_FALSE(d->cbBlk->isChecked());
            d->edText->setText(name);
            (ok ? d->btOk : d->btCancel)->click();
        });
        screen->btVAddClick();
    }
    void addRule(const QString &name, const QString &rule) {
        whenShown<TfrmEdVRl>([name, rule](TfrmEdVRl *d) {
            d->edText->setText(name);
            d->memRules->setPlainText(rule);
            d->btOk->click();
        });
        screen->btRAddClick();
    }

    std::unique_ptr<TfrmBP> screen;
    QStringList formBoxes;
};

TEST_F(VisaRulesTest, NewTypesAndRulesFollowTheCurrentTypeAndCancelLeavesNothing) {
    // No visa types: the rules are empty and New in the rules grid does nothing.
    EXPECT_EQ(screen->tbVRl->fetchedRows(), 0);
    // No dialog handler is queued here: with no current type the click must return without opening
    // a dialog.
    screen->btRAddClick();
    EXPECT_EQ(rows("NVRUL"), 0);

    addType(QStringLiteral("Проверка суммы"), false);
    EXPECT_EQ(rows("NVTYP"), 0);
    EXPECT_EQ(screen->tbVTp->fetchedRows(), 0) << "Cancel after New leaves no row";

    addType(QStringLiteral("Проверка суммы"));
    addType(QStringLiteral("Запрет на счет"));
    ASSERT_EQ(rows("NVTYP"), 2);
    EXPECT_EQ(
        scalar("select count(*) from " + table("NVTYP") + " where TYP = 0 and ISBLK = 0").toInt(),
        2);
    // The type added last is the current one, so the rule added next must carry its key.
    const qint64 second = screen->tbVTp->value("ID_NVTYP").toLongLong();
    EXPECT_NE(second, 0) << "read back with its key";
    addRule(QStringLiteral("Крупная"), QStringLiteral("AMOUNT > 1000000"));
    EXPECT_EQ(scalar("select ID_NVTYP from " + table("NVRUL")).toLongLong(), second);
    EXPECT_EQ(scalar("select ISBLK from " + table("NVRUL")).toInt(), 0);

    // Moving to the other type re-reads the rules; coming back shows the rule again.
    const int other = screen->tbVTp->currentRow() == 0 ? 1 : 0;
    // With two types, other is the index of the row that is not current and 1 - other leads back.
    // The single rule belongs to the second type, so the count goes 0, then 1.
    screen->FGrid2->setCurrentRow(other);
    EXPECT_EQ(screen->tbVRl->fetchedRows(), 0);
    screen->FGrid2->setCurrentRow(1 - other);
    EXPECT_EQ(screen->tbVRl->fetchedRows(), 1);

    // Edit and Cancel restore the values.
    screen->FGrid1->setCurrentRow(0);
    whenShown<TfrmEdVRl>([](TfrmEdVRl *d) {
        d->edText->setText(QStringLiteral("другое"));
        d->btCancel->click();
    });
    // Cancel must both drop the typed text and take the data set out of editing, back to Browse.
    screen->btREditClick();
    EXPECT_EQ(screen->tbVRl->value("TEXT").toString(), QStringLiteral("Крупная"));
    EXPECT_EQ(screen->tbVRl->state(), db::DataSet::State::Browse);
}

// Both attempts happen in one showing of the dialog: the first OK is refused and leaves it open,
// the corrected text is then accepted. One recorded box shows that the second OK raised no
// complaint.
TEST_F(VisaRulesTest, RuleThatDoesNotParseKeepsTheDialogOpenWithWhatWasTyped) {
    addType(QStringLiteral("Виза"));
    bool stayed = false;
    QString kept;
    // The checks on stayed and kept wait until btRAddClick returns, since the dialog may no longer
    // exist by then and its state has to be copied out here.
    whenShown<TfrmEdVRl>([&](TfrmEdVRl *d) {
        d->edText->setText(QStringLiteral("Правило"));
        d->memRules->setPlainText(QStringLiteral("AMOUNT > "));
        d->btOk->click();
        stayed = d->isVisible();
        kept = d->memRules->toPlainText();
        d->memRules->setPlainText(QStringLiteral("AMOUNT > 10"));
        d->btOk->click();
    });
    screen->btRAddClick();
    EXPECT_TRUE(stayed);
    EXPECT_EQ(kept, QStringLiteral("AMOUNT > "));
    ASSERT_EQ(formBoxes.size(), 1);
    EXPECT_TRUE(formBoxes[0].contains(QStringLiteral("позиции"))) << formBoxes[0].toStdString();
    EXPECT_EQ(scalar("select RULES from " + table("NVRUL")).toString(),
              QStringLiteral("AMOUNT > 10"));
}

// The limits also hold for text set by code, not just for typing: 2100 characters are cut to 2045
// and 4100 to 4000. The dialogs are built directly on the screen's data sets and never shown.
TEST_F(VisaRulesTest, TextsCannotGrowBeyondTheirColumns) {
    TfrmEdVTp typeDialog(screen->tbVTp);
    typeDialog.memComment->setPlainText(QString(2100, QLatin1Char('x')));
    EXPECT_EQ(typeDialog.memComment->toPlainText().size(), 2045);
    TfrmEdVRl ruleDialog(screen->tbVRl);
    ruleDialog.memRules->setPlainText(QString(4100, QLatin1Char('y')));
    EXPECT_EQ(ruleDialog.memRules->toPlainText().size(), 4000);
}
