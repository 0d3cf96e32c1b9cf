// The document object built from form metadata and the pool that hands it out.
#include "docfixture.h"

#include "core/apperror.h"
#include "db/dataset.h"
#include "forms/formsmsg.h"

namespace {

// Matching ignores case, so the checks on generated SQL hold whatever case its names are written
// in.
int count(const QString &text, const QString &part) {
    return int(text.count(part, Qt::CaseInsensitive));
}

} // namespace

// Five layout rows are added to the fixture's form chain, then the built document is checked in
// turn: the chain itself, inherited properties, the SQL lists, the extension key and the layout
// tree.
TEST_F(DocTest, ThreeLevelFormIsBuiltFromItsChain) {
    insert("NGROUPITEM", {{"ID_NGROUPITEM", 1},
                          {"ID_NFORM", LeafForm},
                          {"ID_SGROUPITEM", 1},
                          {"NAME", "A"},
                          {"TOP", 0},
                          {"\"LEFT\"", 10},
                          {"HEIGHT", 50},
                          {"WIDTH", 100}});
    // ID_NGROUPITEM_PARENT nests this row under row 1, and the next insert nests row 3 under this
    // one, which gives three levels.
    insert("NGROUPITEM", {{"ID_NGROUPITEM", 2},
                          {"ID_NGROUPITEM_PARENT", 1},
                          {"ID_NFORM", LeafForm},
                          {"ID_SGROUPITEM", 5},
                          {"NAME", "A1"},
                          {"TOP", 5},
                          {"\"LEFT\"", 15},
                          {"HEIGHT", 20},
                          {"WIDTH", 20}});
    insert("NGROUPITEM", {{"ID_NGROUPITEM", 3},
                          {"ID_NGROUPITEM_PARENT", 2},
                          {"ID_NFORM", LeafForm},
                          {"ID_SGROUPITEM", 5},
                          {"NAME", "A1a"},
                          {"TOP", 6},
                          {"\"LEFT\"", 16},
                          {"HEIGHT", 10},
                          {"WIDTH", 10}});
    // B goes in before C but has the larger TOP, 200 against 100, so the order expected below
    // cannot come from insertion or from the ids. Its LEFT of 0 and WIDTH of 400 would also show
    // in the bounds if B were counted there.
    insert("NGROUPITEM", {{"ID_NGROUPITEM", 4},
                          {"ID_NFORM", LeafForm},
                          {"ID_SGROUPITEM", 2},
                          {"NAME", "B"},
                          {"TOP", 200},
                          {"\"LEFT\"", 0},
                          {"HEIGHT", 300},
                          {"WIDTH", 400}});
    insert("NGROUPITEM", {{"ID_NGROUPITEM", 5},
                          {"ID_NFORM", LeafForm},
                          {"ID_SGROUPITEM", 1},
                          {"NAME", "C"},
                          {"TOP", 100},
                          {"\"LEFT\"", 5},
                          {"HEIGHT", 10},
                          {"WIDTH", 10}});
    DM->OSMain.commit();

    TDoc *doc = AcquireDoc(LeafForm, 0, 0);
    EXPECT_EQ(doc->ChainTables, QStringList({"PAYM", "PAYX1", "PAYX2"}));
    EXPECT_EQ(doc->ChainFormIds, QList<int>({RootForm, MiddleForm, LeafForm}));
    EXPECT_EQ(doc->MainTable, "PAYM");
    EXPECT_EQ(doc->KeyColumn, "ID_PAYM");
    EXPECT_EQ(doc->FormCode, 103);
    EXPECT_EQ(doc->Caption, "Leaf");
    // Properties are inherited one by one: the print file comes from the root here while the print
    // procedure is the leaf's own.
    EXPECT_EQ(doc->PRNFILE, "ROOT.MAC") << "inherited from the root";
    EXPECT_EQ(doc->PRNPROC, "PrintLeaf");
    EXPECT_EQ(doc->INITProc, "Init");
    EXPECT_TRUE(doc->Font.bold() && doc->Font.italic() && !doc->Font.underline());
    EXPECT_TRUE(doc->IsPayment);
    EXPECT_EQ(doc->SignTable, "sign") << "only the root form names it";
    EXPECT_EQ(doc->FileTable, "payfil");
    EXPECT_TRUE(doc->HasVisibleFields);
    EXPECT_EQ(doc->CalcAliases, QStringList({"ST"}));
    // Counting to exactly one also catches a lookup table joined twice under the same alias, which
    // a plain contains() would let through.
    EXPECT_EQ(count(doc->FromList, "SSTATE ST"), 1) << doc->FromList.toStdString();
    EXPECT_EQ(count(doc->SelectList, " as PAYM8ID_NFORM8CODE"), 1) << doc->SelectList.toStdString();
    // Both the lookup and the extension table are joined by conditions in the WHERE list, so each
    // needs its own equality there.
    EXPECT_TRUE(doc->WhereList.contains("ST.ID_SSTATE = PAYM.ID_SSTATE"));
    EXPECT_TRUE(doc->WhereList.contains("PAYX1.ID_PAYM=PAYM.ID_PAYM"));

    // The extension key is one field that is both key and foreign key.
    int extKeys = 0;
    for (const auto &f : doc->Fields) {
        if (f->tbname == "PAYX2" && f->NAME == "ID_PAYM") {
            ++extKeys;
            EXPECT_TRUE(f->IsKey && f->IsRef);
            EXPECT_EQ(f->lkptable_name, "PAYM");
            EXPECT_EQ(f->lkpcolumn_name, "ID_PAYM");
        }
    }
    // The checks inside the loop run just for a matching field; without this count they would pass
    // when no field matched, or when the key was listed twice.
    EXPECT_EQ(extKeys, 1);

    // Layout: A(A1(A1a)), C, B by TOP; the level falls by two from A1a to C.
    ASSERT_TRUE(doc->Layout);
    const auto &top = *doc->Layout->Children;
    // Fatal on purpose: the code below indexes top[0] and top[1].
    ASSERT_EQ(top.size(), 3u);
    QStringList names;
    for (const auto &e : top)
        names << static_cast<TNode *>(e.get())->NAME;
    EXPECT_EQ(names, QStringList({"A", "C", "B"}));
    auto *a = static_cast<TNode *>(top[0].get());
    ASSERT_TRUE(a->Children);
    auto *a1 = static_cast<TNode *>((*a->Children)[0].get());
    EXPECT_EQ(a1->Parent, a);
    ASSERT_TRUE(a1->Children);
    EXPECT_EQ(static_cast<TNode *>((*a1->Children)[0].get())->NAME, "A1a");
    // A top-level node has a null Parent; it does not point back to the layout object.
    EXPECT_EQ(static_cast<TNode *>(top[1].get())->Parent, nullptr);
    EXPECT_EQ(doc->Layout->MinTop, 0);
    // The smallest LEFT is C's 5, although B starts at 0: B takes no part in the bounds.
    EXPECT_EQ(doc->Layout->MinLeft, 5);
    EXPECT_EQ(doc->Layout->ExtraHeight, 24);
    // A reaches furthest right, 10 + 100 = 110, and the margins bring it to 123. B would have
    // reached 400.
    EXPECT_EQ(doc->Layout->Right, 10 + 100 + 5 + 8);
    // C reaches lowest, 100 + 10 = 110; with 5 and the extra height of 24 that gives 139.
    EXPECT_EQ(doc->Layout->Bottom, 100 + 10 + 5 + 24);

    // The sibling form has no visible fields and so gets no layout at all. Its print procedure
    // comes from the middle form, the nearer ancestor, where the leaf had its own.
    TDoc *sibling = AcquireDoc(SiblingForm, 0, 0);
    EXPECT_FALSE(sibling->HasVisibleFields);
    EXPECT_FALSE(sibling->Layout);
    EXPECT_EQ(sibling->PRNPROC, "PrintMiddle");
}

