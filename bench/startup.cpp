// The program's start-up to its main window on an installation of 100 000 payments made by the
// installer, beside a bare Qt main window with a menu and a status bar shown plus one password
// digest of the log-in's kind: in this process again and again, and as a new process each time,
// where the program is a child program of its own linked as the program is
// (bench/child/programwindow.cpp) and the peer a bare Qt program of its own
// (bench/bare/barewindow.cpp); in this process also the two in turns, both sides' times and
// their ratios in one line.
#include "admin/admin.h"
#include "benchutil.h"
#include "core/persist.h"
#include "core/russian.h"
#include "db/query.h"
#include "db/session.h"
#include "opensslkeys.h"
#include "server/server.h"
#include "startupprogram.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenuBar>
#include <QProcess>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

// TARV_BENCH_DOCUMENTS, else 100 000 payments.
int startupDocuments() {
    const int n = qEnvironmentVariableIntValue("TARV_BENCH_DOCUMENTS");
    return n > 0 ? n : 100000;
}

struct Installation {
    QTemporaryDir home;
    QTemporaryDir layouts;
    server::InstallResult installed;
    QString storedDigest; // the administrator's USERS.PAROL

    Installation() {
        server::InstallOptions o;
        o.dir = dir();
        o.adminPassword = StartupAdminPassword;
        o.documents = startupDocuments();
        QElapsedTimer t;
        t.start();
        installed = server::install(o);
        std::fprintf(stderr, "installation with %d payments made in %lld ms\n", o.documents,
                     t.elapsed());
        db::Session s;
        s.open(installed.database, installed.schema);
        storedDigest = db::Query(s)
                           .scalar(QStringLiteral("select PAROL from ") + s.schema() +
                                   QStringLiteral(".USERS where USERNICK = 'admin'"))
                           .toString();
        s.close();
        // The window layouts the program keeps go to a directory of the benchmark.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, layouts.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, layouts.path());
        qputenv("TARVOLTINE_HOME", dir().toLocal8Bit());
        // The children of the cold start: the same installation, layouts and digest.
        qputenv("XDG_CONFIG_HOME", layouts.path().toLocal8Bit());
        qputenv("TARV_BENCH_STORED_DIGEST", storedDigest.toLatin1());
    }
    QString dir() const { return home.path() + QStringLiteral("/demo"); }
};

Installation &installation() {
    static Installation i;
    return i;
}

// The peer: a bare main window of the program's main window's size with a menu and a status bar
// shown and its first events processed, plus one PBKDF2-HMAC-SHA256 digest of the administrator's
// password with the salt, iteration count and length of his stored digest
// (pbkdf2-sha256$N$salt$hash), as the log-in checks it, by the log-in's own PBKDF2 function.
void startBare(StartedProgram &started, const QString &storedDigest) {
    const QStringList parts = storedDigest.split(QLatin1Char('$'));
    const QByteArray salt = QByteArray::fromHex(parts.value(2).toLatin1());
    const QByteArray password = StartupAdminPassword.toLatin1();
    QByteArray hash(parts.value(3).size() / 2, '\0');
    started.window = std::make_unique<QMainWindow>();
    QMenu *file = started.window->menuBar()->addMenu(QStringLiteral("Файл"));
    file->addAction(QStringLiteral("Выход"), qApp, &QApplication::quit);
    started.window->setStatusBar(new QStatusBar(started.window.get()));
    started.window->resize(900, 600);
    opensslkeys::pbkdf2Sha256(password.constData(), std::size_t(password.size()),
                              reinterpret_cast<const unsigned char *>(salt.constData()),
                              std::size_t(salt.size()), parts.value(1).toLongLong(),
                              reinterpret_cast<unsigned char *>(hash.data()),
                              std::size_t(hash.size()));
    benchmark::DoNotOptimize(hash.data());
    started.window->show();
    QApplication::processEvents();
}

// The start-up again in the same process: what stays loaded after the first one (libraries,
// plug-ins, fonts) is not paid again. Each benchmark starts once untimed before its timed starts,
// the program as the peer: the first start in the process pays for what stays loaded, and
// whichever benchmark ran second would otherwise find it paid by the first. Closing the window
// is not timed.
void repeatStart(benchmark::State &state, const std::function<void(StartedProgram &)> &start) {
    const QString startDir = QDir::currentPath();
    auto startAndClose = [&](bool timed) {
        auto started = std::make_unique<StartedProgram>();
        start(*started);
        if (timed)
            state.PauseTiming();
        started.reset();
        QDir::setCurrent(startDir);
        QApplication::processEvents();
        if (timed)
            state.ResumeTiming();
    };
    startAndClose(false);
    for (auto _ : state)
        startAndClose(true);
}

