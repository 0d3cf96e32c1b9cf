// Editing in the document card: the field check macro, lookups on leaving a field and through its
// button, Delete in a lookup-only field, single-line texts, choice groups, the exit built-in and a
// menu macro that moves the document to another form.
#include "docfixture.h"

#include "db/dataset.h"
#include "forms/forms.h"
#include "references/references.h"

#include <QApplication>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

namespace {

// Fields and documents name these functions through their file and procedure settings. Check
// accepts a value only for NOTE1 and only if it is not "bad"; Leave asks for the exit and also
// answers false; Move takes the document to form 1004, the sibling form.
const char *CardModule = R"(
function Check(column, doc)
  return column == "PAYX18NOTE1" and doc.PAYX1.NOTE1 ~= "bad"
end
function Leave(column, doc)
  ExitScreen()
  return false
end
function Move(doc)
  DocChangeForm(doc, 1004)
  RefreshScreen()
end
function Refuse(doc)
  return false
end
)";

} // namespace

// Fixture for a card with two chained lookups over payment 700. The macros are written to a
// module, but a test has to attach them itself by setting the file and procedure names on a field
// or on the document.
class DocCardEditTest : public DocTest {
protected:
    void SetUp() override {
        DocTest::SetUp();
        RegisterDocumentLookups();
        InstallDocumentCard();
        writeModule("CARD.MAC", QString::fromUtf8(CardModule));
        StepTransactionActive = true;
        // NOTE1 finds a state by its text and fills NOTE2 with the code; NOTE2 finds the state
        // by the code and fills AMOUNT with the id.
        stateBook();
        db::Query(DM->OSMain)
            .execute("update " + table("NFIELD") +
                     " set ISLKP = 1 where ID_NFIELD in (3102, 3202)");
        // The last number of a triple is 1 for the column the lookup searches by and 0 for one it
        // fills. NOTE2 is filled by the first lookup and is the key of the second, so leaving
        // NOTE1 with S3 gives NOTE2 = 3 and then AMOUNT = 3.
        lookup(1, 3102, 1, {{3102, 11, 1}, {3202, 12, 0}});
        lookup(2, 3202, 1, {{3202, 12, 1}, {3012, 13, 0}});
        DM->OSMain.commit();
        makePayment(700);
        DM->OSMain.commit();
        // Boxes are recorded and answered with No, so a box that was not expected cannot hold up a
        // test and shows in the list.
        forms::SetBoxHook([this](const QString &text, const QString &caption, int) {
            boxes << caption + QLatin1Char('|') + text;
            return int(forms::AnswerNo);
        });
    }
    // The hook and a test's chooser can hold references to the test object or its local variables,
    // so both are emptied before those go out of use.
    void TearDown() override {
        forms::SetBoxHook({});
        SetSprChooser({});
        documentCardLinks() = DocumentCardLinks{};
        DocTest::TearDown();
    }
    // The fields are made editable right after opening, since a test builds its card from this
    // document and the layout reads the setting.
    TDoc *openDoc(int form = LeafForm) {
        TDoc *doc = AcquireDoc(form, 0, 0);
        EXPECT_TRUE(doc->Open(700, 0)) << doc->LastError.toStdString();
        for (auto &f : doc->Fields)
            f->IsEdit = 1;
        return doc;
    }
    // Reads the record as the card sees it, pending edits included; what has reached the database
    // is read with scalar() instead.
    QVariant value(TDoc *doc, const char *column) {
        return doc->DataSet->value(QLatin1String(column));
    }
    static QLineEdit *edit(QWidget *card, const char *name) {
        return card->findChild<QLineEdit *>(QLatin1String(name));
    }
    QStringList boxes;
};

TEST_F(DocCardEditTest, CheckMacroAnsweringFalseKeepsTheValueAndBlocksTheSave) {
    TDoc *doc = openDoc();
    Field *note1 = doc->FieldByName(QStringLiteral("PAYX18NOTE1"));
    // The module is named without its extension: CARD here stands for the CARD.MAC written in
    // SetUp.
    note1->chkFile = QStringLiteral("CARD");
    note1->chkProc = QStringLiteral("Check");
    TfrmMaket card(doc, 2);
    card.BuildLayout();
    card.show();
    QLineEdit *e = edit(&card, "PAYX18NOTE1");
    e->selectAll();
    QTest::keyClicks(e, QStringLiteral("bad"));
    e->setFocus();
    // The macro's false stops the save but does not undo the typing: the text stays in the editor
    // and in the data set for correction. No box comes up either, as the empty list at the end
    // shows.
    EXPECT_FALSE(card.SaveDocument());
    EXPECT_EQ(e->text(), QStringLiteral("bad"));
    EXPECT_EQ(value(doc, "PAYX18NOTE1").toString(), QStringLiteral("bad"));
    // Busy has to be released after a refusal as well, not just after a macro that went through.
    EXPECT_FALSE(Busy);
    // A good value passes the check; the lookup then finds no state named "good".
    e->selectAll();
    QTest::keyClicks(e, QStringLiteral("good"));
    EXPECT_TRUE(card.SaveDocument()) << doc->LastError.toStdString();
    EXPECT_EQ(scalar("select NOTE1 from " + table("PAYX1") + " where ID_PAYM = 700").toString(),
              QStringLiteral("good"));
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join(';').toStdString();
    doc->InUse = false;
}

