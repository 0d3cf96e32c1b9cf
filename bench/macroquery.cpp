// A Lua macro walking 100 000 rows of a query with Next and GetByName, beside the same rows
// fetched through the database layer directly, and beside the same macro text run by a bare Lua
// state over the least query object that gives it the same values (the floor of this macro on
// this Lua library: what any engine must spend), on the lane's backend (TARV_TEST_BACKEND). Each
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
#include <cstdlib>
#include <cstring>
#include <lua.hpp>
#include <memory>
#include <vector>

namespace {

constexpr int Rows = 100000;
QString Table;
// Turns of the macro and the fetch: TARV_BENCH_TURNS, else 7.
const int Turns = BenchTurns(7);

// The macro's text, run by the engine (WALK.MAC) and by the Lua floor alike.
QByteArray WalkText;

bool walk() {
    return RunMacro(QStringLiteral("WALK"), QStringLiteral("Walk"));
}

// The Lua floor: a bare Lua state of the same library with the least query object the macro's
// text needs. TKavOraQuery() makes it; SqlText is written, Execute runs the statement on the
// shared session and stands on the first row, Eof and Error are read, Next moves on, and
// GetByName(name) answers a new field object that keeps its value, a whole number or the text in
// the macro's code page, as the engine's fields do; its AsInteger and AsString read it. Methods
// are found in a table without a call into C, properties through one C function; a field's name
// is found by the address of Lua's string once per statement. Each function checks only what a
// macro's wrong call would otherwise turn into a crash of the program: the kind of the object it
// is given, a query not executed, a column that is not there.
namespace luafloor {

// The first word of each object: its kind, as no other userdata's first word holds it.
const char QueryTag = 0, FieldTag = 0;

struct Query {
    const void *tag = &QueryTag;
    std::unique_ptr<db::Query> query;
    QString sql;
    bool eof = true;
    std::vector<std::pair<const char *, int>> fields; // GetByName's names, by address
};

struct Field {
    const void *tag;
    bool text;
    lua_Integer whole;
    size_t length;
    char bytes[1]; // the text, as long as length says
};

// The names the C functions tell apart by address: Lua keeps one string of each short text.
const char *Eof, *Error, *SqlText, *AsInteger, *AsString;

Query *self(lua_State *L) {
    auto *q = static_cast<Query *>(lua_touserdata(L, 1));
    if (lua_type(L, 1) != LUA_TUSERDATA || q->tag != &QueryTag)
        luaL_error(L, "not a query");
    return q;
}

Query *executed(lua_State *L) {
    Query *q = self(L);
    if (!q->query)
        luaL_error(L, "the query was not executed");
    return q;
}

// What the object's methods table lacks, the properties; upvalue 1 the object.
int queryIndex(lua_State *L) {
    const char *name = lua_tostring(L, 2);
    if (name == Eof)
        lua_pushboolean(L, static_cast<Query *>(lua_touserdata(L, lua_upvalueindex(1)))->eof);
    else if (name == Error)
        lua_pushliteral(L, "");
    else
        lua_pushnil(L);
    return 1;
}

int queryNewIndex(lua_State *L) {
    if (lua_tostring(L, 2) == SqlText)
        self(L)->sql = QString::fromUtf8(lua_tostring(L, 3));
    return 0;
}

int queryGc(lua_State *L) {
    self(L)->~Query();
    return 0;
}

int execute(lua_State *L) {
    Query *q = self(L);
    q->query = std::make_unique<db::Query>(DM->OSMain, q->sql);
    q->query->execute();
    q->fields.clear();
    q->eof = !q->query->next();
    lua_pushboolean(L, 1);
    return 1;
}

int next(lua_State *L) {
    Query *q = executed(L);
    q->eof = !q->query->next();
    lua_pushboolean(L, !q->eof);
    return 1;
}

int getByName(lua_State *L) {
    Query *q = executed(L);
    const char *name = lua_tostring(L, 2);
    int column = -1;
    for (const auto &[known, i] : q->fields)
        if (known == name)
            column = i;
    if (column < 0) {
        column = q->query->fieldIndex(QString::fromLatin1(name));
        q->fields.emplace_back(name, column);
    }
    if (column < 0) {
        lua_pushnil(L);
        return 1;
    }
    const db::PlainValue v = q->query->plainField(column);
    const bool text = v.kind == db::PlainValue::Utf8;
    auto *f = static_cast<Field *>(
        lua_newuserdatauv(L, offsetof(Field, bytes) + (text ? size_t(v.bytes) : 0), 0));
    f->tag = &FieldTag;
    f->text = text;
    f->whole = v.whole;
    f->length = text ? size_t(WriteUtf8ToOemThroughAnsi(v.utf8, v.bytes, f->bytes)) : 0;
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_setmetatable(L, -2);
    return 1;
}

int fieldIndex(lua_State *L) {
    const auto *f = static_cast<const Field *>(lua_touserdata(L, 1));
    if (lua_type(L, 1) != LUA_TUSERDATA || f->tag != &FieldTag)
        return luaL_error(L, "not a field");
    const char *name = lua_tostring(L, 2);
    if (name == AsInteger)
        lua_pushinteger(L, f->whole);
    else if (name == AsString)
        lua_pushlstring(L, f->bytes, f->length);
    else
        lua_pushnil(L);
    return 1;
}

// TKavOraQuery(): upvalue 1 the methods, upvalue 2 the functions of the query's metatable. The
// object gets a metatable of its own, whose __index is a table of the methods, which the
// interpreter reads without a call into C; what that table lacks comes from queryIndex on the
// object.
int newQuery(lua_State *L) {
    new (lua_newuserdatauv(L, sizeof(Query), 0)) Query;
    const int object = lua_gettop(L);
    lua_createtable(L, 0, 3);
    for (const char *event : {"__newindex", "__gc"}) {
        lua_getfield(L, lua_upvalueindex(2), event);
        lua_setfield(L, -2, event);
    }
    lua_createtable(L, 0, 3);
    for (const char *method : {"Execute", "Next", "GetByName"}) {
        lua_getfield(L, lua_upvalueindex(1), method);
        lua_setfield(L, -2, method);
    }
    lua_createtable(L, 0, 1);
    lua_pushvalue(L, object);
    lua_pushcclosure(L, queryIndex, 1);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, object);
    return 1;
}

// The state's allocator: small blocks kept by size class for the next of their class, so that
// the fields made and collected by the thousand cost what Lua itself asks, not the C library's
// bookkeeping (the engine keeps its blocks the same way).
struct Blocks {
    static constexpr size_t Step = 16, Largest = 256;
    void *heads[Largest / Step + 1] = {};
    ~Blocks() {
        for (void *&head : heads)
            while (void *p = head) {
                head = *static_cast<void **>(p);
                std::free(p);
            }
    }
} FloorBlocks;

size_t sizeClass(size_t n) {
    return (n + Blocks::Step - 1) / Blocks::Step;
}

// Any change of a block but a new small one and a small one given back.
[[gnu::noinline]] void *floorResize(void *ptr, size_t osize, size_t nsize) {
    const bool oldSmall = ptr && osize <= Blocks::Largest;
    if (nsize == 0) {
        std::free(ptr); // a large block: the small ones are kept
        return nullptr;
    }
    if (oldSmall && sizeClass(osize) == sizeClass(nsize))
        return ptr;
    if (!oldSmall && ptr && nsize > Blocks::Largest)
        return std::realloc(ptr, nsize);
    void *p = nullptr;
    if (nsize <= Blocks::Largest && (p = FloorBlocks.heads[sizeClass(nsize)]))
        FloorBlocks.heads[sizeClass(nsize)] = *static_cast<void **>(p);
    else
        p = std::malloc(nsize <= Blocks::Largest ? sizeClass(nsize) * Blocks::Step : nsize);
    if (p && ptr) {
        std::memcpy(p, ptr, osize < nsize ? osize : nsize);
        if (oldSmall) {
            *static_cast<void **>(ptr) = FloorBlocks.heads[sizeClass(osize)];
            FloorBlocks.heads[sizeClass(osize)] = ptr;
        } else {
            std::free(ptr);
        }
    }
    return p;
}

void *floorAlloc(void *, void *ptr, size_t osize, size_t nsize) {
    if (!ptr && nsize - 1 < Blocks::Largest) {
        if (void *p = FloorBlocks.heads[sizeClass(nsize)]) {
            FloorBlocks.heads[sizeClass(nsize)] = *static_cast<void **>(p);
            return p;
        }
    } else if (ptr && nsize == 0 && osize <= Blocks::Largest) {
        *static_cast<void **>(ptr) = FloorBlocks.heads[sizeClass(osize)];
        FloorBlocks.heads[sizeClass(osize)] = ptr;
        return nullptr;
    }
    return floorResize(ptr, osize, nsize);
}

// A name kept in the registry, so that its address stays its own.
const char *keptName(lua_State *L, const char *text) {
    lua_pushstring(L, text);
    const char *name = lua_tostring(L, -1);
    luaL_ref(L, LUA_REGISTRYINDEX);
    return name;
}

lua_State *open() {
    lua_State *L = lua_newstate(floorAlloc, nullptr);
    // the collector that frees short-lived values cheapest, as the engine runs it
    lua_gc(L, LUA_GCGEN, 0, 0);
    luaL_openlibs(L);
    Eof = keptName(L, "Eof");
    Error = keptName(L, "Error");
    SqlText = keptName(L, "SqlText");
    AsInteger = keptName(L, "AsInteger");
    AsString = keptName(L, "AsString");
    lua_createtable(L, 0, 3); // the query's methods
    lua_pushcfunction(L, execute);
    lua_setfield(L, -2, "Execute");
    lua_pushcfunction(L, next);
    lua_setfield(L, -2, "Next");
    lua_createtable(L, 0, 1); // the field's metatable
    lua_pushcfunction(L, fieldIndex);
    lua_setfield(L, -2, "__index");
    lua_pushcclosure(L, getByName, 1);
    lua_setfield(L, -2, "GetByName");
    lua_createtable(L, 0, 2); // the functions of the query's metatable
    lua_pushcfunction(L, queryNewIndex);
    lua_setfield(L, -2, "__newindex");
    lua_pushcfunction(L, queryGc);
    lua_setfield(L, -2, "__gc");
    lua_pushcclosure(L, newQuery, 2);
    lua_setglobal(L, "TKavOraQuery");
    if (luaL_loadbuffer(L, WalkText.constData(), size_t(WalkText.size()), "WALK") != LUA_OK ||
        lua_pcall(L, 0, 0, 0) != LUA_OK) {
        std::fprintf(stderr, "%s\n", lua_tostring(L, -1));
        lua_close(L);
        return nullptr;
    }
    return L;
}

} // namespace luafloor

