// The engine library through its C entry points: compiling and running Lua modules, values in
// both directions, built-ins with by-reference arguments, globals, classes, errors and the
// sandbox.
#include "enginefixture.h"

#include <cstring>
#include <map>
#include <new>
#include <set>
#include <stdexcept>

KavEntryTable Kav{};
void *EngineTest::handle = nullptr;
std::vector<EngineMessageRecord> EngineTest::messages;
std::string EngineTest::printed;
std::function<void()> EngineTest::registerExtra;
std::function<int32_t()> EngineTest::pollAnswer;
int32_t EngineTest::codePage = 0;
int32_t EngineTest::memoryLimitMb = 0;

namespace {

KavValue *argument(int i) {
    KavValue *v = nullptr;
    return Kav.GetParm(i, &v) ? v : nullptr;
}

void builtinTypeOf() {
    KavValue *v = argument(0);
    int32_t type = v ? v->type : -1;
    Kav.ReturnVal(KAV_INTEGER, &type);
}

void builtinEcho() {
    Kav.ReturnVal2(argument(0));
}

// Swaps its first two arguments; also tries to write a third one.
void builtinSwap() {
    KavValue a, b;
    Kav.ValueMake(&a);
    Kav.ValueMake(&b);
    Kav.ValueCopy(argument(0), &a);
    Kav.ValueCopy(argument(1), &b);
    Kav.SetParm2(0, &b);
    Kav.SetParm2(1, &a);
    int32_t ninety = 99;
    Kav.SetParm(2, KAV_INTEGER, &ninety);
    Kav.ValueClear(&a);
    Kav.ValueClear(&b);
}

// Does to its text arguments what a built-in may: moves the first out and keeps it (returning
// the one kept from the call before), converts the second to a number, clears the third and
// writes a new text into the fourth.
KavValue Kept{};
void builtinReshape() {
    Kav.ReturnVal2(&Kept);
    Kav.ValueClear(&Kept);
    Kav.ValueMove(argument(0), &Kept);
    Kav.CnvType(argument(1), KAV_INTEGER);
    Kav.ValueClear(argument(2));
    Kav.SetParm(3, KAV_STRING, "new");
}

void builtinThrow() {
    throw std::runtime_error("отказ программы");
}

void builtinDropSelf() {
    Kav.KavFreeInstance(Kav.KavGetInstance());
}

void builtinArray() {
    KavObject *arr = Kav.KavTArrayCreate(2, 5);
    KavValue v;
    Kav.ValueMake(&v);
    Kav.ValueSet(&v, KAV_STRING, "first");
    Kav.KavTArrayPut(arr, 0, &v);
    Kav.ValueClear(&v);
    Kav.ReturnVal(KAV_OBJECT, arr);
}

// A static class: a counter with a method, a read-only property and an indexed property.
struct Counter {
    int count;
    int item;
};
int Constructed = 0;
int Destroyed = 0;

int32_t counterAdd(void *self, int32_t) {
    KavValue *n = argument(1);
    auto *c = static_cast<Counter *>(self);
    c->count += n && n->type == KAV_INTEGER ? n->u.i : 0;
    Kav.ReturnVal(KAV_INTEGER, &c->count);
    return 0;
}

int32_t counterCount(void *self, KavValue *out) {
    Kav.ValueSet(out, KAV_INTEGER, &static_cast<Counter *>(self)->count);
    return 0;
}

int32_t counterItemGet(void *self, KavValue *out) {
    if (!argument(1))
        return -1;
    Kav.ValueSet(out, KAV_INTEGER, &static_cast<Counter *>(self)->item);
    return 0;
}

int32_t counterItemSet(void *self, KavValue *value) {
    if (!argument(1) || value->type != KAV_INTEGER)
        return -1;
    static_cast<Counter *>(self)->item = value->u.i;
    return 0;
}

int32_t counterInit(void *self, int32_t *first) {
    KavValue *n = argument(*first);
    static_cast<Counter *>(self)->count = n && n->type == KAV_INTEGER ? n->u.i : 0;
    return 0;
}

int32_t counterConstruct(void *memory) {
    new (memory) Counter{0, 0};
    ++Constructed;
    return 0;
}

void *counterConstruct2(void *memory, int32_t) {
    counterConstruct(memory);
    return memory;
}

int32_t counterDestroy(void *) {
    ++Destroyed;
    return 0;
}

const KavClassMember CounterMembers[] = {
    {"Add", KAV_MEMBER_ORDINARY, 0, reinterpret_cast<KavEntry>(counterAdd), nullptr},
    {"Count", KAV_MEMBER_ORDINARY, KAV_MEMBER_PROPERTY, reinterpret_cast<KavEntry>(counterCount),
     nullptr},
    {"Item", KAV_MEMBER_ORDINARY, KAV_MEMBER_PROPERTY, reinterpret_cast<KavEntry>(counterItemGet),
     reinterpret_cast<KavEntry>(counterItemSet)},
    {"", KAV_MEMBER_INIT, 0, reinterpret_cast<KavEntry>(counterInit), nullptr},
    {"", KAV_MEMBER_CONSTRUCTOR2, 0, reinterpret_cast<KavEntry>(counterConstruct2), nullptr},
    {"", KAV_MEMBER_CONSTRUCTOR, 0, reinterpret_cast<KavEntry>(counterConstruct), nullptr},
    {"", KAV_MEMBER_DESTRUCTOR, 0, reinterpret_cast<KavEntry>(counterDestroy), nullptr},
    {nullptr, KAV_MEMBER_END, 0, nullptr, nullptr},
};
const KavClassDesc CounterClass = {"TCounter", sizeof(Counter), CounterMembers, {1, 1, 1, 0}};

// A second static class with member names the counter also has: an Add that adds twice the
// number, a Count, and a property whose name Lua keeps as a long string.
struct Gauge {
    int count;
};

int32_t gaugeAdd(void *self, int32_t) {
    KavValue *n = argument(1);
    auto *g = static_cast<Gauge *>(self);
    g->count += n && n->type == KAV_INTEGER ? 2 * n->u.i : 0;
    Kav.ReturnVal(KAV_INTEGER, &g->count);
    return 0;
}

int32_t gaugeCount(void *self, KavValue *out) {
    Kav.ValueSet(out, KAV_INTEGER, &static_cast<Gauge *>(self)->count);
    return 0;
}

int32_t gaugeLongName(void *, KavValue *out) {
    Kav.ValueSet(out, KAV_STRING, "long");
    return 0;
}

const KavClassMember GaugeMembers[] = {
    {"Add", KAV_MEMBER_ORDINARY, 0, reinterpret_cast<KavEntry>(gaugeAdd), nullptr},
    {"Count", KAV_MEMBER_ORDINARY, KAV_MEMBER_PROPERTY, reinterpret_cast<KavEntry>(gaugeCount),
     nullptr},
    {"AVeryLongPropertyNameThatLuaKeepsAsALongString", KAV_MEMBER_ORDINARY, KAV_MEMBER_PROPERTY,
     reinterpret_cast<KavEntry>(gaugeLongName), nullptr},
    {nullptr, KAV_MEMBER_END, 0, nullptr, nullptr},
};
const KavClassDesc GaugeClass = {"TGauge", sizeof(Gauge), GaugeMembers, {1, 1, 1, 0}};

// A value class: a mark over a value (a text, or any value a built-in gives it) that the engine
// copies freely; its Twice method joins the text with its argument; Text and Number answer the
// leading value when it is a text or a whole number, which the engine reads itself.
struct Mark {
    KavValue value;
    int32_t length;
};

const Mark *markOf(void *self) {
    return static_cast<const Mark *>(self);
}

int32_t markText(void *self, KavValue *out) {
    const KavValue &v = markOf(self)->value;
    Kav.ValueSet(out, KAV_STRING, v.type == KAV_STRING ? v.u.s : "?");
    return 0;
}

int32_t markLength(void *self, KavValue *out) {
    Kav.ValueSet(out, KAV_INTEGER, &markOf(self)->length);
    return 0;
}

int32_t markNumber(void *self, KavValue *out) {
    const KavValue &v = markOf(self)->value;
    const int32_t n = v.type == KAV_INTEGER ? v.u.i : 0;
    Kav.ValueSet(out, KAV_INTEGER, &n);
    return 0;
}

int32_t markTwice(void *self, int32_t) {
    KavValue *sep = argument(1);
    const KavValue &v = markOf(self)->value;
    const std::string text = v.type == KAV_STRING ? v.u.s : "?";
    const std::string joined = text + (sep && sep->type == KAV_STRING ? sep->u.s : "") + text;
    Kav.ReturnVal(KAV_STRING, joined.c_str());
    return 0;
}

const KavClassMember MarkMembers[] = {
    {"Twice", KAV_MEMBER_ORDINARY, 0, reinterpret_cast<KavEntry>(markTwice), nullptr},
    {"Text", KAV_MEMBER_ORDINARY, KAV_MEMBER_PROPERTY | KAV_MEMBER_LEADING_TEXT,
     reinterpret_cast<KavEntry>(markText), nullptr},
    {"Number", KAV_MEMBER_ORDINARY, KAV_MEMBER_PROPERTY | KAV_MEMBER_LEADING_WHOLE,
     reinterpret_cast<KavEntry>(markNumber), nullptr},
    {"Length", KAV_MEMBER_ORDINARY, KAV_MEMBER_PROPERTY, reinterpret_cast<KavEntry>(markLength),
     nullptr},
    {nullptr, KAV_MEMBER_END, 0, nullptr, nullptr},
};
const KavClassDesc MarkClass = {"TMark", sizeof(Mark), MarkMembers, {1, 1, 1, KAV_CLASS_VALUE}};

// A static class whose Named(text) answers a new mark over the text, prefixed by the way it was
// called: "direct:" through the entry the engine calls without a frame for one text, "frame:"
// through the method; the text "none" has no mark. Calls counts both. Step() answers true for
// its first two calls through the truth entry the engine calls without a frame, counted by
// Steps, and "frame" through the method.
struct Marks {
    int32_t calls;
    int32_t steps;
};

int32_t marksNamed(void *self, int32_t) {
    ++static_cast<Marks *>(self)->calls;
    const KavValue *a = argument(1);
    const std::string text = std::string("frame:") + (a && a->type == KAV_STRING ? a->u.s : "?");
    void *instance = nullptr;
    KavObject *obj = Kav.CreateObjectOfClassEx(Kav.KavFindUniClass("TMark"), 0, &instance);
    auto *mark = static_cast<Mark *>(instance);
    Kav.ValueSet(&mark->value, KAV_STRING, text.c_str());
    mark->length = int32_t(text.size());
    Kav.ReturnVal(KAV_OBJECT, obj);
    return 0;
}

// The tokens the entry was given for each text (KavValueRoom.nameToken; null: none).
std::map<std::string, std::set<const char *>> NameTokens;

// Breaks the entry's terms for two texts: "owned" leaves a text of the mark's own in the object,
// "unmade" answers the class without making the object.
const KavClassDesc *marksNamedDirect(void *self, const char *text, KavValueRoom *room) {
    ++static_cast<Marks *>(self)->calls;
    NameTokens[text].insert(room->nameToken);
    if (std::strcmp(text, "none") == 0)
        return nullptr;
    if (std::strcmp(text, "unmade") == 0)
        return &MarkClass;
    const std::string marked = std::string("direct:") + text;
    void *at = room->make(room, &MarkClass, marked.size());
    if (!at)
        return nullptr;
    auto *mark = new (at) Mark{};
    mark->length = int32_t(marked.size());
    if (std::strcmp(text, "owned") == 0) {
        Kav.ValueSet(&mark->value, KAV_STRING, marked.c_str());
        return &MarkClass;
    }
    std::memcpy(room->text, marked.c_str(), marked.size() + 1);
    room->textLength = marked.size();
    mark->value.type = KAV_STRING;
    mark->value.lent = 1;
    mark->value.u.s = room->text;
    return &MarkClass;
}

int32_t marksCalls(void *self, KavValue *out) {
    Kav.ValueSet(out, KAV_INTEGER, &static_cast<Marks *>(self)->calls);
    return 0;
}

int32_t marksStep(void *, int32_t) {
    Kav.ReturnVal(KAV_STRING, "frame");
    return 0;
}

int32_t marksStepTruth(void *self) {
    return ++static_cast<Marks *>(self)->steps <= 2 ? 1 : 0;
}

int32_t marksSteps(void *self, KavValue *out) {
    Kav.ValueSet(out, KAV_INTEGER, &static_cast<Marks *>(self)->steps);
    return 0;
}

// Past: true from the second step on; a program fault after the third.
int32_t marksPastTruth(void *self) {
    const int32_t steps = static_cast<Marks *>(self)->steps;
    if (steps > 3)
        throw std::runtime_error("past the end");
    return steps >= 2 ? 1 : 0;
}

int32_t marksPast(void *self, KavValue *out) {
    const uint8_t past = uint8_t(marksPastTruth(self));
    Kav.ValueSet(out, KAV_BOOL, &past);
    return 0;
}

const KavClassMember MarksMembers[] = {
    {"Named", KAV_MEMBER_ORDINARY, KAV_MEMBER_VALUE_BY_TEXT, reinterpret_cast<KavEntry>(marksNamed),
     reinterpret_cast<KavEntry>(marksNamedDirect)},
    {"Step", KAV_MEMBER_ORDINARY, KAV_MEMBER_TRUTH, reinterpret_cast<KavEntry>(marksStep),
     reinterpret_cast<KavEntry>(marksStepTruth)},
    {"Calls", KAV_MEMBER_ORDINARY, KAV_MEMBER_PROPERTY, reinterpret_cast<KavEntry>(marksCalls),
     nullptr},
    {"Steps", KAV_MEMBER_ORDINARY, KAV_MEMBER_PROPERTY, reinterpret_cast<KavEntry>(marksSteps),
     nullptr},
    {"Past", KAV_MEMBER_ORDINARY, KAV_MEMBER_PROPERTY | KAV_MEMBER_TRUTH,
     reinterpret_cast<KavEntry>(marksPast), reinterpret_cast<KavEntry>(marksPastTruth)},
    {nullptr, KAV_MEMBER_END, 0, nullptr, nullptr},
};
const KavClassDesc MarksClass = {"TMarks", sizeof(Marks), MarksMembers, {1, 1, 1, 0}};

// MakeMark(value): a new mark over the value; Hold(mark) keeps the program's copy of a mark,
// Held() gives it back, HeldText() reads its text.
void builtinMakeMark() {
    void *instance = nullptr;
    KavObject *obj = Kav.CreateObjectOfClassEx(Kav.KavFindUniClass("TMark"), 0, &instance);
    auto *mark = static_cast<Mark *>(instance);
    Kav.ValueCopy(argument(0), &mark->value);
    mark->length = mark->value.type == KAV_STRING ? int32_t(std::strlen(mark->value.u.s)) : -1;
    Kav.ReturnVal(KAV_OBJECT, obj);
}

KavValue HeldMark{};
void builtinHold() {
    Kav.ValueCopy(argument(0), &HeldMark);
}

void builtinHeld() {
    Kav.ReturnVal2(&HeldMark);
}

void builtinHeldText() {
    void *instance = nullptr;
    if (HeldMark.type != KAV_OBJECT || !Kav.KavUniCast("TMark", HeldMark.u.obj, &instance))
        return;
    const KavValue &v = markOf(instance)->value;
    Kav.ReturnVal(KAV_STRING, v.type == KAV_STRING ? v.u.s : "?");
}

void builtinMakeCounter() {
    void *instance = nullptr;
    KavObject *obj = Kav.CreateObjectOfClassEx(Kav.KavFindUniClass("tcounter"), 0, &instance);
    static_cast<Counter *>(instance)->count = 3;
    Kav.ReturnVal(KAV_OBJECT, obj);
}

void builtinIsCounter() {
    KavValue *v = argument(0);
    void *instance = nullptr;
    uint8_t yes = v && v->type == KAV_OBJECT && Kav.KavUniCast("TCounter", v->u.obj, &instance) &&
                  instance != nullptr;
    Kav.ReturnVal(KAV_BOOL, &yes);
}

void builtinCount() {
    const int32_t count = Kav.GetNumParm();
    Kav.ReturnVal(KAV_INTEGER, &count);
}

// Runs the macro procedure named by its first argument, then answers its other arguments as
// read after that run (whole numbers and texts written out, anything else "?") and puts the
// procedure's whole-number result into its last argument.
void builtinNest() {
    const int32_t count = Kav.GetNumParm();
    KavValue *name = argument(0);
    const std::string procedure = name && name->type == KAV_STRING ? name->u.s : "";
    int32_t inner = -1;
    if (Kav.RunMacroName2(procedure.c_str(), 0, nullptr) && Kav.RunResult()->type == KAV_INTEGER)
        inner = Kav.RunResult()->u.i;
    std::string seen;
    for (int32_t i = 1; i < count; ++i) {
        const KavValue *v = argument(i);
        seen += v->type == KAV_INTEGER  ? std::to_string(v->u.i)
                : v->type == KAV_STRING ? std::string(v->u.s)
                                        : std::string("?");
    }
    Kav.SetParm(count - 1, KAV_INTEGER, &inner);
    Kav.ReturnVal(KAV_STRING, seen.c_str());
}

void registerTestBuiltins() {
    Kav.AddStdProc(KAV_INTEGER, "TypeOf", builtinTypeOf, 0);
    Kav.AddStdProc(KAV_UNDEFINED, "Echo", builtinEcho, 0);
    Kav.AddStdProc(KAV_UNDEFINED, "Swap", builtinSwap, 0);
    Kav.AddStdProc(KAV_UNDEFINED, "Reshape", builtinReshape, 0);
    Kav.AddStdProc(KAV_UNDEFINED, "Fail", builtinThrow, 0);
    Kav.AddStdProc(KAV_UNDEFINED, "DropSelf", builtinDropSelf, 0);
    Kav.AddStdProc(KAV_OBJECT, "GetArray", builtinArray, 0);
    Kav.AddStdProc(KAV_OBJECT, "MakeCounter", builtinMakeCounter, 0);
    Kav.AddStdProc(KAV_BOOL, "IsCounter", builtinIsCounter, 0);
    Kav.AddStdProc(KAV_INTEGER, "Count", builtinCount, 0);
    Kav.AddStdProc(KAV_STRING, "Nest", builtinNest, 0);
    Kav.KavAddUniClass(&CounterClass, 0);
    Kav.KavAddUniClass(&GaugeClass, 0);
    Kav.AddStdProc(KAV_OBJECT, "MakeMark", builtinMakeMark, 0);
    Kav.AddStdProc(KAV_UNDEFINED, "Hold", builtinHold, 0);
    Kav.AddStdProc(KAV_OBJECT, "Held", builtinHeld, 0);
    Kav.AddStdProc(KAV_STRING, "HeldText", builtinHeldText, 0);
    Kav.KavAddUniClass(&MarkClass, 0);
    Kav.KavAddUniClass(&MarksClass, 0);
}

bool resultIsTrue() {
    KavValue *r = Kav.RunResult();
    return r->type == KAV_BOOL && r->u.b;
}

} // namespace

class EngineRunTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        registerExtra = registerTestBuiltins;
    }

    // Compiles and runs the procedure; reports the engine's error texts on failure.
    bool compileAndRun(const char *name, const std::string &source, const char *procedure) {
        if (!compile(name, source))
            return false;
        return run(procedure);
    }

    std::string errorTexts() const {
        std::string s;
        for (const auto &e : errors())
            s += e.module + ":" + std::to_string(e.line) + ": " + e.text + "\n";
        return s;
    }
};

TEST_F(EngineRunTest, OpensWithOptionsPrintRoutineAndRegistrationAndTakesArgumentsReversed) {
    ASSERT_TRUE(compile("CALC.MAC", "function Sub(a, b) return a - b end\n"));
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0].message, KAV_MSG_OPTIONS);
    EXPECT_EQ(messages[1].message, KAV_MSG_PRINT_ROUTINE);
    EXPECT_EQ(messages[2].message, KAV_MSG_REGISTER);

    ASSERT_TRUE(run("Sub", {intValue(10), intValue(3)}));
    EXPECT_EQ(Kav.RunResult()->type, KAV_INTEGER);
    EXPECT_EQ(Kav.RunResult()->u.i, 7);

    int32_t a = 20, b = 5;
    ASSERT_TRUE(Kav.RunMacroName("Sub", KAV_INTEGER, &a, KAV_INTEGER, &b, KAV_ARGS_END));
    EXPECT_EQ(Kav.RunResult()->u.i, 15);
}

