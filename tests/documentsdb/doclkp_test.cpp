// Lookups of a document resolved through a reference book, and the display columns of
// reference fields.
#include "docfixture.h"

#include "db/dataset.h"
#include "references/references.h"

class DocLookupTest : public DocTest {
protected:
    void SetUp() override {
        DocTest::SetUp();
        RegisterDocumentLookups();
        // Book 1 over SSTATE; book 2 loses its FORM row once the document is built.
        stateBook();
        insert("FORM", {{"ID_FORM", 2}, {"CODE", 2}, {"TEXT", "B"}, {"ID_NTABLE", 5}});
        insert("FIELD", {{"ID_FIELD", 21}, {"ID_FORM", 2}, {"NAME", "CODE"}, {"ORDERFIELD", 1}});
        db::Query(DM->OSMain)
            .execute("update " + table("NFIELD") +
                     " set ISLKP = 1 where ID_NFIELD in (3102, 3202, 3012)");
        // NOTE1 finds a state by its text and fills NOTE2 with the code; NOTE2 finds the state
        // by the code and fills AMOUNT with the id; AMOUNT looks into the book that goes away.
        lookup(1, 3102, 1, {{3102, 11, 1}, {3202, 12, 0}});
        lookup(2, 3202, 1, {{3202, 12, 1}, {3012, 13, 0}});
        lookup(3, 3012, 2, {{3012, 21, 1}});
        DM->OSMain.commit();
    }

    TDoc *openDoc(qint64 id) {
        makePayment(id);
        DM->OSMain.commit();
        TDoc *doc = AcquireDoc(LeafForm, 0, 0);
        EXPECT_TRUE(doc->Open(id, 0)) << doc->LastError.toStdString();
        db::Query(DM->OSMain).execute("delete from " + table("FIELD") + " where ID_FORM = 2");
        db::Query(DM->OSMain).execute("delete from " + table("FORM") + " where ID_FORM = 2");
        DM->OSMain.commit();
        return doc;
    }

    void resolveFromNote1(TDoc *doc, const QString &note1) {
        doc->DataSet->setValue("PAYX18NOTE1", note1);
        doc->SetLookupsPending(false);
        doc->FieldByName("PAYX18NOTE1")->Lkp->Pending = true;
        doc->ResolveLookups();
    }
};

TEST_F(DocLookupTest, ChainResolvesInOneCallAndAMissingBookEndsIt) {
    TDoc *doc = openDoc(80);
    ASSERT_EQ(doc->Lookups.size(), 3);
    const TLkp *first = doc->FieldByName("PAYX18NOTE1")->Lkp.get();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->Fields.size(), 2u);
    EXPECT_EQ(first->Fields[0]->ChildName, "TEXT");
    EXPECT_TRUE(first->Fields[0]->ISKEY);
    EXPECT_EQ(first->Fields[1]->Target, doc->FieldByName("PAYX28NOTE2"));

    resolveFromNote1(doc, "S3");
    EXPECT_EQ(doc->DataSet->value("PAYX28NOTE2").toInt(), 3);
    EXPECT_EQ(doc->DataSet->value("PAYM8AMOUNT").toInt(), 3);
    EXPECT_EQ(doc->DataSet->value("PAYX18NOTE1").toString(), "S3") << "the key is not copied";
    for (const TLkp *l : doc->Lookups) {
        EXPECT_FALSE(l->Pending);
        EXPECT_EQ(l->Spr, nullptr);
    }

    // No matching row: the targets become empty, down the chain.
    resolveFromNote1(doc, "none");
    EXPECT_TRUE(doc->DataSet->value("PAYX28NOTE2").isNull());
    EXPECT_TRUE(doc->DataSet->value("PAYM8AMOUNT").isNull());
}

TEST_F(DocLookupTest, UpdRefFieldReadsTheShownColumnByTheTypedKey) {
    TDoc *doc = openDoc(90);
    EXPECT_EQ(doc->DataSet->value("PAYM8ID_NFORM8CODE").toInt(), 103);
    doc->DataSet->setValue("PAYM8ID_NFORM", SiblingForm);
    ASSERT_TRUE(doc->UpdRefField()) << doc->LastError.toStdString();
    EXPECT_EQ(doc->DataSet->value("PAYM8ID_NFORM8CODE").toInt(), 104);
    doc->DataSet->setValue("PAYM8ID_NFORM", 424242); // no such form: the column stays
    ASSERT_TRUE(doc->UpdRefField());
    EXPECT_EQ(doc->DataSet->value("PAYM8ID_NFORM8CODE").toInt(), 104);
    doc->DataSet->setValue("PAYM8ID_NFORM", QVariant());
    ASSERT_TRUE(doc->UpdRefField());
    EXPECT_EQ(doc->DataSet->value("PAYM8ID_NFORM8CODE").toInt(), 104);
}
