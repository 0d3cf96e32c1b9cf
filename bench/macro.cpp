// Calls per second of an empty built-in from a Lua macro, and of RunMacro of an empty macro
// procedure through the module cache (output file, module check, run messages included);
// 100 000 ProgressSetPosition calls with the progress window open beside an empty loop.
#include "macro/macro.h"
#include "macro/vclkav.h"

#include "core/globals.h"
#include "core/settings.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>

namespace {

constexpr int CallsPerRun = 100000;

void KavNop() {}

void registerNop() {
    vclkav::addProc(KAV_UNDEFINED, "Nop", KavNop);
}

void BM_EmptyBuiltinFromLua(benchmark::State &state) {
    for (auto _ : state)
        RunMacroInt(QStringLiteral("BENCH"), QStringLiteral("Calls"), CallsPerRun);
    state.SetItemsProcessed(state.iterations() * CallsPerRun);
}

void BM_BuiltinWithArgumentsFromLua(benchmark::State &state) {
    for (auto _ : state)
        RunMacroInt(QStringLiteral("BENCH"), QStringLiteral("CallsWithArgs"), CallsPerRun);
    state.SetItemsProcessed(state.iterations() * CallsPerRun);
}

void BM_RunMacroEmptyProcedure(benchmark::State &state) {
    for (auto _ : state)
        RunMacro(QStringLiteral("BENCH"), QStringLiteral("Empty"));
    state.SetItemsProcessed(state.iterations());
}

void BM_ProgressSetPositionWindowOpen(benchmark::State &state) {
    HeadlessMode = false;
    ProgressOpen(CallsPerRun, QString(), QStringLiteral("Обработка"));
    for (auto _ : state)
        for (int i = 0; i < CallsPerRun; ++i)
            ProgressSetPosition(i);
    ProgressClose();
    HeadlessMode = true;
    state.SetItemsProcessed(state.iterations() * CallsPerRun);
}

void BM_EmptyLoop(benchmark::State &state) {
    for (auto _ : state)
        for (int i = 0; i < CallsPerRun; ++i)
            benchmark::DoNotOptimize(i);
    state.SetItemsProcessed(state.iterations() * CallsPerRun);
}

} // namespace

BENCHMARK(BM_ProgressSetPositionWindowOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmptyBuiltinFromLua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuiltinWithArgumentsFromLua)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RunMacroEmptyProcedure)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);

    QTemporaryDir dir;
    MACRODIR = TEMPDIR = LOGSDIR = dir.path() + QLatin1Char('/');
    HeadlessMode = true;
    QFile module(dir.filePath(QStringLiteral("BENCH.MAC")));
    if (!module.open(QIODevice::WriteOnly))
        return 1;
    module.write("function Empty() end\n"
                 "function Calls(n) for i = 1, n do Nop() end end\n"
                 "function CallsWithArgs(n) local r = Ref(0)\n"
                 "  for i = 1, n do Nop(i, 'text', r) end end\n");
    module.close();

    CKavItf itf;
    if (itf.Load() != 0) {
        std::fprintf(stderr, "%s\n", qPrintable(itf.GetErrorText()));
        return 1;
    }
    KavItf = &itf;
    AddBuiltinRegistrar(900, registerNop);
    KavCache = new CKAVCachedList(nullptr);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete KavCache;
    KavCache = nullptr;
    KavItf = nullptr;
    return 0;
}
