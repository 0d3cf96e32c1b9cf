// The document handed to macros: the change of form from a macro, the card's INIT macro, the
// print macro, and lookups resolved through reference books.
#include "docfixture.h"

#include "core/toolsbtr.h"
#include "db/dataset.h"
#include "exchange/fieldcodec.h"
#include "macro/kavpaydoc.h"

namespace {

// Each function raises a script error on any mismatch, which the C++ side sees as a failed run.
// Move presets err to "x", so success has to clear the text as well as return true, then repeats
// the call without err on the document that now has form 1004, which must succeed too.
const char *ChangeFormModule = R"(
function Move(doc)
  local err = Ref("x")
  if not DocChangeForm(doc, 1004, err) then error(err.value) end
  if err.value ~= "" then error("text left") end
  if not DocChangeForm(doc, 1004) then error("again") end
  return doc
end
function Expect(text, doc)
  local err = Ref("")
  if DocChangeForm(doc, 1004, err) then error("moved") end
  if err.value ~= text then error(err.value) end
end
function WrongFirst(text, doc)
  local err = Ref("")
  if DocChangeForm(1, 1004, err) or err.value ~= text then error(err.value) end
end
function WrongSecond(text, doc)
  local err = Ref("")
  if DocChangeForm(doc, "1004", err) or err.value ~= text then error(err.value) end
end
)";

} // namespace

class DocMacroTest : public DocTest {
protected:
    void SetUp() override {
        DocTest::SetUp();
        writeModule("CHANGE.MAC", QString::fromUtf8(ChangeFormModule));
        // The bridge rolls the shared session back after a run unless a step transaction is on.
        StepTransactionActive = true;
    }
    // The parameter hides the fixture's table() helper, hence the explicit this-> when the name is
    // built.
    int rows(const QString &table, qint64 id) {
        return scalar(QStringLiteral("select count(*) from %1 where ID_PAYM = %2")
                          .arg(this->table(table))
                          .arg(id))
            .toInt();
    }
    // The text goes to the script ahead of the document, matching the (text, doc) order of Expect,
    // WrongFirst and WrongSecond.
    bool runWithText(const QString &proc, TDoc *doc, const QString &text) {
        return RunDocMacroStr("CHANGE", proc, text, doc);
    }
};

TEST_F(DocMacroTest, DocChangeFormMovesBetweenSiblingForms) {
    makePayment(50);
    DM->OSMain.commit();
    // Context 2 and menu item 9 are nonzero so that their transfer to the new document can be told
    // from defaults.
    TDoc *doc = AcquireDoc(LeafForm, 2, 9);
    ASSERT_TRUE(doc->Open(50, 0));
    KavObject *out = nullptr;
    ASSERT_TRUE(RunDocMacroObj("CHANGE", "Move", doc, &out))
        << (shown + logLines).join(QLatin1Char('\n')).toStdString();
    ASSERT_NE(out, nullptr);
    TKavPayDoc *object = TKavPayDoc::Of(out);
    ASSERT_NE(object, nullptr);
    // The document is taken from the wrapper before Release, after which the wrapper must not be
    // touched.
    TDoc *moved = object->GetDoc();
    object->Release();
    ASSERT_NE(moved, doc);
    EXPECT_EQ(moved->FormId, SiblingForm);
    EXPECT_EQ(moved->DocId, 50);
    EXPECT_EQ(moved->Version, 1);
    EXPECT_EQ(moved->Context, 2);
    EXPECT_EQ(moved->MenuItemId, 9);
    EXPECT_TRUE(moved->InUse);
    EXPECT_FALSE(doc->InUse);
    EXPECT_EQ(rows("PAYX2", 50), 0) << "the old extension row is gone";
    EXPECT_EQ(rows("PAYX3", 50), 1);
    // The row for the new form starts out empty; nothing from the old extension row is carried
    // into NOTE3.
    EXPECT_TRUE(scalar("select NOTE3 from " + table("PAYX3") + " where ID_PAYM = 50").isNull());
    EXPECT_EQ(rows("PAYX1", 50), 1) << "the shared table is kept";
    EXPECT_EQ(scalar("select ID_NFORM from " + table("PAYM") + " where ID_PAYM = 50").toInt(),
              SiblingForm);
    EXPECT_EQ(moved->DataSet->value("PAYX38ID_PAYM").toLongLong(), 50);
}

