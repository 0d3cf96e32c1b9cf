// Inner state of the macro engine: instances (one Lua state per compiled module), call frames
// of built-in procedures, registered procedures, globals, classes and providers.
#pragma once

#include "kav_abi.h"

#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kav {

// Keys compared without regard to ASCII letter case (class names).
struct NoCaseLess {
    bool operator()(const std::string &a, const std::string &b) const;
};
bool sameNoCase(const char *a, const char *b);

struct StdProc {
    KavSymbolProc head; // public head: FindSymbolProc hands out its address
    std::string name;
};

struct GlobalSymbol {
    std::string name;
    int32_t type = KAV_UNDEFINED;
    const void *payload = nullptr; // read at every use
};

struct ClassEntry {
    const KavClassDesc *desc = nullptr;
};

// Small blocks kept for reuse by size, in 16-byte steps up to 256 bytes and up to MaxKept bytes
// in all: objects and Lua values are made and collected by the thousand, more than the C
// library's own caches keep. A block taken for a size holds at least that size.
struct BlockCache {
    static constexpr size_t Step = 16;
    static constexpr size_t Largest = 256;
    static constexpr size_t MaxKept = size_t(1) << 20;
    static size_t sizeClass(size_t n) { return (n + Step - 1) / Step; }
    // A kept block of the class; null when there is none.
    void *takeKept(size_t cls) {
        void *p = heads[cls];
        if (p) {
            heads[cls] = *static_cast<void **>(p);
            kept -= cls * Step;
        }
        return p;
    }
    void *take(size_t cls) {
        if (void *p = takeKept(cls))
            return p;
        return std::malloc(cls * Step);
    }
    // Keeps the block for the next of its class; false, the block not kept, when the cache is full.
    bool keep(void *p, size_t cls) {
        if (kept + cls * Step > MaxKept)
            return false;
        *static_cast<void **>(p) = heads[cls];
        heads[cls] = p;
        kept += cls * Step;
        return true;
    }
    void give(void *p, size_t cls) {
        if (!keep(p, cls))
            std::free(p);
    }
    void clear() {
        for (void *&head : heads)
            while (void *p = head) {
                head = *static_cast<void **>(p);
                std::free(p);
            }
        kept = 0;
    }
    BlockCache() = default;
    BlockCache(const BlockCache &) = delete;
    BlockCache &operator=(const BlockCache &) = delete;
    ~BlockCache() { clear(); }

    void *heads[Largest / Step + 1] = {};
    size_t kept = 0;
};

// The members of static classes found by name in one module's Lua state, by the class and the
// name's Lua string (what lua_topointer answers for it: one object for each short text), so that
// a member is looked up by its name once in the life of the state and a look-up asks Lua for one
// address, not the value's type and then its text. Every name here is held in the registry: its
// string stands for that name alone. A method's closure (the one the class's member table keeps)
// is held in the registry as well.
struct MemberCache {
    struct Slot {
        const KavClassDesc *desc = nullptr;     // null: a free slot
        const void *name = nullptr;             // the name's string
        const KavClassMember *member = nullptr; // null: the class has no member of the name
        int closureRef = LUA_NOREF;             // a method's closure
    };
    // The slot of the class's name, null when there is none yet (name: lua_topointer of the
    // key, which for a key that is no string is no name's). A slot found is copied into the
    // recent ones, found by the name's address alone: a macro asks for the same few names row
    // after row, and a slot never changes once added.
    const Slot *find(const KavClassDesc *desc, const void *name) const {
        Slot &last = recent[(uintptr_t(name) >> 4) % std::size(recent)];
        if (last.desc == desc && last.name == name)
            return &last;
        if (slots.empty())
            return nullptr;
        const size_t mask = slots.size() - 1;
        for (size_t i = hash(desc, name) & mask;; i = (i + 1) & mask) {
            const Slot &s = slots[i];
            if (s.desc == desc && s.name == name) {
                last = s;
                return &s;
            }
            if (!s.desc)
                return nullptr;
        }
    }
    void add(const Slot &slot);
    void clear() {
        slots.clear();
        used = 0;
        std::fill(std::begin(recent), std::end(recent), Slot{});
    }
    static size_t hash(const KavClassDesc *desc, const void *name) {
        const uint64_t h =
            (uint64_t(uintptr_t(name)) ^ uint64_t(uintptr_t(desc)) >> 4) * 0x9E3779B97F4A7C15ull;
        return size_t(h >> 32);
    }