TEST_F(EngineRunTest, TopLevelRunsAtCompileAndAgainOnRequest) {
    ASSERT_TRUE(compile("TOP.MAC", "loads = (loads or 0) + 1\n"
                                   "function Loads() return loads end\n"
                                   "return 'loaded'\n"));
    EXPECT_STREQ(Kav.RunResult()->u.s, "loaded");
    ASSERT_TRUE(Kav.ExecPrepear(0));
    ASSERT_TRUE(run("Loads"));
    EXPECT_EQ(Kav.RunResult()->u.i, 2);
}

TEST_F(EngineRunTest, ValuesCrossAsEngineValuesBothWays) {
    const std::string source = R"(
function Check()
  local cases = {
    {1, 1}, {2^40, 3}, {1 << 40, 3}, {1.5, 3}, {"s", 6}, {true, 7}, {Date(2024, 12, 31), 9},
    {Time(10, 20, 30, 40), 10}, {Timestamp(2024, 12, 31, 10, 20, 30), 23}, {Money(1.25), 2},
    {Extended(2.5), 4}, {Null, 26}, {{1, 2, 3}, 15}, {{a = 1, b = "x"}, 11}, {TArray(2), 19},
  }
  for i, c in ipairs(cases) do
    if TypeOf(c[1]) ~= c[2] then error("case " .. i .. " gave " .. TypeOf(c[1])) end
  end
  assert(TypeOf(nil) == 0)
  local d = Echo(Date(2024, 12, 31))
  assert(d == Date(2024, 12, 31) and d.packed == 0x07E80C1F and d.year == 2024 and d.day == 31)
  assert(tostring(d) == "31.12.2024" and Date(2024, 1, 1) < d)
  assert(Echo(Money(1.25)).value == 1.25 and TypeOf(Echo(Money(1))) == 2)
  assert(tostring(Money(2) + 1.5) == "3.50" and TypeOf(Money(2) * 2) == 2)
  assert(Echo(Extended(2.5)).value == 2.5)
  local t = Echo({1, "two", {3}})
  assert(t[2] == "two" and t[3][1] == 3)
  local s = Echo({name = "x", n = 5})
  assert(s.name == "x" and s.n == 5)
  assert(Echo(Null) == Null and Echo(nil) == nil)
  local ts = Echo(Timestamp(2024, 1, 2, 3, 4, 5, 6))
  assert(ts.date == Date(2024, 1, 2) and ts.time.second == 5)
  assert(tostring(ts) == "02.01.2024 03:04:05")
  local arr = GetArray()
  assert(#arr == 2 and arr[1] == "first" and arr[2] == nil)
  arr[3] = 7
  assert(#arr == 3 and arr[3] == 7 and arr.Size == 3)
  return true
end
)";
    ASSERT_TRUE(compileAndRun("VALUES.MAC", source, "Check")) << errorTexts();
    EXPECT_TRUE(resultIsTrue());
}

TEST_F(EngineRunTest, ByReferenceArgumentsReceiveWhatTheBuiltinWrites) {
    const std::string source = R"(
function Main()
  local a, b, c = Ref(1), Ref("x"), 5
  Swap(a, b, c)
  return a.value == "x" and b.value == 1 and c == 5
end
)";
    ASSERT_TRUE(compileAndRun("REF.MAC", source, "Main")) << errorTexts();
    EXPECT_TRUE(resultIsTrue());
}

