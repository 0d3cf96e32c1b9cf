// A Lua macro walking 100 000 rows of a query with Next and GetByName, beside the same rows
// fetched through the database layer directly, on the lane's backend (TARV_TEST_BACKEND). The
// pair takes turns and compares the process's CPU time, every thread's, as well as the wall: on
// PostgreSQL both sides wait the same for the server, which the wall's ratio counts and the CPU's
// leaves out. Under callgrind (valgrind --tool=callgrind, with its default output file or one
// --callgrind-out-file names) each turn's instructions of every thread are counted as well, and
// given per row.
#include "benchutil.h"
#include "macro/macro.h"

#include "core/core.h"
#include "db/query.h"
#include "testdb.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>

namespace {

constexpr int Rows = 100000;
QString Table;
// Turns of the macro and the fetch: TARV_BENCH_TURNS, else 7.
const int Turns = BenchTurns(7);

bool walk() {
    return RunMacro(QStringLiteral("WALK"), QStringLiteral("Walk"));
}

void fetch() {
    db::Query q(DM->OSMain, "select ID, NAME from " + Table + " order by ID");
    q.execute();
    // A program reading rows finds each field's number once and reads the fields by number, as
    // the macro's query does for the names GetByName was given: the same work per row.
    const int id = q.fieldIndex(QStringLiteral("ID"));
    const int name = q.fieldIndex(QStringLiteral("NAME"));
    qint64 sum = 0;
    while (q.next())
        sum += q.field(id).toLongLong() + q.field(name).toString().size();
    benchmark::DoNotOptimize(sum);
}

// Each side alone, for a count of instructions (valgrind --tool=callgrind
// --benchmark_filter=...).
void BM_MacroWalksRows(benchmark::State &state) {
    for (auto _ : state)
        if (!walk())
            state.SkipWithError("the macro failed");
    state.SetItemsProcessed(state.iterations() * Rows);
}

void BM_RawQueryFetch(benchmark::State &state) {
    for (auto _ : state)
        fetch();
    state.SetItemsProcessed(state.iterations() * Rows);
}

// The macro and the layer's fetch in turns (the macro first in even turns): medians and minima of
// both, wall and CPU, and their ratios. The iteration time is the macro's.
void BM_MacroWalkBesideFetch(benchmark::State &state) {
    BenchSide program, peer;
    program.name = "macro walk";
    peer.name = "layer fetch";
    int turn = 0;
    bool ok = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (turn % 2 == 0)) {
                program.run([&ok] { ok = walk() && ok; });
                state.SetIterationTime(program.wallMs.back() / 1000);
            } else {
                peer.run(fetch);
            }
        }
        ++turn;
    }
    if (!ok)
        return state.SkipWithError("the macro failed");
    BenchReportPair(state, program, peer);
    if (!program.ir.empty() && !peer.ir.empty()) {
        state.counters["program_ir_row"] = BenchMedian(program.ir) / Rows;
        state.counters["peer_ir_row"] = BenchMedian(peer.ir) / Rows;
    }
    state.SetItemsProcessed(state.iterations() * Rows);
}

} // namespace

TARV_BENCHMARK(BM_MacroWalkBesideFetch)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(Turns)
    ->UseManualTime();
TARV_BENCHMARK(BM_RawQueryFetch)->Unit(benchmark::kMillisecond);
TARV_BENCHMARK(BM_MacroWalksRows)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    QTemporaryDir dir;
    MACRODIR = TEMPDIR = LOGSDIR = dir.path() + QLatin1Char('/');
    HeadlessMode = true;

    testdb::TestDatabase db;
    TDM dm;
    DM->OSMain.open(db.database(), db.schema());
    Table = db.schema() + QStringLiteral(".BENCHROWS");
    db::Query q(DM->OSMain);
    q.execute("create table " + Table + " (ID integer primary key, NAME varchar(40))");
    q.setSql("insert into " + Table + " (ID, NAME) values (:ID, :NAME)");
    for (int i = 1; i <= Rows; ++i) {
        q.bind("ID", i);
        q.bind("NAME", QStringLiteral("строка %1").arg(i));
        q.execute();
    }
    DM->OSMain.commit();

    QFile module(dir.filePath(QStringLiteral("WALK.MAC")));
    if (!module.open(QIODevice::WriteOnly))
        return 1;
    module.write(("function Walk()\n"
                  "  local q = TKavOraQuery()\n"
                  "  q.SqlText = 'select ID, NAME from " +
                  Table.toLatin1() +
                  " order by ID'\n"
                  "  if not q:Execute() then error(q.Error) end\n"
                  "  local sum = 0\n"
                  "  while not q.Eof do\n"
                  "    sum = sum + q:GetByName('ID').AsInteger + #q:GetByName('NAME').AsString\n"
                  "    q:Next()\n"
                  "  end\n"
                  "end\n"));
    module.close();

    CKavItf itf;
    if (itf.Load() != 0) {
        std::fprintf(stderr, "%s\n", qPrintable(itf.GetErrorText()));
        return 1;
    }
    KavItf = &itf;
    KavCache = new CKAVCachedList(nullptr);

    std::printf("program: a Lua macro walking the %d rows of a query (Next, GetByName, AsInteger, "
                "AsString)\n"
                "peer: the same rows fetched through the database layer on the same session, "
                "each field found by name once, then read by number into the layer's values; no "
                "macro engine\n"
                "ratio: program / peer (wall, CPU of every thread, and under callgrind "
                "instructions of every thread)\n",
                Rows);
    std::fflush(stdout);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete KavCache;
    KavCache = nullptr;
    KavItf = nullptr;
    DM->OSMain.rollback();
    DM->OSMain.close();
    return 0;
}
