// The exported entry points of the engine library, each a thin layer over the engine's inner
// functions (so that a same-named symbol of the program can never stand in for them).
#include "engine.h"

#include <cstdarg>
#include <cstring>
#include <vector>

// Lets the program drive the macro engine through plain C functions. Most calls act on the
// engine's current instance, which ModuleOpen and CheckInstance make when there is none and
// KavSetInstance switches; a module is opened, parsed, prepared and run through it, and RunResult
// then answers its result. While a macro is inside a built-in procedure, the parameter and return
// functions work on the innermost call frame instead, and without a frame they do nothing or
// answer null or 0. Handles given out are addresses inside the engine's own entries, cast back on
// the way in. The record-file functions answer that they are not supported.
#define KAV_EXPORT extern "C" __attribute__((visibility("default")))

using namespace kav;

namespace {

Instance *current() {
    return engine().current;
}

// Turns a public handle back into the instance; the cast works because head is the first member of
// Instance. A handle that is not live gives null, so callers need one null check for both cases.
Instance *asInstance(KavInstance *inst) {
    auto *i = reinterpret_cast<Instance *>(inst);
    return isLive(i) ? i : nullptr;
}

// The slot of an argument of the innermost call, counted from 0. The unsigned comparison covers
// both ends of the range: with 2 arguments, index 2 fails, and so does -1, which becomes
// 4294967295.
KavValue *frameArg(int32_t index) {
    Frame *f = topFrame();
    if (!f || uint32_t(index) >= f->count)
        return nullptr;
    return f->args + index;
}

// Marks the argument as set by the program, which is what has a Ref box written back to the
// macro's variable. It must follow a change of the slot, as a changed value alone leaves no trace.
void markWritten(int32_t index) {
    Frame *f = topFrame();
    if (f && uint32_t(index) < f->count)
        f->mark(size_t(index), ArgWritten);
}

// Sets a global variable of the module. The globals table is taken from the registry, so it does
// not matter what lies on the Lua stack; lua_setfield takes the value off and the last pop the
// table, leaving the stack as it was.
void setLuaGlobal(Instance *inst, const char *name, const KavValue *v) {
    if (!inst || !inst->L || !name)
        return;
    lua_State *L = inst->L;
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    pushValue(L, v);
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
}

// The engine's debug interface: this engine offers no stepping; the record tells its version.
struct DebugInterface {
    int32_t version = 1;
} debugInterface;

// What RunResult answers when there is no current instance, so that its caller always gets a value
// to read.
KavValue noResult{};

} // namespace

// Answers the earlier flag, so that a caller can put it back. The flag belongs to the whole
// process, not to an instance.
KAV_EXPORT int32_t KavSetTraceFlag(int32_t flag) {
    int32_t previous = engine().traceFlag;
    engine().traceFlag = flag;
    return previous;
}

KAV_EXPORT KavInstance *KavGetInstance(void) {
    return current() ? &current()->head : nullptr;
}

// Frees the instance, or, while one of its runs is in progress, only marks it: the Lua state is
// still in use by the callers further up the stack. In that case runEnded does the freeing after
// the run.
KAV_EXPORT void KavFreeInstance(KavInstance *instance) {
    Instance *inst = asInstance(instance);
    if (!inst)
        return;
    // Done before either way out, so that the current instance never points to one freed or
    // waiting to be freed.
    if (engine().current == inst)
        engine().current = nullptr;
    if (inst->depth > 0) {
        inst->freePending = true;
        inst->head.moduleOpen = 0;
        inst->head.execPrepared = 0;
        return;
    }
    destroyInstance(inst);
}

KAV_EXPORT void *KavGetDbgInterface(void) {
    return &debugInterface;
}

KAV_EXPORT void *KavGetDbg(void) {
    return engine().debugger;
}

KAV_EXPORT void *KavSetDbg(void *bridge) {
    void *previous = engine().debugger;
    engine().debugger = bridge;
    return previous;
}