// A call keeps its arguments, however many, while the macro it runs calls built-ins of its own;
// a Lua error raised while a call's arguments are read leaves the later calls their own frames.
TEST_F(EngineRunTest, EachCallReadsItsOwnArgumentsAtEveryDepth) {
    const std::string source = R"(
function Inner() return Count(1, "two", Ref(3)) + Count() end
function Main()
  local r = Ref(0)
  local seen = Nest("Inner", 1, "a", 2, "b", 3, "c", 4, "d", 5, string.rep("e", 3), r)
  local after = Count(7)
  getmetatable(r).__index = function() error("no value") end
  local ok = pcall(TypeOf, 1, "x", Ref(nil))
  getmetatable(r).__index = nil
  return seen .. "|" .. r.value .. "|" .. after .. "|" .. tostring(ok) .. "|" .. TypeOf("s") ..
         "|" .. Count(1, 2) .. "|" .. Nest("Inner", "x", Ref(0))
end
)";
    ASSERT_TRUE(compileAndRun("DEPTH.MAC", source, "Main")) << errorTexts();
    ASSERT_EQ(Kav.RunResult()->type, KAV_STRING);
    EXPECT_STREQ(Kav.RunResult()->u.s, "1a2b3c4d5eee0|3|1|false|6|2|x0");
}

// Texts reach built-ins without a copy; whatever the built-in does with them leaves the macro's
// strings as they were.
TEST_F(EngineRunTest, TextArgumentsSurviveWhatTheBuiltinDoesWithThem) {
    const std::string source = R"(
function Main()
  local box = Ref("old" .. string.rep("y", 40))
  for i = 1, 200 do
    local kept = Reshape(string.rep("t", 40) .. i, "42", "gone", box)
    collectgarbage()
    if i > 1 and kept ~= string.rep("t", 40) .. (i - 1) then return false end
  end
  return box.value == "new"
end
)";
    ASSERT_TRUE(compileAndRun("LENT.MAC", source, "Main")) << errorTexts();
    EXPECT_TRUE(resultIsTrue());
}

TEST_F(EngineRunTest, GlobalSymbolsReadTheProgramVariableAtEveryUse) {
    static KavPackedDate day = 0x07E80C1F;
    static const char *oper = "17";
    registerExtra = [] {
        registerTestBuiltins();
        Kav.SymGlobalSet(Kav.AddSymGlobal(KAV_DATE, "{curdate}"), KAV_DATE, &day);
        Kav.SymGlobalSet(Kav.AddSymGlobal(KAV_STRING, "{oper}"), KAV_STRING, oper);
    };
    ASSERT_TRUE(compile("GLOB.MAC", "function Day() return curdate end\n"
                                    "function Oper() return _G['{oper}'] end\n"
                                    "function Assign() curdate = 1 end\n"));
    ASSERT_TRUE(run("Day"));
    EXPECT_EQ(Kav.RunResult()->u.date, 0x07E80C1Fu);
    day = 0x07E90101;
    ASSERT_TRUE(run("Day"));
    EXPECT_EQ(Kav.RunResult()->u.date, 0x07E90101u);
    ASSERT_TRUE(run("Oper"));
    EXPECT_STREQ(Kav.RunResult()->u.s, "17");
    EXPECT_FALSE(run("Assign"));
}

TEST_F(EngineRunTest, ErrorsArriveWithCodeModuleAndLine) {
    ASSERT_TRUE(compile("ERR.MAC", "function Main()\n"
                                   "  local x = 1\n"
                                   "  error('Сумма не задана')\n"
                                   "end\n"
                                   "function Thrown() Fail() end\n"
                                   "function Fine() return 1 end\n"));
    EXPECT_FALSE(run("Main"));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].message, KAV_MSG_RUN_ERROR);
    EXPECT_EQ(errors()[0].code, KAV_ERR_RUNTIME);
    EXPECT_EQ(errors()[0].module, "ERR.MAC");
    EXPECT_EQ(errors()[0].line, 3);
    EXPECT_EQ(errors()[0].text, "Сумма не задана");
    EXPECT_EQ(compiledFlag, 0) << "the user data is handed over with the error";

    messages.clear();
    EXPECT_FALSE(run("Thrown"));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].code, KAV_ERR_BUILTIN);
    EXPECT_EQ(errors()[0].line, 5);
    // the program's exception text reaches the program in the engine's code page (1251)
    EXPECT_NE(errors()[0].text.find("\xEE\xF2\xEA\xE0\xE7 \xEF\xF0\xEE\xE3\xF0\xE0\xEC\xEC\xFB"),
              std::string::npos)
        << errors()[0].text;

    messages.clear();
    EXPECT_FALSE(run("Missing"));
    EXPECT_EQ(errors().at(0).code, KAV_ERR_NO_PROCEDURE);
    EXPECT_TRUE(run("Fine")) << "the instance works on after errors";
}

TEST_F(EngineRunTest, SyntaxErrorsAndMissingFilesFailTheCompile) {
    EXPECT_FALSE(compile("SYN.MAC", "function Main()\n  x = = 1\nend\n"));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].message, KAV_MSG_ERROR);
    EXPECT_EQ(errors()[0].code, KAV_ERR_SYNTAX);
    EXPECT_EQ(errors()[0].line, 2);

    messages.clear();
    Kav.KavSetInstance(nullptr);
    Kav.CheckInstance();
    instances.push_back(Kav.KavGetInstance());
    ASSERT_TRUE(Kav.ModuleOpen(handler));
    EXPECT_FALSE(Kav.ParseUnit("NONE.MAC", 0));
    EXPECT_EQ(errors().at(0).code, KAV_ERR_NO_FILE);
}

TEST_F(EngineRunTest, ModuleNamesMatchFilesWithoutRegardToCase) {
    writeModule("lower.mac", "function Main() return 5 end\n");
    Kav.KavSetInstance(nullptr);
    Kav.CheckInstance();
    instances.push_back(Kav.KavGetInstance());
    ASSERT_TRUE(Kav.ModuleOpen(handler));
    ASSERT_TRUE(Kav.ParseUnit("LOWER.MAC", 0));
    ASSERT_TRUE(Kav.ExecPrepear(0));
    ASSERT_TRUE(run("Main"));
    EXPECT_EQ(Kav.RunResult()->u.i, 5);
}

TEST_F(EngineRunTest, StaticClassesBecomeObjectsWithMethodsAndProperties) {
    Constructed = Destroyed = 0;
    const std::string source = R"(
function Main()
  local c = New("TCounter", 10)
  assert(c:Add(5) == 15 and c.Count == 15)
  c.Item["k"] = 7
  assert(c.Item["k"] == 7)
  local ok = pcall(function() c.Count = 1 end)
  assert(not ok, "a read-only property refuses")
  local made = MakeCounter()
  assert(made.Count == 3 and IsCounter(made) and not IsCounter(TArray(1)))
  assert(New("TCounter") ~= c and c == c)
  return c.Count
end
)";
    ASSERT_TRUE(compileAndRun("CLS.MAC", source, "Main")) << errorTexts();
    EXPECT_EQ(Kav.RunResult()->u.i, 15);
    Kav.KavFreeInstance(Kav.KavGetInstance());
    EXPECT_EQ(Constructed, 3);
    EXPECT_EQ(Destroyed, 3);
}

