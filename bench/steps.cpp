// The step engine against plain SQL on the same 100 000 documents (TARV_BENCH_DOCS sets another
// number), on the lane's backend (TARV_TEST_BACKEND): a stored-procedure step in batches of
// 10 000 against the floor of the same work written by hand, batch by batch with a commit each.
//
// The floor once wrote all the documents' history rows and moves as one statement each in one
// transaction: it claimed no rows, took them in no order and committed once, so it left out what
// the step must do for another workstation's step and for what a failure may undo. It now does
// each batch as the step must: the next documents of the state in the steps' order claimed into
// the batch table the step's procedure reads, their history rows and their move at the version
// read, and the commit.
#include "steps/steps.h"
#include "benchutil.h"
#include "core/datamodule.h"
#include "core/globals.h"
#include "core/settings.h"
#include "db/dialect.h"
#include "db/packages.h"
#include "db/query.h"
#include "server/server.h"
#include "testdb.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

const int Documents = BenchDocs(100000);
constexpr int Batch = 10000;

struct Env {
    testdb::TestDatabase database;
    QTemporaryDir home;
    TDM dm;
    qint64 from = 0, to = 0;

    Env() {
        server::registerPackages();
        db::Packages::registerProcedure(QStringLiteral("BENCHSTEP.PASS"),
                                        [](db::Session &, db::PackageCall &c) { c.result = 0; });
        LOGSDIR = home.path() + QLatin1Char('/');
        NOFERROWIN = true;
        FULLTRACE = false;
        ARMS.clear();
        FIELDVERSION = QStringLiteral("VERSIONREC");
        DM->OSMain.open(database.database(), database.schema());
        server::installSchema(DM->OSMain);
        server::DemoOptions o;
        o.installDir = home.path();
        o.adminPassword = QStringLiteral("pw");
        server::createDemo(DM->OSMain, o);
        exec("delete from %1.NSTEP");
        from = scalar("select ID_SSTATE from %1.SSTATE where CODE = 1");
        to = scalar("select ID_SSTATE from %1.SSTATE where CODE = 2");
        db::Query q(
            DM->OSMain,
            QStringLiteral("insert into %1.PAYM (ID_NFORM, ID_SSTATE, CURRSTATEDATE, NODEID, "
                           "NODEPAYMENTID, AMOUNT, PRIORITY) with recursive g(i) as "
                           "(select cast(1 as bigint) union all select i + 1 from g where "
                           "i < :N) select (select min(ID_NFORM) from %1.NFORM), :S, :D, 1, "
                           "i, i, 1 + i % 5 from g")
                .arg(DM->OSMain.schema()));
        q.bind(QStringLiteral("N"), Documents);
        q.bind(QStringLiteral("S"), from);
        q.bind(QStringLiteral("D"), QDateTime(QDate(2026, 12, 1), QTime(9, 0)));
        q.execute();
        q.setSql(QStringLiteral("insert into %1.NSTEP (ID_SSTATE_FROM, ID_SSTATE_TOOK, ID_SSTEP, "
                                "MACROFILE, MACROPROC, COUNTDOC) values (:F, :T, (select ID_SSTEP "
                                "from %1.SSTEP where CODE = 4), 'BENCHSTEP', 'PASS', :N)")
                     .arg(DM->OSMain.schema()));
        q.bind(QStringLiteral("F"), from);
        q.bind(QStringLiteral("T"), to);
        q.bind(QStringLiteral("N"), Batch);
        q.execute();
        DM->OSMain.commit();
        // Measured as a running server keeps its tables measured, not as just loaded.
        exec("analyze %1.PAYM");
    }

    qint64 scalar(const char *sql) {
        db::Query q(DM->OSMain);
        return q.scalar(QString::fromLatin1(sql).arg(DM->OSMain.schema())).toLongLong();
    }
    void exec(const char *sql) {
        db::Query(DM->OSMain).execute(QString::fromLatin1(sql).arg(DM->OSMain.schema()));
    }
    void reset() {
        db::Query q(DM->OSMain,
                    QStringLiteral("update %1.PAYM set ID_SSTATE = :S").arg(DM->OSMain.schema()));
        q.bind(QStringLiteral("S"), from);
        q.execute();
        exec("delete from %1.PAYHST");
        DM->OSMain.commit();
        BenchSettle(database.database(), DM->OSMain.schema(),
                    {QStringLiteral("PAYM"), QStringLiteral("PAYHST")});
    }
};

