// What the benchmarks share: the number of documents they run on, the process's memory, the
// times of a program and its peer taken in turns, and a failing benchmark kept to itself.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <algorithm>
#include <benchmark/benchmark.h>
#include <exception>
#include <functional>
#include <libpq-fe.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <valgrind/callgrind.h>
#include <vector>

// TARV_BENCH_DOCUMENTS, else 1 000 000.
inline int BenchDocumentCount() {
    const int n = qEnvironmentVariableIntValue("TARV_BENCH_DOCUMENTS");
    return n > 0 ? n : 1000000;
}

// TARV_BENCH_TURNS, else the benchmark's own number: how many turns a program and its peer take
// each.
inline int BenchTurns(int fallback) {
    const int n = qEnvironmentVariableIntValue("TARV_BENCH_TURNS");
    return n > 0 ? n : fallback;
}

// TARV_BENCH_DOCS, else the benchmark's own number: how many documents are sent, stepped or
// exchanged.
inline int BenchDocs(int fallback) {
    const int n = qEnvironmentVariableIntValue("TARV_BENCH_DOCS");
    return n > 0 ? n : fallback;
}

// Resident memory of the process in megabytes.
inline double BenchRssMb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    return 0;
}

// On a PostgreSQL database (a libpq connection string), vacuums the schema's named tables and
// writes a checkpoint, so that each repetition starts without the dead rows and dirty pages the
// one before it left (else the server's own cleanup lands inside a random repetition). Nothing
// to do on SQLite: its file holds no dead rows and its log is checkpointed by the commits.
inline void BenchSettle(const QString &database, const QString &schema, const QStringList &tables) {
    if (!database.startsWith(QLatin1String("postgres")))
        return;
    PGconn *c = PQconnectdb(database.toUtf8().constData());
    if (PQstatus(c) == CONNECTION_OK) {
        QByteArray sql = "vacuum analyze ";
        for (int i = 0; i < tables.size(); ++i)
            sql +=
                (i ? ", " : "") + schema.toLower().toUtf8() + '.' + tables.at(i).toLower().toUtf8();
        for (const QByteArray &step : {sql, QByteArray("checkpoint")})
            PQclear(PQexec(c, step.constData()));
    }
    PQfinish(c);
}

// The CPU time the process has used, in milliseconds: every thread's, user and system.
inline double BenchCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// What the process (every thread) used from its making to report(): CPU time, the kernel's part
// of it and the pages the kernel made for it on first touch, as counters of the benchmark.
struct BenchUsage {
    rusage start{};
    BenchUsage() { getrusage(RUSAGE_SELF, &start); }
    void report(benchmark::State &state) const {
        rusage now{};
        getrusage(RUSAGE_SELF, &now);
        const auto ms = [](const timeval &t) {
            return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3;
        };
        const double system = ms(now.ru_stime) - ms(start.ru_stime);
        state.counters["process_cpu_ms"] = ms(now.ru_utime) - ms(start.ru_utime) + system;
        state.counters["system_ms"] = system;
        state.counters["minor_faults"] = double(now.ru_minflt - start.ru_minflt);
    }
};

