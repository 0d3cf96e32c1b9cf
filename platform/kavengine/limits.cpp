// The limits of a macro run: the memory one module's Lua state may hold, and the stop of a run
// reaching the macro's finalizers, which Lua runs without hooks, in every way a macro can set one.
#include "engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kav {

namespace {

// Any change of a block of an instance's Lua state, the general way of limitedAlloc (below).
[[gnu::noinline]] void *resizeBlock(Instance *inst, void *ptr, size_t osize, size_t nsize) {
    BlockCache &blocks = inst->luaBlocks;
    const size_t old = ptr ? osize : 0;
    const bool oldSmall = ptr && old <= BlockCache::Largest;
    if (nsize == 0) {
        if (oldSmall)
            blocks.give(ptr, BlockCache::sizeClass(old));
        else
            std::free(ptr);
        inst->memoryUsed -= old;
        return nullptr;
    }
    if (nsize > old && inst->memoryUsed - old + nsize > inst->memoryLimit) {
        inst->memoryRefused = true;
        return nullptr;
    }
    void *p = nullptr;
    if (oldSmall && BlockCache::sizeClass(old) == BlockCache::sizeClass(nsize)) {
        p = ptr;
    } else if (nsize <= BlockCache::Largest || oldSmall) {
        p = nsize <= BlockCache::Largest ? blocks.take(BlockCache::sizeClass(nsize))
                                         : std::malloc(nsize);
        if (p && ptr) {
            std::memcpy(p, ptr, old < nsize ? old : nsize);
            if (oldSmall)
                blocks.give(ptr, BlockCache::sizeClass(old));
            else
                std::free(ptr);
        } else if (!p && nsize < old) {
            p = ptr; // a shrink keeps its block, which holds more than asked
        }
    } else {
        p = std::realloc(ptr, nsize);
    }
    if (p)
        inst->memoryUsed = inst->memoryUsed - old + nsize;
    return p;
}

// The allocator of an instance's Lua state: refuses to grow past the instance's limit. Lua then
// collects garbage and tries once more before it raises its memory error. Shrinking and freeing
// never fail. Blocks up to BlockCache::Largest bytes come from and go to the instance's cache
// (always, so that a block freed there holds at least its size class). What a run mostly asks
// for, a new small block the cache holds and a small block given back, is done here; the rest
// in resizeBlock.
void *limitedAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    auto *inst = static_cast<Instance *>(ud);
    if (ptr && PollHookSetting.load(std::memory_order_seq_cst))
        waitForPollHookSet();
    if (!ptr) {
        if (nsize - 1 < BlockCache::Largest && inst->memoryUsed + nsize <= inst->memoryLimit) {
            if (void *p = inst->luaBlocks.takeKept(BlockCache::sizeClass(nsize))) {
                inst->memoryUsed += nsize;
                return p;
            }
        }
    } else if (nsize == 0 && osize <= BlockCache::Largest &&
               inst->luaBlocks.keep(ptr, BlockCache::sizeClass(osize))) {
        inst->memoryUsed -= osize;
        return nullptr;
    }
    return resizeBlock(inst, ptr, osize, nsize);
}

int panic(lua_State *L) {
    const char *text = lua_tostring(L, -1);
    std::fprintf(stderr, "macro engine: unprotected Lua error (%s)\n", text ? text : "?");
    return 0;
}

// The macro's finalizers. Lua calls a finalizer with the hooks of its thread off, so a loop in
// one would never meet the poll, and it takes the finalizer from the metatable as it stands at
// collection, whenever the macro put it there. So Lua finalizes no macro table itself: while
// setmetatable sets a metatable holding __gc, the field is hidden from Lua, and the table gets
// a companion of the engine's own (weakly keyed by the table, unreachable to the macro) whose
// finalizer runs the __gc the table's metatable holds at that moment, in a thread that takes the
// hooks. That goes for a state's close as well.
const char *const CompanionsKey = "kav.finalizers";
const char *const CompanionMeta = "kav.finalizer";

// Runs the function at fn with the value at obj as its argument in a thread of its own. What it
// raises, a stop included, ends it alone, as Lua ends a failing finalizer; a stop then ends the
// run at its next poll.
void runFinalizer(lua_State *L, int fn, int obj) {
    lua_State *thread = lua_newthread(L);
    lua_pushvalue(L, fn);
    lua_pushvalue(L, obj);
    lua_xmove(L, thread, 2);
    Instance *inst = instanceOf(L);
    {
        PollScope polled(thread);
        if (inst && inst->stopping)
            stopAtNextInstruction(thread);
        int results = 0;
        lua_resume(thread, L, 1, &results);
    }
    lua_pop(L, 1);
    if (inst && inst->stopping)
        stopAtNextInstruction(L);
}

