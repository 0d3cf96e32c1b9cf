// A reference-book save as the book's panel makes it, on the lane's backend (TARV_TEST_BACKEND):
// the row's change, one gate-buffer row per send node of the book and the commit, one save a
// pass; on PostgreSQL beside its pipelined peer, the statements of one such save sent again in
// one pipeline and committed. The argument is the number of send nodes.
#include "benchutil.h"
#include "core/core.h"
#include "core/datamodule.h"
#include "db/dataset.h"
#include "db/ddl.h"
#include "db/query.h"
#include "pipelinedpeer.h"
#include "references/references.h"
#include "server/server.h"
#include "testdb.h"

#include <QApplication>
#include <QStandardPaths>
#include <benchmark/benchmark.h>

namespace {

constexpr int MostNodes = 20;

struct Installation {
    testdb::TestDatabase database;
    TDM dm;

    Installation() {
        server::registerPackages();
        DM->OSMain.open(database.database(), database.schema());
        db::Session &s = DM->OSMain;
        server::installSchema(s);
        s.commit();
        db::applyDdl(s, QStringLiteral("CREATE TABLE SMALL (ID NUMBER NOT NULL, N NUMBER(10), T "
                                       "VARCHAR2(100), VERSIONREC NUMBER DEFAULT 1, PRIMARY KEY "
                                       "(ID));\n"));
        exec("insert into %1.stypefield (ID_STYPEFIELD, CODE) values (1, 1)");
        exec("insert into %1.stypefield (ID_STYPEFIELD, CODE) values (2, 2)");
        exec("insert into %1.ntable (ID_NTABLE, NAME) values (1, 'SMALL')");
        exec("insert into %1.form (ID_FORM, CODE, ID_NTABLE) values (1, 10, 1)");
        exec("insert into %1.field (ID_FIELD, ID_FORM, NAME, ID_STYPEFIELD, ISREPL) values "
             "(1, 1, 'N', 2, 1)");
        exec("insert into %1.field (ID_FIELD, ID_FORM, NAME, ID_STYPEFIELD, ISREPL) values "
             "(2, 1, 'T', 1, 1)");
        exec("insert into %1.small (ID, N, T) values (1, 15, 'AB')");
        for (int node = 1; node <= MostNodes; ++node)
            exec("insert into %1.node (ID_NODE, CODE) values (%2, %2)", node);
        s.commit();
    }

    // The statement with the schema for %1 and the number, if any, for %2.
    static void exec(const char *sql, int number = 0) {
        QString text = QString::fromLatin1(sql).arg(DM->OSMain.schema());
        if (number)
            text = text.arg(number);
        db::Query(DM->OSMain).execute(text);
    }

    // The book (its form has the code 10) with the given number of send nodes and no export;
    // its gate-buffer rows are cleared, so that each benchmark starts on the same tables.
    void book(int nodes) {
        ResetAllSpr();
        exec("delete from %1.link");
        exec("delete from %1.gbuf");
        for (int node = 1; node <= nodes; ++node)
            exec("insert into %1.link (ID_LINK, ID_FORM, IO, ID_NODE) values (%2, 1, 2, %2)", node);
        DM->OSMain.commit();
        settle();
    }

    void settle() {
        BenchSettle(database.database(), database.schema(),
                    {QStringLiteral("SMALL"), QStringLiteral("GBUF")});
    }
};

Installation &installation() {
    static Installation *i = new Installation;
    return *i;
}

// One save as the book's panel makes it: a new value of N, the save, the commit.
void save(PSpr *spr, int n) {
    SprWork work(spr);
    spr->DataSet().edit();
    spr->DataSet().setValue(QStringLiteral("N"), n);
    spr->Save();
    work.commit();
}

void BM_ReplicatedSave(benchmark::State &state) {
    Installation &inst = installation();
    inst.book(int(state.range(0)));
    PSpr *spr = GetSpr(1, QStringLiteral("1=1"));
    int n = 0;
    for (auto _ : state)
        save(spr, ++n);
    spr->Release();
    state.counters["saves/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The statements of one save, sent again in one pipeline inside a transaction that commits.
void BM_ReplicatedSavePipelinedPeer(benchmark::State &state) {
    if (!testdb::postgresLane())
        return state.SkipWithError("not the PostgreSQL lane");
    Installation &inst = installation();
    inst.book(int(state.range(0)));
    db::Session &s = DM->OSMain;
    benchpeer::Recording recorded;
    {
        PSpr *spr = GetSpr(1, QStringLiteral("1=1"));
        benchpeer::Recorder recorder(s);
        save(spr, 0);
        recorded = recorder.take();
        spr->Release();
    }
    QString error;
    for (auto _ : state) {
        error = benchpeer::replay(s, recorded, benchpeer::Ending::Commit);
        if (!error.isEmpty())
            break;
    }
    if (!error.isEmpty())
        return state.SkipWithError(error.left(200).toUtf8().constData());
    state.counters["statements"] = double(recorded.statements.size());
    state.counters["saves/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

TARV_BENCHMARK(BM_ReplicatedSave)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->UseRealTime()
    ->Arg(2)
    ->Arg(MostNodes);
TARV_BENCHMARK(BM_ReplicatedSavePipelinedPeer)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->UseRealTime()
    ->Arg(2)
    ->Arg(MostNodes);

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    NOFERROWIN = true; // the first administrator of an empty registry may read every book
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