// The texts come from ownTextStable, in the engine's code page, so the caller may keep the pointer
// and must not free it.
KAV_EXPORT const char *GetErrMes(int32_t code) {
    switch (code) {
    case KAV_ERR_SYNTAX:
        return ownTextStable("Синтаксическая ошибка");
    case KAV_ERR_RUNTIME:
        return ownTextStable("Ошибка выполнения");
    case KAV_ERR_NO_PROCEDURE:
        return ownTextStable("Не найдена процедура");
    case KAV_ERR_NO_FILE:
        return ownTextStable("Не найден файл модуля");
    case KAV_ERR_MEMORY:
        return ownTextStable("Недостаточно памяти");
    case KAV_ERR_BUILTIN:
        return ownTextStable("Ошибка встроенной процедуры");
    case KAV_ERR_NO_MODULE:
        return ownTextStable("Модуль не подготовлен к выполнению");
    case KAV_ERR_STOPPED:
        return ownTextStable("Выполнение макроса прервано");
    default:
        return ownTextStable("Неизвестная ошибка");
    }
}

KAV_EXPORT int32_t KavGetVersion(void) {
    return 0x00020100;
}

// The flags drop at once, but the Lua state is closed here only when nothing runs in it; with a
// run in progress closePending leaves the closing to runEnded.
KAV_EXPORT void ModuleClose(void) {
    Instance *inst = current();
    if (!inst)
        return;
    inst->head.moduleOpen = 0;
    inst->head.execPrepared = 0;
    if (inst->depth > 0)
        inst->closePending = true;
    else
        closeModule(inst);
}

// Withdraws only the preparation: the module stays open, unlike after ModuleClose.
KAV_EXPORT void ExecShut(void) {
    if (Instance *inst = current())
        inst->head.execPrepared = 0;
}

// Null, or a handle no longer live, leaves the engine with no current instance.
KAV_EXPORT void KavSetInstance(KavInstance *instance) {
    engine().current = asInstance(instance);
}

KAV_EXPORT int32_t KavEnblDbg(int32_t enable) {
    int32_t previous = engine().debugEnabled;
    engine().debugEnabled = enable;
    return previous;
}

KAV_EXPORT int32_t ExecPrepear(int32_t) {
    Instance *inst = current();
    return inst && execPrepare(inst) ? 1 : 0;
}

KAV_EXPORT int32_t ParseUnit(const char *fileName, int32_t) {
    Instance *inst = current();
    return inst && parseUnit(inst, fileName) ? 1 : 0;
}

KAV_EXPORT int32_t ModuleOpen(KavMessageHandler handler) {
    if (!current())
        engine().current = newInstance();
    return openModule(current(), handler) ? 1 : 0;
}

KAV_EXPORT void KavSetCurrentPrintLine(int32_t line) {
    if (Instance *inst = current())
        inst->printLine = line;
}

KAV_EXPORT void InitErrors(void) {
    engine().pendingErrorCode = 0;
}

KAV_EXPORT void SetUserData(void *data) {
    if (Instance *inst = current())
        inst->userData = data;
}

KAV_EXPORT int32_t CheckInstance(void) {
    if (!current())
        engine().current = newInstance();
    return 1;
}

KAV_EXPORT int32_t KavSendMes(int32_t message, void *request) {
    return sendMessage(current(), message, request);
}

// Answers the instance's own result slot, not a copy.
KAV_EXPORT KavValue *RunResult(void) {
    if (Instance *inst = current())
        return &inst->result;
    // Made afresh on each call, as an earlier caller may have written into the shared value.
    valueMake(&noResult);
    return &noResult;
}

// The values are expected last argument first, the order RunMacroName builds for the same inner
// call. A null array or a count below 1 runs the procedure without arguments.
KAV_EXPORT int32_t RunMacroName2(const char *procedure, int32_t count, KavValue *values) {
    Instance *inst = current();
    if (!inst)
        return 0;
    return runProcedure(inst, procedure, count > 0 && values ? count : 0, values) ? 1 : 0;
}

KAV_EXPORT void ReturnVal(int32_t type, const void *payload) {
    if (Frame *f = topFrame())
        valueSet(&f->result, type, payload);
}

// Hands out the frame's slot itself, valid only during the call. A change made through this
// pointer is not marked as written; SetParm and SetParm2 set the mark.
KAV_EXPORT int32_t GetParm(int32_t index, KavValue **value) {
    KavValue *v = frameArg(index);
    if (value)
        *value = v;
    return v ? 1 : 0;
}

// Answers -1 for a value that is no record, which keeps it apart from a record of size 0.
KAV_EXPORT int32_t GetBuffSize(const KavValue *record) {
    if (!record || record->type != KAV_RECORD || !record->u.rec)
        return -1;
    return record->u.rec->size;
}

KAV_EXPORT int32_t ConnectStructure(const char *name, const KavValue *structure) {
    if (!structure || structure->type != KAV_STRUCTURE || !current())
        return 0;
    setLuaGlobal(current(), name, structure);
    return 1;
}