// The companion's finalizer: the table it stands for (user value 1) is collected.
int companionGc(lua_State *L) {
    lua_getiuservalue(L, 1, 1);
    const int table = lua_gettop(L);
    if (lua_type(L, table) != LUA_TTABLE)
        return 0;
    // A table the finalizer keeps alive is finalized again only if a metatable with __gc is set
    // on it again, as Lua does.
    lua_getfield(L, LUA_REGISTRYINDEX, CompanionsKey);
    lua_pushvalue(L, table);
    lua_pushnil(L);
    lua_rawset(L, -3);
    lua_pop(L, 1);
    if (!lua_getmetatable(L, table))
        return 0;
    lua_pushliteral(L, "__gc");
    if (lua_rawget(L, -2) == LUA_TFUNCTION)
        runFinalizer(L, lua_gettop(L), table);
    return 0;
}

void giveCompanion(lua_State *L, int table) {
    lua_getfield(L, LUA_REGISTRYINDEX, CompanionsKey);
    lua_pushvalue(L, table);
    if (lua_rawget(L, -2) != LUA_TNIL) {
        lua_pop(L, 2);
        return;
    }
    lua_pop(L, 1);
    lua_pushvalue(L, table);
    lua_newuserdatauv(L, 0, 1);
    lua_pushvalue(L, table);
    lua_setiuservalue(L, -2, 1);
    luaL_setmetatable(L, CompanionMeta);
    lua_rawset(L, -3);
    lua_pop(L, 1);
}

// setmetatable(table, metatable) with the metatable's __gc hidden from Lua, and a companion.
int guardedSetmetatable(lua_State *L) {
    if (lua_type(L, 1) == LUA_TTABLE && lua_type(L, 2) == LUA_TTABLE) {
        lua_settop(L, 2);
        lua_pushliteral(L, "__gc");
        if (lua_rawget(L, 2) != LUA_TNIL) {
            lua_pushliteral(L, "__gc");
            lua_pushnil(L);
            lua_rawset(L, 2);
            lua_pushvalue(L, lua_upvalueindex(1));
            lua_pushvalue(L, 1);
            lua_pushvalue(L, 2);
            const int status = lua_pcall(L, 2, 0, 0);
            lua_pushliteral(L, "__gc");
            lua_pushvalue(L, 3);
            lua_rawset(L, 2);
            if (status != LUA_OK)
                return lua_error(L);
            giveCompanion(L, 1);
            lua_settop(L, 1);
            return 1;
        }
        lua_pop(L, 1);
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

// A write to an engine metatable through its proxy (upvalue 1: the metatable): any field but the
// finalizer.
int metatableNewIndex(lua_State *L) {
    if (lua_type(L, 2) == LUA_TSTRING && std::strcmp(lua_tostring(L, 2), "__gc") == 0)
        return luaL_error(L, "%s", ownText("финализатор значений программы не заменяется").c_str());
    lua_settop(L, 3);
    objectMetaWritten(L, lua_upvalueindex(1));
    lua_rawset(L, lua_upvalueindex(1));
    return 0;
}

} // namespace

lua_State *newLimitedState(Instance *inst) {
    inst->memoryUsed = 0;
    inst->memoryRefused = false;
    lua_State *L = lua_newstate(limitedAlloc, inst);
    if (!L)
        return nullptr;
    lua_atpanic(L, panic);
    // A run makes values by the thousand that live for a row of a loop (field objects, texts):
    // the generational collector frees them without going over the module's lasting tables
    // (libraries, built-ins, classes) each time, as an incremental cycle does.
    lua_gc(L, LUA_GCGEN, 0, 0);
    return L;
}

void setMemoryLimit(Instance *inst, int32_t megabytes) {
    inst->memoryLimit =
        size_t(megabytes > 0 ? megabytes : DefaultMemoryLimitMb) * size_t(1024 * 1024);
}

void guardFinalizers(lua_State *L) {
    lua_newtable(L);
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, CompanionsKey);
    luaL_newmetatable(L, CompanionMeta);
    lua_pushcfunction(L, companionGc);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);
    lua_getglobal(L, "setmetatable");
    lua_pushcclosure(L, guardedSetmetatable, 1);
    lua_setglobal(L, "setmetatable");
}

void protectEngineMetatables(lua_State *L) {
    lua_pushnil(L);
    while (lua_next(L, LUA_REGISTRYINDEX)) {
        // the metatables of luaL_newmetatable: a table under a name, with a __name of its own
        bool engines = false;
        if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TTABLE) {
            lua_pushliteral(L, "__name");
            engines = lua_rawget(L, -2) == LUA_TSTRING;
            lua_pop(L, 1);
        }
        if (engines) {
            // The macro sees a proxy that reads and writes through to the metatable, its
            // finalizer excepted.
            lua_newtable(L);
            lua_createtable(L, 0, 3);
            lua_pushvalue(L, -3);
            lua_setfield(L, -2, "__index");
            lua_pushvalue(L, -3);
            lua_pushcclosure(L, metatableNewIndex, 1);
            lua_setfield(L, -2, "__newindex");
            lua_pushboolean(L, 0);
            lua_setfield(L, -2, "__metatable");
            lua_setmetatable(L, -2);
            lua_setfield(L, -2, "__metatable");
        }
        lua_pop(L, 1);
    }
}

} // namespace kav
