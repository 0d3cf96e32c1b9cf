// The program's start-up to its main window on an installation of 100 000 payments made by the
// installer, beside a bare Qt main window with a menu and a status bar shown plus one password
// digest of the log-in's kind: in this process again and again, and as a new process each time,
// where the program is a child program of its own linked as the program is
// (bench/child/programwindow.cpp) and the peer a bare Qt program of its own
// (bench/bare/barewindow.cpp); in this process also the two in turns, both sides' times and
// their ratios in one line; and the installed program started as a user starts it, to its main
// window mapped on a display with a window manager, in turns with the bare program.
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
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QMenuBar>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTemporaryDir>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <utility>
#include <vector>
#include <xcb/xcb.h>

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

// A display of the benchmark's own, as a user's: Xvfb with openbox managing its windows. failure
// says why there is none (Xvfb or openbox not installed, or not started).
class OwnDisplay {
public:
    OwnDisplay() {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        const QString wm = QStandardPaths::findExecutable(QStringLiteral("openbox"));
        if (xvfb.isEmpty() || wm.isEmpty()) {
            failure = "Xvfb or openbox is not installed (scripts/setup)";
            return;
        }
        // Xvfb picks a free display and writes its number to its standard output.
        server_.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"),
                             QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                             QStringLiteral("-screen"), QStringLiteral("0"),
                             QStringLiteral("1280x1024x24")});
        QByteArray number;
        while (!number.contains('\n') && server_.waitForReadyRead(60000))
            number += server_.readAllStandardOutput();
        if (!number.contains('\n')) {
            failure = "Xvfb named no display";
            return;
        }
        name = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), name);
        manager_.setProcessEnvironment(env);
        manager_.start(wm, {QStringLiteral("--sm-disable")});
        if (!manager_.waitForStarted(60000))
            failure = "openbox did not start";
    }
    ~OwnDisplay() {
        for (QProcess *p : {&manager_, &server_}) {
            p->terminate();
            if (!p->waitForFinished(10000))
                p->kill();
            p->waitForFinished();
        }
    }
    OwnDisplay(const OwnDisplay &) = delete;
    OwnDisplay &operator=(const OwnDisplay &) = delete;

    QString name;
    std::string failure;

private:
    QProcess server_, manager_;
};

// A connection to the display that sees its top-level windows made and mapped: it tells when the
// window manager manages the display and when the first window of the normal kind (a main window:
// not a splash, not a box) is mapped.
class WindowWatch {
public:
    explicit WindowWatch(const QString &display)
        : c_(xcb_connect(display.toLatin1().constData(), nullptr)) {
        if (xcb_connection_has_error(c_))
            return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        watch(root_, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE);
        typeAtom_ = atom("_NET_WM_WINDOW_TYPE");
        normalAtom_ = atom("_NET_WM_WINDOW_TYPE_NORMAL");
        dialogAtom_ = atom("_NET_WM_WINDOW_TYPE_DIALOG");
        managerAtom_ = atom("_NET_SUPPORTING_WM_CHECK");
    }
    ~WindowWatch() { xcb_disconnect(c_); }
    WindowWatch(const WindowWatch &) = delete;
    WindowWatch &operator=(const WindowWatch &) = delete;

    bool connected() const { return root_ != XCB_NONE; }

    // Waits until the window manager has said it manages the display.
    bool waitForManager(int timeoutMs) {
        return waitFor(timeoutMs, [&] { return firstAtom(root_, managerAtom_) != XCB_NONE; });
    }

