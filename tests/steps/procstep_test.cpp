// Stored-procedure steps in the main thread and in workers, the mass state change and the
// package's guards.
#include "stepsfixture.h"

#include "core/settings.h"
#include "db/dberror.h"
#include "db/packages.h"

#include <QCoreApplication>
#include <QSet>
#include <QThread>
#include <atomic>

namespace {

// The step functions of the tests: registered once; each reads what the test set.
std::atomic<int> CallCount{0};
// These switches are atomic because the step function also runs in worker threads while the test
// thread changes them. Calls are numbered from 1, so 0 matches no call.
std::atomic<int> RefuseOnCall{0};    // answer -1 on this call (0: never)
std::atomic<int> SlowMs{0};          // sleep this long per call
std::atomic<bool> LeaveBatch{false}; // set ID_SSTATE 0 on every row: nothing moves
std::atomic<int> BreakOnCall{0};     // on this call: raise the priority of the batch's documents
                                     // and aim them at a state that does not exist
std::vector<QSet<qint64>> Batches;   // the documents of each call, in the main thread's tests

// The registration outlives a single test, so it is done once per process. The function captures
// nothing and reads the globals above, which lets each test steer the same registered function.
void registerTestFunctions() {
    static bool done = false;
    if (done)
        return;
    done = true;
    db::Packages::registerProcedure("TSTEP.PASS", [](db::Session &s, db::PackageCall &c) {
        // The number is kept in a local: other workers may raise CallCount before this call ends,
        // and the comparisons below must refer to this call.
        const int n = ++CallCount;
        // Batches is a plain vector without a lock, so calls from worker threads leave it alone.
        if (QThread::currentThread() == qApp->thread()) {
            QSet<qint64> batch;
            db::Query q(s, "select ID_PAYM from TMP_STEPDOC");
            for (q.execute(); q.next();)
                batch.insert(q.field(0).toLongLong());
            Batches.push_back(batch);
        }
        // SlowMs is read again after each 20 ms nap, so a test that sets it to 0 frees a sleeping
        // worker almost at once, however long the first value was.
        for (int waited = 0; waited < SlowMs; waited += 20)
            QThread::msleep(20);
        if (LeaveBatch)
            db::Query(s).execute("update TMP_STEPDOC set ID_SSTATE = 0");
        if (n == BreakOnCall) {
            // A change of the function's own in the main table. If the batch is undone as a whole,
            // no document with priority 9 may be left.
            db::Query(s).execute("update " + s.schema() +
                                 ".PAYM set PRIORITY = 9 where ID_PAYM in "
                                 "(select ID_PAYM from TMP_STEPDOC)");
            db::Query(s).execute("update TMP_STEPDOC set ID_SSTATE = 987654321");
        }
        c.out["P_MSG"] = QStringLiteral("партия %1").arg(n);
        // -1 is the function's refusal and stops the step; the message above goes to the log in
        // either case.
        c.result = (RefuseOnCall != 0 && n == RefuseOnCall) ? -1 : 0;
    });
}

} // namespace

class ProcStepTest : public StepsTest {
protected:
    void SetUp() override {
        StepsTest::SetUp();
        registerTestFunctions();
        // The globals live on between tests in one process, so each test has to start from clean
        // counters and switches.
        CallCount = 0;
        RefuseOnCall = 0;
        SlowMs = 0;
        LeaveBatch = false;
        BreakOnCall = 0;
        Batches.clear();
    }
    // Adds a step from state 1 to state 2 that calls TSTEP.PASS, the name being joined from
    // MACROFILE and MACROPROC. COUNTDOC is the size of a batch. The step is not loaded here, so a
    // test can add several or set its switches first.
    qint64 procStep(int count, QVariantMap more = {}) {
        more.insert("ID_SSTATE_FROM", stateId(1));
        more.insert("ID_SSTATE_TOOK", stateId(2));
        more.insert("ID_SSTEP", stepKindId(4));
        more.insert("MACROFILE", "TSTEP");
        more.insert("MACROPROC", "PASS");
        more.insert("COUNTDOC", count);
        return makeStep(more);
    }
};