    std::vector<Slot> slots; // a power of two of them, at most half used
    size_t used = 0;
    mutable Slot recent[64];
};

struct Provider {
    KavProviderInit init = nullptr;
    KavProviderDone done = nullptr;
    KavProviderCreate create = nullptr;
};

struct Instance {
    KavInstance head{}; // public head, first member
    lua_State *L = nullptr;
    void *userData = nullptr;
    const void *refMeta = nullptr; // the Ref boxes' metatable in L
    int objectMetaRef = LUA_NOREF; // the program objects' metatable, in the registry
    int valueMetaRef = LUA_NOREF;  // the value objects' metatable (no finalizer), likewise
    // The member tables of static classes in L: the class and the table's registry index.
    std::vector<std::pair<const KavClassDesc *, int>> memberTables;
    int staticMetasRef = LUA_NOREF; // the static objects' metatables, a weak set in the registry
    MemberCache members;            // what those tables hold, found without a call into Lua
    // The texts L's strings stand for as name tokens (nameToken), by the address of the string's
    // text, each string held in the registry so that its address stays its own; and the last
    // ones asked for, by the string's own address (lua_topointer), with its text.
    std::unordered_map<const char *, const char *> nameTokens;
    struct RecentName {
        const void *string = nullptr;
        const char *text = nullptr;
        const char *token = nullptr;
    };
    RecentName recentNames[64];
    const KavClassDesc *valueClassMade = nullptr; // the last class a value-by-text entry made
    std::string moduleName;
    int chunkRef = LUA_NOREF;
    KavPrintRoutine print = nullptr;
    std::map<std::string, std::unique_ptr<StdProc>> procs;
    std::map<std::string, std::unique_ptr<GlobalSymbol>> globals; // by full name
    std::map<std::string, std::unique_ptr<ClassEntry>, NoCaseLess> classes;
    ClassEntry *lastClassFound =
        nullptr; // KavFindUniClass's last answer: asked for again and again
    std::vector<Provider> providers;
    KavValue result{};
    int depth = 0;             // runs of this instance in progress
    bool closePending = false; // ModuleClose while running: done when the last run ends
    bool freePending = false;  // KavFreeInstance while running
    bool redirected = false;   // the module redirected its output during the current run
    bool stopping = false;     // the program stopped the current run (KAV_MSG_POLL)
    int printLine = 0;
    size_t memoryUsed = 0; // bytes the Lua state holds
    BlockCache luaBlocks;  // the Lua state's small blocks freed, for its next ones
    size_t memoryLimit = size_t(512) * 1024 * 1024;
    bool memoryRefused = false; // an allocation was refused for the limit
};

// The memory a module's Lua state may hold when the program names no limit.
constexpr int32_t DefaultMemoryLimitMb = 512;

// Marks of a frame's argument.
enum FrameArgMark : uint8_t {
    ArgIsRef = 1,   // a Ref box: written back when the program sets it
    ArgWritten = 2, // the program set it (SetParm, SetParm2)
};

