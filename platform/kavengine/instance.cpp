// Engine instances: one Lua state per compiled module, compiling a module file, running its
// top level and its procedures, and reporting errors to the program's message handler.
#include "engine.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <strings.h>

namespace kav {

namespace {

// Holds bare addresses: newInstance adds one and destroyInstance removes it. The set is built on
// first use, so it exists whichever caller comes first.
std::set<const Instance *> &liveInstances() {
    static std::set<const Instance *> s;
    return s;
}

// The file of a module: as given when it names a path, else the file of that name in the
// include directory, matched without regard to letter case.
std::string resolveModuleFile(const std::string &name) {
    if (name.find('/') != std::string::npos)
        return name;
    std::string dir = engine().incDir;
    if (dir.empty())
        dir = ".";
    if (DIR *d = opendir(dir.c_str())) {
        std::string found;
        // The name found keeps the spelling it has on disk, which the open needs where file names
        // are case-sensitive. If two entries differ only in case, the first one readdir returns
        // wins.
        while (dirent *e = readdir(d)) {
            if (strcasecmp(e->d_name, name.c_str()) == 0) {
                found = e->d_name;
                break;
            }
        }
        closedir(d);
        if (!found.empty())
            return dir + (dir.back() == '/' ? "" : "/") + found;
    }
    return {};
}

// Binary mode hands the bytes on unchanged. An empty file counts as read and gives an empty text;
// out is left alone when the file does not open.
bool readFile(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// Splits "CHUNK:12: text" into the line and the text; line -1 when the text has no position.
void splitPosition(const std::string &message, const std::string &chunk, int &line,
                   std::string &text) {
    // Set first, so that each early return below leaves the whole message with line -1.
    line = -1;
    text = message;
    std::string prefix = chunk + ":";
    if (message.compare(0, prefix.size(), prefix) != 0)
        return;
    size_t p = prefix.size(), q = p;
    while (q < message.size() && message[q] >= '0' && message[q] <= '9')
        ++q;
    if (q == p || q >= message.size() || message[q] != ':')
        return;
    line = std::atoi(message.substr(p, q - p).c_str());
    text = message.substr(q + 1);
    if (!text.empty() && text[0] == ' ')
        text.erase(0, 1);
}

// Message handler of protected calls: keeps the text without its position prefix and the line
// of the innermost Lua function that was running.
int errorHandler(lua_State *L) {
    const char *msg = lua_tostring(L, 1);
    std::string text = msg ? msg : ownText("(ошибка без текста)");
    Instance *inst = instanceOf(L);
    int line = -1;
    lua_Debug ar;
    // Level 0 is this handler itself, a C function, so the walk passes it and any built-ins that
    // raised the error before it meets a Lua function.
    for (int level = 0; lua_getstack(L, level, &ar); ++level) {
        if (!lua_getinfo(L, "Sl", &ar))
            continue;
        if (ar.currentline > 0 &&
            (std::strcmp(ar.what, "Lua") == 0 || std::strcmp(ar.what, "main") == 0)) {
            line = ar.currentline;
            break;
        }
    }
    int prefixLine = -1;
    std::string stripped;
    // The prefix is removed whenever it matches, but its line is used only if the walk found none.
    splitPosition(text, inst ? inst->moduleName : std::string(), prefixLine, stripped);
    if (prefixLine >= 0) {
        text = stripped;
        if (line < 0)
            line = prefixLine;
    }
    lua_pushstring(L, text.c_str());
    lua_pushinteger(L, line);
    // The stack goes from text, line, table to table, text, line, so each setfield takes the value
    // on top and the table alone remains as the error value.
    lua_newtable(L);
    lua_rotate(L, -3, 1);
    lua_setfield(L, -3, "line");
    lua_setfield(L, -2, "text");
    return 1;
}

// Runs the function on the stack top with nargs arguments below it; on failure reports the
// error as message 14. The first result (or undefined) goes to the instance's run result.
// Ends the built-in calls that a Lua error unwound past their scopes' ends: those above depth.
void endSkippedFrames(Frame *top, size_t depth) {
    Engine &e = engine();
    // With a saved depth of 2 and a current depth of 5, frames 2, 3 and 4 are cleared. They stay
    // in the pool for later calls.
    for (size_t d = depth; d < e.depth; ++d)
        e.framePool[d]->clear();
    e.top = top;
    e.depth = depth;
}

// Expects the function on the stack with its nargs arguments above it, and removes them all
// whether the run succeeds or fails. Runs may nest: only the outermost one ends a stop and
// collects garbage. Callers follow it with runEnded, which does any postponed closing.
bool protectedRun(Instance *inst, int nargs) {
    lua_State *L = inst->L;
    Frame *const top = engine().top;
    const size_t depth = engine().depth;
    // The function's index. With a function and two arguments on an empty stack the top is 3 and
    // base is 1; the handler goes in at 1, and the final settop(0) clears everything.
    int base = lua_gettop(L) - nargs;
    lua_pushcfunction(L, errorHandler);
    lua_insert(L, base);
    // Cleared before the call, so the report below cannot take its code or its memory text from an
    // earlier run.
    engine().pendingErrorCode = 0;
    inst->memoryRefused = false;
    ++inst->depth;
    int status = LUA_OK;
    {
        PollScope polled(L);
        status = lua_pcall(L, nargs, 1, base);
    }
    endSkippedFrames(top, depth);
    // A stop that came inside a finalizer at the run's last instructions still ends the run.
    if (status == LUA_OK && inst->stopping) {
        // Swaps the result for an error value, so the failure branch finds one value on the stack
        // as after a real error.
        lua_pop(L, 1);
        lua_pushliteral(L, "");
        status = LUA_ERRRUN;
    }
    bool ok = status == LUA_OK;
    if (ok) {
        // A result that toValue cannot convert becomes a freshly made value, and the run still
        // counts as successful.
        std::string err;
        KavValue v;
        valueMake(&v);
        if (!toValue(L, -1, &v, err))
            valueMake(&v);
        valueMove(&v, &inst->result);
    } else {
        // The order matters: a stop is raised as an ordinary Lua error, so only the stopping flag
        // tells it apart, and it outranks the other codes.
        int code = inst->stopping              ? KAV_ERR_STOPPED
                   : status == LUA_ERRMEM      ? KAV_ERR_MEMORY
                   : engine().pendingErrorCode ? engine().pendingErrorCode
                                               : KAV_ERR_RUNTIME;
        int line = -1;
        std::string text;
        // A table comes from errorHandler. Lua raises memory errors without calling the handler,
        // so those arrive as a plain string and keep line -1.
        if (lua_istable(L, -1)) {
            lua_getfield(L, -1, "line");
            line = int(lua_tointeger(L, -1));
            lua_getfield(L, -2, "text");
            const char *t = lua_tostring(L, -1);
            text = t ? t : "";
            // Popped only after the text is copied, since t points into a string the stack keeps
            // alive.
            lua_pop(L, 2);
        } else if (const char *t = lua_tostring(L, -1)) {
            text = t;
        }
        valueClear(&inst->result);
        if (code == KAV_ERR_STOPPED)
            text.clear();
        else if (code == KAV_ERR_MEMORY && inst->memoryRefused)
            text = ownText("макрос занял бы больше допустимых " +
                           std::to_string(inst->memoryLimit / (1024 * 1024)) +
                           " МБ памяти и остановлен");
        reportError(inst, KAV_MSG_RUN_ERROR, code, line, text);
    }
    lua_settop(L, base - 1);
    // The flag drops before the message goes out, so a run started by the program's handler does
    // not send it again. Depth still counts this run, so runEnded cannot close the module
    // meanwhile.
    if (inst->redirected) {
        inst->redirected = false;
        sendMessage(inst, KAV_MSG_REDIRECT_END, nullptr);
    }
    --inst->depth;
    // A nested run leaves the flag set, so the stop goes on to end the runs around it.
    if (inst->depth == 0 && inst->stopping) {
        inst->stopping = false;
        clearStopHook(L);
    }
    // objects the run left behind give their program resources back now, as they would when
    // their variables went out of scope
    if (inst->depth == 0)
        lua_gc(L, LUA_GCCOLLECT, 0);
    engine().pendingErrorCode = 0;
    return ok;
}

} // namespace

Engine TheEngine;

// Asks the program whether to go on; a zero answer continues. Once stopping is set the program is
// not asked again, so a macro that catches the error with pcall gets it again at the next check.
// Does not return when it raises, as lua_error jumps out.
void checkStop(lua_State *L) {
    Instance *inst = instanceOf(L);
    if (!inst)
        return;
    if (!inst->stopping) {
        if (sendMessage(inst, KAV_MSG_POLL, nullptr) == 0)
            return;
        inst->stopping = true;
        stopAtNextInstruction(L);
    }
    lua_pushliteral(L, "");
    lua_error(L);
}

Instance *newInstance() {
    auto *inst = new Instance;
    valueMake(&inst->result);
    liveInstances().insert(inst);
    return inst;
}

// Looks up the address without reading through it, so a pointer to a deleted instance may be
// passed. If a new instance reuses that address, the old pointer counts as live.
bool isLive(const Instance *inst) {
    return inst && liveInstances().count(inst);
}

// Returns the instance to its state before openModule and also works when no Lua state exists. The
// last run's result survives; destroyInstance clears it.
void closeModule(Instance *inst) {
    if (inst->L) {
        // Must come first: closing runs finalizers and frees every block through limitedAlloc,
        // which uses the instance and puts small blocks into luaBlocks. Only then can that cache
        // and the tables below be emptied.
        lua_close(inst->L);
        inst->L = nullptr;
    }
    inst->luaBlocks.clear();
    for (const Provider &p : inst->providers) {
        if (p.done) {
            // An exception from one provider must not keep the others from their call or skip the
            // clearing below.
            try {
                p.done();
            } catch (...) {
            }
        }
    }
    inst->providers.clear();
    inst->procs.clear();
    inst->globals.clear();
    inst->classes.clear();
    inst->lastClassFound = nullptr;
    // These references are slots in the closed state's registry; in the next state the same
    // numbers would name other values.
    inst->objectMetaRef = LUA_NOREF;
    inst->valueMetaRef = LUA_NOREF;
    inst->staticMetasRef = LUA_NOREF;
    inst->memberTables.clear();
    inst->members.clear();
    inst->nameTokens.clear();
    std::fill(std::begin(inst->recentNames), std::end(inst->recentNames), Instance::RecentName{});
    inst->valueClassMade = nullptr;
    inst->chunkRef = LUA_NOREF;
    inst->print = nullptr;
    inst->closePending = false;
}

void destroyInstance(Instance *inst) {
    if (engine().current == inst)
        engine().current = nullptr;
    closeModule(inst);
    valueClear(&inst->result);
    liveInstances().erase(inst);
    delete inst;
}

// Carries out a free or close put off while Lua was running. The instance may be deleted on
// return, so callers must not touch it afterwards.
void runEnded(Instance *inst) {
    if (inst->depth > 0)
        return;
    if (inst->freePending) {
        destroyInstance(inst);
        return;
    }
    if (inst->closePending)
        closeModule(inst);
}

// Gives 0 when there is no handler or it throws; checkStop reads that as leave to go on.
int32_t sendMessage(Instance *inst, int32_t message, void *request) {
    if (!inst || !inst->head.handler)
        return 0;
    try {
        return inst->head.handler(message, request, inst->userData);
    } catch (...) {
        return 0; // the program's handler answers for itself; nothing may unwind into Lua
    }
}

void reportError(Instance *inst, int32_t message, int32_t code, int line, const std::string &text) {
    // The request points into moduleName and text, so the handler must copy what it wants to keep
    // after it returns.
    KavErrorRequest req{code, line, -1, inst->moduleName.c_str(), text.c_str()};
    sendMessage(inst, message, &req);
}

bool openModule(Instance *inst, KavMessageHandler handler) {
    // Closing the state under a running call would destroy the stack that call returns to.
    if (inst->depth > 0)
        return false;
    closeModule(inst);
    lua_State *L = newLimitedState(inst);
    if (!L)
        return false;
    *static_cast<Instance **>(lua_getextraspace(L)) = inst;
    inst->L = L;
    inst->head.handler = handler;
    inst->head.moduleOpen = 1;
    inst->head.execPrepared = 0;
    // The libraries come first because guardFinalizers wraps the setmetatable they define.
    // protectEngineMetatables comes last because it covers only the metatables already in the
    // registry.
    openLuaLibraries(L);
    guardFinalizers(L);
    openGuardedPatterns(L);
    installEngineGlobals(L);
    protectEngineMetatables(L);

    // Starts zeroed, so a handler that ignores the message leaves memoryLimitMb at 0 and
    // setMemoryLimit takes the default.
    KavOptionsRequest options{};
    sendMessage(inst, KAV_MSG_OPTIONS, &options);
    engine().codePage = options.codePage;
    setMemoryLimit(inst, options.memoryLimitMb);
    KavPrintRoutineRequest print{};
    sendMessage(inst, KAV_MSG_PRINT_ROUTINE, &print);
    inst->print = print.print;
    // Saved and restored so that opening a module while another is registering leaves the outer
    // one current.
    Instance *previous = engine().current;
    engine().current = inst;
    sendMessage(inst, KAV_MSG_REGISTER, nullptr);
    engine().current = previous;
    return true;
}

// Compiles without running anything; execPrepare later runs the stored chunk. A failed compile
// leaves an earlier chunk in place.
bool parseUnit(Instance *inst, const char *fileName) {
    if (!inst->L || !inst->head.moduleOpen)
        return false;
    std::string name = fileName ? fileName : "";
    size_t slash = name.find_last_of('/');
    inst->moduleName = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string path = resolveModuleFile(name);
    std::string source;
    if (path.empty() || !readFile(path, source)) {
        reportError(inst, KAV_MSG_ERROR, KAV_ERR_NO_FILE, -1, name);
        return false;
    }
    // The "=" makes Lua show the name as it stands in messages; otherwise it would be wrapped as
    // [string "..."] and splitPosition would not match it.
    std::string chunk = "=" + inst->moduleName;
    // Mode "t" accepts source text only; a precompiled chunk fails here and is reported as a
    // syntax error.
    int status = luaL_loadbufferx(inst->L, source.data(), source.size(), chunk.c_str(), "t");
    if (status != LUA_OK) {
        const char *msg = lua_tostring(inst->L, -1);
        int line = -1;
        std::string text;
        splitPosition(msg ? msg : "", inst->moduleName, line, text);
        lua_pop(inst->L, 1);
        reportError(inst, KAV_MSG_ERROR, status == LUA_ERRMEM ? KAV_ERR_MEMORY : KAV_ERR_SYNTAX,
                    line, text);
        return false;
    }
    if (inst->chunkRef != LUA_NOREF)
        luaL_unref(inst->L, LUA_REGISTRYINDEX, inst->chunkRef);
    inst->chunkRef = luaL_ref(inst->L, LUA_REGISTRYINDEX);
    return true;
}

bool execPrepare(Instance *inst) {
    if (!inst->L || !inst->head.moduleOpen || inst->chunkRef == LUA_NOREF) {
        reportError(inst, KAV_MSG_RUN_ERROR, KAV_ERR_NO_MODULE, -1, inst->moduleName);
        return false;
    }
    lua_rawgeti(inst->L, LUA_REGISTRYINDEX, inst->chunkRef);
    bool ok = protectedRun(inst, 0);
    // Set before runEnded, which may delete the instance.
    if (ok)
        inst->head.execPrepared = 1;
    runEnded(inst);
    return ok;
}

// Needs a successful execPrepare, since procedures are globals that exist only once the module's
// top level has run.
bool runProcedure(Instance *inst, const char *procedure, int count, KavValue *reversed) {
    if (!inst->L || !inst->head.moduleOpen || !inst->head.execPrepared) {
        reportError(inst, KAV_MSG_RUN_ERROR, KAV_ERR_NO_MODULE, -1, inst->moduleName);
        return false;
    }
    lua_State *L = inst->L;
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushstring(L, procedure ? procedure : "");
    // A raw read, so no __index set by the macro runs here, outside the protected call.
    lua_rawget(L, -2);
    lua_remove(L, -2);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        reportError(inst, KAV_MSG_RUN_ERROR, KAV_ERR_NO_PROCEDURE, -1, procedure ? procedure : "");
        return false;
    }
    if (!lua_checkstack(L, count + 8)) {
        lua_pop(L, 1);
        reportError(inst, KAV_MSG_RUN_ERROR, KAV_ERR_MEMORY, -1, procedure);
        return false;
    }
    // The array holds the last argument first: with count 3, elements 2, 1 and 0 are pushed in
    // that order.
    for (int i = 0; i < count; ++i)
        pushValue(L, &reversed[count - 1 - i]);
    bool ok = protectedRun(inst, count);
    runEnded(inst);
    return ok;
}

// ---------------------------------------------------------------------------------------
// Frames of built-in calls.

Frame &takeNewFrame() {
    Engine &e = engine();
    // Grows by one slot when a call nests deeper than before. The slots own their frames by
    // pointer, so a resize moves no Frame and the top and below links stay valid.
    if (e.framePool.size() <= e.depth)
        e.framePool.resize(e.depth + 1);
    auto &slot = e.framePool[e.depth];
    if (!slot) {
        slot = std::make_unique<Frame>();
        slot->depth = e.depth;
    }
    Frame &f = *slot;
    if (f.count) // a call that ended without its scope's end (a Lua error raised past it)
        f.clear();
    f.below = e.top;
    e.top = &f;
    ++e.depth;
    return f;
}

void Frame::widen(size_t needed) {
    // Doubles at least once: from 8 with 20 needed it goes to 16, then 32.
    size_t wider = capacity * 2;
    while (wider < needed)
        wider *= 2;
    auto values = std::make_unique<KavValue[]>(wider);
    auto flags = std::make_unique<uint8_t[]>(wider);
    // Copied before moreArgs is replaced, because after an earlier widening args points into the
    // array that assignment frees. Pointers into the old array are invalid afterwards.
    std::memcpy(values.get(), args, capacity * sizeof(KavValue));
    std::memcpy(flags.get(), marks, capacity);
    moreArgs = std::move(values);
    moreMarks = std::move(flags);
    args = moreArgs.get();
    marks = moreMarks.get();
    capacity = wider;
}

} // namespace kav