lua_State *FloorState = nullptr;

bool floorWalk() {
    lua_getglobal(FloorState, "Walk");
    if (lua_pcall(FloorState, 0, 0, 0) == LUA_OK)
        return true;
    std::fprintf(stderr, "%s\n", lua_tostring(FloorState, -1));
    lua_pop(FloorState, 1);
    return false;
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

// The macro and a peer in turns (the macro first in even turns): medians and minima of both, wall
// and CPU, and their ratios, and under callgrind the instructions a row of each. The iteration
// time is the macro's. The peer answers false when it failed.
template <class Peer> void walkBeside(benchmark::State &state, const char *peerName, Peer runPeer) {
    BenchSide program, peer;
    program.name = "macro walk";
    peer.name = peerName;
    int turn = 0;
    bool ok = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (turn % 2 == 0)) {
                program.run([&ok] { ok = walk() && ok; });
                state.SetIterationTime(program.wallMs.back() / 1000);
            } else {
                peer.run([&ok, &runPeer] { ok = runPeer() && ok; });
            }
        }
        ++turn;
    }
    if (!ok)
        return state.SkipWithError("the macro or its peer failed");
    BenchReportPair(state, program, peer);
    if (!program.ir.empty() && !peer.ir.empty()) {
        state.counters["program_ir_row"] = BenchMedian(program.ir) / Rows;
        state.counters["peer_ir_row"] = BenchMedian(peer.ir) / Rows;
    }
    state.SetItemsProcessed(state.iterations() * Rows);
}

