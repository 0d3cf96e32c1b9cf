// Per-document steps in the coordinated transaction: plain state change in priority order,
// document macros that choose the state, refuse or stop the state, postings through a stand-in
// posting engine, and the coordinator's failures.
#include "stepsfixture.h"

#include "core/core.h"
#include "ledgmorn_abi.h"

#include <cstring>

namespace {

// A posting engine object whose answers the test sets.
struct FakeEngine {
    // The object and its function table sit in one struct and are linked by address in install(),
    // so an installed engine must neither move nor be destroyed while LedgmornObject still points
    // at it.
    ILedgmorn object{};
    ILedgmornOps ops{};
    // Zero means success. A test sets one of these nonzero to make that single call fail, for
    // example commitCode = 5 with posting left working; the counters below then show how far the
    // coordinator got.
    int beginCode = 0, commitCode = 0, postCode = 0;
    int begins = 0, commits = 0, rollbacks = 0, posts = 0;
    LedgmornPostingRequest last{};
    // Kept as strings beside the copied request, so that the expectations compare text and do not
    // depend on the request's own account fields once FillPosting has returned.
    std::string lastDebit, lastCredit;
    QByteArray errorText866;
};
// The entries of the function table are plain function pointers, so the lambdas in install()
// cannot capture the test's engine and reach it through this pointer instead.
FakeEngine *Fake = nullptr;

// The argument is ignored: whichever object the caller passes, the answer comes from the engine
// installed last.
FakeEngine &fake(ILedgmorn *) {
    return *Fake;
}

// Fills the function table, links the object to it and publishes the object. The engine is
// borrowed, not owned, and must outlive its use by the steps; PerDocTest::TearDown withdraws it.
void install(FakeEngine &f) {
    Fake = &f;
    f.object.ops = &f.ops;
    f.ops.BeginTransaction = [](ILedgmorn *o, uint8_t) {
        ++fake(o).begins;
        return int32_t(fake(o).beginCode);
    };
    f.ops.CommitTransaction = [](ILedgmorn *o) {
        ++fake(o).commits;
        return int32_t(fake(o).commitCode);
    };
    f.ops.RollbackTransaction = [](ILedgmorn *o) {
        ++fake(o).rollbacks;
        return int32_t(0);
    };
    f.ops.FillPosting = [](ILedgmorn *o, void *buffer, const LedgmornPostingRequest *r) {
        FakeEngine &e = fake(o);
        e.last = *r;
        e.lastDebit = r->debitAccount;
        e.lastCredit = r->creditAccount;
        auto *p = static_cast<LedgmornPosting *>(buffer);
        std::strncpy(p->debitAccount, r->debitAccount, sizeof p->debitAccount - 1);
        std::strncpy(p->creditAccount, r->creditAccount, sizeof p->creditAccount - 1);
        // Amounts are held as whole ten-thousandths: a request for 200.0 becomes 2000000. The cast
        // drops any smaller fraction, so an amount under 0.0001 would become 0 and CheckPosting
        // would answer 2.
        p->amount = int64_t(r->amount * 10000);
        return int32_t(0);
    };
    // The accounts are compared before the amount, so a posting with equal accounts and a zero
    // amount answers 1, not 2. Nothing is counted here.
    f.ops.CheckPosting = [](ILedgmorn *, const void *buffer) {
        const auto *p = static_cast<const LedgmornPosting *>(buffer);
        if (!std::strcmp(p->debitAccount, p->creditAccount))
            return int32_t(1);
        return int32_t(p->amount == 0 ? 2 : 0);
    };
    f.ops.GetPostingAccount = [](ILedgmorn *, const void *buffer) {
        return static_cast<const char *>(
            static_cast<const LedgmornPosting *>(buffer)->debitAccount);
    };
    // The call is counted and the key written into the buffer before the answer is given, so a
    // refused posting also raises posts. GetAppKey later reads the same "K1" back from the buffer,
    // which is how it can reach the document's link row.
    f.ops.Post = [](ILedgmorn *o, void *buffer, LedgmornPackedDate) {
        FakeEngine &e = fake(o);
        ++e.posts;
        auto *p = static_cast<LedgmornPosting *>(buffer);
        std::strcpy(p->appKey, "K1");
        p->appKind = 1;
        return int32_t(e.postCode);
    };
    f.ops.GetAppKey = [](ILedgmorn *, const void *buffer) {
        return static_cast<const char *>(static_cast<const LedgmornPosting *>(buffer)->appKey);
    };
    f.ops.GetAppKind = [](ILedgmorn *, const void *buffer) {
        return int32_t(static_cast<const LedgmornPosting *>(buffer)->appKind);
    };
    // The error number is ignored: the text is whatever bytes the test stored. They are in the OEM
    // encoding, so a readable message in the log proves that the step decoded them.
    f.ops.GetErrorText = [](ILedgmorn *o, int32_t, char *text, int32_t size) {
        std::strncpy(text, fake(o).errorText866.constData(), size_t(size) - 1);
        return int32_t(0);
    };
    // From here on the steps find an engine. Without this assignment they run with none, as the
    // plain and macro steps of PerDocTest do.
    LedgmornObject = &f.object;
}

} // namespace

