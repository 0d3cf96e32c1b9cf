// Opening and saving documents under record versions, the pre-commit macro, and the state
// change with its history.
#include "docfixture.h"

#include "db/dataset.h"

#include <QDateTime>

// Each test stores a payment with makePayment or starts a new one with Open(0, 0), works on the
// document's DataSet, and then compares the document's own fields with what plain SQL finds in the
// tables. Data set names join table and column with an 8: PAYX18NOTE1 is NOTE1 of PAYX1.
class DocSaveTest : public DocTest {
protected:
    // Version 0 takes whatever version is stored. A failed Open is reported but does not stop the
    // test, so the document comes back either way.
    TDoc *open(qint64 id, qint64 version = 0) {
        TDoc *doc = AcquireDoc(LeafForm, 0, 0);
        EXPECT_TRUE(doc->Open(id, version)) << doc->LastError.toStdString();
        return doc;
    }
    // Reads the number from the table, not from the document, so a save that raised only one of
    // them shows up.
    qint64 version(qint64 id) {
        return scalar(QStringLiteral("select VERSIONREC from %1 where ID_PAYM = %2")
                          .arg(table("PAYM"))
                          .arg(id))
            .toLongLong();
    }
};

TEST_F(DocSaveTest, OpenByVersion) {
    makePayment(10);
    db::Query(DM->OSMain)
        .execute("update " + table("PAYM") + " set VERSIONREC = 4 where ID_PAYM = 10");
    DM->OSMain.commit();

    // makePayment leaves version 1, so the 4 can only have come from the stored row.
    TDoc *doc = open(10, 0);
    EXPECT_EQ(doc->Version, 4);
    EXPECT_FALSE(doc->IsNew);
    EXPECT_EQ(doc->NodeId, 5);
    EXPECT_EQ(doc->NodePaymentId, 77);
    EXPECT_EQ(doc->StateId, 1);
    EXPECT_EQ(doc->DataSet->value("PAYX18NOTE1").toString(), "n");
    EXPECT_EQ(doc->DataSet->value("PAYM8ID_NFORM8CODE").toInt(), 103);
    EXPECT_EQ(doc->DataSet->value("ST8TEXT").toString(), "S1");

    // The same object is opened three more times: 4 equals the stored version, 3 is stale and
    // refused, and 11 has no row, so even version 0 fails.
    EXPECT_TRUE(doc->Open(10, 4));
    EXPECT_FALSE(doc->Open(10, 3));
    EXPECT_EQ(doc->LastError,
              QStringLiteral("Документ не найден. Вероятно он изменен другим пользователем"));
    EXPECT_FALSE(doc->Open(11, 0));
}

TEST_F(DocSaveTest, UpdateWritesChangedColumnsUnderTheVersion) {
    makePayment(20);
    DM->OSMain.commit();
    TDoc *doc = open(20);
    // Only a column of PAYX1 changes, yet the save raises the version of the main row in PAYM from
    // 1 to 2.
    doc->DataSet->setValue("PAYX18NOTE1", "changed");
    ASSERT_TRUE(doc->Save(false)) << doc->LastError.toStdString();
    EXPECT_EQ(doc->Version, 2);
    EXPECT_EQ(version(20), 2);
    EXPECT_EQ(scalar("select NOTE1 from " + table("PAYX1") + " where ID_PAYM = 20").toString(),
              "changed");
    EXPECT_EQ(scalar("select VERSIONREC from " + table("PAYX2") + " where ID_PAYM = 20").toInt(), 1)
        << "extension versions are compared, not raised";
    EXPECT_FALSE(DM->OSMain.inTransaction());

    // A second session changes the document meanwhile.
    auto other = db.open();
    // The document still holds version 2 while the row now says 9, so the next save finds no match
    // and must store nothing.
    db::Query(*other).execute("update " + table("PAYM") + " set VERSIONREC = 9 where ID_PAYM = 20");
    other->commit();
    doc->DataSet->setValue("PAYM8AMOUNT", 99);
    EXPECT_FALSE(doc->Save(false));
    EXPECT_EQ(doc->LastError, QStringLiteral("Документ был изменен другим пользователем"));
    EXPECT_EQ(doc->Version, 2) << "a rolled-back save leaves the version";
    EXPECT_EQ(doc->DataSet->value("PAYM8VERSIONREC").toLongLong(), 2);
    // The data set stays in Edit, so the user's unsaved amount is not thrown away with the failed
    // save.
    EXPECT_EQ(doc->DataSet->state(), db::DataSet::State::Edit);
    EXPECT_EQ(scalar("select NOTE1 from " + table("PAYX1") + " where ID_PAYM = 20").toString(),
              "changed");
}