// The macro beside the layer's fetch of the same rows.
void BM_MacroWalkBesideFetch(benchmark::State &state) {
    walkBeside(state, "layer fetch", [] {
        fetch();
        return true;
    });
}

void BM_LuaFloorWalksRows(benchmark::State &state) {
    for (auto _ : state)
        if (!floorWalk())
            state.SkipWithError("the Lua floor failed");
    state.SetItemsProcessed(state.iterations() * Rows);
}

// The macro run by the engine beside the same text over the Lua floor: what the engine adds to
// what Lua itself must do for this macro.
void BM_MacroWalkBesideLuaFloor(benchmark::State &state) {
    walkBeside(state, "Lua floor", floorWalk);
}

} // namespace

TARV_BENCHMARK(BM_MacroWalkBesideFetch)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(Turns)
    ->UseManualTime();
TARV_BENCHMARK(BM_MacroWalkBesideLuaFloor)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(Turns)
    ->UseManualTime();
TARV_BENCHMARK(BM_RawQueryFetch)->Unit(benchmark::kMillisecond);
TARV_BENCHMARK(BM_MacroWalksRows)->Unit(benchmark::kMillisecond);
TARV_BENCHMARK(BM_LuaFloorWalksRows)->Unit(benchmark::kMillisecond);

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
    WalkText = "function Walk()\n"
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
               "end\n";
    module.write(WalkText);
    module.close();
    FloorState = luafloor::open();
    if (!FloorState)
        return 1;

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
                "Lua floor: the same macro text in a bare Lua state of the same library over the "
                "least query object giving it the same values (BM_MacroWalkBesideLuaFloor)\n"
                "ratio: program / peer (wall, CPU of every thread, and under callgrind "
                "instructions of every thread)\n",
                Rows);
    std::fflush(stdout);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    lua_close(FloorState);
    delete KavCache;
    KavCache = nullptr;
    KavItf = nullptr;
    DM->OSMain.rollback();
    DM->OSMain.close();
    return 0;
}