TEST_F(ProcStepTest, BatchesAreCommittedOneByOneUntilNothingIsLeft) {
    const QList<qint64> docs = makeDocuments(7, 1);
    procStep(3, {{"DETAILREPORT", 1}});
    ASSERT_EQ(LoadSteps(0), 1);
    RunSteps();
    // Seven documents in batches of three make 3 + 3 + 1, so three calls. The function is not
    // called again for an empty batch.
    EXPECT_EQ(CallCount, 3);
    EXPECT_EQ(countIn(1), 0);
    EXPECT_EQ(countIn(2), 7);
    for (qint64 d : docs) {
        EXPECT_EQ(historyRows(d), 1);
        EXPECT_EQ(versionOf(d), 2);
    }
    EXPECT_TRUE(logged("Cостояние -1 отобрано к обработке платежей - 3"));
    EXPECT_TRUE(logged("Cостояние -1 отобрано к обработке платежей - 1"));
    EXPECT_TRUE(logged("Cостояние -1 сообщение ХП - партия 2"));
    EXPECT_TRUE(logged("На шаге ХП состояние -1 обработано платежей - 3"));
    // This line for a single document appears because the step was made with DETAILREPORT 1.
    EXPECT_TRUE(logged(QStringLiteral("Документ  ID-%1 переведен в состояние 2 ").arg(docs[0])));
    EXPECT_FALSE(StepTransactionActive);
    EXPECT_FALSE(s().inTransaction());
}

// Batches take the documents by priority, then state date, then key.
TEST_F(ProcStepTest, BatchesTakeDocumentsByPriorityDateAndKey) {
    const QList<qint64> d = makeDocuments(5, 1);
    // Worked through: d[4] comes first by priority 0 although its date is the latest. Among
    // priority 1, d[2] and d[3] share minute 1 and go by key, then d[1] with minute 5. d[0] with
    // priority 2 is last. Batches of two therefore give {4, 2}, {3, 1}, {0}.
    const struct {
        int priority;
        int minute;
    } order[] = {{2, 0}, {1, 5}, {1, 1}, {1, 1}, {0, 9}};
    for (int i = 0; i < 5; ++i) {
        db::Query q(s(), "update " + table("PAYM") +
                             " set PRIORITY = :P, CURRSTATEDATE = :D where ID_PAYM = :ID");
        q.bind("P", order[i].priority);
        q.bind("D", QDateTime(QDate(2026, 12, 1), QTime(10, order[i].minute)));
        q.bind("ID", d[i]);
        q.execute();
    }
    s().commit();
    procStep(2);
    LoadSteps(0);
    RunSteps();
    // Each batch is a set, so the order is checked between batches but not inside one.
    const std::vector<QSet<qint64>> expected{{d[4], d[2]}, {d[3], d[1]}, {d[0]}};
    EXPECT_EQ(Batches, expected);
    EXPECT_EQ(countIn(2), 5);
}

TEST_F(ProcStepTest, RefusalOnTheSecondBatchKeepsTheFirst) {
    makeDocuments(5, 1);
    procStep(2);
    RefuseOnCall = 2;
    LoadSteps(0);
    RunSteps();
    // Of five documents the first batch of two is already committed when call 2 refuses. The other
    // three stay in state 1, since the step goes no further.
    EXPECT_EQ(countIn(2), 2);
    EXPECT_EQ(countIn(1), 3);
    EXPECT_TRUE(logged("Cостояние -1 ХП прекратила выполнение шага партия 2"));
}

// The second batch's history rows are refused (no such state): that batch goes back whole, the
// function's own change included, the first stays, and the next pass moves the rest.
TEST_F(ProcStepTest, AFailedMoveUndoesItsWholeBatchAndTheNextPassGoesOn) {
    const QList<qint64> docs = makeDocuments(5, 1);
    procStep(2);
    BreakOnCall = 2;
    LoadSteps(0);
    RunSteps();
    EXPECT_TRUE(logged("Ошибка выполнения шага ХП состояние -1 "));
    EXPECT_FALSE(s().inTransaction());
    EXPECT_EQ(countIn(2), 2);
    EXPECT_EQ(scalar("select count(*) from " + table("PAYHST")).toInt(), 2);
    EXPECT_EQ(scalar("select count(*) from " + table("PAYM") + " where PRIORITY = 9").toInt(), 0);
    // These are the two documents of the failed batch and the one that was not reached. Their
    // versions are still 1, so nothing of the move was kept.
    for (qint64 d : docs.mid(2)) {
        EXPECT_EQ(stateCodeOf(d), 1);
        EXPECT_EQ(versionOf(d), 1);
    }
    // CallCount is not reset, so this pass makes calls 3 and 4. BreakOnCall is still 2 and no
    // longer matches, and the three remaining documents move as 2 + 1.
    RunSteps();
    EXPECT_EQ(countIn(2), 5);
    EXPECT_EQ(scalar("select count(*) from " + table("PAYHST")).toInt(), 5);
}