inline double BenchMedian(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty()      ? 0
           : v.size() % 2 ? v[v.size() / 2]
                          : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The directory the process started in, taken before main: callgrind names its output files
// from there, wherever the program's own start-up moves the current directory since.
inline const QString BenchStartDir = QDir::currentPath();

// The output file callgrind was told to write (--callgrind-out-file, on valgrind's command line
// or in VALGRIND_OPTS; else callgrind.out.%p), its %p and %q{VARIABLE} filled in and made
// absolute from the start directory. Valgrind shows the program its own command line as
// /proc/self/cmdline; the thread's entry under /proc/PID/task is the process's real one, with
// valgrind's options before the program's name.
inline QString BenchCallgrindOutFile() {
    QString form = QStringLiteral("callgrind.out.%p");
    const auto take = [&form](const QList<QByteArray> &words) {
        const QByteArray option = "--callgrind-out-file=";
        for (const QByteArray &word : words) {
            if (!word.startsWith('-'))
                return; // the program's name: its own arguments follow
            if (word.startsWith(option))
                form = QString::fromLocal8Bit(word.mid(option.size()));
        }
    };
    take(qgetenv("VALGRIND_OPTS").simplified().split(' '));
    QFile cmdline(QStringLiteral("/proc/%1/task/%1/cmdline").arg(getpid()));
    if (cmdline.open(QIODevice::ReadOnly)) {
        QList<QByteArray> words = cmdline.readAll().split('\0');
        if (!words.isEmpty())
            words.removeFirst(); // valgrind itself
        take(words);
    }
    QString name;
    for (qsizetype i = 0; i < form.size(); ++i) {
        if (form[i] != QLatin1Char('%') || i + 1 == form.size()) {
            name += form[i];
        } else if (form[i + 1] == QLatin1Char('p')) {
            name += QString::number(getpid()), ++i;
        } else if (form[i + 1] == QLatin1Char('q') && form.mid(i + 2, 1) == QLatin1String("{")) {
            const qsizetype close = form.indexOf(QLatin1Char('}'), i + 3);
            if (close < 0)
                return {};
            name += qEnvironmentVariable(form.mid(i + 3, close - i - 3).toLocal8Bit().constData());
            i = close;
        } else {
            name += form[++i]; // "%%" and the rest: the character itself
        }
    }
    return QDir(BenchStartDir).absoluteFilePath(name);
}

// Under callgrind: the instructions every thread of the process ran since the counts were last
// zeroed, read from the dump written for them: the output file's name with ".N" behind it, the
// last N of those this process wrote (an earlier run's dumps of the same name say another
// "pid:"); -1 when not under callgrind or when the dump is not found.
inline double BenchCallgrindIr(const char *what) {
    if (!RUNNING_ON_VALGRIND)
        return -1;
    CALLGRIND_DUMP_STATS_AT(what);
    static const QString outFile = BenchCallgrindOutFile();
    const QFileInfo out(outFile);
    const QString prefix = out.fileName() + QLatin1Char('.');
    const QDir dir = out.dir();
    std::vector<std::pair<int, QString>> dumps;
    for (const QString &name : dir.entryList({prefix + QLatin1Char('*')}, QDir::Files)) {
        bool number = false;
        const int n = name.mid(prefix.size()).toInt(&number);
        if (number)
            dumps.emplace_back(n, name);
    }
    std::sort(dumps.begin(), dumps.end());
    const QByteArray pid = "pid: " + QByteArray::number(getpid());
    for (auto dump = dumps.rbegin(); dump != dumps.rend(); ++dump) {
        QFile f(dir.filePath(dump->second));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        // The dump's "summary:" counts from the program's start; each part's "totals:" (one a
        // thread when threads are dumped apart) counts since the counts were zeroed.
        bool ours = false;
        double totals = -1;
        while (!f.atEnd()) {
            const QByteArray line = f.readLine().trimmed();
            if (line.startsWith("pid:"))
                ours = line == pid;
            if (!ours && line.startsWith("fl="))
                break; // the header is over: another process's dump
            if (ours && line.startsWith("totals:"))
                totals = qMax(totals, 0.0) +
                         line.mid(line.indexOf(':') + 1).trimmed().split(' ').value(0).toDouble();
        }
        if (totals >= 0)
            return totals;
    }
    return -1;
}

// The runs of one side of a comparison: each one's wall time and the process's CPU time over it
// (a thread the side starts counts: the wall time of work spread over threads does not show it),
// and under callgrind the instructions of every thread over it.
struct BenchSide {
    std::vector<double> wallMs, cpuMs, ir;
    const char *name = "side";

    template <class F> void run(F &&f) {
        if (RUNNING_ON_VALGRIND)
            CALLGRIND_ZERO_STATS;
        const double cpu = BenchCpuMs();
        QElapsedTimer t;
        t.start();
        f();
        wallMs.push_back(double(t.nsecsElapsed()) / 1e6);
        cpuMs.push_back(BenchCpuMs() - cpu);
        if (const double n = BenchCallgrindIr(name); n >= 0)
            ir.push_back(n);
    }
};

// The program's and the peer's medians and minima, wall and CPU (where the sides have it), and
// their ratios, as counters of the benchmark's one line.
inline void BenchReportPair(benchmark::State &state, const BenchSide &program,
                            const BenchSide &peer) {
    if (program.wallMs.empty() || peer.wallMs.empty())
        return;
    const auto minimum = [](const std::vector<double> &v) {
        return *std::min_element(v.begin(), v.end());
    };
    state.counters["program_median_ms"] = BenchMedian(program.wallMs);
    state.counters["program_min_ms"] = minimum(program.wallMs);
    state.counters["peer_median_ms"] = BenchMedian(peer.wallMs);
    state.counters["peer_min_ms"] = minimum(peer.wallMs);
    state.counters["ratio_median"] = BenchMedian(program.wallMs) / BenchMedian(peer.wallMs);
    state.counters["ratio_min"] = minimum(program.wallMs) / minimum(peer.wallMs);
    // Sides whose work is done by other processes have no CPU time of this one to give.
    if (program.cpuMs.empty() || peer.cpuMs.empty())
        return;
    state.counters["program_cpu_median_ms"] = BenchMedian(program.cpuMs);
    state.counters["program_cpu_min_ms"] = minimum(program.cpuMs);
    state.counters["peer_cpu_median_ms"] = BenchMedian(peer.cpuMs);
    state.counters["peer_cpu_min_ms"] = minimum(peer.cpuMs);
    state.counters["ratio_cpu_median"] = BenchMedian(program.cpuMs) / BenchMedian(peer.cpuMs);
    state.counters["ratio_cpu_min"] = minimum(program.cpuMs) / minimum(peer.cpuMs);
    if (!program.ir.empty() && !peer.ir.empty()) {
        state.counters["program_ir_median"] = BenchMedian(program.ir);
        state.counters["peer_ir_median"] = BenchMedian(peer.ir);
        state.counters["ratio_ir_median"] = BenchMedian(program.ir) / BenchMedian(peer.ir);
    }
}

// What puts the process back after a benchmark that failed (a session's transaction undone), so
// that the next one starts as if it had not run.
inline std::vector<std::function<void()>> &BenchRecoveries() {
    static std::vector<std::function<void()>> recoveries;
    return recoveries;
}

// Runs a benchmark's body: an exception it lets out ends that benchmark alone, its text the
// benchmark's error, and the run goes on with the next after BenchRecoveries().
template <class F> void BenchGuarded(benchmark::State &state, F &&body) {
    const char *failure = nullptr;
    std::string text;
    try {
        body();
    } catch (const std::exception &e) {
        text = e.what();
        failure = text.c_str();
    } catch (...) {
        failure = "an exception of unknown type";
    }
    if (!failure)
        return;
    for (const auto &recover : BenchRecoveries()) {
        try {
            recover();
        } catch (...) { // the benchmark's own error is the one told
        }
    }
    state.SkipWithError(failure);
}

// BENCHMARK and BENCHMARK_CAPTURE for bodies run by BenchGuarded.
#define TARV_BENCHMARK(func)                                                                       \
    BENCHMARK_PRIVATE_DECLARE(func) = ::benchmark::RegisterBenchmark(                              \
        #func, [](::benchmark::State &st) { BenchGuarded(st, [&] { func(st); }); })
#define TARV_BENCHMARK_CAPTURE(func, name, ...)                                                    \
    BENCHMARK_PRIVATE_DECLARE(func) =                                                              \
        ::benchmark::RegisterBenchmark(#func "/" #name, [](::benchmark::State &st) {               \
            BenchGuarded(st, [&] { func(st, __VA_ARGS__); });                                      \
        })