TEST_F(EngineRunTest, MembersFoundOnceServeEveryObjectOfTheClassAndNoOther) {
    const std::string source = R"(
function Main()
  local a, b = New("TCounter", 1), New("TCounter", 100)
  local add = a.Add
  assert(a.Add == b.Add, "one method closure for the class")
  for i = 1, 3 do
    assert(add(b, 1) == 100 + i and a.Count == 1, "the closure acts on the object it is given")
    assert(a.count == nil and a.Nothing == nil, "names are exact; unknown ones stay unknown")
    b.Item["k"] = i
    assert(b.Item["k"] == i, "an indexed property stays indexed")
  end
  -- another class's object and a plain value are refused by name, as without the table
  local ok, err = pcall(add, TArray(1), 1)
  assert(not ok and tostring(err):find("Add", 1, true), err)
  ok, err = pcall(add, 5)
  assert(not ok and tostring(err):find("Add", 1, true), err)
  return a.Count + b.Count
end
)";
    ASSERT_TRUE(compileAndRun("MEMB.MAC", source, "Main")) << errorTexts();
    EXPECT_EQ(Kav.RunResult()->u.i, 104);
}

// Two classes with the same member names: each object finds its own class's members, whatever
// the name's string is (a constant, built at run time, long, no string at all).
TEST_F(EngineRunTest, EachClassFindsItsOwnMembersByName) {
    const std::string source = R"(
local long = "AVeryLongPropertyNameThatLuaKeepsAsALongString"
function Main()
  local c, g = New("TCounter", 1), New("TGauge")
  assert(c.Add ~= g.Add and c.Add == New("TCounter").Add and g.Add == New("TGauge").Add)
  assert(c:Add(1) == 2 and g:Add(1) == 2 and c:Add(1) == 3 and g:Add(1) == 4)
  assert(c.Count == 3 and g.Count == 4)
  -- a class's method closure called on another class's object calls that class's member
  assert(c.Add(g, 1) == 6 and g.Add(c, 1) == 4)
  assert(g.Item == nil and c[long] == nil and c.AVeryLongPropertyNameThatLuaKeepsAsALongString == nil)
  for i = 1, 3 do
    local built = "AVeryLongPropertyName" .. string.rep("ThatLuaKeepsAsALongString", 1)
    assert(g[built] == "long" and g[long] == "long", i)
    assert(g.AVeryLongPropertyNameThatLuaKeepsAsALongString == "long")
    assert(g["Co" .. "unt"] == g.Count and c["Co" .. "unt"] == c.Count)
  end
  assert(c[1] == nil and c[true] == nil and g[2.5] == nil)
  return c.Count * 100 + g.Count
end
)";
    ASSERT_TRUE(compileAndRun("TWO.MAC", source, "Main")) << errorTexts();
    EXPECT_EQ(Kav.RunResult()->u.i, 406);
}

// What a macro sees of its objects: one metatable for all, with a finalizer, whose fields the
// macro may set for them all; the class in their text; values that are userdata but no program
// objects (boxes of typed values, an indexed property) refused wherever an object is needed, also
// by the metatable's own functions; an object whose reference the finalizer gave back reads as no
// object and is given back once.
TEST_F(EngineRunTest, ProgramObjectsAreToldFromOtherValues) {
    Constructed = Destroyed = 0;
    const std::string source = R"(
function Main()
  local c, arr = New("TCounter", 2), TArray(1)
  local meta = getmetatable(c)
  assert(meta == getmetatable(arr) and meta == getmetatable(New("TGauge")))
  assert(meta.__name == "Object" and type(meta.__gc) == "function" and getmetatable(c.Item) ~= meta)
  local other = New("TCounter")
  assert(type(c) == "userdata" and tostring(c):match("^TCounter: 0x%x+$") and tostring(c) ~= tostring(other))
  local item = c.Item
  for _, v in ipairs({item, Date(2024, 1, 1), Money(1), Ref(5)}) do
    assert(meta.__index(v, "Count") == nil and not meta.__eq(c, v) and not meta.__eq(v, c))
    meta.__gc(v)
    local ok, err = pcall(c.Add, v, 1)
    assert(not ok and tostring(err):find("Add", 1, true), err)
  end
  assert(item["k"] == 0 and TypeOf(Date(2024, 1, 1)) == 9 and c.Count == 2)
  -- a field the macro gives the metatable reaches objects of every class, made before or after
  local gauge = New("TGauge")
  meta.__concat = function(a, b) return "joined" end
  assert(c .. 1 == "joined" and gauge .. 1 == "joined" and New("TGauge") .. 1 == "joined")
  assert(arr .. 1 == "joined" and getmetatable(gauge).__concat == meta.__concat)
  meta.__concat = nil
  assert(not pcall(function() return c .. 1 end))
  local dead = New("TCounter", 7)
  meta.__gc(dead)
  meta.__gc(dead)
  assert(dead.Count == nil and dead ~= c and tostring(dead):match("^Object: "))
  local ok, err = pcall(c.Add, dead, 1)
  assert(not ok and tostring(err):find("Add", 1, true), err)
  return c:Add(1) + other.Count
end
)";
    ASSERT_TRUE(compileAndRun("TOLD.MAC", source, "Main")) << errorTexts();
    EXPECT_EQ(Kav.RunResult()->u.i, 3);
    EXPECT_EQ(Constructed, 3);
    EXPECT_EQ(Destroyed, 3) << "each counter once, the one whose reference the finalizer gave "
                               "back during the run as well";
}

// Objects of a value class live in the macro as values of their own without a finalizer and
// keep their text when the object they came from is gone; the program gets a copy of its own
// that outlives the macro's, and every copy is the one object to == and tostring. A mark over
// a value that cannot be copied into Lua stays a program object.
TEST_F(EngineRunTest, ValueClassObjectsAreCopiedFreelyAndStayOneObject) {
    const std::string source = R"(
function Main()
  local m, n = MakeMark("первый"), MakeMark("второй")
  assert(type(m) == "userdata" and getmetatable(m).__gc == nil and getmetatable(m).__name == "Object")
  assert(m.Text == "первый" and m.Length == 12 and m:Twice("-") == "первый-первый" and m.Nothing == nil)
  assert(not pcall(function() m.Text = "x" end), "a read-only property refuses")
  assert(tostring(m):match("^TMark: 0x%x+$") and tostring(m) ~= tostring(n) and m ~= n and m == m)
  Hold(m)
  local back = Held()
  assert(back == m and not rawequal(back, m) and tostring(back) == tostring(m) and back.Text == "первый")
  assert(Echo(n) == n and Echo(n).Text == "второй" and Echo(n) ~= m)
  local ok, err = pcall(m.Twice, New("TCounter"), "-")
  assert(not ok and tostring(err):find("Twice", 1, true), err)
  m, back = nil, nil
  local marks = {}
  for i = 1, 2000 do marks[i] = MakeMark("текст " .. i) end
  collectgarbage()
  collectgarbage()
  assert(HeldText() == "первый" and marks[1].Text == "текст 1" and marks[2000].Text == "текст 2000")
  local whole, array = MakeMark(7), MakeMark(TArray(2))
  assert(getmetatable(whole).__gc == nil and whole.Text == "?" and whole.Length == -1)
  assert(whole.Number == 7 and math.type(whole.Number) == "integer" and marks[5].Number == 0)
  assert(MakeMark(2.5).Number == 0 and MakeMark(2.5).Text == "?" and Echo(whole).Number == 7)
  assert(type(getmetatable(array).__gc) == "function" and array.Length == -1 and Echo(array) == array)
  return n.Length
end
)";
    ASSERT_TRUE(compileAndRun("MARK.MAC", source, "Main")) << errorTexts();
    EXPECT_EQ(Kav.RunResult()->u.i, 12);
    Kav.ValueClear(&HeldMark);
}

