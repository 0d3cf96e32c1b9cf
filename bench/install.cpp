// The installer's demo content on PostgreSQL (TARV_TEST_BACKEND=pg) beside its pipelined peer: a
// schema made once, then each pass the demo rows written as the installer writes them, inside
// SendAhead (one transaction, each statement sent without waiting for the answer of the one
// before), and undone; the peer sends the statements of one such pass again in one pipeline. The
// argument is the number of signed demo documents (the installer makes 20).
#include "benchutil.h"
#include "core/settings.h"
#include "db/query.h"
#include "db/sendahead.h"
#include "pipelinedpeer.h"
#include "server/server.h"
#include "testdb.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

struct Env {
    testdb::TestDatabase database;
    QTemporaryDir home;
    std::unique_ptr<db::Session> s;

    Env() {
        server::registerPackages();
        PLUGINDIR = QStringLiteral(TARV_PLUGIN_DIR "/");
        s = database.open();
        server::installSchema(*s);
        s->commit();
    }
    server::DemoOptions options(int documents) const {
        server::DemoOptions o;
        o.installDir = home.path();
        o.adminPassword = QStringLiteral("Demo-1234");
        for (const char *nick : {"oper", "kontr", "security"})
            o.userPasswords.insert(QLatin1String(nick), QStringLiteral("Demo-1234"));
        o.network = true;
        o.documents = documents;
        return o;
    }
    // The demo rows of one pass, inside SendAhead as the installer writes them; left undone.
    void demo(int documents) {
        db::SendAhead ahead(*s);
        server::createDemo(*s, options(documents));
        ahead.finish();
    }
};

Env &env() {
    static Env e;
    return e;
}

void BM_InstallerDemo(benchmark::State &state) {
    if (!testdb::postgresLane())
        return state.SkipWithError("not the PostgreSQL lane");
    Env &e = env();
    for (auto _ : state) {
        e.demo(int(state.range(0)));
        state.PauseTiming();
        e.s->rollback();
        state.ResumeTiming();
    }
}

void BM_InstallerDemoPipelinedPeer(benchmark::State &state) {
    if (!testdb::postgresLane())
        return state.SkipWithError("not the PostgreSQL lane");
    Env &e = env();
    benchpeer::Recording recorded;
    const QByteArray sequences = benchpeer::sequencesNow(*e.s);
    {
        benchpeer::Recorder recorder(*e.s);
        e.demo(int(state.range(0)));
        recorded = recorder.take();
    }
    e.s->rollback();
    QString error;
    for (auto _ : state) {
        state.PauseTiming();
        benchpeer::setSequences(*e.s, sequences);
        state.ResumeTiming();
        error = benchpeer::replay(*e.s, recorded);
        if (!error.isEmpty())
            break;
    }
    if (!error.isEmpty())
        return state.SkipWithError(error.left(200).toUtf8().constData());
    state.counters["statements"] = double(recorded.statements.size());
}

BENCHMARK(BM_InstallerDemo)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime()
    ->Arg(0)
    ->Arg(20);
BENCHMARK(BM_InstallerDemoPipelinedPeer)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime()
    ->Arg(0)
    ->Arg(20);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