    // Waits until a window of the normal kind is mapped: empty, else why it was not.
    std::string waitForMainWindow(int timeoutMs) {
        std::string failure = "no main window was mapped within a minute";
        waitFor(timeoutMs, [&] {
            for (xcb_window_t w : std::exchange(mapped_, {})) {
                const xcb_atom_t type = firstAtom(w, typeAtom_);
                if (type == normalAtom_)
                    return failure.clear(), true;
                if (type == dialogAtom_)
                    return failure = "a box stood in the start-up", true;
            }
            return false;
        });
        return failure;
    }

private:
    xcb_atom_t atom(const char *name) {
        xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_NONE;
        std::free(r);
        return a;
    }
    void watch(xcb_window_t w, uint32_t mask) {
        xcb_change_window_attributes(c_, w, XCB_CW_EVENT_MASK, &mask);
    }
    xcb_atom_t firstAtom(xcb_window_t w, xcb_atom_t property) {
        xcb_get_property_reply_t *r = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr);
        xcb_atom_t a = XCB_NONE;
        if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4)
            a = *static_cast<const uint32_t *>(xcb_get_property_value(r));
        std::free(r);
        return a;
    }
    // Each top-level window made is watched for its own map; one mapped before its watch began
    // counts as mapped when it is seen made.
    void take(xcb_generic_event_t *e) {
        switch (e->response_type & 0x7f) {
        case XCB_CREATE_NOTIFY: {
            const auto *made = reinterpret_cast<xcb_create_notify_event_t *>(e);
            if (made->parent != root_)
                break;
            watch(made->window, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
            xcb_get_window_attributes_reply_t *a = xcb_get_window_attributes_reply(
                c_, xcb_get_window_attributes(c_, made->window), nullptr);
            if (a && a->map_state != XCB_MAP_STATE_UNMAPPED)
                mapped_.push_back(made->window);
            std::free(a);
            break;
        }
        case XCB_MAP_NOTIFY: {
            const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(e);
            if (map->event == map->window)
                mapped_.push_back(map->window);
            break;
        }
        default:
            break;
        }
    }
    template <class Done> bool waitFor(int timeoutMs, Done &&done) {
        QDeadlineTimer deadline(timeoutMs);
        xcb_flush(c_);
        for (;;) {
            while (xcb_generic_event_t *e = xcb_poll_for_event(c_)) {
                take(e);
                std::free(e);
            }
            if (done())
                return true;
            if (xcb_connection_has_error(c_) || deadline.hasExpired())
                return false;
            pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
            poll(&fd, 1, int(std::min<qint64>(deadline.remainingTime(), 1000)));
        }
    }

    xcb_connection_t *c_;
    xcb_window_t root_ = XCB_NONE;
    xcb_atom_t typeAtom_ = XCB_NONE, normalAtom_ = XCB_NONE, dialogAtom_ = XCB_NONE,
               managerAtom_ = XCB_NONE;
    std::vector<xcb_window_t> mapped_;
};

// A start as a user makes it on his display, from the process's start until its main window is
// mapped: the installed program signing on as `tarvoltine /B /L admin` with the password in
// TARV_PASSWORD, and the bare Qt program (which keeps its window up as the program does), in
// turns on a display of the benchmark's own (Xvfb and openbox), one untimed start of each first.
// Each is ended once its window is mapped, the program by SIGTERM as its user's session would end
// it; the end is not timed.
void BM_StartupToMappedWindowBesideBare(benchmark::State &state) {
    installation();
    const OwnDisplay display;
    if (!display.failure.empty())
        return state.SkipWithError(display.failure.c_str());
    {
        WindowWatch first(display.name);
        if (!first.connected() || !first.waitForManager(60000))
            return state.SkipWithError("openbox does not manage the display");
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display.name);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("TARV_BENCH_PASSWORD"), StartupAdminPassword);
    struct Side {
        QString program;
        QStringList arguments;
        QProcessEnvironment env;
    };
    Side sides[2] = {{QStringLiteral(TARV_PROGRAM), {"/B", "/L", "admin"}, env},
                     {QStringLiteral(TARV_BARE_WINDOW), {"--stay"}, env}};
    sides[0].env.insert(QStringLiteral("TARV_PASSWORD"), StartupAdminPassword);
    BenchSide measured[2];
    measured[0].name = "program";
    measured[1].name = "bare";
    std::string failure;
    auto startAndEnd = [&](int side, bool timed) {
        WindowWatch watch(display.name);
        QProcess child;
        child.setProcessEnvironment(sides[side].env);
        child.setWorkingDirectory(installation().home.path());
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer t;
        t.start();
        child.start(sides[side].program, sides[side].arguments);
        const std::string notMapped = watch.waitForMainWindow(60000);
        const double ms = double(t.nsecsElapsed()) / 1e6;
        child.terminate();
        if (!child.waitForFinished(60000)) {
            child.kill();
            child.waitForFinished();
        }
        if (!notMapped.empty())
            failure = (side == 0 ? "the program: " : "the bare program: ") + notMapped;
        else if (side == 0 && (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0))
            failure = "the program ended with code " + std::to_string(child.exitCode());
        else if (timed)
            measured[side].wallMs.push_back(ms);
    };
    for (auto _ : state) {
        startAndEnd(0, false);
        startAndEnd(1, false);
        const int turns = 2 * BenchTurns(8);
        for (int turn = 0; turn < turns && failure.empty(); ++turn)
            startAndEnd((turn % 4 == 0 || turn % 4 == 3) ? 0 : 1, true);
    }
    if (!failure.empty())
        return state.SkipWithError(failure.c_str());
    BenchReportPair(state, measured[0], measured[1]);
}

} // namespace

TARV_BENCHMARK(BM_ProgramStartup)->Unit(benchmark::kMillisecond)->Iterations(3);
TARV_BENCHMARK(BM_BareWindowAndDigest)->Unit(benchmark::kMillisecond)->Iterations(3);
TARV_BENCHMARK(BM_StartupBesideBare)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
TARV_BENCHMARK(BM_ProgramStartupProcess)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
TARV_BENCHMARK(BM_BareWindowAndDigestProcess)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
TARV_BENCHMARK(BM_StartupToMappedWindowBesideBare)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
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