KAV_EXPORT int32_t ConnectBuff(KavValue *value, KavRecordDesc *buffer) {
    if (!value || !buffer)
        return 0;
    valueSet(value, KAV_RECORD, buffer);
    return 1;
}

// Keeps the payload's address and copies nothing; it is read at every use of the global, so the
// memory must outlive the symbol or be replaced by another call.
KAV_EXPORT void SymGlobalSet(KavSymbol *symbol, int32_t type, const void *payload) {
    auto *g = reinterpret_cast<GlobalSymbol *>(symbol);
    if (!g)
        return;
    g->type = type;
    g->payload = payload;
}

// A name registered again gets its existing entry with the new type, so a symbol handed out
// earlier stays valid. A new entry has no payload until SymGlobalSet gives one.
KAV_EXPORT KavSymbol *AddSymGlobal(int32_t type, const char *name) {
    Instance *inst = current();
    if (!inst || !name)
        return nullptr;
    auto &slot = inst->globals[name];
    if (!slot)
        slot = std::make_unique<GlobalSymbol>();
    slot->name = name;
    slot->type = type;
    return reinterpret_cast<KavSymbol *>(slot.get());
}

KAV_EXPORT void AddStdProc(int32_t resultType, const char *name, KavStdProc handler, int32_t) {
    Instance *inst = current();
    if (!inst || !name)
        return;
    auto &slot = inst->procs[name];
    // A known name only has its type and handler replaced in place: Lua was given this same entry
    // at the first registration, and addresses from FindSymbolProc stay good.
    if (slot) {
        slot->head.resultType = resultType;
        slot->head.handler = handler;
        return;
    }
    slot = std::make_unique<StdProc>();
    slot->name = name;
    // Points into the entry's own string, so it must be taken after the name is assigned. The
    // entry lives on the heap and does not move when the map grows.
    slot->head.name = slot->name.c_str();
    slot->head.resultType = resultType;
    slot->head.handler = handler;
    registerStdProcInLua(inst, slot.get());
}

KAV_EXPORT void ValueClear(KavValue *value) {
    valueClear(value);
}

KAV_EXPORT void ValueSet(KavValue *value, int32_t type, const void *payload) {
    valueSet(value, type, payload);
}

KAV_EXPORT KavObject *KavTArrayCreate(int32_t count, int32_t) {
    return newTArray(count);
}

KAV_EXPORT void KavTArrayPut(KavObject *array, int32_t index, const KavValue *value) {
    tarrayPut(array, index, value);
}

KAV_EXPORT KavValue *KavTArrayGet(KavObject *array, int32_t index) {
    return tarrayItem(array, index);
}

KAV_EXPORT int32_t KavTArraySize(KavObject *array) {
    return tarraySize(array);
}

KAV_EXPORT void AllocSymArray(KavValue *value, int32_t count) {
    if (!value)
        return;
    // Gives back what the value held before its type and pointer are overwritten; otherwise that
    // memory would be lost.
    valueClear(value);
    value->type = KAV_ARRAY;
    value->u.arr = newArray(count);
}

// Answers the element in place, or null for a value that is no array or an index outside it: with
// 3 elements, 0 to 2 are found. ArraySet and ArrayWriteValue rely on this check and ignore a bad
// index.
KAV_EXPORT KavValue *ArrayGet(const KavValue *array, int32_t index) {
    if (!array || array->type != KAV_ARRAY || !array->u.arr || index < 0 ||
        index >= array->u.arr->count)
        return nullptr;
    return &array->u.arr->items[index];
}

KAV_EXPORT void ArraySet(KavValue *array, int32_t index, const KavValue *value) {
    if (KavValue *item = ArrayGet(array, index))
        valueCopy(value, item);
}

KAV_EXPORT int32_t ArraySize(const KavValue *array) {
    if (!array || array->type != KAV_ARRAY || !array->u.arr)
        return 0;
    return array->u.arr->count;
}

KAV_EXPORT void ArrayWriteValue(KavValue *array, int32_t index, int32_t type, const void *payload) {
    if (KavValue *item = ArrayGet(array, index))
        valueSet(item, type, payload);
}

// Counts down through the map: index 2 passes two entries and answers the third. The order is that
// of the names without regard to case, not of registration, so adding a class can shift the
// indexes.
KAV_EXPORT const KavClassDesc *KavGetUniClass(int32_t index) {
    Instance *inst = current();
    if (!inst || index < 0)
        return nullptr;
    for (auto &[name, entry] : inst->classes)
        if (index-- == 0)
            return entry->desc;
    return nullptr;
}