TEST_F(DocCardEditTest, LeavingALookupFieldFillsItsCompanionsAndDependentLookups) {
    TDoc *doc = openDoc();
    TfrmMaket card(doc, 2);
    card.BuildLayout();
    QLineEdit *e = edit(&card, "PAYX18NOTE1");
    e->selectAll();
    QTest::keyClicks(e, QStringLiteral("S3"));
    // One call runs the whole chain: NOTE1 finds the state S3 and fills NOTE2 with its code 3, and
    // that value in turn finds the row whose id goes into AMOUNT.
    card.FieldExit(e);
    EXPECT_EQ(value(doc, "PAYX28NOTE2").toInt(), 3);
    EXPECT_EQ(value(doc, "PAYM8AMOUNT").toInt(), 3) << "the dependent lookup is resolved";
    EXPECT_EQ(edit(&card, "PAYX28NOTE2")->text(), QStringLiteral("3"));
    // A lookup holds its book in Spr only while it works; a pointer left here would mean a book
    // was not returned.
    for (const TLkp *l : doc->Lookups)
        EXPECT_EQ(l->Spr, nullptr) << "every book is given back";

    // The button picks a row of the book positioned on the key; every pair is copied.
    QString keyNames;
    QVariant keyValues;
    // Stands in for the user's choice: it moves the book to another row and answers true if the
    // row was found. The row the book stands on afterwards is the one copied.
    SetSprChooser([&](const QString &names, const QVariant &values, PSpr *spr) {
        keyNames = names;
        keyValues = values;
        spr->ApplyFilter(QString());
        return spr->DataSet().locate(QStringLiteral("TEXT"), QStringLiteral("S2"));
    });
    card.FldButtonClick(e);
    EXPECT_EQ(keyNames, QStringLiteral("TEXT"));
    EXPECT_EQ(keyValues.toString(), QStringLiteral("S3"));
    // Unlike leaving the field, where NOTE1 is what the user typed, a pick also overwrites the key
    // itself: S3 becomes S2, and NOTE2 follows from 3 to 2.
    EXPECT_EQ(value(doc, "PAYX18NOTE1").toString(), QStringLiteral("S2"));
    EXPECT_EQ(value(doc, "PAYX28NOTE2").toInt(), 2);
    EXPECT_EQ(e->text(), QStringLiteral("S2"));
    // A cancelled pick changes nothing.
    SetSprChooser([](const QString &, const QVariant &, PSpr *) { return false; });
    card.FldButtonClick(e);
    EXPECT_EQ(value(doc, "PAYX18NOTE1").toString(), QStringLiteral("S2"));
    doc->DataSet->cancel();
    doc->InUse = false;
}

TEST_F(DocCardEditTest, DeleteClearsALookupOnlyFieldAndLineBreaksLeaveASingleLineText) {
    TDoc *doc = openDoc();
    // Set before the layout, which makes the editor read-only for typing although IsEdit is 1.
    doc->FieldByName(QStringLiteral("PAYX18NOTE1"))->IsLkpOnly = true;
    TfrmMaket card(doc, 2);
    card.BuildLayout();
    QLineEdit *only = edit(&card, "PAYX18NOTE1");
    ASSERT_TRUE(only->isReadOnly()) << "a lookup-only field takes no typing";
    // Only the plain key clears the field; with Shift held the value stays as it was.
    QTest::keyClick(only, Qt::Key_Delete, Qt::ShiftModifier);
    EXPECT_EQ(value(doc, "PAYX18NOTE1").toString(), QStringLiteral("n"));
    QTest::keyClick(only, Qt::Key_Delete);
    // The cleared field holds null and not an empty text, so it counts as having no value.
    EXPECT_TRUE(value(doc, "PAYX18NOTE1").isNull());
    EXPECT_TRUE(only->text().isEmpty());

    QLineEdit *note2 = edit(&card, "PAYX28NOTE2");
    note2->selectAll();
    // Inserted in one go, as a paste would be. The breaks are removed and not turned into spaces,
    // so "one", "two" and "three" run together, and the data set gets the same text as the editor.
    note2->insert(QStringLiteral("one\r\ntwo\nthree"));
    EXPECT_EQ(note2->text(), QStringLiteral("onetwothree"));
    EXPECT_EQ(value(doc, "PAYX28NOTE2").toString(), QStringLiteral("onetwothree"));
    doc->DataSet->cancel();
    doc->InUse = false;
}