// A method that answers a value object for one text is called by the engine without a frame
// for a macro's one text, and as a method for any other arguments; each answer is an object of
// its own, copied freely as any value object.
TEST_F(EngineRunTest, AValueByTextMethodAnswersValueObjectsWithoutAFrame) {
    const std::string source = R"(
function Main()
  local s = New("TMarks")
  local a, b = s:Named("abc"), s:Named("abc")
  assert(a.Text == "direct:abc" and a.Length == 10 and b.Text == "direct:abc")
  assert(a ~= b and not rawequal(a, b) and a == a and tostring(a) ~= tostring(b))
  assert(tostring(a):match("^TMark: 0x%x+$") and getmetatable(a).__gc == nil)
  Hold(a)
  assert(Held() == a and HeldText() == "direct:abc" and Echo(b) == b and Echo(b).Length == 10)
  assert(s:Named("none") == nil)
  assert(s:Named(5).Text == "frame:?" and s:Named("x", 1).Text == "frame:x")
  assert(s:Named().Text == "frame:?")
  local ok, err = pcall(s.Named, New("TCounter"), "x")
  assert(not ok and tostring(err):find("Named", 1, true), err)
  local marks = {}
  for i = 1, 1000 do marks[i] = s:Named("текст " .. i) end
  collectgarbage()
  assert(marks[1].Text == "direct:текст 1" and marks[1000].Text == "direct:текст 1000")
  local joined = "ab" .. string.rep("c", 1)
  assert(s:Named(joined).Text == "direct:abc")
  local long = string.rep("n", 41)
  assert(s:Named(long).Text == "direct:" .. long)
  for _, broken in ipairs({"owned", "unmade"}) do
    ok, err = pcall(s.Named, s, broken)
    assert(not ok and tostring(err):find("Named", 1, true), err)
  end
  return s.Calls
end
)";
    NameTokens.clear();
    ASSERT_TRUE(compileAndRun("NAMED.MAC", source, "Main")) << errorTexts();
    EXPECT_EQ(Kav.RunResult()->u.i, 1010);
    Kav.ValueClear(&HeldMark);
    // one token for each short text, whatever string brought it, and the token is that text
    std::set<const char *> tokens;
    for (const auto &[text, given] : NameTokens) {
        ASSERT_EQ(given.size(), 1u) << text;
        const char *token = *given.begin();
        if (text.size() > 40) {
            EXPECT_EQ(token, nullptr) << text;
            continue;
        }
        ASSERT_NE(token, nullptr) << text;
        EXPECT_EQ(token, text) << "a token is its text";
        EXPECT_TRUE(tokens.insert(token).second) << text;
    }
    EXPECT_EQ(NameTokens.size(), 1005u);
}

// A method that answers a truth value is called by the engine through its truth entry, without a
// frame, when a macro calls it without arguments on an object of its class; with arguments, on
// another object or through the method's value it goes the way of every method.
TEST_F(EngineRunTest, ATruthMethodAnswersWithoutAFrame) {
    const std::string source = R"(
function Main()
  local s = New("TMarks")
  assert(s:Step() == true and s:Step() == true and s:Step() == false and s.Steps == 3)
  assert(s:Step(1) == "frame" and s.Steps == 3)
  local step = s.Step
  assert(step(s) == false and s.Steps == 4)
  local ok, err = pcall(step, New("TCounter"))
  assert(not ok and tostring(err):find("Step", 1, true), err)
  ok, err = pcall(step, 5)
  assert(not ok and tostring(err):find("Step", 1, true), err)
  return s.Steps
end
)";
    ASSERT_TRUE(compileAndRun("STEP.MAC", source, "Main")) << errorTexts();
    EXPECT_EQ(Kav.RunResult()->u.i, 4);
}

// A value of any kind where a method's object or text belongs, or where a property's name
// belongs, is told from the engine's objects and names: a method called on it fails naming
// itself, a text method given it goes the way of every method, and a read with it as the name
// finds nothing.
TEST_F(EngineRunTest, ValuesOfEveryKindAreToldFromObjectsAndNames) {
    const std::string source = R"(
function Main()
  local s, mark = New("TMarks"), nil
  mark = s:Named("abc")
  local values = {false, true, 0, 5, 2.5, "abc", "Text", {}, {Text = 1}, print, Main,
                  New("TCounter"), mark}
  for i = 0, #values do
    local v = values[i] -- values[0]: nil
    local ok, err = pcall(s.Named, v, "abc")
    assert(not ok and tostring(err):find("Named", 1, true), i)
    ok, err = pcall(s.Step, v)
    assert(not ok and tostring(err):find("Step", 1, true), i)
    if type(v) ~= "string" then
      ok, err = pcall(s.Named, s, v)
      assert(not ok or err.Text:sub(1, 6) == "frame:", i)
      ok, err = pcall(function() return mark[v] end)
      assert(not ok or err == nil, i)
      ok, err = pcall(function() return s[v] end)
      assert(not ok or err == nil, i)
    end
  end
  assert(mark.Text == "direct:abc" and s.Steps == 0 and s.Past == false)
  return 1
end
)";
    ASSERT_TRUE(compileAndRun("KINDS.MAC", source, "Main")) << errorTexts();
    EXPECT_EQ(Kav.RunResult()->u.i, 1);
}

// A truth property is read through its truth entry, the first time by its name and afterwards
// from the member found before; a fault of the program in the entry fails the read, naming the
// property, both times, and the macro goes on.
TEST_F(EngineRunTest, ATruthPropertyIsReadByItsTruthEntryAndItsFaultFailsTheRead) {
    const std::string source = R"(
function Main()
  local s = New("TMarks")
  assert(s.Past == false)
  s:Step() s:Step()
  assert(s.Past == true and s.Past == true)
  s:Step() s:Step()
  for _ = 1, 2 do
    local ok, err = pcall(function() return s.Past end)
    assert(not ok and tostring(err):find("Past: past the end", 1, true), err)
  end
  return s.Steps
end
)";
    ASSERT_TRUE(compileAndRun("PAST.MAC", source, "Main")) << errorTexts();
    EXPECT_EQ(Kav.RunResult()->u.i, 4);
}

TEST_F(EngineRunTest, OnlyTheSafeLibrariesAreOpen) {
    const std::string source = R"(
function Main()
  assert(io == nil and require == nil and debug == nil and package == nil)
  assert(dofile == nil and loadfile == nil)
  assert(os.execute == nil and os.remove == nil and os.getenv == nil)
  assert(type(os.clock()) == "number" and type(os.date()) == "string" and os.time() > 0)
  assert(load(string.dump(function() end)) == nil, "binary chunks are refused")
  assert(load("return 1 + 1")() == 2)
  assert(utf8.char(1103) and string.format and table.concat and math.floor)
  return true
end
)";
    ASSERT_TRUE(compileAndRun("SAND.MAC", source, "Main")) << errorTexts();
    EXPECT_TRUE(resultIsTrue());
}

TEST_F(EngineRunTest, FreeingAnInstanceInsideItsOwnRunWaitsForTheRunToEnd) {
    ASSERT_TRUE(compile("DROP.MAC", "function Main() DropSelf() local t = {} return 42 end\n"));
    EXPECT_TRUE(run("Main"));
    EXPECT_EQ(Kav.KavGetInstance(), nullptr);
    instances.clear();
}

TEST_F(EngineRunTest, MacrosSendTheirMessages) {
    const std::string source = R"(
function Main()
  print("a", 1)
  write("b")
  Status("st")
  ProgressOpen(10, "cap")
  ProgressStep(3)
  ProgressClose()
  MessageBox("msg")
  Pause(0)
  ViewFile("file.txt")
  Redirect("other.txt", true)
end
)";
    ASSERT_TRUE(compileAndRun("MSG.MAC", source, "Main")) << errorTexts();
    EXPECT_EQ(printed, "a\t1\nb");
    std::vector<int> seen;
    for (const auto &m : messages)
        if (m.message != KAV_MSG_OPTIONS && m.message != KAV_MSG_PRINT_ROUTINE &&
            m.message != KAV_MSG_REGISTER)
            seen.push_back(m.message);
    // the handler answers 0 to the redirection: nothing was redirected, no end of redirection
    EXPECT_EQ(seen, (std::vector<int>{26, 29, 30, 31, 44, 46, 35, 36}));
}