TEST_F(ProcStepTest, BatchOfferingOnlyDocumentsOfferedBeforeEndsTheRun) {
    makeDocuments(3, 1);
    procStep(10);
    // With target 0 the function succeeds but no document moves, so the next selection finds the
    // same three again. The run has to notice this by itself, or it would go round for ever.
    LeaveBatch = true;
    LoadSteps(0);
    RunSteps();
    EXPECT_EQ(CallCount, 1) << "the same documents again end the loop";
    EXPECT_EQ(countIn(1), 3);
    EXPECT_TRUE(logged("На шаге ХП состояние -1 обработано платежей - 0"));
}

TEST_F(ProcStepTest, UnregisteredFunctionWritesTheErrorLine) {
    makeDocuments(2, 1);
    // The procedure name carries an SQL statement after the semicolon. It must be looked up as a
    // name and fail; the count of 2 below also shows that the table is still there.
    makeStep({{"ID_SSTATE_FROM", stateId(1)},
              {"ID_SSTATE_TOOK", stateId(2)},
              {"ID_SSTEP", stepKindId(4)},
              {"MACROFILE", "TSTEP"},
              {"MACROPROC", "NOSUCH; drop table PAYM"},
              {"COUNTDOC", 5}});
    LoadSteps(0);
    RunSteps();
    EXPECT_TRUE(logged("Ошибка выполнения шага ХП состояние -1 "));
    EXPECT_EQ(countIn(1), 2);
    EXPECT_FALSE(StepTransactionActive);
    EXPECT_FALSE(s().inTransaction());
}

TEST_F(ProcStepTest, MassChangeStateChecksVersionsAndSkipsTargetZero) {
    const QList<qint64> docs = makeDocuments(3, 1);
    db::Query q(s());
    // Three rows for three outcomes: docs[0] carries its true version 1 and a target, docs[1] a
    // stale version 7, docs[2] the true version but target 0. The first alone moves, so the result
    // is 1. VARLEN becomes the text of its history row.
    q.execute("insert into TMP_STEPDOC (ID_PAYM, VR, ID_SSTATE, VARLEN) values (" +
              QString::number(docs[0]) + ", 1, " + QString::number(stateId(3)) + ", 'готово')");
    q.execute("insert into TMP_STEPDOC (ID_PAYM, VR, ID_SSTATE) values (" +
              QString::number(docs[1]) + ", 7, " + QString::number(stateId(3)) + ")");
    q.execute("insert into TMP_STEPDOC (ID_PAYM, VR, ID_SSTATE) values (" +
              QString::number(docs[2]) + ", 1, 0)");
    const db::PackageCall c =
        db::Packages::call(s(), "QVT_GATE.MASSCHANGESTATE",
                           {{"P_TABLE", "tmp_stepdoc"}, {"P_MODE", 0}, {"P_FLAG", 1}});
    EXPECT_EQ(c.result.toInt(), 1);
    s().commit();
    EXPECT_EQ(stateCodeOf(docs[0]), 3);
    EXPECT_EQ(versionOf(docs[0]), 2);
    EXPECT_EQ(scalar("select VARLEN from " + table("PAYHST") +
                     " where ID_PAYM = " + QString::number(docs[0]))
                  .toString(),
              QStringLiteral("готово"));
    EXPECT_EQ(stateCodeOf(docs[1]), 1) << "changed by another: skipped";
    EXPECT_EQ(stateCodeOf(docs[2]), 1) << "target 0: skipped";
    EXPECT_EQ(historyRows(docs[1]) + historyRows(docs[2]), 0);
}