TEST_F(DocSaveTest, NewDocumentInsertsMainThenExtensions) {
    TDoc *doc = AcquireDoc(LeafForm, 0, 0);
    // Id 0 starts a new document: nothing is read, and the form passed to AcquireDoc is already
    // filled in as ID_NFORM.
    ASSERT_TRUE(doc->Open(0, 0));
    EXPECT_TRUE(doc->IsNew);
    EXPECT_EQ(doc->DataSet->state(), db::DataSet::State::Insert);
    EXPECT_EQ(doc->DataSet->value("PAYM8ID_NFORM").toInt(), LeafForm);
    doc->DataSet->setValue("PAYM8ID_SSTATE", 2);
    doc->DataSet->setValue("PAYX18NOTE1", "one");
    doc->DataSet->setValue("PAYX28NOTE2", "two");
    ASSERT_TRUE(doc->Save(false)) << doc->LastError.toStdString();
    EXPECT_FALSE(doc->IsNew);
    ASSERT_GT(doc->DocId, 0);
    EXPECT_EQ(doc->Version, 1);
    const QString id = QString::number(doc->DocId);
    EXPECT_EQ(scalar("select ID_NFORM from " + table("PAYM") + " where ID_PAYM = " + id).toInt(),
              LeafForm);
    EXPECT_EQ(scalar("select NOTE1 from " + table("PAYX1") + " where ID_PAYM = " + id).toString(),
              "one");
    EXPECT_EQ(scalar("select NOTE2 from " + table("PAYX2") + " where ID_PAYM = " + id).toString(),
              "two");
    // The test never sets this key: the save gives the new DocId to the extension rows as well.
    EXPECT_EQ(doc->DataSet->value("PAYX28ID_PAYM").toLongLong(), doc->DocId);

    // The saved document opens again and saves by its version.
    ASSERT_TRUE(doc->Open(doc->DocId, 1));
    doc->DataSet->setValue("PAYX28NOTE2", "three");
    ASSERT_TRUE(doc->Save(false)) << doc->LastError.toStdString();
    EXPECT_EQ(doc->Version, 2);
}

TEST_F(DocSaveTest, KeysAbove32BitsOpenAndSave) {
    // The key is above 4294967296; cut to 32 bits it would become 705032704, which has no row.
    const qint64 big = 5000000000LL;
    makePayment(big);
    DM->OSMain.commit();
    TDoc *doc = open(big);
    EXPECT_EQ(doc->DocId, big);
    doc->DataSet->setValue("PAYX28NOTE2", "big");
    ASSERT_TRUE(doc->Save(false)) << doc->LastError.toStdString();
    EXPECT_EQ(version(big), 2);
    EXPECT_EQ(
        scalar("select NOTE2 from " + table("PAYX2") + " where ID_PAYM = 5000000000").toString(),
        "big");
}

TEST_F(DocSaveTest, DeleteThroughTheDataSetChangesNothing) {
    makePayment(30);
    DM->OSMain.commit();
    TDoc *doc = open(30);
    // Deleting drops the row from the fetched rows only; the stored payment must survive.
    doc->DataSet->deleteCurrent();
    EXPECT_EQ(doc->DataSet->fetchedRows(), 0);
    EXPECT_EQ(scalar("select count(*) from " + table("PAYM") + " where ID_PAYM = 30").toInt(), 1);
}

TEST_F(DocSaveTest, PreCommitMacroAnsweringFalseRollsBack) {
    writeModule("PRE.MAC", QStringLiteral("function No(doc) seen = 1 return false end\n"
                                          "function Yes(doc) return true end\n"));
    makePayment(40);
    DM->OSMain.commit();
    TDoc *doc = open(40);
    // The module is named without its .MAC extension.
    doc->PreCommitFile = "PRE";
    doc->PreCommitProc = "No";
    doc->DataSet->setValue("PAYX18NOTE1", "lost");
    EXPECT_FALSE(doc->Save(false));
    EXPECT_EQ(doc->LastError,
              QStringLiteral("Макрос предкоммита вернул FALSE. Обновление записи отменено"));
    EXPECT_FALSE(StepTransactionActive);
    EXPECT_EQ(scalar("select NOTE1 from " + table("PAYX1") + " where ID_PAYM = 40").toString(),
              "n");
    EXPECT_EQ(doc->Version, 1);

    // The refused edit is still in the data set, so this save stores "lost" without setting the
    // value again.
    doc->PreCommitProc = "Yes";
    ASSERT_TRUE(doc->Save(false)) << doc->LastError.toStdString();
    EXPECT_EQ(scalar("select NOTE1 from " + table("PAYX1") + " where ID_PAYM = 40").toString(),
              "lost");

    TDoc *fresh = AcquireDoc(LeafForm, 0, 0);
    ASSERT_TRUE(fresh->Open(0, 0));
    fresh->PreCommitFile = "PRE";
    fresh->PreCommitProc = "No";
    EXPECT_FALSE(fresh->Save(false));
    EXPECT_EQ(fresh->LastError,
              QStringLiteral("Макрос предкоммита вернул FALSE. Вставка отменена"));
    // A refused insert leaves the document new and without a key, so it can be saved again; the
    // one row counted below is payment 40.
    EXPECT_TRUE(fresh->IsNew);
    EXPECT_EQ(fresh->DocId, 0);
    EXPECT_EQ(scalar("select count(*) from " + table("PAYM")).toInt(), 1);
}
