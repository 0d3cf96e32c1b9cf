// The limits of a macro run: the memory one module's Lua state may hold, and the stop of a run
// reaching the macro's finalizers, which Lua runs without hooks.
#include "engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kav {

namespace {

// The allocator of an instance's Lua state: refuses to grow past the instance's limit. Lua then
// collects garbage and tries once more before it raises its memory error. Shrinking and freeing
// never fail. Blocks up to BlockCache::Largest bytes come from and go to the instance's cache
// (always, so that a block freed there holds at least its size class).
void *limitedAlloc(void *ud, void *ptr, size_t osize, size_t nsize) {
    auto *inst = static_cast<Instance *>(ud);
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

int panic(lua_State *L) {
    const char *text = lua_tostring(L, -1);
    std::fprintf(stderr, "macro engine: unprotected Lua error (%s)\n", text ? text : "?");
    return 0;
}

// The macro's finalizer (upvalue 1) on its object: run in a thread of its own, which, unlike the
// finalizer's own call, takes the hooks, so that the program's poll reaches a loop inside it.
// What the finalizer raises, a stop included, ends it alone, as Lua ends a failing finalizer;
// a stop then ends the run at its next poll.
int guardedFinalizer(lua_State *L) {
    lua_State *thread = lua_newthread(L);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_pushvalue(L, 1);
    lua_xmove(L, thread, 2);
    int results = 0;
    lua_resume(thread, L, 1, &results);
    if (Instance *inst = instanceOf(L); inst && inst->stopping)
        stopAtNextInstruction(L);
    return 0;
}

// setmetatable(table, metatable): a finalizer in the metatable is put behind the guard first.
int guardedSetmetatable(lua_State *L) {
    if (lua_type(L, 2) == LUA_TTABLE) {
        lua_pushliteral(L, "__gc");
        const int type = lua_rawget(L, 2);
        if (type == LUA_TFUNCTION && lua_tocfunction(L, -1) != guardedFinalizer) {
            lua_pushliteral(L, "__gc");
            lua_insert(L, -2);
            lua_pushcclosure(L, guardedFinalizer, 1);
            lua_rawset(L, 2);
        } else {
            lua_pop(L, 1);
        }
    }
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

} // namespace

lua_State *newLimitedState(Instance *inst) {
    inst->memoryUsed = 0;
    inst->memoryRefused = false;
    lua_State *L = lua_newstate(limitedAlloc, inst);
    if (L)
        lua_atpanic(L, panic);
    return L;
}

void setMemoryLimit(Instance *inst, int32_t megabytes) {
    inst->memoryLimit =
        size_t(megabytes > 0 ? megabytes : DefaultMemoryLimitMb) * size_t(1024 * 1024);
}

void guardFinalizers(lua_State *L) {
    lua_getglobal(L, "setmetatable");
    lua_pushcclosure(L, guardedSetmetatable, 1);
    lua_setglobal(L, "setmetatable");
}

} // namespace kav