KAV_EXPORT void SetIncDir(const char *directory) {
    // Null is turned into an empty text, as a std::string cannot be assigned from a null pointer.
    engine().incDir = directory ? directory : "";
}

KAV_EXPORT void SetTextDir(const char *directory) {
    engine().textDir = directory ? directory : "";
}

// Only zeroes the memory and gives nothing back, so it suits a value not yet in use; one that
// already holds a text or an array needs ValueClear.
KAV_EXPORT void ValueMake(KavValue *value) {
    if (value)
        valueMake(value);
}

KAV_EXPORT void ValueMove(KavValue *source, KavValue *destination) {
    valueMove(source, destination);
}

KAV_EXPORT void ValueCopy(const KavValue *source, KavValue *destination) {
    valueCopy(source, destination);
}

KAV_EXPORT void SetParm2(int32_t index, const KavValue *value) {
    if (KavValue *arg = frameArg(index)) {
        valueCopy(value, arg);
        markWritten(index);
    }
}

// Procedure names are matched with letter case, unlike class names.
KAV_EXPORT KavSymbolProc *FindSymbolProc(const char *name, int32_t) {
    Instance *inst = current();
    if (!inst || !name)
        return nullptr;
    auto it = inst->procs.find(name);
    return it == inst->procs.end() ? nullptr : &it->second->head;
}

KAV_EXPORT KavClass *KavFindUniClass(const char *className) {
    Instance *inst = current();
    if (!inst || !className)
        return nullptr;
    // A reference, so that the assignment below renews the instance's remembered answer. A name
    // not found leaves the old answer in place. Comparing the addresses first spares the text
    // comparison when the program passes the descriptor's own name.
    ClassEntry *&last = inst->lastClassFound;
    // the program names a class mostly by the text its descriptor names it with
    if (!last || (last->desc->name != className && !sameNoCase(last->desc->name, className))) {
        auto it = inst->classes.find(className);
        if (it == inst->classes.end())
            return nullptr;
        last = it->second.get();
    }
    return reinterpret_cast<KavClass *>(last);
}

KAV_EXPORT KavObject *CreateObjectOfClassEx(KavClass *cls, int32_t, void **instance) {
    auto *entry = reinterpret_cast<ClassEntry *>(cls);
    // Cleared first, so that the caller finds null here when there is no class.
    if (instance)
        *instance = nullptr;
    if (!entry)
        return nullptr;
    // An exception from making the object ends here as a null answer, since the caller uses a C
    // interface.
    try {
        return createStaticObject(entry->desc, instance);
    } catch (...) {
        return nullptr;
    }
}

KAV_EXPORT void ReturnVal2(const KavValue *value) {
    if (Frame *f = topFrame())
        valueCopy(value, &f->result);
}

KAV_EXPORT int32_t KavUniCast(const char *className, KavObject *object, void **instance) {
    return uniCast(className, object, instance);
}

// Keeps the descriptor's address, so the descriptor must outlive its registration. A name
// registered again, even in other letter case, replaces the descriptor inside the same entry, and
// handles from KavFindUniClass then stand for the new one.
KAV_EXPORT void KavAddUniClass(const KavClassDesc *desc, int32_t) {
    Instance *inst = current();
    if (!inst || !desc || !desc->name)
        return;
    auto &slot = inst->classes[desc->name];
    if (!slot)
        slot = std::make_unique<ClassEntry>();
    slot->desc = desc;
}

KAV_EXPORT void KavAddUniClassEx(const KavClassDesc *desc, int32_t flag, int32_t) {
    KavAddUniClass(desc, flag);
}

KAV_EXPORT void AddObjectProviderMod(KavProviderInit init, KavProviderDone done,
                                     KavProviderCreate create) {
    Instance *inst = current();
    if (!inst)
        return;
    // Runs before the provider is recorded: one whose init throws never enters the list. A
    // provider without an init is recorded directly.
    if (init) {
        int32_t result = 0;
        try {
            init(&result);
        } catch (...) {
            return;
        }
    }
    inst->providers.push_back(Provider{init, done, create});
}

KAV_EXPORT void AddObjectProviderModEx(KavProviderInit init, KavProviderDone done,
                                       KavProviderCreate create, int32_t) {
    AddObjectProviderMod(init, done, create);
}