TEST_F(ProcStepTest, SendStepMassChangeStateMovesSentAndCountsRefused) {
    const QList<qint64> docs = makeDocuments(3, 1);
    db::Query q(s());
    // This table has no target in its rows; the state comes from P_STATE for the whole call.
    // Version 9 for docs[1] is stale, so one of the two rows is moved and counted.
    q.execute("insert into TMP_SENDDOC (ID_PAYM, VR) values (" + QString::number(docs[0]) + ", 1)");
    q.execute("insert into TMP_SENDDOC (ID_PAYM, VR) values (" + QString::number(docs[1]) + ", 9)");
    q.execute("insert into TMP_SENDDOC_ERROR (ID_PAYM, VR, REASON) values (" +
              QString::number(docs[2]) + ", 1, 'нет узла')");
    EXPECT_EQ(db::Packages::call(s(), "QVT_GATE.MASSCHANGESTATE",
                                 {{"P_STATE", stateId(3)}, {"P_TABLE", "tmp_senddoc"}})
                  .result.toInt(),
              1);
    // The error table takes state 0: the refused document keeps its state and version but gets a
    // history row with the reason. The call below with a real state for this table must throw.
    EXPECT_EQ(db::Packages::call(s(), "QVT_GATE.MASSCHANGESTATE",
                                 {{"P_STATE", 0}, {"P_TABLE", "tmp_senddoc_error"}})
                  .result.toInt(),
              1);
    EXPECT_THROW(db::Packages::call(s(), "QVT_GATE.MASSCHANGESTATE",
                                    {{"P_STATE", stateId(3)}, {"P_TABLE", "tmp_senddoc_error"}}),
                 db::DbError);
    EXPECT_THROW(db::Packages::call(s(), "QVT_GATE.MASSCHANGESTATE",
                                    {{"P_STATE", stateId(3)}, {"P_TABLE", "PAYM"}}),
                 db::DbError);
    s().commit();
    EXPECT_EQ(stateCodeOf(docs[0]), 3);
    EXPECT_EQ(versionOf(docs[0]), 2);
    EXPECT_EQ(stateCodeOf(docs[1]), 1) << "changed by another: skipped";
    EXPECT_EQ(historyRows(docs[1]), 0);
    EXPECT_EQ(stateCodeOf(docs[2]), 1) << "refused: stays";
    EXPECT_EQ(versionOf(docs[2]), 1);
    EXPECT_EQ(scalar("select VARLEN from " + table("PAYHST") +
                     " where ID_PAYM = " + QString::number(docs[2]))
                  .toString(),
              QStringLiteral("нет узла"));
}

TEST_F(ProcStepTest, TableNamesOtherThanTheTemporaryTablesAreRefused) {
    // A permanent table, a temporary name followed by more SQL, and a temporary name with a schema
    // before it. The last two contain an accepted name, so a test for a part of the name would let
    // them through.
    for (const char *name : {"PAYM", "tmp_stepdoc where 1=1", "TARV.TMP_STEPDOC"}) {
        EXPECT_THROW(db::Packages::call(s(), "QVT_STEPS.PREPARETMPDOC",
                                        {{"P_FROM", 1}, {"P_OK", 2}, {"P_TABLE", name}}),
                     db::DbError)
            << name;
        EXPECT_THROW(db::Packages::call(s(), "QVT_GATE.MASSCHANGESTATE",
                                        {{"P_TABLE", name}, {"P_MODE", 0}, {"P_FLAG", 1}}),
                     db::DbError)
            << name;
    }
}

TEST_F(ProcStepTest, FourWorkersOnOneStateMoveEachDocumentOnce) {
    const QList<qint64> docs = makeDocuments(40, 1);
    for (int i = 0; i < 4; ++i)
        procStep(3, {{"ISTREED", 1}});
    // Four steps of one state load as one node: four loads give four lists, each with a worker.
    for (int i = 0; i < 4; ++i) {
        LoadSteps(0);
        RunSteps();
    }
    // RunSteps only starts the workers, so nothing may be counted before they have ended.
    WaitStepWorkers();
    EXPECT_EQ(countIn(2), 40);
    // Forty history rows for forty documents, together with version 2 on each, rule out that two
    // workers moved the same document or that one was missed.
    EXPECT_EQ(scalar("select count(*) from " + table("PAYHST")).toInt(), 40);
    EXPECT_EQ(scalar("select count(*) from " + table("PAYM") + " where VERSIONREC <> 2").toInt(),
              0);
}

TEST_F(ProcStepTest, WorkerPastItsTimeoutIsReplaced) {
    makeDocuments(4, 1);
    procStep(1, {{"ISTREED", 1}, {"TIMEOUT", 1}});
    // Ten minutes is just an upper bound; the worker is let go as soon as SlowMs drops to 0.
    SlowMs = 600000; // the worker holds its batch until the test lets it go
    LoadSteps(0);
    RunSteps(); // starts the worker
    // 1300 ms is safely past the step's TIMEOUT of one second, so the second RunSteps finds the
    // worker overdue.
    QThread::msleep(1300);
    RunSteps(); // the worker has committed nothing for more than a second
    EXPECT_TRUE(logged("Cостояние -1 превышен Timeout стартовал в "));
    // Has to come before the wait, which would otherwise last as long as the sleeping workers do.
    SlowMs = 0;
    WaitStepWorkers();
    // The replaced worker commits nothing: its batch stays for the new worker or, when the new
    // one ended before the batch was given back, for the next cycle.
    RunSteps();
    WaitStepWorkers();
    EXPECT_EQ(countIn(1), 0);
    // Four rows for four documents: the batch held by the replaced worker was moved once, not a
    // second time when that worker woke up.
    EXPECT_EQ(scalar("select count(*) from " + table("PAYHST")).toInt(), 4);
}