TEST_F(DocCardEditTest, ChoiceGroupKeepsOneFieldFilled) {
    insert("SGROUPITEM", {{"ID_SGROUPITEM", 7}, {"CODE", 7}});
    // LEFT is an SQL keyword, so the column name has to carry its own quotes.
    insert("NGROUPITEM", {{"ID_NGROUPITEM", 1},
                          {"ID_NFORM", LeafForm},
                          {"ID_SGROUPITEM", 7},
                          {"NAME", "Выбор"},
                          {"TOP", 10},
                          {"\"LEFT\"", 10},
                          {"HEIGHT", 100},
                          {"WIDTH", 300}});
    db::Query(DM->OSMain)
        .execute("update " + table("NFIELD") +
                 " set ID_NGROUPITEM = 1 where ID_NFIELD in (3102, 3202)");
    DM->OSMain.commit();
    // The groups and the fields' membership were changed in the tables, so pooled documents are
    // released and the form is read afresh.
    ReleaseAllDocs();
    TDoc *doc = openDoc();
    TfrmMaket card(doc, 2);
    card.BuildLayout();
    auto *first = card.findChild<QRadioButton *>(QStringLiteral("PAYX18NOTE1_choice"));
    auto *second = card.findChild<QRadioButton *>(QStringLiteral("PAYX28NOTE2_choice"));
    ASSERT_TRUE(first && second);
    // Both fields hold "n" at the start, which a choice group does not allow for long; the first
    // one is taken as the choice and the second is locked.
    EXPECT_TRUE(first->isChecked());
    EXPECT_TRUE(edit(&card, "PAYX28NOTE2")->isReadOnly());
    // The click moves the choice: NOTE1 is locked and set to null, while NOTE2 is unlocked and
    // keeps the "n" it already had.
    second->click();
    EXPECT_TRUE(second->isChecked() && !first->isChecked());
    EXPECT_FALSE(edit(&card, "PAYX28NOTE2")->isReadOnly());
    EXPECT_TRUE(edit(&card, "PAYX18NOTE1")->isReadOnly());
    EXPECT_TRUE(value(doc, "PAYX18NOTE1").isNull());
    EXPECT_EQ(value(doc, "PAYX28NOTE2").toString(), QStringLiteral("n"));
    first->click();
    EXPECT_TRUE(value(doc, "PAYX28NOTE2").isNull());
    doc->DataSet->cancel();
    doc->InUse = false;
}

// A container holding a field that comes late in the form's field list stands first in the Tab
// chain; the card still opens in the first field of the list that takes input.
TEST_F(DocCardEditTest, ACardWithAContainerOpensInTheFirstFieldOfTheList) {
    // A panel (kind 1).
    const QVariant panel =
        scalar("select ID_SGROUPITEM from " + table("SGROUPITEM") + " where CODE = 1");
    ASSERT_FALSE(panel.isNull());
    insert("NGROUPITEM", {{"ID_NGROUPITEM", 1},
                          {"ID_NFORM", LeafForm},
                          {"ID_SGROUPITEM", panel},
                          {"NAME", "Панель"},
                          {"TOP", 10},
                          {"\"LEFT\"", 10},
                          {"HEIGHT", 100},
                          {"WIDTH", 300}});
    // Only NOTE2 goes into the panel; the fields listed before it stay directly on the card.
    db::Query(DM->OSMain)
        .execute("update " + table("NFIELD") + " set ID_NGROUPITEM = 1 where ID_NFIELD = 3202");
    DM->OSMain.commit();
    ReleaseAllDocs();
    TDoc *doc = openDoc();
    TfrmMaket card(doc, 2);
    card.BuildLayout();
    QWidget *inContainer = edit(&card, "PAYX28NOTE2");
    ASSERT_TRUE(inContainer);
    QWidget *firstListed = nullptr;
    // Takes the first field in list order that has a control able to take focus, passing over
    // fields without one.
    for (const auto &f : doc->Fields)
        if (f->Control && f->Control->focusPolicy() != Qt::NoFocus) {
            firstListed = f->Control;
            break;
        }
    ASSERT_TRUE(firstListed);
    // Guards the test itself: if the field in the panel were also the first in the list, opening
    // in the right field would prove nothing.
    ASSERT_NE(firstListed, inContainer);
    EXPECT_EQ(card.firstEditable(), firstListed);
    card.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    QApplication::setActiveWindow(&card);
    // Focus arrives with later events, so it is polled for up to 10 seconds. card.focusWidget() is
    // the card's own record of its focused child and does not depend on the window being active.
    EXPECT_TRUE(QTest::qWaitFor([&] { return card.focusWidget() == firstListed; }, 10000))
        << (card.focusWidget() ? card.focusWidget()->objectName().toStdString() : "none");
    doc->InUse = false;
}