KAV_EXPORT void SetParm(int32_t index, int32_t type, const void *payload) {
    if (KavValue *arg = frameArg(index)) {
        valueSet(arg, type, payload);
        markWritten(index);
    }
}

KAV_EXPORT int32_t GetNumParm(void) {
    Frame *f = topFrame();
    return f ? int32_t(f->count) : 0;
}

KAV_EXPORT int32_t CnvType(KavValue *value, int32_t type) {
    return convertType(value, type) ? 1 : 0;
}

// Takes pairs of a type, read as int, and a payload pointer, closed by KAV_ARGS_END alone. The
// closing mark is required, as nothing else ends the reading.
KAV_EXPORT int32_t RunMacroName(const char *procedure, ...) {
    std::vector<KavValue> args;
    va_list ap;
    va_start(ap, procedure);
    for (;;) {
        int type = va_arg(ap, int);
        if (type == KAV_ARGS_END)
            break;
        const void *payload = va_arg(ap, const void *);
        args.emplace_back();
        valueMake(&args.back());
        valueSet(&args.back(), type, payload);
    }
    va_end(ap);
    // Arguments given as a, b, c go to the run as c, b, a. The values are copied as plain memory,
    // so both vectors refer to the same texts and arrays, and only this one is cleared.
    std::vector<KavValue> reversed(args.rbegin(), args.rend());
    Instance *inst = current();
    bool ok = inst && runProcedure(inst, procedure, int(reversed.size()), reversed.data());
    // Done whether or not the procedure ran, so that a missing instance does not leak the
    // arguments.
    for (KavValue &v : reversed)
        valueClear(&v);
    return ok ? 1 : 0;
}

KAV_EXPORT void SetRecordBuff(const char *globalName, KavRecordDesc *buffer) {
    KavValue v;
    valueMake(&v);
    // A record value holds no engine memory to give back, so the local value needs no clearing
    // after the global is set.
    valueSet(&v, KAV_RECORD, buffer);
    setLuaGlobal(current(), globalName, &v);
}

// ---------------------------------------------------------------------------------------
// Record files: this engine keeps none.

KAV_EXPORT int32_t BtOpenDataBaseEx3(const char *, const char *, const char *, const char *,
                                     int32_t, int32_t, int32_t, int32_t, void *, void *, void *) {
    return KAV_BT_NOT_SUPPORTED;
}
KAV_EXPORT int32_t BtSetBlobType(void *, int32_t) {
    return KAV_BT_NOT_SUPPORTED;
}
KAV_EXPORT int32_t BfileSetDataDir(const char *) {
    return KAV_BT_NOT_SUPPORTED;
}
KAV_EXPORT int32_t BtFetchNext(void *) {
    return KAV_BT_NOT_SUPPORTED;
}
KAV_EXPORT int32_t BtOpenTable(void *, const char *, int32_t, void *, void **table) {
    // Leaves no stale table pointer with a caller that does not look at the status.
    if (table)
        *table = nullptr;
    return KAV_BT_NOT_SUPPORTED;
}
KAV_EXPORT int32_t BtGetLastError(void *) {
    return KAV_BT_NOT_SUPPORTED;
}
KAV_EXPORT int32_t BtGetEQ(void *) {
    return KAV_BT_NOT_SUPPORTED;
}
KAV_EXPORT int32_t BtGetLastStatus(void) {
    return KAV_BT_NOT_SUPPORTED;
}
// One text for every code, as the functions here have a single failure to report.
KAV_EXPORT const char *BtErrorText(int32_t) {
    return ownTextStable("Файлы записей не поддерживаются");
}
KAV_EXPORT int32_t BtInsert(void *) {
    return KAV_BT_NOT_SUPPORTED;
}
KAV_EXPORT int32_t BtUpdate(void *) {
    return KAV_BT_NOT_SUPPORTED;
}
KAV_EXPORT int32_t BtDelete(void *) {
    return KAV_BT_NOT_SUPPORTED;
}
KAV_EXPORT int32_t BtReset(void *) {
    return KAV_BT_NOT_SUPPORTED;
}
KAV_EXPORT int32_t BtBeginTransaction(void *, int32_t) {
    return KAV_BT_NOT_SUPPORTED;
}
KAV_EXPORT int32_t BtEndTransaction(void *) {
    return KAV_BT_NOT_SUPPORTED;
}
KAV_EXPORT int32_t BtAbortTransaction(void *) {
    return KAV_BT_NOT_SUPPORTED;
}