TEST_F(EngineTest, ConvertsBetweenTypes) {
    struct Case {
        int from;
        const void *payload;
        int to;
        const char *text;
    };
    const int32_t five = 5;
    const double pi = 3.6;
    const KavTimestamp ts{0x07E80C1F, 0x0A000000};
    const Case cases[] = {
        {KAV_INTEGER, &five, KAV_STRING, "5"},
        {KAV_DOUBLE, &pi, KAV_INTEGER, nullptr},
        {KAV_STRING, "31.12.2024", KAV_DATE, nullptr},
        {KAV_TIMESTAMP, &ts, KAV_DATE, nullptr},
    };
    for (const Case &c : cases) {
        KavValue v;
        Kav.ValueMake(&v);
        Kav.ValueSet(&v, c.from, c.payload);
        ASSERT_TRUE(Kav.CnvType(&v, c.to)) << c.from << "->" << c.to;
        EXPECT_EQ(v.type, c.to);
        if (c.text) {
            EXPECT_STREQ(v.u.s, c.text);
        }
        if (c.to == KAV_INTEGER) {
            EXPECT_EQ(v.u.i, 4);
        }
        if (c.to == KAV_DATE) {
            EXPECT_EQ(v.u.date, 0x07E80C1Fu);
        }
        Kav.ValueClear(&v);
    }
}

TEST_F(EngineRunTest, OwnMessagesArriveInTheNamedCodePage) {
    // "только для чтения" and "Ошибка выполнения" in code pages 1251 and 866
    struct Case {
        int32_t codePage;
        const char *readOnly;
        const char *runtime;
    } cases[] = {
        {0, "\xF2\xEE\xEB\xFC\xEA\xEE \xE4\xEB\xFF \xF7\xF2\xE5\xED\xE8\xFF",
         "\xCE\xF8\xE8\xE1\xEA\xE0 \xE2\xFB\xEF\xEE\xEB\xED\xE5\xED\xE8\xFF"},
        {1251, "\xF2\xEE\xEB\xFC\xEA\xEE \xE4\xEB\xFF \xF7\xF2\xE5\xED\xE8\xFF",
         "\xCE\xF8\xE8\xE1\xEA\xE0 \xE2\xFB\xEF\xEE\xEB\xED\xE5\xED\xE8\xFF"},
        {866, "\xE2\xAE\xAB\xEC\xAA\xAE \xA4\xAB\xEF \xE7\xE2\xA5\xAD\xA8\xEF",
         "\x8E\xE8\xA8\xA1\xAA\xA0 \xA2\xEB\xAF\xAE\xAB\xAD\xA5\xAD\xA8\xEF"},
    };
    static int32_t day = 0x07E80C1F;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codePage);
        codePage = c.codePage;
        registerExtra = [] {
            KavSymbol *sym = Kav.AddSymGlobal(KAV_DATE, "{curdate}");
            Kav.SymGlobalSet(sym, KAV_DATE, &day);
        };
        messages.clear();
        ASSERT_TRUE(compile("RO.MAC", "function Assign() curdate = 1 end\n"
                                      "function Empty() error({}) end\n"));
        EXPECT_FALSE(run("Assign"));
        ASSERT_EQ(errors().size(), 1u);
        EXPECT_NE(errors()[0].text.find(c.readOnly), std::string::npos) << errors()[0].text;
        EXPECT_STREQ(Kav.GetErrMes(KAV_ERR_RUNTIME), c.runtime);
    }
}

TEST_F(EngineRunTest, DatesAndTimesOutsideTheCalendarAreRunErrors) {
    ASSERT_TRUE(compile("DT.MAC", "function D(y, m, d) return Date(y, m, d).packed end\n"
                                  "function T(h, m, s) return Time(h, m, s).hour end\n"
                                  "function S(y, m, d, h) return Timestamp(y, m, d, h, 0, 0).day "
                                  "end\n"));
    struct Case {
        const char *procedure;
        int a, b, c;
        bool valid;
    } cases[] = {
        {"D", 2024, 2, 29, true},  {"D", 0, 0, 0, true},        {"D", 2024, 2, 30, false},
        {"D", 2023, 2, 29, false}, {"D", 99999, 99, 99, false}, {"D", 2024, 13, 1, false},
        {"D", 2024, 4, 31, false}, {"D", 2024, 1, 0, false},    {"T", 23, 59, 59, true},
        {"T", 25, 61, 0, false},   {"T", 12, 0, 60, false},     {"S", 2024, 2, 30, false},
        {"S", 2024, 2, 29, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.procedure) + " " + std::to_string(c.a) + " " +
                     std::to_string(c.b) + " " + std::to_string(c.c));
        messages.clear();
        EXPECT_EQ(run(c.procedure, {intValue(c.a), intValue(c.b), intValue(c.c)}), c.valid);
        EXPECT_EQ(errors().size(), c.valid ? 0u : 1u);
    }
    messages.clear();
    EXPECT_FALSE(run("D", {intValue(2024), intValue(2), intValue(30)}));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].code, KAV_ERR_RUNTIME);
    EXPECT_EQ(errors()[0].line, 1);
}

TEST_F(EngineRunTest, ThePollStopsAnEndlessRunThatAPcallCannotKeepAlive) {
    // The polls so far, which the macro reads as the global polls.
    static int32_t pollsSeen = 0;
    registerExtra = [] {
        registerTestBuiltins();
        Kav.SymGlobalSet(Kav.AddSymGlobal(KAV_INTEGER, "{polls}"), KAV_INTEGER, &pollsSeen);
    };
    ASSERT_TRUE(compile("LOOP.MAC", "function Forever() while true do end end\n"
                                    "function Stubborn()\n"
                                    "  while true do pcall(function() while true do end end) end\n"
                                    "end\n"
                                    "function Fine() local n = 0 for i = 1, 5000 do n = n + i end "
                                    "return n end\n"
                                    "function UntilPolled(times)\n"
                                    "  local n = 0\n"
                                    "  while polls < times do n = n + 1 end\n"
                                    "  return n > 0\n"
                                    "end\n"));
    for (const char *procedure : {"Forever", "Stubborn"}) {
        SCOPED_TRACE(procedure);
        int polls = 0;
        pollAnswer = [&polls] { return ++polls >= 3 ? 1 : 0; };
        messages.clear();
        EXPECT_FALSE(run(procedure));
        EXPECT_EQ(polls, 3);
        ASSERT_EQ(errors().size(), 1u);
        EXPECT_EQ(errors()[0].code, KAV_ERR_STOPPED);
        EXPECT_EQ(errors()[0].text, "");
    }
    pollAnswer = nullptr;
    messages.clear();
    ASSERT_TRUE(run("Fine")) << "the instance runs again after a stop";
    EXPECT_EQ(Kav.RunResult()->u.i, 12502500);
    // A run the program lets go on is polled again and again, and goes on after each poll.
    pollsSeen = 0;
    pollAnswer = [] { return ++pollsSeen, 0; };
    ASSERT_TRUE(run("UntilPolled", {intValue(3)})) << errorTexts();
    EXPECT_GE(pollsSeen, 3);
    EXPECT_EQ(Kav.RunResult()->u.b, 1);
}

TEST_F(EngineRunTest, MemoryLimitEndsTheRunWithItsMessage) {
    memoryLimitMb = 16;
    ASSERT_TRUE(compile("HOG.MAC", "function Hog()\n"
                                   "  local t = {}\n"
                                   "  for i = 1, 10000000 do t[i] = string.rep('x', 100) .. i end\n"
                                   "end\n"
                                   "function Fine() return #string.rep('x', 1000000) end\n"));
    EXPECT_FALSE(run("Hog"));
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].code, KAV_ERR_MEMORY);
    EXPECT_NE(errors()[0].text.find(" 16 "), std::string::npos) << errors()[0].text;
    messages.clear();
    ASSERT_TRUE(run("Fine")) << "the garbage of the failed run is given back";
    EXPECT_EQ(Kav.RunResult()->u.i, 1000000);
}

