// The document card over a demo payment: editors named after their columns show the record.
#include "docfixture.h"

#include "forms/forms.h"

#include <QLabel>
#include <QLineEdit>

class DocCardTest : public DocTest {};

TEST_F(DocCardTest, CardShowsTheDocumentsValuesInNamedEditors) {
    makePayment(501, 1, QStringLiteral("примечание"));
    DM->OSMain.commit();
    TDoc *doc = AcquireDoc(LeafForm, 0, 0);
    ASSERT_TRUE(doc->Open(501, 0));
    InstallDocumentCard();
    TfrmMaket card(doc, 2);
    card.BuildLayout();
    EXPECT_EQ(card.windowTitle(), QStringLiteral("5 / 77  Leaf"));
    auto *note1 = card.findChild<QLineEdit *>(QStringLiteral("PAYX18NOTE1"));
    auto *note2 = card.findChild<QLineEdit *>(QStringLiteral("PAYX28NOTE2"));
    auto *node = card.findChild<QLineEdit *>(QStringLiteral("PAYM8NODEPAYMENTID"));
    ASSERT_TRUE(note1 && note2 && node);
    EXPECT_EQ(note1->text(), QStringLiteral("примечание"));
    EXPECT_EQ(note2->text(), QStringLiteral("примечание"));
    EXPECT_EQ(node->text(), QStringLiteral("77"));
    // Edit mode 2: ISEDIT 0 read-only, 1 editable; a calculated field is always read-only.
    for (int isEdit : {0, 1}) {
        doc->FieldByName(QStringLiteral("PAYX18NOTE1"))->IsEdit = isEdit;
        card.BuildLayout();
        auto *e = card.findChild<QLineEdit *>(QStringLiteral("PAYX18NOTE1"));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->isReadOnly(), isEdit == 0) << isEdit;
    }
    auto *calc = card.findChild<QLineEdit *>(QStringLiteral("SSTATE8TEXT"));
    ASSERT_TRUE(calc);
    EXPECT_TRUE(calc->isReadOnly());
    EXPECT_EQ(calc->text(), QStringLiteral("S1"));
    // A second layout replaces the first: one editor per field, no labels left over.
    const int labels = card.findChildren<QLabel *>().size();
    card.BuildLayout();
    EXPECT_EQ(card.findChildren<QLabel *>().size(), labels);
    EXPECT_EQ(card.findChildren<QLineEdit *>(QStringLiteral("PAYX18NOTE1")).size(), 1);
    doc->InUse = false;
}

TEST_F(DocCardTest, ModelessCardThroughTheDocumentsEntryPoint) {
    makePayment(502);
    DM->OSMain.commit();
    TDoc *doc = AcquireDoc(LeafForm, 0, 0);
    ASSERT_TRUE(doc->Open(502, 0));
    InstallDocumentCard();
    EXPECT_EQ(ShowDocumentCard(doc, false), 0);
    auto *card = qobject_cast<TfrmMaket *>(doc->Card);
    ASSERT_TRUE(card);
    EXPECT_TRUE(card->statusPanel()->isVisibleTo(card));
    EXPECT_GE(card->width(), 664 + 25 + 5);
    delete card;
    doc->Card = nullptr;
    doc->InUse = false;
}