TEST_F(DocMacroTest, DocChangeFormFailureLeavesNothingMoved) {
    makePayment(60);
    DM->OSMain.commit();
    TDoc *doc = AcquireDoc(LeafForm, 0, 0);
    ASSERT_TRUE(doc->Open(60, 0));
    // A second connection commits another VERSIONREC after the document was opened, so the
    // document holds an outdated version and the form change must be refused. Changing the row
    // before Open would let the document read version 3 and lose the conflict.
    auto other = db.open();
    db::Query(*other).execute("update " + table("PAYM") + " set VERSIONREC = 3 where ID_PAYM = 60");
    other->commit();
    EXPECT_TRUE(runWithText("Expect", doc, QStringLiteral("Не удалось изменить ИД формы")))
        << shown.join('\n').toStdString();
    EXPECT_EQ(rows("PAYX2", 60), 1);
    EXPECT_EQ(rows("PAYX3", 60), 0);
    EXPECT_EQ(scalar("select ID_NFORM from " + table("PAYM") + " where ID_PAYM = 60").toInt(),
              LeafForm);
    EXPECT_TRUE(doc->InUse);

    // The type checks are told apart by message: a number stands in for the document in the first
    // call, a string for the form id in the second.
    EXPECT_TRUE(
        runWithText("WrongFirst", doc, QStringLiteral("Неправильный тип первого параметра")))
        << shown.join('\n').toStdString();
    EXPECT_TRUE(
        runWithText("WrongSecond", doc, QStringLiteral("Неправильный тип второго параметра")))
        << shown.join('\n').toStdString();
}

TEST_F(DocMacroTest, CardRunsInitOnlyForNewDocumentsAndPrintSetsTheCurrentDocument) {
    writeModule("INIT.MAC", QStringLiteral("function Init(doc) print('INIT RAN') end\n"));
    writeModule("ROOT.MAC", QStringLiteral("function PrintLeaf(doc) print('PRINTED') end\n"));
    QStringList cards;
    // The stub records its arguments and returns 2, which ShowCard must pass on. It captures the
    // local list by reference, so it has to be removed before the test ends.
    documentCardLinks().showCardModal = [&](TDoc *d, bool edit, const QString &next,
                                            const QString &back) {
        cards << QStringLiteral("%1 %2 %3 %4").arg(d->FormId).arg(edit).arg(next, back);
        return 2;
    };
    makePayment(70);
    DM->OSMain.commit();
    TDoc *doc = AcquireDoc(LeafForm, 0, 0);
    ASSERT_TRUE(doc->Open(70, 0));
    EXPECT_EQ(doc->ShowCard(true, "N", false, 33, "B"), 2);
    EXPECT_EQ(doc->EditRightId, 33);
    EXPECT_FALSE(shown.join('\n').contains("INIT RAN"));
    // Opening id 0 makes a new document, the case in which INIT must run; document 70 above
    // already exists.
    ASSERT_TRUE(doc->Open(0, 0));
    EXPECT_EQ(doc->ShowCard(true, "N", false, 0, "B"), 2);
    EXPECT_TRUE(shown.join('\n').contains("INIT RAN"));
    EXPECT_EQ(cards, QStringList({"1003 1 N B", "1003 1 N B"}));
    // With no card handler installed, the next ShowCard has to throw.
    documentCardLinks() = {};
    try {
        doc->ShowCard(false, {}, true, 0, {});
        ADD_FAILURE();
    } catch (const std::exception &) {
    }

    shown.clear();
    PrintDocumentRow(LeafForm, 70);
    EXPECT_TRUE(shown.join('\n').contains("PRINTED"));
    // The global must not keep pointing at the printed document once printing is over.
    EXPECT_EQ(CurrentDocument, nullptr);
    TDoc *sibling = AcquireDoc(SiblingForm, 0, 0);
    shown.clear();
    sibling->PRNPROC.clear();
    sibling->Print(); // no print procedure: nothing runs
    EXPECT_TRUE(shown.isEmpty());
}