// The Lua state's small blocks are reused and move to other sizes as tables and texts grow.
TEST_F(EngineRunTest, ValuesKeepTheirContentsAsTheirBlocksGrowAndAreReused) {
    ASSERT_TRUE(compile("BLOCKS.MAC", "function Fill()\n"
                                      "  local ok = true\n"
                                      "  for round = 1, 3 do\n"
                                      "    local t, keys = {}, {}\n"
                                      "    for i = 1, 300 do\n"
                                      "      t[i] = string.rep(string.char(65 + i % 26), i)\n"
                                      "      keys['k' .. i] = i\n"
                                      "    end\n"
                                      "    for i = 1, 300 do\n"
                                      "      local s = t[i]\n"
                                      "      ok = ok and #s == i and s:byte(i) == 65 + i % 26\n"
                                      "      ok = ok and keys['k' .. i] == i\n"
                                      "    end\n"
                                      "    t, keys = nil, nil\n"
                                      "    collectgarbage()\n"
                                      "  end\n"
                                      "  return ok\n"
                                      "end\n"));
    ASSERT_TRUE(run("Fill"));
    EXPECT_EQ(Kav.RunResult()->type, KAV_BOOL);
    EXPECT_EQ(Kav.RunResult()->u.b, 1);
}

// A macro's finalizer loops in every way a macro can set one, and the poll reaches each: put in
// the metatable before, after or instead of an earlier one, looping through built-ins, run by a
// collection inside an allocation; and pattern matching.
TEST_F(EngineRunTest, ThePollReachesFinalizersAndPatternMatching) {
    ASSERT_TRUE(
        compile("SLOW.MAC",
                "local function loop() while true do end end\n"
                "function Plain() setmetatable({}, {__gc = loop}) collectgarbage() return 1 end\n"
                "function SetAfter()\n"
                "  local mt = {__gc = true}\n"
                "  setmetatable({}, mt)\n"
                "  mt.__gc = loop\n"
                "  collectgarbage()\n"
                "end\n"
                "function Replaced()\n"
                "  local mt = {__gc = function() end}\n"
                "  setmetatable({}, mt)\n"
                "  rawset(mt, '__gc', loop)\n"
                "  collectgarbage()\n"
                "end\n"
                "function Builtins()\n"
                "  setmetatable({}, {__gc = function()\n"
                "    while true do Status(tostring(#string.rep('a', 3))) pcall(error, 'x') end\n"
                "  end})\n"
                "  collectgarbage()\n"
                "end\n"
                "function ByAllocation()\n"
                "  setmetatable({}, {__gc = loop})\n"
                "  local t = {}\n"
                "  for i = 1, 10000000 do t[i % 64] = {i} end\n"
                "end\n"
                "function InFind() return string.find(string.rep('a', 3000), '.-.-.-.-.-b') end\n"
                "function InGsub() return (string.rep('a', 3000)):gsub('a-a-a-a-a-b', '') end\n"
                "function Finalized()\n"
                "  setmetatable({n = 7}, {__gc = function(o) Done = o.n end})\n"
                "  collectgarbage()\n"
                "  return Done\n"
                "end\n"
                "function ProgramObject()\n"
                "  local o = TArray(1)\n"
                "  local meta = getmetatable(o)\n"
                "  local refused = not pcall(function() meta.__gc = loop end)\n"
                "    and not pcall(function() getmetatable(Ref(1)).__gc = loop end)\n"
                "  rawset(meta, '__gc', loop)\n"
                "  o = nil\n"
                "  collectgarbage()\n"
                "  return refused and type(getmetatable(TArray(1)).__gc) == 'function' and 1 or 0\n"
                "end\n"));
    for (const char *procedure :
         {"Plain", "SetAfter", "Replaced", "Builtins", "ByAllocation", "InFind", "InGsub"}) {
        SCOPED_TRACE(procedure);
        int polls = 0;
        pollAnswer = [&polls] { return ++polls >= 3 ? 1 : 0; };
        messages.clear();
        EXPECT_FALSE(run(procedure));
        EXPECT_GE(polls, 3);
        ASSERT_EQ(errors().size(), 1u);
        EXPECT_EQ(errors()[0].code, KAV_ERR_STOPPED) << errors()[0].text;
    }
    pollAnswer = nullptr;
    messages.clear();
    ASSERT_TRUE(run("Finalized")) << "a finalizer that ends runs as before, on its table";
    EXPECT_EQ(Kav.RunResult()->u.i, 7);
    ASSERT_TRUE(run("ProgramObject")) << "the program's metatables take no finalizer of a macro";
    EXPECT_EQ(Kav.RunResult()->u.i, 1);
}

// A finalizer that loops when the module's state closes (its table kept in a global) is stopped
// by the poll as well: the close ends.
TEST_F(EngineRunTest, ThePollReachesAFinalizerAtTheStatesClose) {
    ASSERT_TRUE(compile("KEEP.MAC", "function Main()\n"
                                    "  Kept = setmetatable({}, {__gc = function()\n"
                                    "    while true do end\n"
                                    "  end})\n"
                                    "  return 1\n"
                                    "end\n"));
    ASSERT_TRUE(run("Main"));
    int polls = 0;
    pollAnswer = [&polls] { return ++polls >= 3 ? 1 : 0; };
    Kav.ModuleClose();
    EXPECT_GE(polls, 3);
    pollAnswer = nullptr;
}

TEST_F(EngineRunTest, PatternFunctionsFollowLuaRules) {
    ASSERT_TRUE(
        compile("PAT.MAC",
                "function Patterns()\n"
                "  local out = {}\n"
                "  local function add(...)\n"
                "    local t = table.pack(...)\n"
                "    for i = 1, t.n do out[#out + 1] = tostring(t[i]) end\n"
                "  end\n"
                "  add(string.find('hello world', 'o w'))\n"
                "  add(string.find('hello', 'l+'))\n"
                "  add(string.match('key=val', '(%w+)=(%w+)'))\n"
                "  add(string.match('  x', '^%s*()'))\n"
                "  add(string.gsub('hello world', 'o', '0'))\n"
                "  add(string.gsub('abc', '%w', '%0%0'))\n"
                "  add(string.gsub('hello', '', '-'))\n"
                "  local words = {}\n"
                "  for w in string.gmatch('one two  three', '%a+') do words[#words + 1] = w end\n"
                "  add(table.concat(words, ','))\n"
                "  add(string.find('a.b', '.', 1, true))\n"
                "  add(string.match('x[[y]]z', '%b[]'))\n"
                "  add(string.find('THE (quick) fox', '%f[%a]%a+', 5))\n"
                "  add((string.gsub('abc', '(b)', {b = 'B'})))\n"
                "  add(string.gsub('abc', '%w', function(c) return c:upper() end))\n"
                "  add(string.find('abc', 'b', -1))\n"
                "  add(('xyz'):gsub('%w', '%1'))\n"
                "  add(string.find('abc', '(b)(c)'))\n"
                "  add(string.gsub('abc', '^a', 'X'))\n"
                "  add(string.match('aaa', 'a-b'))\n"
                "  add(string.match('hello', '()ll()'))\n"
                "  add(pcall(string.find, 'a', '%'))\n"
                "  return table.concat(out, '|')\n"
                "end\n"));
    ASSERT_TRUE(run("Patterns"));
    ASSERT_EQ(Kav.RunResult()->type, KAV_STRING);
    EXPECT_EQ(std::string(Kav.RunResult()->u.s),
              "5|7|3|4|key|val|3|hell0 w0rld|2|aabbcc|3|-h-e-l-l-o-|6|one,two,three|2|2|[[y]]|6|"
              "10|aBc|ABC|3|nil|xyz|3|2|3|b|c|Xbc|1|nil|3|5|false|"
              "malformed pattern (ends with '%')");
}