TEST_F(DocTest, MissingFormAndKeylessTableAreRefused) {
    try {
        AcquireDoc(999, 0, 0);
        // Reached when nothing was thrown; FAIL() then ends the test at once.
        FAIL();
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Отсутствует форма c идентификатором 999"));
    }
    db::applyDdl(DM->OSMain, "CREATE TABLE NOKEY (A NUMBER);\n");
    insert("NTABLE", {{"ID_NTABLE", 9}, {"NAME", "NOKEY"}});
    // The form and its table are both registered, so the lookup gets past the missing-form error
    // and stops at the missing primary key.
    insert("NFORM", {{"ID_NFORM", 1009}, {"CODE", 9}, {"ID_NTABLE", 9}});
    DM->OSMain.commit();
    try {
        AcquireDoc(1009, 0, 0);
        FAIL();
    } catch (const AppError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Отсутствует первичный ключ у таблицы NOKEY"));
    }
}

TEST_F(DocTest, PoolHandsOutIdleDocumentsAndKeepsHeldOnes) {
    TDoc *first = AcquireDoc(LeafForm, 3, 11);
    // The first document is still held, so the pool has to build a second one for the same form.
    TDoc *second = AcquireDoc(LeafForm, 0, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->Context, 3);
    EXPECT_EQ(first->MenuItemId, 11);
    // These four fields are filled so that the next acquisition can be seen to clear them.
    first->PreCommitFile = "P";
    first->PreCommitProc = "Q";
    first->Params = "x";
    first->LastError = "e";
    ASSERT_TRUE(first->Open(makePayment(1), 0));
    // Clearing InUse is how a holder gives a document back; the object stays in the pool and the
    // same pointer comes out of the next call.
    first->InUse = false;
    TDoc *again = AcquireDoc(LeafForm, 1, 2);
    EXPECT_EQ(again, first);
    EXPECT_TRUE(again->InUse);
    EXPECT_TRUE(again->PreCommitFile.isEmpty() && again->PreCommitProc.isEmpty() &&
                again->Params.isEmpty() && again->LastError.isEmpty());
    EXPECT_EQ(again->DataSet->value("PAYM8ID_PAYM").toLongLong(), 1) << "the record stays";

    // Held documents are not destroyed under their holders, but are not handed out again.
    again->InUse = false;
    ReleaseAllDocs();
    // Reading a field through the old pointer relies on the held document having survived the
    // release. The one made idle just before is not touched again.
    EXPECT_EQ(second->FormId, LeafForm);
    TDoc *fresh = AcquireDoc(LeafForm, 0, 0);
    EXPECT_NE(fresh, second);
    second->InUse = false;
}