Env &env() {
    static Env e;
    return e;
}

void BM_StoredProcStep(benchmark::State &state) {
    Env &e = env();
    for (auto _ : state) {
        state.PauseTiming();
        e.reset();
        state.ResumeTiming();
        LoadSteps(0);
        RunSteps();
    }
    state.SetItemsProcessed(state.iterations() * Documents);
}

// The floor: per batch the documents claimed into the batch table, their history rows (keyed
// from one block of the sequence where each key drawn alone costs a write), their move, the
// commit; what the step adds is its procedure call, its guard against a batch offered again and
// the layer. Each document of the batch is found by its key (the unary plus keeps the planner
// from walking the whole table for the batch's rows, as the step's own statements do). The
// times written are whole seconds, as the step writes them. Where the backend inserts from the
// rows an update changed, the history rows are made from the move in the same statement, as one
// would write it by hand there.
void BM_RawBatchFloor(benchmark::State &state) {
    Env &e = env();
    db::Session &s = DM->OSMain;
    const QString S = s.schema();
    const bool blocks = s.dialect().drawsKeysInBlocks();
    const bool fromMoved = s.dialect().insertsFromUpdatedRows();
    db::Query claim(
        s, QStringLiteral("insert into TMP_STEPDOC (ID_PAYM, VR, ID_SSTATE) select ID_PAYM, "
                          "VERSIONREC, :T from %1.PAYM where ID_SSTATE = :S order by PRIORITY, "
                          "CURRSTATEDATE, ID_PAYM limit :N%2")
               .arg(S, s.dialect().forUpdate(true)));
    const QString moveSql =
        QStringLiteral("update %1.PAYM as p set ID_SSTATE = t.ID_SSTATE, VERSIONREC = "
                       "p.VERSIONREC + 1, CURRSTATEDATE = :D, ID_SERROR = null from TMP_STEPDOC "
                       "t where +t.ID_PAYM = p.ID_PAYM and t.VR = p.VERSIONREC")
            .arg(S);
    db::Query history(
        s, fromMoved
               ? QStringLiteral("with m as (%2 returning p.ID_PAYM, p.ID_SSTATE, t.VARLEN) "
                                "insert into %1.PAYHST (ID_PAYM, ID_SSTATE, SYSTEMDATE, USERNICK, "
                                "VARLEN) select ID_PAYM, ID_SSTATE, :D, :U, VARLEN from m")
                     .arg(S, moveSql)
               : QStringLiteral("insert into %1.PAYHST (%2ID_PAYM, ID_SSTATE, SYSTEMDATE, "
                                "USERNICK, VARLEN) select %3t.ID_PAYM, t.ID_SSTATE, :D, :U, "
                                "t.VARLEN from TMP_STEPDOC t join %1.PAYM p on +t.ID_PAYM = "
                                "p.ID_PAYM and t.VR = p.VERSIONREC")
                     .arg(S, blocks ? QStringLiteral("ID_PAYHST, ") : QString(),
                          blocks ? QStringLiteral(":K + t.rowid, ") : QString()));
    db::Query move(s, moveSql);
    for (auto _ : state) {
        state.PauseTiming();
        e.reset();
        state.ResumeTiming();
        for (;;) {
            QDateTime now = QDateTime::currentDateTime();
            now = now.addMSecs(-now.time().msec());
            claim.bind(QStringLiteral("T"), e.to);
            claim.bind(QStringLiteral("S"), e.from);
            claim.bind(QStringLiteral("N"), Batch);
            claim.execute();
            const qint64 n = claim.rowsAffected();
            if (n == 0) {
                s.rollback();
                break;
            }
            if (blocks)
                history.bind(
                    QStringLiteral("K"),
                    s.dialect()
                            .nextSequenceValues(s, QStringLiteral("SEQUENCE_PAYHST"), int(n))
                            .first() -
                        1);
            history.bind(QStringLiteral("D"), now);
            history.bind(QStringLiteral("U"), s.context().userId);
            history.execute();
            if (!fromMoved) {
                move.bind(QStringLiteral("D"), now);
                move.execute();
            }
            s.commit();
        }
    }
    state.SetItemsProcessed(state.iterations() * Documents);
}

TARV_BENCHMARK(BM_StoredProcStep)->Unit(benchmark::kMillisecond)->Iterations(2);
TARV_BENCHMARK(BM_RawBatchFloor)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