TEST_F(DocCardEditTest, ExitBuiltInClosesAModalCardAndBusyComesBack) {
    TDoc *doc = openDoc();
    Field *note1 = doc->FieldByName(QStringLiteral("PAYX18NOTE1"));
    note1->chkFile = QStringLiteral("CARD");
    note1->chkProc = QStringLiteral("Leave");
    // Cleared first, so that the true checked after closing can only come from this card.
    RefreshRequested = false;
    // Queued before the blocking call below, so that the field is left while the card's modal loop
    // is running.
    QTimer::singleShot(0, [this] {
        auto *card = qobject_cast<TfrmMaket *>(QApplication::activeModalWidget());
        ASSERT_TRUE(card);
        card->FieldExit(edit(card, "PAYX18NOTE1"));
    });
    // Leave also answers false, which as a check would keep the user in the field; the requested
    // exit still closes the card, with 0 because neither next nor back was chosen.
    EXPECT_EQ(ShowDocumentCardModal(doc, 2, QString(), QString()), 0);
    EXPECT_TRUE(RefreshRequested);
    EXPECT_FALSE(Busy);
    EXPECT_FALSE(ExitRequested && Busy);
    doc->InUse = false;
}

TEST_F(DocCardEditTest, SaveMacroAnsweringFalseSavesNothing) {
    TDoc *doc = openDoc();
    // These are the document's own check settings, asked when it is saved, and not those of a
    // single field.
    doc->chkFile = QStringLiteral("CARD");
    doc->chkProc = QStringLiteral("Refuse");
    TfrmMaket card(doc, 2);
    card.BuildLayout();
    QLineEdit *e = edit(&card, "PAYX28NOTE2");
    e->selectAll();
    QTest::keyClicks(e, QStringLiteral("x"));
    EXPECT_FALSE(card.SaveDocument());
    EXPECT_TRUE(boxes.isEmpty());
    // Read from the table: the typed "x" never got there, although it is still pending in the data
    // set until the cancel below.
    EXPECT_EQ(scalar("select NOTE2 from " + table("PAYX2") + " where ID_PAYM = 700").toString(),
              QStringLiteral("n"));
    doc->DataSet->cancel();
    doc->InUse = false;
}

TEST_F(DocCardEditTest, FieldMacroMovingTheDocumentRelaysTheCard) {
    TDoc *doc = openDoc();
    Field *note1 = doc->FieldByName(QStringLiteral("PAYX18NOTE1"));
    // The macro is attached as the field's lookup, so it runs from the button and not as a check
    // on leaving the field.
    note1->IsLkp = true;
    note1->lkpFile = QStringLiteral("CARD");
    note1->lkpProc = QStringLiteral("Move");
    TfrmMaket card(doc, 2);
    // Linked by hand because this card was not opened through ShowDocumentCard. After the move the
    // link has to be found on the new document.
    doc->Card = &card;
    card.BuildLayout();
    ASSERT_TRUE(edit(&card, "PAYX18NOTE1"));
    card.MacButtonClick(edit(&card, "PAYX18NOTE1"));
    // The move gives the card another document object, so from here on the test reads
    // card.document() and no longer doc.
    ASSERT_NE(card.document(), doc);
    EXPECT_EQ(card.document()->FormId, SiblingForm);
    EXPECT_EQ(card.document()->Card, &card);
    EXPECT_EQ(card.windowTitle(), QStringLiteral("5 / 77  Sibling"));
    EXPECT_FALSE(edit(&card, "PAYX18NOTE1")) << "the sibling form shows none of the leaf's fields";
    EXPECT_TRUE(RefreshRequested);
    EXPECT_FALSE(Busy);
}
