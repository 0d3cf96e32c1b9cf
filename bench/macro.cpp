// Calls per second of an empty built-in from a Lua macro, of a built-in reading an integer, a
// text and a Ref box beside a plain Lua C function reading the same three arguments, and of
// RunMacro of an empty macro procedure through the module cache (output file, module check,
// run messages included); 100 000 ProgressSetPosition calls with the progress window open
// beside an empty loop.
#include "macro/macro.h"
#include "benchutil.h"
#include "macro/vclkav.h"

#include "core/globals.h"
#include "core/settings.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <lua.hpp>

namespace {

constexpr int CallsPerRun = 100000;

void KavNop() {}

qint64 Sink = 0;

// Reads its integer, its text and its Ref box's value as a built-in does.
void KavReadArgs() {
    const KavValue *n = vclkav::arg(0), *text = vclkav::arg(1), *box = vclkav::arg(2);
    if (n && text && box && n->type == KAV_INTEGER && text->type == KAV_STRING)
        Sink += n->u.i + text->u.s[0] + box->u.i;
}

void registerNop() {
    vclkav::addProc(KAV_UNDEFINED, "Nop", KavNop);
    vclkav::addProc(KAV_UNDEFINED, "ReadArgs", KavReadArgs);
}

// The same reading as a plain Lua C function: the yardstick of a built-in call. Its state runs
// without a hook, as an engine run does between two polls, so that both loops pay the same
// interpreter overhead and the difference is the call itself.
int plainReadArgs(lua_State *L) {
    size_t length = 0;
    const char *text = lua_tolstring(L, 2, &length);
    lua_getfield(L, 3, "value");
    Sink += lua_tointeger(L, 1) + (text && length ? text[0] : 0) + lua_tointeger(L, -1);
    lua_pop(L, 1);
    return 0;
}

void BM_PlainLuaCFunctionWithArguments(benchmark::State &state) {
    lua_State *L = luaL_newstate();
    luaL_openlibs(L);
    lua_register(L, "ReadArgs", plainReadArgs);
    luaL_dostring(L, "local box = setmetatable({}, {__name = 'Ref'})\n"
                     "function Calls(n) local r = setmetatable({value = 0}, getmetatable(box))\n"
                     "  for i = 1, n do ReadArgs(i, 'text', r) end end\n");
    for (auto _ : state) {
        lua_getglobal(L, "Calls");
        lua_pushinteger(L, CallsPerRun);
        lua_call(L, 1, 0);
    }
    lua_close(L);
    state.SetItemsProcessed(state.iterations() * CallsPerRun);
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

void BM_BuiltinReadingArgumentsFromLua(benchmark::State &state) {
    for (auto _ : state)
        RunMacroInt(QStringLiteral("BENCH"), QStringLiteral("CallsReadingArgs"), CallsPerRun);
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

TARV_BENCHMARK(BM_ProgressSetPositionWindowOpen)->Unit(benchmark::kMillisecond);
TARV_BENCHMARK(BM_EmptyLoop)->Unit(benchmark::kMillisecond);
TARV_BENCHMARK(BM_EmptyBuiltinFromLua)->Unit(benchmark::kMillisecond);
TARV_BENCHMARK(BM_BuiltinWithArgumentsFromLua)->Unit(benchmark::kMillisecond);
TARV_BENCHMARK(BM_BuiltinReadingArgumentsFromLua)->Unit(benchmark::kMillisecond);
TARV_BENCHMARK(BM_PlainLuaCFunctionWithArguments)->Unit(benchmark::kMillisecond);
TARV_BENCHMARK(BM_RunMacroEmptyProcedure)->Unit(benchmark::kMicrosecond);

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
                 "  for i = 1, n do Nop(i, 'text', r) end end\n"
                 "function CallsReadingArgs(n) local r = Ref(0)\n"
                 "  for i = 1, n do ReadArgs(i, 'text', r) end end\n");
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