TEST_F(DocTest, SendKviQueuesAReceiptThatReadsBack) {
    insert("NODE", {{"ID_NODE", 40}, {"CODE", 5}, {"TEXT", "Филиал"}});
    // Both nodes share code 5 and the higher id is inserted first, so picking the first inserted
    // row would give 40 instead of 30.
    insert("NODE", {{"ID_NODE", 30}, {"CODE", 5}, {"TEXT", "Филиал 2"}});
    makePayment(500);
    // Error 7 is what the receipt later carries as code 7 with text "E7".
    db::Query(DM->OSMain)
        .execute("update " + table("PAYM") + " set ID_SERROR = 7 where ID_PAYM = 500");
    DM->OSMain.commit();
    TDoc *doc = AcquireDoc(LeafForm, 0, 0);
    ASSERT_TRUE(doc->Open(500, 0));
    EXPECT_EQ(doc->SendKvi("KVIT"), 1) << doc->LastError.toStdString();

    db::Query q(DM->OSMain,
                "select IO, ID_NODE, SEANS, KIND, TYP, COUNTREC, VARLEN from " + table("GBUF"));
    q.execute();
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.field(0).toInt(), 1);
    EXPECT_EQ(q.field(1).toInt(), 30) << "the lowest row of the node";
    EXPECT_EQ(q.field(2).toInt(), 0);
    EXPECT_EQ(q.field(3).toInt(), 0);
    EXPECT_EQ(q.field(4).toString(), "KVIT");
    EXPECT_EQ(q.field(5).toInt(), 1);
    // The text is turned back into OEM bytes because the lengths inside the record count bytes.
    const QByteArray record = TextToOem(q.field(6).toString());
    EXPECT_FALSE(q.next());

    FieldCursor c(record);
    int digit = -1;
    QString kind, text;
    qint32 length = 0, node = 0, nodePayment = 0, code = 0, textLength = 0;
    QDateTime at;
    // Each read advances the cursor, so the && chain fixes the field order and stops at the first
    // failure.
    ASSERT_TRUE(GetDigit(c, digit) && GetOemString(c, 9, kind) && GetInt9(c, length));
    EXPECT_EQ(digit, 0);
    EXPECT_EQ(kind, "KVIT");
    // This must be checked before reading on: the length covers the bytes after itself.
    EXPECT_EQ(length, c.remaining());
    ASSERT_TRUE(GetInt9(c, node) && GetInt9(c, nodePayment) && c.skip(183) && GetInt9(c, code) &&
                GetInt9(c, textLength) && GetOemString(c, textLength, text) && GetDateTime(c, at));
    // The record names the node by its code, 5, while the queue row refers to it by row id, 30.
    EXPECT_EQ(node, 5);
    EXPECT_EQ(nodePayment, 77);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(text, "E7");
    EXPECT_LE(qAbs(at.secsTo(QDateTime::currentDateTime())), 5);
    EXPECT_EQ(c.remaining(), 0);

    // Another version queues nothing; a payment from an unknown node is refused and logged.
    doc->Version = 7;
    EXPECT_EQ(doc->SendKvi("KVIT"), 0);
    // The document is not reopened, so the 9 in the error text shows that the node is read from
    // the table at sending time.
    db::Query(DM->OSMain)
        .execute("update " + table("PAYM") + " set NODEID = 9 where ID_PAYM = 500");
    // The version is put back so that the refusal comes from the node and not from the version
    // check.
    doc->Version = 1;
    EXPECT_EQ(doc->SendKvi("KVIT"), 0);
    const QString expected = QStringLiteral("Отправка квитанции на документа ИД 500: ");
    EXPECT_TRUE(doc->LastError.startsWith(expected)) << doc->LastError.toStdString();
    EXPECT_TRUE(doc->LastError.contains("Не найден узел 9 для квитанции документа ИД 500"));
    EXPECT_TRUE(logged(expected));
    // The receipt from the first call is still the sole row; neither refusal added one.
    EXPECT_EQ(scalar("select count(*) from " + table("GBUF")).toInt(), 1);
}