class PerDocTest : public StepsTest {
protected:
    void SetUp() override {
        StepsTest::SetUp();
        RegisterDocumentMacros();
    }
    void TearDown() override {
        // The engine is a member of the fixture and dies with it, so the global pointer has to be
        // cleared here or the next test would start with a dangling one.
        LedgmornObject = nullptr;
        StepsTest::TearDown();
    }
    // Builds one step from state 1 to state 2 and loads it. The three keys set here replace the
    // same keys in the caller's map. The load must give exactly one step, so a test that calls
    // this in a loop has to empty NSTEP first. A failed ASSERT leaves this helper, not the calling
    // test.
    void step(int kind, QVariantMap more = {}) {
        more.insert("ID_SSTATE_FROM", stateId(1));
        more.insert("ID_SSTATE_TOOK", stateId(2));
        more.insert("ID_SSTEP", stepKindId(kind));
        makeStep(more);
        ASSERT_EQ(LoadSteps(0), 1);
    }
    QVariant column(qint64 doc, const QString &name) {
        return scalar(QStringLiteral("select %1 from %2 where ID_PAYM = %3")
                          .arg(name, table("PAYM"))
                          .arg(doc));
    }
};

TEST_F(PerDocTest, PlainStepMovesEachDocumentInPriorityOrder) {
    const QList<qint64> docs = makeDocuments(3, 1);
    // Priority 9 sends the document with the lowest key to the end. The expected order thus
    // differs from key order, and a run that ignored the priority would fail the comparison.
    db::Query(s()).execute(QStringLiteral("update %1 set PRIORITY = 9 where ID_PAYM = %2")
                               .arg(table("PAYM"))
                               .arg(docs[0]));
    s().commit();
    step(2);
    RunSteps();
    EXPECT_EQ(countIn(2), 3);
    const QList<qint64> order{docs[1], docs[2], docs[0]};
    // History keys grow as rows are inserted, so sorting by them gives back the order in which the
    // documents were moved.
    db::Query q(s(), "select ID_PAYM from " + table("PAYHST") + " order by ID_PAYHST");
    q.execute();
    QList<qint64> seen;
    while (q.next())
        seen << q.field(0).toLongLong();
    EXPECT_EQ(seen, order);
    EXPECT_EQ(versionOf(docs[0]), 2);
    EXPECT_FALSE(s().inTransaction());
}