// A built-in call in progress: its count arguments in call order, their marks and its result.
// Frames are kept for reuse by call depth. The first InlineSlots arguments live in the frame
// itself, so a call allocates nothing unless it passes more than were ever passed at its depth.
// Slots past count hold nothing to give back: either made, or a value left from an earlier call
// that holds no memory (a whole number, a lent text), which the next fill overwrites.
struct Frame {
    static constexpr size_t InlineSlots = 8;
    KavValue *args = inlineArgs; // the first count are the call's
    uint8_t *marks = inlineMarks;
    size_t count = 0;
    size_t capacity = InlineSlots;
    uint8_t marked = 0; // every mark given during the call, or-ed: none, no slot needs unmarking
    Frame *below = nullptr; // the frame of the enclosing call
    size_t depth = 0;       // the frame's index in the pool
    KavValue result{};
    KavValue inlineArgs[InlineSlots]{};
    uint8_t inlineMarks[InlineSlots]{};
    std::unique_ptr<KavValue[]> moreArgs; // past InlineSlots: the slots, all of them
    std::unique_ptr<uint8_t[]> moreMarks;

    Frame() = default;
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
    // n more arguments at the end, unmarked and holding nothing to give back; answers the
    // first of them.
    KavValue *grow(size_t n) {
        if (count + n > capacity)
            widen(count + n);
        KavValue *first = args + count;
        count += n;
        return first;
    }
    void mark(size_t slot, uint8_t m) {
        marks[slot] |= m;
        marked |= m;
    }
    void widen(size_t needed);
    // Gives back what the call's arguments and result hold and unmarks them.
    inline void clear();
};

// Process-wide engine state (the engine is used from one thread).
struct Engine {
    Instance *current = nullptr;
    Frame *top = nullptr;                          // the innermost call in progress
    size_t depth = 0;                              // the calls in progress
    std::vector<std::unique_ptr<Frame>> framePool; // framePool[d]: the frame of depth d
    std::string incDir;
    std::string textDir;
    int32_t traceFlag = 0;
    int32_t debugEnabled = 0;
    void *debugger = nullptr;
    int32_t pendingErrorCode = 0; // code of the error being raised, 0: a run-time error
    int32_t codePage = 0;         // named by the program (message 116); 0 means 1251
    BlockCache objectBlocks;      // blocks of static-class objects given back
    uint64_t lastValueSerial = 0; // the number of the last value object made
    // The names handed to the program as tokens: one address for each text in the process's life.
    std::unordered_set<std::string> nameTokens;
};
extern Engine TheEngine;
inline Engine &engine() {
    return TheEngine;
}
inline uint64_t newValueSerial() {
    return ++engine().lastValueSerial;
}

// Instances.
Instance *newInstance();
void closeModule(Instance *inst); // closes the Lua state now (not while running)
void destroyInstance(Instance *inst);
bool isLive(const Instance *inst);
void runEnded(Instance *inst); // after a run: pending close and free
int32_t sendMessage(Instance *inst, int32_t message, void *request);

// Limits of a run (limits.cpp, patterns.cpp): a Lua state whose allocations stop at the
// instance's memory limit; the limit named by the program in megabytes (0: the default); the
// macro's finalizers put behind the stop check; pattern matching that asks for the stop as it
// goes.
lua_State *newLimitedState(Instance *inst);
void setMemoryLimit(Instance *inst, int32_t megabytes);
void guardFinalizers(lua_State *L);
// The metatables the engine made (luaL_newmetatable) take no finalizer from the macro:
// getmetatable answers a proxy that reads and writes through to them but refuses __gc, so no
// macro puts a finalizer where Lua would call it unguarded.
void protectEngineMetatables(lua_State *L);
// A field written through that proxy to the metatable at meta (key at 2, value at 3): a write to
// the program objects' metatable goes to every static class's copy of it too (luaobjects.cpp).
void objectMetaWritten(lua_State *L, int meta);
void openGuardedPatterns(lua_State *L);
// Asks the program whether the run goes on; raises the stop when it does not (instance.cpp).
void checkStop(lua_State *L);

