// The installer's demo content on PostgreSQL (TARV_TEST_BACKEND=pg) beside its pipelined peer: a
// schema made once, then each pass the demo rows written as the installer writes them, inside
// SendAhead (one transaction, each statement sent without waiting for the answer of the one
// before), and undone; the peer sends the statements of one such pass again in one pipeline while
// it makes the values of those rows that take work of their own as the demo does, each on a thread
// of its own: the users' password digests, their signing keys, and the sample payments'
// signatures with their public key file. The argument is the number of signed demo documents (the
// installer makes 20).
#include "admin/admin.h"
#include "benchutil.h"
#include "core/settings.h"
#include "db/query.h"
#include "db/sendahead.h"
#include "opensslkeys.h"
#include "pipelinedpeer.h"
#include "server/server.h"
#include "testdb.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <future>
#include <vector>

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

// The rows' values that are not plain data, made as the demo makes them: a digest of each user's
// password (the administrator and the three demo users), a signing key for each user who signs
// (in a store of the pass's own), and the sample payments signed by a key made for the run, whose
// public key file is written meanwhile.
std::vector<std::future<void>> makeRowValues(int documents, const QString &password,
                                             const QString &store) {
    std::vector<std::future<void>> work;
    for (int user = 0; user < 4; ++user)
        work.push_back(std::async(std::launch::async, [password] {
            benchmark::DoNotOptimize(PasswordDigest(password));
        }));
    const std::string directory = QFile::encodeName(store).toStdString();
    for (const char *login : {"admin", "oper", "kontr"})
        work.push_back(std::async(std::launch::async, [directory, login, password] {
            benchmark::DoNotOptimize(opensslkeys::makeKey(directory, opensslkeys::newKeyId(login),
                                                          password.toStdString()));
        }));
    if (documents > 0) {
        auto key = std::make_shared<const opensslkeys::OneTimeKey>();
        work.push_back(std::async(std::launch::async, [key, directory] {
            benchmark::DoNotOptimize(key->writePublicKey(directory, "samples"));
        }));
        work.push_back(std::async(std::launch::async, [key, documents] {
            const std::string payment(400, 'x');
            for (int i = 0; i < documents; ++i)
                benchmark::DoNotOptimize(key->sign(payment));
        }));
    }
    return work;
}

// The environment after one pass left undone, so that the files a first pass puts into the
// installation's directories (the shipped plug-ins and the demo macros) are there before a pass
// is timed, as for every pass after the installer's first.
Env &env() {
    static Env e;
    static const bool warmed = [] {
        e.demo(0);
        e.s->rollback();
        return true;
    }();
    (void)warmed;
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
        QTemporaryDir store;
        state.ResumeTiming();
        auto values = makeRowValues(int(state.range(0)), QStringLiteral("Demo-1234"), store.path());
        error = benchpeer::replay(*e.s, recorded);
        for (auto &v : values)
            v.get();
        if (!error.isEmpty())
            break;
    }
    if (!error.isEmpty())
        return state.SkipWithError(error.left(200).toUtf8().constData());
    state.counters["statements"] = double(recorded.statements.size());
}

TARV_BENCHMARK(BM_InstallerDemo)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime()
    ->Arg(0)
    ->Arg(20);
TARV_BENCHMARK(BM_InstallerDemoPipelinedPeer)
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