TEST_F(PerDocTest, DocumentMacroChoosesRefusesOrStops) {
    const QList<qint64> docs = makeDocuments(5, 1);
    // Amounts 100 .. 500: the second is refused with a comment, the third chooses state 3 and
    // asks to stop the state.
    writeModule(
        "DOCSTEP.MAC",
        QStringLiteral("function Go(doc)\n"
                       "  local n = PayGetNextState()\n"
                       "  if Counter == nil then Counter = 0 end\n"
                       "  Counter = Counter + 1\n"
                       "  if Counter == 2 then return false end\n"
                       "  if Counter == 3 then PaySetNextState(%1) PostTrnMsg('Стоп', true) end\n"
                       "  return true\n"
                       "end\n")
            .arg(stateId(3)));
    // Counter is a script global and has to live on from one document to the next. Call 1 moves
    // docs[0], call 2 refuses docs[1], call 3 sends docs[2] to state 3 and stops, so docs[3] and
    // docs[4] are not offered. With fresh globals for each document Counter would stay at 1 and
    // all five would move.
    step(102, {{"MACROFILE", "DOCSTEP"}, {"MACROPROC", "Go"}});
    RunSteps();
    EXPECT_EQ(stateCodeOf(docs[0]), 2);
    EXPECT_EQ(stateCodeOf(docs[1]), 1) << "refused";
    EXPECT_EQ(historyRows(docs[1]), 0);
    EXPECT_EQ(stateCodeOf(docs[2]), 3) << "the macro's state";
    EXPECT_EQ(stateCodeOf(docs[3]), 1) << "the state stopped";
    EXPECT_EQ(stateCodeOf(docs[4]), 1);
    EXPECT_TRUE(logged("вызван макрос DOCSTEP / Go"));
    EXPECT_EQ(boxes.count(QStringLiteral("Сообщение|Стоп")), 1) << boxes.join("\n").toStdString();
    // a macro's note after its work was kept is a notice
    EXPECT_EQ(boxIcons.value(boxes.indexOf(QStringLiteral("Сообщение|Стоп"))), int(MbIconInfo));
    EXPECT_FALSE(StepTransactionActive);
}

TEST_F(PerDocTest, ModuleThatDoesNotCompileMovesNothing) {
    makeDocuments(2, 1);
    writeModule("BAD.MAC", QStringLiteral("function Go(doc\n"));
    step(102, {{"MACROFILE", "BAD"}, {"MACROPROC", "Go"}});
    RunSteps();
    EXPECT_EQ(countIn(1), 2);
    // Two documents wait, yet one line is expected: the compile error belongs to the step and is
    // not repeated for each document.
    EXPECT_EQ(logLines.filter("Ошибка компиляции макрофайла BAD").size(), 1);
}