// The stop poll (stoppoll.cpp). While a PollScope stands, its Lua thread is the one running (the
// innermost scope's: a run, a finalizer inside it, a nested run of another module), and every
// KAV_POLL_PERIOD_MS milliseconds the poll thread sets that thread's hook, pollHook, which takes
// itself off and asks the program (checkStop). A scope ends before its Lua thread may go.
class PollScope {
public:
    explicit PollScope(lua_State *L);
    ~PollScope();
    PollScope(const PollScope &) = delete;
    PollScope &operator=(const PollScope &) = delete;

private:
    lua_State *L_;
};
void pollHook(lua_State *L, lua_Debug *ar);
// Once stopped: the thread raises the stop at its next instruction (outside any hookless call).
void stopAtNextInstruction(lua_State *L);
// The run's stop is over: the thread runs without a hook again.
void clearStopHook(lua_State *L);
// Set while the poll thread sets a hook from outside the Lua thread: the Lua state's allocator
// gives no block back meanwhile (waitForPollHookSet), as the hook's setting walks the running
// thread's list of frames.
extern std::atomic<bool> PollHookSetting;
void waitForPollHookSet();

// Module life.
bool openModule(Instance *inst, KavMessageHandler handler);
bool parseUnit(Instance *inst, const char *fileName);
bool execPrepare(Instance *inst);
bool runProcedure(Instance *inst, const char *procedure, int count, KavValue *reversed);
void reportError(Instance *inst, int32_t message, int32_t code, int line, const std::string &text);

// The engine's own texts (owntexts.cpp): UTF-8 in the source, recoded into the engine's code
// page (1251 or 866) before they reach the program; bytes that are no UTF-8 pass unchanged.
int32_t engineCodePage();
std::string ownText(const std::string &utf8);
// The same for a fixed text; the answer stays valid for the life of the process.
const char *ownTextStable(const char *utf8);
// Raises a Lua error with the position and the recoded text.
int raiseOwnError(lua_State *L, const std::string &utf8);

// Values (values.cpp).
inline void valueMake(KavValue *v) {
    std::memset(v, 0, sizeof *v);
}
// Gives back what the value holds (a text of its own, an array, a structure, an object
// reference) and leaves it made; valueClear, below, calls it for the values that hold any.
void releaseValue(KavValue *v);
inline void valueClear(KavValue *v);
void valueSet(KavValue *v, int32_t type, const void *payload);
void valueCopy(const KavValue *src, KavValue *dst);
void valueMove(KavValue *src, KavValue *dst);
bool convertType(KavValue *v, int32_t type);
double extendedToDouble(const uint8_t *ext);
void doubleToExtended(double d, uint8_t *ext);
KavPackedDate packDate(int year, int month, int day);
// A calendar date of years 1 to 9999, or all three 0 (no date).
bool validDate(int year, int month, int day);
// Hours 0-23, minutes and seconds 0-59, hundredths 0-99.
bool validTime(int hour, int minute, int second, int hundredths);
KavPackedTime packTime(int hour, int minute, int second, int hundredths);
std::string dateText(KavPackedDate d);
std::string timeText(KavPackedTime t);
KavArrayDesc *newArray(int32_t count);

// The engine's TArray object.
KavObject *newTArray(int32_t count);
bool isTArray(const KavObject *obj);
KavValue *tarrayItem(KavObject *obj, int32_t index);
void tarrayPut(KavObject *obj, int32_t index, const KavValue *v);
int32_t tarraySize(KavObject *obj);