TEST_F(DocTest, AskSaveModifiedRecordInBrowseAsksNothing) {
    TDoc *doc = AcquireDoc(LeafForm, 0, 0);
    ASSERT_TRUE(doc->Open(makePayment(2), 0));
    // 0 means there was nothing to ask. The next test covers the other results: 1 keeps the user
    // on the record, 2 lets the caller go on.
    EXPECT_EQ(AskSaveModifiedRecord(doc->DataSet.get()), 0);
    EXPECT_TRUE(boxes.isEmpty());
}

TEST_F(DocTest, AskSaveModifiedRecordAnswers) {
    // One row per way out of the question: the answer given, what the check returns, then the
    // expected result, field value and data set state.
    struct Case {
        const char *name;
        int answer;
        bool checkPasses;
        int result;
        const char *note;
        db::DataSet::State after;
    };
    const Case cases[] = {
        {"cancel stays on the record", forms::AnswerCancel, true, 1, "edited",
         db::DataSet::State::Edit},
        {"yes with a refusing check stays", forms::AnswerYes, false, 1, "edited",
         db::DataSet::State::Edit},
        {"yes posts", forms::AnswerYes, true, 2, "edited", db::DataSet::State::Browse},
        {"no cancels the edit", forms::AnswerNo, true, 2, "n", db::DataSet::State::Browse},
    };
    // Each case gets a payment of its own, 601 to 604, so an edit posted in one case cannot show
    // up in another.
    qint64 id = 600;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        makePayment(++id);
        // Committed before the edit, so the rollback at the end of the case takes back the posted
        // change and not the payment.
        DM->OSMain.commit();
        TDoc *doc = AcquireDoc(LeafForm, 0, 0);
        ASSERT_TRUE(doc->Open(id, 0));
        // Setting a value is enough to leave Browse; the two cases that stay on the record end in
        // Edit without an explicit call.
        doc->DataSet->setValue("PAYX18NOTE1", "edited");
        QStringList asked;
        // The hook refers to locals of this pass, so it is removed right after the call, before
        // they go out of scope.
        forms::SetBoxHook([&](const QString &text, const QString &caption, int) {
            asked << caption + QLatin1Char('|') + text;
            return c.answer;
        });
        EXPECT_EQ(AskSaveModifiedRecord(doc->DataSet.get(), [&] { return c.checkPasses; }),
                  c.result);
        forms::SetBoxHook({});
        EXPECT_EQ(asked, QStringList({QStringLiteral("Сообщение|Запись изменена, сохранить?")}));
        EXPECT_EQ(doc->DataSet->state(), c.after);
        EXPECT_EQ(doc->DataSet->value("PAYX18NOTE1").toString(), c.note);
        // Order matters for the next pass: drop an edit left open by the staying cases, undo what
        // was posted, then mark the document idle so the pool can hand it out again.
        doc->DataSet->cancel();
        DM->OSMain.rollback();
        doc->InUse = false;
    }
}