// A document macro that cannot run to its end (an error inside it, a document method it called
// that failed) moves nothing and fails the step, which names itself once, so that a headless run
// ends with its error code; a macro that refuses a document answers for it and names no step.
TEST_F(PerDocTest, ADocumentMacroThatFailsFailsTheStepNamingItself) {
    // No case moves a document, so the same two serve all three cases.
    makeDocuments(2, 1);
    const struct {
        const char *what;
        const char *body;
        int named;
    } cases[] = {
        {"refused by the macro", "return false", 0},
        {"an error inside the macro", "error('сбой')", 1},
        {"a document method that failed", "doc:NoSuchMethod()", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writeModule("FAILING.MAC",
                    QStringLiteral("function Go(doc)\n  %1\nend\n").arg(QLatin1String(c.body)));
        // The step of the previous case has to go: step() expects a single loaded step, and the
        // query for its key below reads the table without a condition.
        db::Query(s()).execute("delete from " + table("NSTEP"));
        s().commit();
        step(102, {{"MACROFILE", "FAILING"}, {"MACROPROC", "Go"}});
        const QString id = scalar("select ID_NSTEP from " + table("NSTEP")).toString();
        // The failure count runs on across cases and tests, so the difference is compared and not
        // the number itself.
        const int failures = StepFailureCount();
        logLines.clear();
        RunSteps();
        EXPECT_EQ(countIn(1), 2);
        // Both documents count as failures in each case, a plain refusal included. What separates
        // the cases is the line naming the step: none for a refusal, one for an error, although
        // two documents failed.
        EXPECT_EQ(StepFailureCount(), failures + 2);
        EXPECT_EQ(
            logLines.filter(QStringLiteral("состояния 1 (ID-%1) не выполнил свою работу").arg(id))
                .size(),
            c.named)
            << logLines.join('\n').toStdString();
        EXPECT_FALSE(StepTransactionActive);
        EXPECT_FALSE(s().inTransaction());
    }
}

class PostingTest : public PerDocTest {
protected:
    void SetUp() override {
        PerDocTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the inserts below would run on a half-built fixture.
        if (HasFatalFailure())
            return;
        install(engine);
        NOFERROWIN = false;
        // The same day is written to VALUEDATE below, so the value date of each document equals
        // the operational day.
        OperationalDay = QDate(2026, 12, 1);
        db::Query q(s());
        q.execute("insert into " + table("SFI") + " (CODE, TEXT) values ('810', 'руб')");
        // Read without a condition, so it relies on the currency table holding just the row
        // inserted above.
        fi = scalar("select ID_SFI from " + table("SFI")).toLongLong();
        docs = makeDocuments(2, 1);
        q.execute(QStringLiteral("update %1 set ID_SFI = %2").arg(table("PAYM")).arg(fi));
        q.setSql(QStringLiteral("update %1 set VALUEDATE = :D").arg(table("PAYM")));
        q.bind("D", QDate(2026, 12, 1));
        q.execute();
        // Committed before any step runs; otherwise a test that makes the step roll back could
        // lose this preparation along with the step's own work.
        s().commit();
    }
    // Debit: the payer's account (scheme 4), credit: the receiver's (scheme 5).
    void postingStep() { step(101, {{"ID_STSCH_DT", 4}, {"ID_STSCH_CT", 5}}); }

    FakeEngine engine;
    qint64 fi = 0;
    QList<qint64> docs;
};

TEST_F(PostingTest, PostedDocumentsMoveWithTheirLinks) {
    postingStep();
    db::Query(s()).execute(
        QStringLiteral("update %1 set DC = 1 where ID_PAYM = %2").arg(table("PAYM")).arg(docs[1]));
    s().commit();
    RunSteps();
    EXPECT_EQ(countIn(2), 2);
    EXPECT_EQ(engine.posts, 2);
    // Two documents give two engine commits: each has a transaction of its own.
    EXPECT_EQ(engine.commits, 2);
    EXPECT_EQ(
        scalar("select count(*) from " + table("DOCLNK") + " where APPLICATIONKEY = 'K1'").toInt(),
        2);
    // DC takes the receiver's account for scheme 4 and the payer's for 5, and exchanges the
    // sides of the request: the payer's account is the request's debit again.
    EXPECT_EQ(engine.lastDebit, "40702810000000000001");
    EXPECT_EQ(engine.lastCredit, "40702810000000000002");
    EXPECT_EQ(engine.last.debitCurrency, 810);
    // The request kept is that of the last document, docs[1], whose amount is 200; docs[0] has
    // 100.
    EXPECT_EQ(engine.last.amount, 200.0);
    EXPECT_EQ(column(docs[0], "ACCCURRAMOUNT").toString(), QStringLiteral("40702810000000000002"));
    EXPECT_TRUE(column(docs[0], "ID_SFICURRAMOUNT").toLongLong() == fi);
    EXPECT_TRUE(logged("Выполнена проводка на счет 40702810000000000002"));
}

TEST_F(PostingTest, InformationalDocumentPostsNothingAndMoves) {
    postingStep();
    db::Query(s()).execute(QStringLiteral("update %1 set ISINF = 1").arg(table("PAYM")));
    s().commit();
    RunSteps();
    // Post counts a call before it answers, so 0 here means that it was not called at all, not
    // that it refused.
    EXPECT_EQ(engine.posts, 0);
    EXPECT_EQ(countIn(2), 2);
    EXPECT_TRUE(logged("Проводка на нулевую сумму: игнорирована!"));
}

TEST_F(PostingTest, RefusedPostingRecordsTheDecodedErrorOnTheDocument) {
    postingStep();
    engine.postCode = 3;
    engine.errorText866 = TextToOem(QStringLiteral("Нет счета"));
    RunSteps();
    EXPECT_EQ(countIn(1), 2);
    // One rollback for each document: the first refusal does not keep the second from being tried.
    EXPECT_EQ(engine.rollbacks, 2);
    EXPECT_TRUE(logged("Ошибка проводки: Нет счета"));
    const qint64 error1101 =
        scalar("select ID_SERROR from " + table("SERROR") + " where CODE = 1101").toLongLong();
    // The error reference remains on the document although the engine's transaction was rolled
    // back, while no link row does.
    EXPECT_EQ(column(docs[0], "ID_SERROR").toLongLong(), error1101);
    EXPECT_EQ(scalar("select count(*) from " + table("DOCLNK")).toInt(), 0);
}

TEST_F(PostingTest, MissingSchemeAccountIsNamed) {
    // Scheme 1 looks for a correspondent scheme, and for these documents the lookup runs with
    // identifier 0 and finds none. Without a debit account the step must give up before Post.
    step(101, {{"ID_STSCH_DT", 1}, {"ID_STSCH_CT", 5}});
    RunSteps();
    EXPECT_EQ(countIn(1), 2);
    EXPECT_TRUE(logged("Не найдена корсхема с идентификатором 0"));
    EXPECT_TRUE(logged("Не задан счет по дебету"));
    EXPECT_EQ(engine.posts, 0);
}

TEST_F(PostingTest, FailedEngineCommitRollsTheDatabaseBack) {
    postingStep();
    // Post succeeds and only the commit fails. The database may therefore commit only after the
    // engine has answered, or the links and new states would remain without a posting.
    engine.commitCode = 5;
    RunSteps();
    EXPECT_EQ(countIn(1), 2) << "the engine did not keep the posting: neither may the database";
    EXPECT_EQ(scalar("select count(*) from " + table("DOCLNK")).toInt(), 0);
    EXPECT_TRUE(logged("Ошибка завершения транзакции Pervasive5"));
}

TEST_F(PostingTest, EngineThatCannotBeginTouchesNothing) {
    postingStep();
    // The number set here is the one that ends the expected log line.
    engine.beginCode = 7;
    RunSteps();
    EXPECT_EQ(countIn(1), 2);
    EXPECT_EQ(engine.posts, 0);
    EXPECT_TRUE(logged("Ошибка старта транзакции Pervasive 7"));
}

// A step of any kind whose transaction the posting engine cannot begin moves nothing, counts
// as failed (a headless run then ends with its error code) and names itself in the log, once.
TEST_F(PostingTest, AStepWhoseTransactionCannotBeginFailsNamingItself) {
    writeModule("PASS.MAC", QStringLiteral("function Go(t) return true end\n"));
    const struct {
        const char *what;
        int kind;
        QVariantMap more;
    } cases[] = {
        {"posting", 101, {{"ID_STSCH_DT", 4}, {"ID_STSCH_CT", 5}}},
        {"document macro", 102, {{"MACROFILE", "PASS"}, {"MACROPROC", "Go"}}},
        {"routing", 3, {{"ID_SSTATE_YES", stateId(2)}, {"ID_SSTATE_NO", stateId(2)}}},
        {"mass macro", 10, {{"MACROFILE", "PASS"}, {"MACROPROC", "Go"}}},
    };
    // Set once for the whole loop: the engine refuses to begin for each of the four kinds,
    // including those that post nothing.
    engine.beginCode = 7;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        db::Query(s()).execute("delete from " + table("NSTEP"));
        s().commit();
        step(c.kind, c.more);
        const QString id = scalar("select ID_NSTEP from " + table("NSTEP")).toString();
        const int failures = StepFailureCount();
        logLines.clear();
        RunSteps();
        EXPECT_EQ(countIn(1), 2);
        EXPECT_EQ(engine.posts, 0);
        // Only growth is checked here, unlike the document macro test above, where two documents
        // add exactly two.
        EXPECT_GT(StepFailureCount(), failures);
        EXPECT_TRUE(logged("Ошибка старта транзакции Pervasive 7"));
        EXPECT_EQ(
            logLines.filter(QStringLiteral("состояния 1 (ID-%1) не выполнил свою работу").arg(id))
                .size(),
            1)
            << logLines.join('\n').toStdString();
        EXPECT_FALSE(StepTransactionActive);
        EXPECT_FALSE(s().inTransaction());
    }
}

TEST_F(PostingTest, ExceptionInsideTheTransactionRollsBackAndGoesOn) {
    postingStep();
    // The database part of the transaction can still begin without an engine, so the failure
    // arises inside it. Two log lines for two documents show that the first exception does not end
    // the run.
    LedgmornObject = nullptr; // the posting finds no engine and raises
    RunSteps();
    EXPECT_EQ(logLines.filter("Аварийное завершение транзакции. ").size(), 2);
    EXPECT_EQ(countIn(1), 2);
    EXPECT_FALSE(StepTransactionActive);
    EXPECT_FALSE(s().inTransaction());
}