// Static classes and providers (objects.cpp).
KavObject *createStaticObject(const KavClassDesc *desc, void **instance);
bool isStaticObject(const KavObject *obj);
const KavClassDesc *staticClassOf(const KavObject *obj);
void *staticInstanceOf(const KavObject *obj);
const KavClassMember *findMember(const KavClassDesc *desc, const char *name);
// The property's setter; null when it has none (a KAV_MEMBER_TRUTH property's setter slot holds
// its truth entry).
KavSetterEntry propertySetter(const KavClassMember *m);
const KavClassMember *findSpecial(const KavClassDesc *desc, uint8_t kind);
// A member of the object's static class, found before: the property read through its getter
// (0, or -1 when it refuses), the method called (0, or -1 when it fails).
int32_t readStaticProperty(KavObject *obj, const KavClassMember *m, KavValue *value);
int32_t callStaticMethod(KavObject *obj, const KavClassMember *m);
int32_t uniCast(const char *className, KavObject *obj, void **instance);
// Value classes (KAV_CLASS_VALUE): the number shared by an object's copies (0: no value
// object), and a program object copied from an instance held elsewhere, with a text of its
// own and the serial number given.
inline bool isValueClass(const KavClassDesc *desc) {
    return desc && (desc->header[3] & KAV_CLASS_VALUE) && desc->instanceSize >= sizeof(KavValue);
}
uint64_t valueSerialOf(const KavObject *obj);
KavObject *copyValueObject(const KavClassDesc *desc, const void *instance, uint64_t serial);
inline uint64_t newValueSerial(); // the number of a new value object
// Table operations shared by the engine's own objects.
int32_t refuseByIndex(KavObject *self, int32_t index, KavValue *value);
const KavObjectTable *tableOf(KavObject *self);
int32_t answerMinusOne(KavObject *self);

// Frames.

// A value that holds engine memory to give back (a text of its own, an array, a structure, an
// object reference); whole numbers, lent texts and the other scalars hold none.
inline bool holdsMemory(const KavValue &v) {
    constexpr uint32_t owning = 1u << KAV_ARRAY | 1u << KAV_STRUCTURE | 1u << KAV_OBJECT;
    if (v.type == KAV_STRING)
        return !v.lent;
    return v.type < 32 && (owning >> v.type & 1u);
}

inline void valueClear(KavValue *v) {
    if (!v)
        return;
    if (holdsMemory(*v))
        releaseValue(v);
    else
        valueMake(v);
}

inline void Frame::clear() {
    if (marked) {
        for (size_t i = 0; i < count; ++i) {
            if (holdsMemory(args[i]))
                valueClear(&args[i]);
            marks[i] = 0;
        }
        marked = 0;
    } else {
        for (size_t i = 0; i < count; ++i)
            if (holdsMemory(args[i]))
                valueClear(&args[i]);
    }
    count = 0;
    if (result.type != KAV_UNDEFINED)
        valueClear(&result);
}

// The frame of the next depth when it is made and free; else the slow way (takeNewFrame).
Frame &takeNewFrame();
inline Frame &takeFrame() {
    Engine &e = engine();
    if (e.depth < e.framePool.size()) {
        Frame &f = *e.framePool[e.depth];
        if (f.count == 0) {
            f.below = e.top;
            e.top = &f;
            ++e.depth;
            return f;
        }
    }
    return takeNewFrame();
}

// A built-in call's frame from its start to its end; the end also ends any inner call whose
// scope a Lua error skipped.
struct FrameScope {
    Frame &frame;
    FrameScope() : frame(takeFrame()) {}
    ~FrameScope() {
        Engine &e = engine();
        e.top = frame.below;
        e.depth = frame.depth;
        frame.clear();
    }
    FrameScope(const FrameScope &) = delete;
    FrameScope &operator=(const FrameScope &) = delete;
};
inline Frame *topFrame() {
    return engine().top;
}

// Lua side (luavalues.cpp, luaobjects.cpp).
void openLuaLibraries(lua_State *L);
void installEngineGlobals(lua_State *L);
inline Instance *instanceOf(lua_State *L) {
    return *static_cast<Instance **>(lua_getextraspace(L));
}
void pushValue(lua_State *L, const KavValue *v);
// Converts the Lua value at idx; false with err set when it cannot cross. Raises no Lua error.
bool toValue(lua_State *L, int idx, KavValue *out, std::string &err);
bool isRef(lua_State *L, int idx);
void registerStdProcInLua(Instance *inst, StdProc *proc);
void pushObject(lua_State *L, KavObject *obj); // takes one new reference
// The program object at idx, null when the value is none.
KavObject *testObject(lua_State *L, int idx);
// A program copy (one reference) of the value object at idx, null when the value is none.
KavObject *valueObjectCopy(lua_State *L, int idx);
int callObjectMember(lua_State *L);

} // namespace kav