void BM_ProgramStartup(benchmark::State &state) {
    installation();
    StartupBoxes boxes;
    repeatStart(state, StartProgram);
    if (!boxes.texts.isEmpty())
        state.SkipWithError(
            ("a box stood in the start-up: " + boxes.texts.join('\n')).toStdString().c_str());
}

void BM_BareWindowAndDigest(benchmark::State &state) {
    const QString digest = installation().storedDigest;
    if (digest.split(QLatin1Char('$')).size() != 4) {
        state.SkipWithError("the administrator's digest is not of the salted form");
        return;
    }
    repeatStart(state, [&](StartedProgram &started) { startBare(started, digest); });
    state.counters["iterations"] = digest.section(QLatin1Char('$'), 1, 1).toInt();
}

// The program's start-up and the bare window with its digest in turns in this process (one untimed
// start of each first; which side goes first alternates), eight starts each: their wall and CPU
// medians and minima and the ratios in one line. The CPU is the process's, every thread's: the
// program's digest runs on a thread of its own while the rest of its start-up goes on.
void BM_StartupBesideBare(benchmark::State &state) {
    installation();
    const QString digest = installation().storedDigest;
    if (digest.split(QLatin1Char('$')).size() != 4)
        return state.SkipWithError("the administrator's digest is not of the salted form");
    StartupBoxes boxes;
    const QString startDir = QDir::currentPath();
    const std::function<void(StartedProgram &)> sides[] = {
        StartProgram, [&](StartedProgram &started) { startBare(started, digest); }};
    BenchSide measured[2];
    auto startAndClose = [&](int side, BenchSide *into) {
        auto started = std::make_unique<StartedProgram>();
        if (into)
            into->run([&] { sides[side](*started); });
        else
            sides[side](*started);
        started.reset();
        QDir::setCurrent(startDir);
        QApplication::processEvents();
    };
    for (auto _ : state) {
        startAndClose(0, nullptr);
        startAndClose(1, nullptr);
        for (int turn = 0; turn < 16; ++turn) {
            const int side = (turn % 4 == 0 || turn % 4 == 3) ? 0 : 1;
            startAndClose(side, &measured[side]);
        }
    }
    if (!boxes.texts.isEmpty())
        return state.SkipWithError(
            ("a box stood in the start-up: " + boxes.texts.join('\n')).toStdString().c_str());
    BenchReportPair(state, measured[0], measured[1]);
}

// A cold start as the user sees it, from the process's start until the child says its window is
// shown with its first events processed: the program's start-up in a child program linked as the
// program is (a run of this benchmark would load the benchmark's and the tests' libraries too),
// and the bare Qt program.
void runChild(benchmark::State &state, const QString &program, const QStringList &arguments) {
    installation();
    for (auto _ : state) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(program, arguments);
        while (!child.canReadLine() && child.waitForReadyRead(60000)) {
        }
        const QByteArray line = child.readLine().trimmed();
        state.PauseTiming();
        child.waitForFinished(60000);
        if (line != "shown") {
            state.SkipWithError("the child did not start its window");
            break;
        }
        state.ResumeTiming();
    }
}

void BM_ProgramStartupProcess(benchmark::State &state) {
    runChild(state, QStringLiteral(TARV_PROGRAM_WINDOW), {});
}

void BM_BareWindowAndDigestProcess(benchmark::State &state) {
    qputenv("TARV_BENCH_PASSWORD", StartupAdminPassword.toUtf8());
    runChild(state, QStringLiteral(TARV_BARE_WINDOW), {});
}

} // namespace

BENCHMARK(BM_ProgramStartup)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BareWindowAndDigest)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StartupBesideBare)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ProgramStartupProcess)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BareWindowAndDigestProcess)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

int main(int argc, char **argv) {
    // As the program: local times without a zone file read per conversion, offscreen here.
    if (qEnvironmentVariableIsEmpty("TZ"))
        qputenv("TZ", ":/etc/localtime");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    UseRussianTexts();
    benchmark::Initialize(&argc, argv);
    installation();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
