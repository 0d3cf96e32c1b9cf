// The Lua side of calls into the program: built-in procedures with their frames and Ref
// write-back, macro objects (static classes, providers, TArray) with fields and methods, and
// the engine's own procedures that send messages to the program.
#include "engine.h"

#include <array>
#include <cstring>
#include <exception>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>

namespace kav {

namespace {

const char *const ObjectMeta = "kav.Object";
const char *const IndexerMeta = "kav.Indexer";
const char *const ValueMeta = "kav.Value";

// A property that needs arguments, read and written with brackets: obj.Value["key"].
struct Indexer {
    KavObject *obj;
    char name[64];
};

// Raises the error that the Impl part pushed; only Lua-managed values are alive here.
int raiseOrReturn(lua_State *L, int results) {
    if (results < 0)
        return lua_error(L);
    return results;
}

int failWith(lua_State *L, const std::string &text, int32_t code = KAV_ERR_RUNTIME) {
    engine().pendingErrorCode = code;
    const std::string own = ownText(text);
    lua_pushlstring(L, own.data(), own.size());
    return -1;
}

std::string exceptionText(const char *where) {
    try {
        throw;
    } catch (const std::exception &e) {
        return std::string(where) + ": " + e.what();
    } catch (...) {
        return std::string(where) + ": исключение программы";
    }
}

// Takes the Lua number at idx as a whole number when it is one that fits; else leaves out alone.
inline bool takeWhole(lua_State *L, int idx, KavValue *out) {
    if (!lua_isinteger(L, idx))
        return false;
    const lua_Integer v = lua_tointegerx(L, idx, nullptr);
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    out->type = KAV_INTEGER;
    out->lent = 0;
    out->u.i = int32_t(v);
    return true;
}

// Fills the frame with the Lua arguments from first to the top and marks the Ref boxes. Whole
// numbers, texts and Ref boxes, the common arguments, are taken with as few calls into Lua as
// can be: a text argument is lent, not copied, as the Lua stack holds it until the frame ends
// (a Ref's text is copied: the macro may change the box meanwhile).
[[gnu::always_inline]] inline bool fillFrame(lua_State *L, int first, Frame &frame,
                                             std::string &err) {
    const int top = lua_gettop(L);
    if (top < first)
        return true;
    const size_t n = size_t(top - first + 1);
    const size_t base = frame.count;
    KavValue *args = frame.grow(n);
    for (size_t i = 0; i < n; ++i) {
        const int idx = first + int(i);
        KavValue *out = &args[i];
        switch (lua_type(L, idx)) {
        case LUA_TNUMBER:
            if (takeWhole(L, idx, out))
                continue;
            break;
        case LUA_TSTRING:
            out->type = KAV_STRING;
            out->lent = 1;
            out->u.s = const_cast<char *>(lua_tolstring(L, idx, nullptr));
            continue;
        case LUA_TTABLE: {
            const Instance *inst = instanceOf(L);
            if (!inst || !inst->refMeta || !lua_getmetatable(L, idx))
                break;
            if (lua_topointer(L, -1) != inst->refMeta) {
                lua_settop(L, -2);
                break;
            }
            frame.mark(base + i, ArgIsRef);
            const bool ok =
                (lua_getfield(L, idx, "value") == LUA_TNUMBER && takeWhole(L, -1, out)) ||
                toValue(L, -1, out, err);
            lua_settop(L, -3); // the value and the metatable
            if (!ok)
                return false;
            continue;
        }
        case LUA_TUSERDATA:
            if (KavObject *obj = testObject(L, idx)) { // a program object
                obj->table->AddRef(obj);
                valueSet(out, KAV_OBJECT, obj);
                continue;
            }
            if (KavObject *copy = valueObjectCopy(L, idx)) {
                valueSet(out, KAV_OBJECT, copy);
                continue;
            }
            break;
        default:
            break;
        }
        if (!toValue(L, idx, out, err))
            return false;
    }
    return true;
}

// Writes back the by-reference arguments the program changed; the frame's argument slot
// stands for the Lua argument at first + slot - frameOffset.
void writeBackRefs(lua_State *L, int first, Frame &frame, int frameOffset) {
    if ((frame.marked & (ArgIsRef | ArgWritten)) != (ArgIsRef | ArgWritten))
        return;
    for (size_t slot = 0; slot < frame.count; ++slot) {
        if (frame.marks[slot] != (ArgIsRef | ArgWritten))
            continue;
        pushValue(L, &frame.args[slot]);
        lua_setfield(L, first + int(slot) - frameOffset, "value");
    }
}

// Pushes the call's result: nothing set is nil. An object's reference goes over to Lua with it.
void pushResult(lua_State *L, Frame &frame) {
    KavValue &result = frame.result;
    if (result.type == KAV_OBJECT && result.u.obj) {
        pushObject(L, result.u.obj);
        valueMake(&result);
    } else if (result.type == KAV_UNDEFINED) {
        lua_pushnil(L);
    } else if (result.type == KAV_BOOL) { // the common answer of a method
        lua_pushboolean(L, result.u.b != 0);
    } else {
        pushValue(L, &result);
    }
}

int callStdProcImpl(lua_State *L) {
    auto *proc = static_cast<StdProc *>(lua_touserdata(L, lua_upvalueindex(1)));
    FrameScope scope;
    Frame &frame = scope.frame;
    std::string err;
    if (!fillFrame(L, 1, frame, err))
        return failWith(L, proc->name + ": " + err);
    if (!proc->head.handler)
        return 0;
    try {
        proc->head.handler();
    } catch (...) {
        return failWith(L, exceptionText(proc->name.c_str()), KAV_ERR_BUILTIN);
    }
    writeBackRefs(L, 1, frame, 0);
    pushResult(L, frame);
    return 1;
}

int callStdProc(lua_State *L) {
    return raiseOrReturn(L, callStdProcImpl(L));
}

// ---------------------------------------------------------------------------------------
// Objects.

// A program object in Lua: the tag, which tells it from every other userdata (the engine and
// Lua's libraries make them all, and no other holds the tag's address at its start), and the
// object whose reference it holds (null once the reference is given back); for an object of a
// static class also its class and instance, which its members' calls take from here.
struct ObjectCell {
    const void *tag;
    KavObject *obj;
    const KavClassDesc *desc; // null: not of a static class, or given back
    void *instance;
};
const char ObjectTag = 0;

// Where the value at idx may hold one of the engine's tags, in one call into Lua instead of one for
// its type and one for its block: what lua_topointer answers, which is null for nil, a boolean and
// a number and, for every other value a macro can hold, the address of memory that begins with at
// least two words (a userdata's block, Lua's own objects, a C function's code); a light userdata,
// which could point anywhere, no macro can make or be given (no library of the state makes one,
// and the engine's own stay in tables no macro reaches).
inline const void *taggedBlock(lua_State *L, int idx) {
    return lua_topointer(L, idx);
}

ObjectCell *testCell(lua_State *L, int idx) {
    auto *cell = static_cast<ObjectCell *>(const_cast<void *>(taggedBlock(L, idx)));
    return cell && cell->tag == &ObjectTag ? cell : nullptr;
}

// Gives back the reference a Lua value held, once.
void releaseHeld(KavObject *&held) {
    KavObject *obj = held;
    held = nullptr;
    if (!obj)
        return;
    try {
        obj->table->Release(obj);
    } catch (...) {
    }
}

int objectGc(lua_State *L) {
    if (ObjectCell *cell = testCell(L, 1)) {
        cell->desc = nullptr;
        cell->instance = nullptr;
        releaseHeld(cell->obj);
    }
    return 0;
}

// A value object in Lua (KAV_CLASS_VALUE), which needs no finalizer: the tag, the class, the
// serial number of the object's copies, then the instance and behind it the text its leading
// value lends.
struct ValueCell {
    const void *tag;
    const KavClassDesc *desc;
    uint64_t serial;
    size_t textLength; // the length of the text behind the instance
};
const char ValueTag = 0;

ValueCell *testValueCell(lua_State *L, int idx) {
    auto *cell = static_cast<ValueCell *>(const_cast<void *>(taggedBlock(L, idx)));
    return cell && cell->tag == &ValueTag ? cell : nullptr;
}

void *instanceIn(ValueCell *cell) {
    return reinterpret_cast<char *>(cell) + sizeof(ValueCell);
}

// Where the cell keeps its copy of the leading value's text: behind the instance.
size_t instanceRoom(const KavClassDesc *desc) {
    return (desc->instanceSize + 7) / 8 * 8;
}
const char *keptText(ValueCell *cell) {
    return static_cast<const char *>(instanceIn(cell)) + instanceRoom(cell->desc);
}

// Pushes a copy of a value object's instance; false, with nothing pushed, when its leading
// value holds what cannot be copied into Lua (the object then stays a program object).
bool pushValueCell(lua_State *L, const KavClassDesc *desc, const void *instance, uint64_t serial) {
    const auto *value = static_cast<const KavValue *>(instance);
    const bool isText = value->type == KAV_STRING;
    if (!isText && holdsMemory(*value))
        return false;
    const size_t size = instanceRoom(desc);
    const char *text = isText && value->u.s ? value->u.s : "";
    const size_t len = isText ? std::strlen(text) : 0;
    auto *cell = static_cast<ValueCell *>(
        lua_newuserdatauv(L, sizeof(ValueCell) + size + (isText ? len + 1 : 0), 0));
    cell->tag = &ValueTag;
    cell->desc = desc;
    cell->serial = serial;
    cell->textLength = len;
    char *copy = static_cast<char *>(instanceIn(cell));
    std::memcpy(copy, instance, desc->instanceSize);
    if (isText) {
        auto *v = reinterpret_cast<KavValue *>(copy);
        v->u.s = copy + size;
        v->lent = 1;
        std::memcpy(v->u.s, text, len + 1);
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, instanceOf(L)->valueMetaRef);
    lua_setmetatable(L, -2);
    return true;
}

// What == and tostring tell objects apart by: a value object's serial number, which all its
// copies share, else the program object.
const void *identityOf(lua_State *L, int idx) {
    if (const ValueCell *cell = testValueCell(L, idx))
        return reinterpret_cast<const void *>(uintptr_t(cell->serial));
    KavObject *obj = testObject(L, idx);
    if (const uint64_t serial = valueSerialOf(obj))
        return reinterpret_cast<const void *>(uintptr_t(serial));
    return obj;
}

int objectEq(lua_State *L) {
    lua_pushboolean(L, identityOf(L, 1) == identityOf(L, 2));
    return 1;
}

int objectToString(lua_State *L) {
    const char *name = "Object";
    if (const ValueCell *cell = testValueCell(L, 1))
        name = cell->desc->name;
    else if (KavObject *obj = testObject(L, 1); obj && obj->table->ClassName)
        name = obj->table->ClassName(obj);
    lua_pushfstring(L, "%s: %p", name ? name : "Object", identityOf(L, 1));
    return 1;
}

int objectLen(lua_State *L) {
    KavObject *obj = testObject(L, 1);
    lua_pushinteger(L, isTArray(obj) ? tarraySize(obj) : 0);
    return 1;
}

// Puts the object into the frame as its first argument, with a reference of its own.
void holdSelf(Frame &frame, KavObject *obj) {
    KavValue *self = frame.grow(1); // a slot that holds nothing to give back
    obj->table->AddRef(obj);
    self->type = KAV_OBJECT;
    self->lent = 0;
    self->u.obj = obj;
}

// Reads a property of the object (self at index 1) with the arguments from index first on.
int readPropertyImpl(lua_State *L, KavObject *obj, const char *name, int first, bool &isMethod,
                     bool &refused) {
    FrameScope scope;
    Frame &frame = scope.frame;
    holdSelf(frame, obj);
    std::string err;
    if (first > 0 && !fillFrame(L, first, frame, err))
        return failWith(L, err);
    KavValue value;
    valueMake(&value);
    int32_t id = -1, r = -1;
    try {
        r = obj->table->GetPropByName(obj, name, &value, &id);
    } catch (...) {
        valueClear(&value);
        return failWith(L, exceptionText(name), KAV_ERR_BUILTIN);
    }
    isMethod = r == 1;
    refused = r < 0;
    if (r == 0)
        pushValue(L, &value);
    valueClear(&value);
    return r == 0 ? 1 : 0;
}

// Assigns the value at valueIdx (the stack top) to a property through store, with the
// arguments from index first up to the value (first 0: none) put into the frame.
template <class Store>
int assignProperty(lua_State *L, Frame &frame, const char *name, int first, int valueIdx,
                   Store store) {
    KavValue value;
    valueMake(&value);
    std::string err;
    if (!toValue(L, valueIdx, &value, err)) {
        valueClear(&value);
        return failWith(L, err);
    }
    lua_settop(L, valueIdx - 1);
    if (first > 0 && !fillFrame(L, first, frame, err)) {
        valueClear(&value);
        return failWith(L, err);
    }
    int32_t r = -1;
    try {
        r = store(&value);
    } catch (...) {
        valueClear(&value);
        return failWith(L, exceptionText(name), KAV_ERR_BUILTIN);
    }
    valueClear(&value);
    if (r != 0)
        return failWith(L, std::string("свойство ") + name + " не установлено");
    return 0;
}

int writePropertyImpl(lua_State *L, KavObject *obj, const char *name, int first, int valueIdx) {
    FrameScope scope;
    holdSelf(scope.frame, obj);
    return assignProperty(L, scope.frame, name, first, valueIdx, [obj, name](KavValue *value) {
        int32_t id = -1;
        return obj->table->SetPropByName(obj, name, value, &id);
    });
}

void pushIndexer(lua_State *L, KavObject *obj, const char *name) {
    auto *ix = static_cast<Indexer *>(lua_newuserdatauv(L, sizeof(Indexer), 0));
    obj->table->AddRef(obj);
    ix->obj = obj;
    std::strncpy(ix->name, name, sizeof ix->name - 1);
    ix->name[sizeof ix->name - 1] = 0;
    luaL_setmetatable(L, IndexerMeta);
}

// A static class's method as its closure carries it: the member and its class, in one value.
struct MemberOf {
    const KavClassMember *member;
    const KavClassDesc *desc;
};

// The closures of static classes' methods, all with the upvalues of callObjectMember: the
// general one, and those of the methods the engine calls without a frame (below); a
// value-by-text method's closure holds the value objects' metatable as well (upvalue 3).
int callValueByText(lua_State *L);
int callTruthMethod(lua_State *L);
int callObjectMemberImpl(lua_State *L);
lua_CFunction boundCall(const KavClassMember *m, const KavClassDesc *desc);

lua_CFunction methodCall(const KavClassMember *m, const KavClassDesc *desc) {
    if ((m->flags & (KAV_MEMBER_VALUE_BY_TEXT | KAV_MEMBER_TRUTH)) && m->setter)
        return boundCall(m, desc);
    return callObjectMember;
}

using ClassRefs = std::vector<std::pair<const KavClassDesc *, int>>;

// Pushes what the registry keeps for the class in refs; false, with nothing pushed, when none.
bool pushKept(lua_State *L, const ClassRefs &refs, const KavClassDesc *desc) {
    for (const auto &[cls, ref] : refs)
        if (cls == desc) {
            lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
            return true;
        }
    return false;
}

// Pushes the member table of a static class, made on first use; kept in the registry's array
// part and found through the instance's short list of classes used.
void pushMemberTable(lua_State *L, const KavClassDesc *desc) {
    Instance *inst = instanceOf(L);
    if (pushKept(L, inst->memberTables, desc))
        return;
    lua_createtable(L, 0, 8);
    lua_pushvalue(L, -1);
    inst->memberTables.emplace_back(desc, luaL_ref(L, LUA_REGISTRYINDEX));
}

// Pushes the member table of a static class and what it holds for the name at nameIdx, looking
// the member up on first use: the method's closure, the property's member (light userdata) or
// false when the class has no member of that name. One table per class in the registry, so
// each name is looked up once in the life of the module; answers the type of the top value.
int pushStaticMember(lua_State *L, const KavClassDesc *desc, int nameIdx) {
    pushMemberTable(L, desc);
    lua_pushvalue(L, nameIdx);
    int type = lua_rawget(L, -2);
    if (type == LUA_TNIL) {
        lua_settop(L, -2);
        auto *m = const_cast<KavClassMember *>(findMember(desc, lua_tostring(L, nameIdx)));
        if (!m) {
            lua_pushboolean(L, 0);
        } else if (m->flags & KAV_MEMBER_PROPERTY) {
            lua_pushlightuserdata(L, m);
        } else {
            lua_pushvalue(L, nameIdx);
            auto *of = static_cast<MemberOf *>(lua_newuserdatauv(L, sizeof(MemberOf), 0));
            of->member = m;
            of->desc = desc;
            const bool byText = (m->flags & KAV_MEMBER_VALUE_BY_TEXT) && m->setter;
            if (byText) // the metatable of the objects it answers
                lua_rawgeti(L, LUA_REGISTRYINDEX, instanceOf(L)->valueMetaRef);
            lua_pushcclosure(L, methodCall(m, desc), byText ? 3 : 2);
        }
        lua_pushvalue(L, nameIdx);
        lua_pushvalue(L, -2);
        lua_rawset(L, -4);
        type = lua_type(L, -1);
    }
    return type;
}

// Names up to this length are Lua's short strings: one string object for each text, which
// therefore names the text.
constexpr size_t ShortName = 40;

// The member of a static class named by the string at index 2 (name is its text, of length
// len), from the instance's member cache or else from the class's member table, which the
// cache then remembers; a method's closure is pushed.
const KavClassMember *staticMember(lua_State *L, const KavClassDesc *desc, const char *name,
                                   size_t len) {
    Instance *inst = instanceOf(L);
    const void *key = lua_topointer(L, 2);
    if (const MemberCache::Slot *slot = inst->members.find(desc, key)) {
        if (slot->closureRef != LUA_NOREF)
            lua_rawgeti(L, LUA_REGISTRYINDEX, slot->closureRef);
        return slot->member;
    }
    const int type = pushStaticMember(L, desc, 2);
    MemberCache::Slot slot{desc, key, nullptr, LUA_NOREF};
    if (type == LUA_TLIGHTUSERDATA)
        slot.member = static_cast<const KavClassMember *>(lua_touserdata(L, -1));
    else if (type == LUA_TFUNCTION)
        slot.member = findMember(desc, name);
    if (len <= ShortName) {
        if (type == LUA_TFUNCTION) {
            lua_pushvalue(L, -1);
            slot.closureRef = luaL_ref(L, LUA_REGISTRYINDEX);
        }
        lua_pushvalue(L, 2);
        luaL_ref(L, LUA_REGISTRYINDEX); // the name, for good: its string stays its own
        inst->members.add(slot);
    }
    if (type == LUA_TFUNCTION) {
        lua_replace(L, -2); // the closure in the place of the member table
        return slot.member;
    }
    lua_settop(L, -3);
    return slot.member;
}

// The answer of the truth entry of m (KAV_MEMBER_TRUTH) on the instance pushed, without a frame
// or a value: 1; -1 with the error pushed, naming what name() answers, when the entry fails.
template <class Name>
[[gnu::always_inline]] inline int pushTruth(lua_State *L, const KavClassMember *m, void *instance,
                                            Name name) {
    int32_t truth = 0;
    try {
        truth = reinterpret_cast<KavTruthEntry>(m->setter)(instance);
    } catch (...) {
        return failWith(L, exceptionText(name()), KAV_ERR_BUILTIN);
    }
    lua_pushboolean(L, truth);
    return 1;
}

// The property m of a static-class object (its instance at instance), named by the string at
// index 2, read without arguments: its getter straight on the instance, whose Lua value keeps
// the object alive meanwhile.
[[gnu::noinline]] int staticProperty(lua_State *L, KavObject *obj, void *instance,
                                     const KavClassMember *m) {
    if (m->flags & KAV_MEMBER_TRUTH)
        return pushTruth(L, m, instance, [L] { return lua_tostring(L, 2); });
    FrameScope scope; // empty: a getter that asks for arguments finds none
    KavValue value;
    valueMake(&value);
    int32_t r = -1;
    try {
        r = reinterpret_cast<KavGetterEntry>(m->entry)(instance, &value);
    } catch (...) {
        valueClear(&value);
        return failWith(L, exceptionText(lua_tostring(L, 2)), KAV_ERR_BUILTIN);
    }
    if (r == 0) {
        if (value.type == KAV_BOOL)
            lua_pushboolean(L, value.u.b != 0);
        else
            pushValue(L, &value);
    }
    valueClear(&value);
    if (r == 0)
        return 1;
    // a property that refuses without arguments is indexed: obj.Value["key"]
    pushIndexer(L, obj, lua_tostring(L, 2));
    return 1;
}

// The member of a static-class object named at index 2 (the stack holds the object and the
// name): a method's closure is answered as it lies on the top.
int staticIndex(lua_State *L, KavObject *obj, const KavClassDesc *desc, const char *name,
                size_t len) {
    const KavClassMember *m = staticMember(L, desc, name, len);
    if (!m) {
        lua_pushnil(L);
        return 1;
    }
    if (!(m->flags & KAV_MEMBER_PROPERTY))
        return 1;
    return staticProperty(L, obj, staticInstanceOf(obj), m);
}

// A member of a value object (the stack holds the object and the name): a property read
// through its getter on the macro's own copy, a method's closure answered as it lies on top.
[[gnu::noinline]] int valueIndexImpl(lua_State *L) {
    ValueCell *cell = testValueCell(L, 1);
    size_t len = 0;
    const char *name = lua_tolstring(L, 2, &len);
    if (!cell || !name)
        return 0;
    // a property found before, straight from the cache; anything else the general way
    const MemberCache::Slot *slot = instanceOf(L)->members.find(cell->desc, lua_topointer(L, 2));
    const KavClassMember *m = slot && slot->closureRef == LUA_NOREF
                                  ? slot->member
                                  : staticMember(L, cell->desc, name, len);
    if (!m) {
        lua_pushnil(L);
        return 1;
    }
    if (!(m->flags & KAV_MEMBER_PROPERTY))
        return 1;
    // a property that answers the leading value as it is, read without its getter
    const auto *leading = static_cast<const KavValue *>(instanceIn(cell));
    if (leading->type == KAV_STRING && (m->flags & KAV_MEMBER_LEADING_TEXT)) {
        const char *text = leading->u.s ? leading->u.s : "";
        lua_pushlstring(L, text, text == keptText(cell) ? cell->textLength : std::strlen(text));
        return 1;
    }
    if (leading->type == KAV_INTEGER && (m->flags & KAV_MEMBER_LEADING_WHOLE)) {
        lua_pushinteger(L, leading->u.i);
        return 1;
    }
    FrameScope scope; // empty: a getter that asks for arguments finds none
    KavValue value;
    valueMake(&value);
    int32_t r = -1;
    try {
        r = reinterpret_cast<KavGetterEntry>(m->entry)(instanceIn(cell), &value);
    } catch (...) {
        valueClear(&value);
        return failWith(L, exceptionText(name), KAV_ERR_BUILTIN);
    }
    if (r == 0)
        pushValue(L, &value);
    valueClear(&value);
    if (r == 0)
        return 1;
    // a property that refuses without arguments is indexed, on a program copy
    KavObject *copy = copyValueObject(cell->desc, instanceIn(cell), cell->serial);
    if (!copy)
        return failWith(L, std::string("свойство ") + name + " не прочитано");
    pushIndexer(L, copy, name);
    releaseHeld(copy);
    return 1;
}

// A value object's property that answers the leading value as it is, found before by its name's
// string: read from the cell straight away; everything else (a number's text among it) through
// valueIndexImpl.
int valueIndex(lua_State *L) {
    if (ValueCell *cell = testValueCell(L, 1)) {
        const MemberCache::Slot *slot =
            instanceOf(L)->members.find(cell->desc, lua_topointer(L, 2));
        const uint8_t flags =
            slot && slot->member && slot->closureRef == LUA_NOREF ? slot->member->flags : 0;
        const auto *leading = static_cast<const KavValue *>(instanceIn(cell));
        if (leading->type == KAV_STRING && (flags & KAV_MEMBER_LEADING_TEXT) && leading->u.s &&
            leading->u.s == keptText(cell)) {
            lua_pushlstring(L, leading->u.s, cell->textLength);
            return 1;
        }
        if (leading->type == KAV_INTEGER && (flags & KAV_MEMBER_LEADING_WHOLE)) {
            lua_pushinteger(L, leading->u.i);
            return 1;
        }
    }
    return raiseOrReturn(L, valueIndexImpl(L));
}

int valueNewIndexImpl(lua_State *L) {
    ValueCell *cell = testValueCell(L, 1);
    const char *name = lua_tostring(L, 2);
    const KavClassMember *m = cell && name ? findMember(cell->desc, name) : nullptr;
    const KavSetterEntry set = m && (m->flags & KAV_MEMBER_PROPERTY) ? propertySetter(m) : nullptr;
    if (!set)
        return failWith(L, std::string("свойство ") + (name ? name : "") + " не установлено");
    FrameScope scope;
    return assignProperty(L, scope.frame, name, 0, 3, [set, cell](KavValue *value) {
        return set(instanceIn(cell), value) == 0 ? 0 : -1;
    });
}

int valueNewIndex(lua_State *L) {
    return raiseOrReturn(L, valueNewIndexImpl(L));
}

int objectIndexImpl(lua_State *L) {
    KavObject *obj = testObject(L, 1);
    if (!obj)
        return 0;
    if (isTArray(obj) && lua_type(L, 2) == LUA_TNUMBER) {
        pushValue(L, tarrayItem(obj, int32_t(lua_tointeger(L, 2)) - 1));
        return 1;
    }
    size_t len = 0;
    const char *name = lua_tolstring(L, 2, &len);
    if (!name)
        return 0;
    if (const KavClassDesc *desc = staticClassOf(obj))
        return staticIndex(L, obj, desc, name, len);
    bool isMethod = false, refused = false;
    int r = readPropertyImpl(L, obj, name, 0, isMethod, refused);
    if (r != 0)
        return r;
    if (isMethod) {
        lua_pushvalue(L, 2);
        lua_pushcclosure(L, callObjectMember, 1);
        return 1;
    }
    lua_pushnil(L);
    return 1;
}

int objectIndex(lua_State *L) {
    return raiseOrReturn(L, objectIndexImpl(L));
}

// What a static class's program object reads that its own table (below) does not hold yet, the
// table at index 1: a method's closure, kept in that table from then on, or a property straight
// from the class's member table (upvalue 1) on the object's cell (upvalue 2); everything else
// through the program objects' own look-up.
[[gnu::noinline]] int memberIndexImpl(lua_State *L) {
    lua_pushvalue(L, 2);
    const int type = lua_rawget(L, lua_upvalueindex(1));
    if (type == LUA_TFUNCTION) {
        lua_pushvalue(L, 2);
        lua_pushvalue(L, -2);
        lua_rawset(L, 1);
        return 1;
    }
    KavObject *obj = testObject(L, lua_upvalueindex(2));
    if (type == LUA_TLIGHTUSERDATA && obj) // the value goes on top, the name stays at 2
        return staticProperty(L, obj, staticInstanceOf(obj),
                              static_cast<const KavClassMember *>(lua_touserdata(L, -1)));
    // the cell, the name, the object's table
    lua_settop(L, 2);
    lua_pushvalue(L, lua_upvalueindex(2));
    lua_rotate(L, 1, 1);
    lua_rotate(L, 2, 1);
    const int r = objectIndexImpl(L);
    if (r == 1 && lua_type(L, -1) == LUA_TFUNCTION && lua_type(L, 2) == LUA_TSTRING) {
        lua_pushvalue(L, 2);
        lua_pushvalue(L, -2);
        lua_rawset(L, 3);
    }
    return r;
}

// A property found before: straight from the cache on the cell's instance, a truth value (a
// query's Eof) by its entry here; everything else through memberIndexImpl.
int memberIndex(lua_State *L) {
    const auto *cell = static_cast<const ObjectCell *>(lua_touserdata(L, lua_upvalueindex(2)));
    if (cell && cell->desc) {
        // a slot is found for a name's string alone
        const MemberCache::Slot *slot =
            instanceOf(L)->members.find(cell->desc, lua_topointer(L, 2));
        const KavClassMember *m = slot ? slot->member : nullptr;
        if (m && (m->flags & KAV_MEMBER_PROPERTY) && (m->flags & KAV_MEMBER_TRUTH))
            return raiseOrReturn(
                L, pushTruth(L, m, cell->instance, [L] { return lua_tostring(L, 2); }));
        if (m && (m->flags & KAV_MEMBER_PROPERTY))
            return raiseOrReturn(L, staticProperty(L, cell->obj, cell->instance, m));
    }
    return raiseOrReturn(L, memberIndexImpl(L));
}

// Gives the static class's program object at the top its metatable: the program objects' one,
// field by field, with a table of the object's own for __index, so that a method found once
// is read from that table afterwards without a call (the table names the object's cell under
// the key &ObjectTag, which no macro can make, and takes the rest from memberIndex over the
// class's member table and the cell). The metatable is kept in a weak set, so that what a macro
// writes into the program objects' metatable reaches it as well.
void setStaticMeta(lua_State *L, const KavClassDesc *desc) {
    Instance *inst = instanceOf(L);
    const int cell = lua_gettop(L);
    lua_createtable(L, 0, 10);
    lua_rawgeti(L, LUA_REGISTRYINDEX, inst->objectMetaRef);
    lua_pushnil(L);
    while (lua_next(L, -2)) { // the program objects' metatable, field by field
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, -5);
    }
    lua_settop(L, -2);
    lua_createtable(L, 0, 4);
    lua_pushvalue(L, cell);
    lua_rawsetp(L, -2, &ObjectTag);
    lua_createtable(L, 0, 1);
    pushMemberTable(L, desc);
    lua_pushvalue(L, cell);
    lua_pushcclosure(L, memberIndex, 2);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
    lua_setfield(L, -2, "__index");
    lua_rawgeti(L, LUA_REGISTRYINDEX, inst->staticMetasRef);
    lua_pushvalue(L, -2);
    lua_pushboolean(L, 1);
    lua_rawset(L, -3);
    lua_settop(L, -2);
    lua_setmetatable(L, cell);
}

int objectNewIndexImpl(lua_State *L) {
    KavObject *obj = testObject(L, 1);
    if (lua_type(L, 2) == LUA_TNUMBER && isTArray(obj)) {
        KavValue v;
        valueMake(&v);
        std::string err;
        if (!toValue(L, 3, &v, err))
            return failWith(L, err);
        tarrayPut(obj, int32_t(lua_tointeger(L, 2)) - 1, &v);
        valueClear(&v);
        return 0;
    }
    const char *name = lua_tostring(L, 2);
    if (!obj || !name)
        return failWith(L, "недопустимое имя свойства");
    return writePropertyImpl(L, obj, name, 0, 3);
}

int objectNewIndex(lua_State *L) {
    return raiseOrReturn(L, objectNewIndexImpl(L));
}

Indexer *testIndexer(lua_State *L, int idx) {
    return static_cast<Indexer *>(luaL_testudata(L, idx, IndexerMeta));
}

int indexerIndexImpl(lua_State *L) {
    Indexer *ix = testIndexer(L, 1);
    bool isMethod = false, refused = false;
    int r = readPropertyImpl(L, ix->obj, ix->name, 2, isMethod, refused);
    if (r != 0)
        return r;
    lua_pushnil(L);
    return 1;
}

int indexerIndex(lua_State *L) {
    return raiseOrReturn(L, indexerIndexImpl(L));
}

int indexerNewIndexImpl(lua_State *L) {
    Indexer *ix = testIndexer(L, 1);
    return writePropertyImpl(L, ix->obj, ix->name, 2, 3);
}

int indexerNewIndex(lua_State *L) {
    return raiseOrReturn(L, indexerNewIndexImpl(L));
}

int indexerGc(lua_State *L) {
    if (Indexer *ix = testIndexer(L, 1))
        releaseHeld(ix->obj);
    return 0;
}

[[gnu::noinline]] int methodFailed(lua_State *L, const char *name) {
    return failWith(L, std::string("метод ") + name + " не выполнен");
}

// The room a KAV_MEMBER_VALUE_BY_TEXT entry makes its answer in: a value cell pushed onto the Lua
// stack, which the entry writes in place.
struct CellRoom : KavValueRoom {
    lua_State *L;
    ValueCell *cell;
    size_t capacity;
    bool refused; // no memory was left for the cell
};

void *makeValueCell(KavValueRoom *room, const KavClassDesc *cls, size_t textCapacity) {
    auto *r = static_cast<CellRoom *>(room);
    Instance *inst = instanceOf(r->L);
    if (r->cell || textCapacity > (size_t(1) << 30))
        return nullptr;
    if (cls != inst->valueClassMade) { // a class made before was checked then
        if (!isValueClass(cls) || cls->instanceSize > KAV_VALUE_ROOM)
            return nullptr;
        inst->valueClassMade = cls;
    }
    const size_t size = sizeof(ValueCell) + instanceRoom(cls) + textCapacity + 1;
    // the Lua allocation must not fail: its error would unwind through the program's entry
    if (inst->memoryUsed + size > inst->memoryLimit) {
        r->refused = true;
        return nullptr;
    }
    auto *cell = static_cast<ValueCell *>(lua_newuserdatauv(r->L, size, 0));
    cell->tag = &ValueTag;
    cell->desc = cls;
    cell->serial = newValueSerial();
    cell->textLength = 0;
    void *instance = instanceIn(cell);
    valueMake(static_cast<KavValue *>(instance));
    r->cell = cell;
    r->capacity = textCapacity;
    r->text = const_cast<char *>(keptText(cell));
    r->text[0] = '\0';
    return instance;
}

// Clears what the entry left in the cell that the cell does not keep.
void dropCell(CellRoom &room) {
    if (!room.cell)
        return;
    auto *leading = static_cast<KavValue *>(instanceIn(room.cell));
    if (!(leading->type == KAV_STRING && leading->lent))
        valueClear(leading);
    valueMake(leading);
}

[[gnu::noinline]] int valueByTextFailed(lua_State *L, CellRoom &room, const KavClassMember *member,
                                        const KavClassDesc *cls) {
    dropCell(room);
    if (room.refused)
        return failWith(L, std::string(member->name) + ": недостаточно памяти", KAV_ERR_MEMORY);
    if (!cls) {
        lua_pushnil(L);
        return 1;
    }
    return methodFailed(L, member->name);
}

// Names longer than this, and names past the first MaxNameTokens of a state, get no token.
constexpr size_t MaxNameTokens = 4096;

// A text argument of a value-by-text method (the string at index 2) and its token
// (KavValueRoom.nameToken).
struct NameArgument {
    const char *text;
    const char *token;
};

// The text and token of the string at index 2 (string: its address) that the recent names do not
// hold; false when index 2 holds no string. Lua keeps one string for each short text, so the
// address of the string's text finds its token.
[[gnu::noinline]] bool newNameToken(lua_State *L, Instance *inst, Instance::RecentName &recent,
                                    const void *string, NameArgument &name) {
    if (lua_type(L, 2) != LUA_TSTRING)
        return false;
    size_t len = 0;
    const char *text = lua_tolstring(L, 2, &len);
    name = {text, nullptr};
    auto it = inst->nameTokens.find(text);
    if (it == inst->nameTokens.end()) {
        if (len > ShortName || inst->nameTokens.size() >= MaxNameTokens || std::strlen(text) != len)
            return true;
        lua_pushvalue(L, 2);
        luaL_ref(L, LUA_REGISTRYINDEX); // the string, for good: its address stays its own
        const char *token = engine().nameTokens.emplace(text, len).first->c_str();
        it = inst->nameTokens.emplace(text, token).first;
    }
    recent = {string, text, it->second};
    name.token = it->second;
    return true;
}

// The text and token of the string at index 2; false when index 2 holds no string. A string the
// recent names hold (each held in the registry, so that no other value has its address) is known
// by its address alone, without asking Lua for its type and text.
inline bool nameArgument(lua_State *L, NameArgument &name) {
    const void *string = lua_topointer(L, 2);
    Instance *inst = instanceOf(L);
    Instance::RecentName &recent =
        inst->recentNames[(uintptr_t(string) >> 4) % std::size(inst->recentNames)];
    if (string && recent.string == string) {
        name = {recent.text, recent.token};
        return true;
    }
    return newNameToken(L, inst, recent, string, name);
}

// A value object answered for the text at index 2 (name) by the member's KavValueByTextEntry,
// without a frame (KAV_MEMBER_VALUE_BY_TEXT): the entry writes it straight into its Lua cell. The
// value objects' metatable is at meta (0: taken from the registry). Written into the method's
// closure call itself; valueByText below is the same for the general call.
[[gnu::always_inline]] inline int valueByTextIn(lua_State *L, void *instance,
                                                const KavClassMember *member, int meta,
                                                const NameArgument &name) {
    CellRoom room;
    room.make = makeValueCell;
    room.text = nullptr;
    room.textLength = 0;
    room.L = L;
    room.cell = nullptr;
    room.capacity = 0;
    room.refused = false;
    room.nameToken = name.token;
    const KavClassDesc *cls = nullptr;
    try {
        cls = reinterpret_cast<KavValueByTextEntry>(member->setter)(instance, name.text, &room);
    } catch (...) {
        dropCell(room);
        return failWith(L, exceptionText(member->name), KAV_ERR_BUILTIN);
    }
    ValueCell *cell = room.cell;
    const auto *leading = cell ? static_cast<const KavValue *>(instanceIn(cell)) : nullptr;
    // the leading value is a text in the cell's room, or holds no memory
    const bool sound = cell && cls == cell->desc &&
                       (leading->type == KAV_STRING ? leading->lent && leading->u.s == room.text &&
                                                          room.textLength <= room.capacity &&
                                                          room.text[room.textLength] == '\0'
                                                    : !holdsMemory(*leading));
    if (!sound)
        return valueByTextFailed(L, room, member, cls);
    cell->textLength = leading->type == KAV_STRING ? room.textLength : 0;
    if (meta)
        lua_pushvalue(L, meta);
    else
        lua_rawgeti(L, LUA_REGISTRYINDEX, instanceOf(L)->valueMetaRef);
    lua_setmetatable(L, -2);
    return 1;
}

// The same for a call with a string at index 2.
[[gnu::noinline]] int valueByText(lua_State *L, void *instance, const KavClassMember *member,
                                  int meta) {
    NameArgument name{};
    nameArgument(L, name);
    return valueByTextIn(L, instance, member, meta, name);
}

// The instance of the object at index 1 when it is of the static method's own class (of) and the
// call has count arguments in all; else null, and the call goes the general way.
[[gnu::always_inline]] inline void *ownInstance(lua_State *L, const MemberOf *of, int count) {
    if (lua_gettop(L) != count)
        return nullptr;
    const auto *cell = static_cast<const ObjectCell *>(taggedBlock(L, 1));
    return cell && cell->tag == &ObjectTag && cell->desc == of->desc ? cell->instance : nullptr;
}

[[gnu::always_inline]] inline int callValueByTextImpl(lua_State *L, const MemberOf *of) {
    NameArgument name;
    void *instance = nameArgument(L, name) ? ownInstance(L, of, 2) : nullptr;
    if (!instance)
        return callObjectMemberImpl(L);
    return valueByTextIn(L, instance, of->member, lua_upvalueindex(3), name);
}

[[gnu::always_inline]] inline int callTruthMethodImpl(lua_State *L, const MemberOf *of) {
    void *instance = ownInstance(L, of, 1);
    if (!instance)
        return callObjectMemberImpl(L);
    return pushTruth(L, of->member, instance, [of] { return of->member->name; });
}

// A method by its name (upvalue 1); a static class's method closure also carries the member and
// its class (upvalue 2, a MemberOf) and calls it directly on an object of that class.
int callObjectMemberImpl(lua_State *L) {
    const auto name = [L] { return lua_tostring(L, lua_upvalueindex(1)); };
    const auto *of = static_cast<const MemberOf *>(lua_touserdata(L, lua_upvalueindex(2)));
    const KavClassMember *member = of ? of->member : nullptr;
    const KavClassDesc *memberClass = of ? of->desc : nullptr;
    KavObject *obj = testObject(L, 1);
    const bool ownClass = obj && member && staticClassOf(obj) == memberClass;
    if (ownClass && (member->flags & KAV_MEMBER_VALUE_BY_TEXT) && member->setter &&
        lua_gettop(L) == 2 && lua_type(L, 2) == LUA_TSTRING)
        return valueByText(L, staticInstanceOf(obj), member, 0);
    void *valueInstance = nullptr; // a value object's method gets the macro's own copy
    if (!obj) {
        ValueCell *cell = testValueCell(L, 1);
        if (!cell || !member || cell->desc != memberClass)
            return failWith(L, std::string("метод ") + name() + " вызван без объекта");
        valueInstance = instanceIn(cell);
    }
    FrameScope scope;
    Frame &frame = scope.frame;
    if (obj)
        holdSelf(frame, obj);
    else
        valueMake(frame.grow(1)); // no object at index 0
    std::string err;
    if (!fillFrame(L, 2, frame, err))
        return failWith(L, err);
    int32_t id = -1, r = -1;
    try {
        r = valueInstance
                ? (reinterpret_cast<KavMethodEntry>(member->entry)(valueInstance, 0) == 0 ? 0 : -1)
            : ownClass ? callStaticMethod(obj, member)
                       : obj->table->CallMethodByName(obj, name(), &id);
    } catch (...) {
        return failWith(L, exceptionText(name()), KAV_ERR_BUILTIN);
    }
    if (r != 0)
        return failWith(L, std::string("метод ") + name() + " не выполнен");
    writeBackRefs(L, 1, frame, 0);
    pushResult(L, frame);
    return 1;
}

// New(className, ...): an object of a static class (Init gets the further arguments) or of a
// provider.
int newObjectImpl(lua_State *L) {
    Instance *inst = instanceOf(L);
    const char *name = luaL_optstring(L, 1, "");
    auto it = inst->classes.find(name);
    if (it != inst->classes.end()) {
        const KavClassDesc *desc = it->second->desc;
        KavObject *obj = nullptr;
        void *memory = nullptr;
        try {
            obj = createStaticObject(desc, &memory);
        } catch (...) {
            return failWith(L, exceptionText(name), KAV_ERR_BUILTIN);
        }
        if (!obj)
            return failWith(L, std::string("объект класса ") + name + " не создан");
        pushObject(L, obj);
        int objIdx = lua_gettop(L);
        const KavClassMember *init = findSpecial(desc, KAV_MEMBER_INIT);
        if (init && objIdx > 2) {
            FrameScope scope;
            std::string err;
            lua_pushvalue(L, objIdx);
            lua_replace(L, 1); // the frame: the object, then the creation arguments
            lua_settop(L, objIdx - 1);
            if (!fillFrame(L, 1, scope.frame, err))
                return failWith(L, err);
            int32_t first = 1;
            try {
                reinterpret_cast<KavInitEntry>(init->entry)(memory, &first);
            } catch (...) {
                return failWith(L, exceptionText(name), KAV_ERR_BUILTIN);
            }
            lua_settop(L, 1);
        }
        return 1;
    }
    for (const Provider &p : inst->providers) {
        KavObject *obj = nullptr;
        try {
            obj = p.create ? p.create(0, name) : nullptr;
        } catch (...) {
            return failWith(L, exceptionText(name), KAV_ERR_BUILTIN);
        }
        if (obj) {
            pushObject(L, obj);
            return 1;
        }
    }
    return failWith(L, std::string("неизвестный класс ") + name);
}

int newObject(lua_State *L) {
    return raiseOrReturn(L, newObjectImpl(L));
}

// ---------------------------------------------------------------------------------------
// The engine's own procedures: printing and the messages to the program.

// The arguments 1 to n; n is taken before the buffer, which may occupy a stack slot.
void appendArgs(lua_State *L, int n, luaL_Buffer &b, const char *sep) {
    for (int i = 1; i <= n; ++i) {
        if (i > 1 && sep)
            luaL_addstring(&b, sep);
        luaL_tolstring(L, i, nullptr);
        luaL_addvalue(&b);
    }
}

int printText(lua_State *L, const char *sep, const char *end) {
    const int n = lua_gettop(L);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    appendArgs(L, n, b, sep);
    if (end)
        luaL_addstring(&b, end);
    luaL_pushresult(&b);
    Instance *inst = instanceOf(L);
    if (inst->print)
        inst->print(lua_tostring(L, -1));
    return 0;
}

int l_print(lua_State *L) {
    return printText(L, "\t", "\n");
}
int l_write(lua_State *L) {
    return printText(L, nullptr, nullptr);
}

int l_Status(lua_State *L) {
    const char *text = luaL_optstring(L, 1, "");
    sendMessage(instanceOf(L), KAV_MSG_STATUS, const_cast<char *>(text));
    return 0;
}

int l_MessageBox(lua_State *L) {
    const int n = lua_gettop(L);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    appendArgs(L, n, b, " ");
    luaL_pushresult(&b);
    sendMessage(instanceOf(L), KAV_MSG_MESSAGE_BOX, const_cast<char *>(lua_tostring(L, -1)));
    return 0;
}

int l_Pause(lua_State *L) {
    KavPauseRequest req{int32_t(luaL_optinteger(L, 1, -1))};
    sendMessage(instanceOf(L), KAV_MSG_PAUSE, &req);
    // A stop asked for during the pause ends the run now, not some instructions later.
    checkStop(L);
    return 0;
}

int l_ProgressOpen(lua_State *L) {
    KavProgressRequest req{int32_t(luaL_checkinteger(L, 1)), "", luaL_optstring(L, 2, "")};
    sendMessage(instanceOf(L), KAV_MSG_PROGRESS_OPEN, &req);
    return 0;
}

int l_ProgressStep(lua_State *L) {
    KavProgressStepRequest req{int32_t(luaL_checkinteger(L, 1))};
    sendMessage(instanceOf(L), KAV_MSG_PROGRESS_STEP, &req);
    return 0;
}

int l_ProgressClose(lua_State *L) {
    sendMessage(instanceOf(L), KAV_MSG_PROGRESS_CLOSE, nullptr);
    return 0;
}

int l_ViewFile(lua_State *L) {
    KavViewRequest req{luaL_checkstring(L, 1), 1};
    lua_pushboolean(L, sendMessage(instanceOf(L), KAV_MSG_VIEW_FILE, &req) != 0);
    return 1;
}

// Redirect(name[, append]) sends the output to a file; Redirect() back to the run's own
// output. Answers whether the output changed and the name it had before.
int l_Redirect(lua_State *L) {
    char previous[1024] = {0};
    KavRedirectRequest req{};
    req.fileName = lua_isnoneornil(L, 1) ? nullptr : luaL_checkstring(L, 1);
    req.nameBuffer = previous;
    req.nameBufferSize = sizeof previous;
    req.append = lua_toboolean(L, 2) ? 1 : 0;
    Instance *inst = instanceOf(L);
    bool changed = sendMessage(inst, KAV_MSG_REDIRECT, &req) != 0;
    if (changed && req.fileName)
        inst->redirected = true;
    lua_pushboolean(L, changed);
    lua_pushstring(L, previous);
    return 2;
}

// The engine's own Substr and Trim; the program may put its own handlers in their place.
void engineSubstr() {
    Frame *f = topFrame();
    if (!f)
        return;
    if (f->count < 2 || f->args[0].type != KAV_STRING || f->args[1].type != KAV_INTEGER) {
        valueSet(&f->result, KAV_STRING, "");
        return;
    }
    std::string s = f->args[0].u.s;
    long p = f->args[1].u.i;
    if (p < 1 || size_t(p) > s.size()) {
        valueSet(&f->result, KAV_STRING, "");
        return;
    }
    std::string r = s.substr(size_t(p - 1));
    if (f->count > 2 && f->args[2].type == KAV_INTEGER)
        r = f->args[2].u.i > 0 ? r.substr(0, size_t(f->args[2].u.i)) : std::string();
    valueSet(&f->result, KAV_STRING, r.c_str());
}

void engineTrim() {
    Frame *f = topFrame();
    if (!f)
        return;
    if (f->count == 0 || f->args[0].type != KAV_STRING) {
        valueSet(&f->result, KAV_STRING, "");
        return;
    }
    std::string s = f->args[0].u.s;
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 32)
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 32)
        --e;
    valueSet(&f->result, KAV_STRING, s.substr(b, e - b).c_str());
}

void addEngineProc(Instance *inst, const char *name, KavStdProc handler) {
    auto proc = std::make_unique<StdProc>();
    proc->name = name;
    proc->head.name = proc->name.c_str();
    proc->head.resultType = KAV_STRING;
    proc->head.handler = handler;
    StdProc *raw = proc.get();
    inst->procs[name] = std::move(proc);
    registerStdProcInLua(inst, raw);
}

} // namespace

int callObjectMember(lua_State *L) {
    return raiseOrReturn(L, callObjectMemberImpl(L));
}

namespace {

const MemberOf *upvalueMember(lua_State *L) {
    return static_cast<const MemberOf *>(lua_touserdata(L, lua_upvalueindex(2)));
}

// A value-by-text method called on an object of its class with one text: the entry's value
// object, without a frame (KAV_MEMBER_VALUE_BY_TEXT).
int callValueByText(lua_State *L) {
    return raiseOrReturn(L, callValueByTextImpl(L, upvalueMember(L)));
}

// A truth method called on an object of its class without arguments: the truth entry's answer,
// without a frame or a value (KAV_MEMBER_TRUTH).
int callTruthMethod(lua_State *L) {
    return raiseOrReturn(L, callTruthMethodImpl(L, upvalueMember(L)));
}

// The members of the methods above in the process, each the one of its slot for good, so that a
// call through a function bound to the slot finds its member without reading an upvalue: a
// macro calls these methods row after row. Methods past the slots read upvalue 2 (callValueByText,
// callTruthMethod).
constexpr size_t BoundSlots = 48;
MemberOf BoundMembers[BoundSlots];
size_t BoundUsed = 0;
std::mutex BoundLock;

template <size_t N> int callValueByTextAt(lua_State *L) {
    return raiseOrReturn(L, callValueByTextImpl(L, &BoundMembers[N]));
}

template <size_t N> int callTruthMethodAt(lua_State *L) {
    return raiseOrReturn(L, callTruthMethodImpl(L, &BoundMembers[N]));
}

template <size_t... N> constexpr auto boundCalls(std::index_sequence<N...>, bool byText) {
    return std::array<lua_CFunction, sizeof...(N)>{
        (byText ? callValueByTextAt<N> : callTruthMethodAt<N>)...};
}
constexpr auto ValueByTextCalls = boundCalls(std::make_index_sequence<BoundSlots>(), true);
constexpr auto TruthCalls = boundCalls(std::make_index_sequence<BoundSlots>(), false);

// The function of a value-by-text or truth method m of the class desc: bound to the slot of the
// pair, which it takes when it has none and one is free; else the one that reads upvalue 2.
lua_CFunction boundCall(const KavClassMember *m, const KavClassDesc *desc) {
    const bool byText = m->flags & KAV_MEMBER_VALUE_BY_TEXT;
    const std::lock_guard lock(BoundLock);
    size_t n = 0;
    while (n < BoundUsed && (BoundMembers[n].member != m || BoundMembers[n].desc != desc))
        ++n;
    if (n == BoundUsed) {
        if (n == BoundSlots)
            return byText ? callValueByText : callTruthMethod;
        BoundMembers[BoundUsed++] = {m, desc};
    }
    return byText ? ValueByTextCalls[n] : TruthCalls[n];
}

} // namespace

void MemberCache::add(const Slot &slot) {
    if ((used + 1) * 2 > slots.size()) {
        std::vector<Slot> old(slots.empty() ? 32 : slots.size() * 2);
        old.swap(slots);
        used = 0;
        for (const Slot &s : old)
            if (s.desc)
                add(s);
    }
    const size_t mask = slots.size() - 1;
    size_t i = hash(slot.desc, slot.name) & mask;
    while (slots[i].desc)
        i = (i + 1) & mask;
    slots[i] = slot;
    ++used;
}

void pushObject(lua_State *L, KavObject *obj) {
    const KavClassDesc *desc = staticClassOf(obj);
    if (desc && isValueClass(desc)) {
        if (pushValueCell(L, desc, staticInstanceOf(obj), valueSerialOf(obj))) {
            releaseHeld(obj);
            return;
        }
    }
    auto *cell = static_cast<ObjectCell *>(lua_newuserdatauv(L, sizeof(ObjectCell), 0));
    cell->tag = &ObjectTag;
    cell->obj = obj;
    cell->desc = desc;
    cell->instance = desc ? staticInstanceOf(obj) : nullptr;
    if (desc) {
        setStaticMeta(L, desc);
        return;
    }
    lua_rawgeti(L, LUA_REGISTRYINDEX, instanceOf(L)->objectMetaRef);
    lua_setmetatable(L, -2);
}

void objectMetaWritten(lua_State *L, int meta) {
    Instance *inst = instanceOf(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, inst->objectMetaRef);
    const bool objects = lua_rawequal(L, -1, meta);
    lua_settop(L, -2);
    if (!objects)
        return;
    // the static objects' metatables keep their own tables for __index
    if (lua_type(L, 2) == LUA_TSTRING && std::strcmp(lua_tostring(L, 2), "__index") == 0)
        return;
    lua_rawgeti(L, LUA_REGISTRYINDEX, inst->staticMetasRef);
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        lua_settop(L, -2); // the metatable stays as the next key
        lua_pushvalue(L, 2);
        lua_pushvalue(L, 3);
        lua_rawset(L, -3);
    }
    lua_settop(L, -2);
}

KavObject *testObject(lua_State *L, int idx) {
    const ObjectCell *cell = testCell(L, idx);
    return cell ? cell->obj : nullptr;
}

KavObject *valueObjectCopy(lua_State *L, int idx) {
    ValueCell *cell = testValueCell(L, idx);
    return cell ? copyValueObject(cell->desc, instanceIn(cell), cell->serial) : nullptr;
}

void registerStdProcInLua(Instance *inst, StdProc *proc) {
    lua_State *L = inst->L;
    if (!L)
        return;
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushlightuserdata(L, proc);
    lua_pushcclosure(L, callStdProc, 1);
    lua_setfield(L, -2, proc->name.c_str());
    lua_pop(L, 1);
}

void installObjectSupport(lua_State *L) {
    luaL_newmetatable(L, ObjectMeta);
    const luaL_Reg objectMethods[] = {{"__index", objectIndex}, {"__newindex", objectNewIndex},
                                      {"__gc", objectGc},       {"__eq", objectEq},
                                      {"__len", objectLen},     {"__tostring", objectToString},
                                      {nullptr, nullptr}};
    luaL_setfuncs(L, objectMethods, 0);
    lua_pushliteral(L, "Object");
    lua_setfield(L, -2, "__name");
    Instance *inst = instanceOf(L);
    inst->objectMetaRef = luaL_ref(L, LUA_REGISTRYINDEX);
    lua_createtable(L, 0, 0); // the static objects' metatables, weakly
    lua_createtable(L, 0, 1);
    lua_pushliteral(L, "k");
    lua_setfield(L, -2, "__mode");
    lua_setmetatable(L, -2);
    inst->staticMetasRef = luaL_ref(L, LUA_REGISTRYINDEX);
    luaL_newmetatable(L, IndexerMeta);
    const luaL_Reg indexerMethods[] = {{"__index", indexerIndex},
                                       {"__newindex", indexerNewIndex},
                                       {"__gc", indexerGc},
                                       {nullptr, nullptr}};
    luaL_setfuncs(L, indexerMethods, 0);
    lua_pop(L, 1);
    luaL_newmetatable(L, ValueMeta);
    const luaL_Reg valueMethods[] = {
        {"__index", valueIndex}, {"__newindex", valueNewIndex},  {"__eq", objectEq},
        {"__len", objectLen},    {"__tostring", objectToString}, {nullptr, nullptr}};
    luaL_setfuncs(L, valueMethods, 0);
    lua_pushliteral(L, "Object");
    lua_setfield(L, -2, "__name");
    inst->valueMetaRef = luaL_ref(L, LUA_REGISTRYINDEX);
}

void installEngineProcedures(lua_State *L) {
    const luaL_Reg procs[] = {{"print", l_print},
                              {"write", l_write},
                              {"Status", l_Status},
                              {"MessageBox", l_MessageBox},
                              {"Pause", l_Pause},
                              {"ProgressOpen", l_ProgressOpen},
                              {"ProgressStep", l_ProgressStep},
                              {"ProgressClose", l_ProgressClose},
                              {"ViewFile", l_ViewFile},
                              {"Redirect", l_Redirect},
                              {"New", newObject},
                              {nullptr, nullptr}};
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    luaL_setfuncs(L, procs, 0);
    lua_pop(L, 1);
    Instance *inst = instanceOf(L);
    addEngineProc(inst, "Substr", engineSubstr);
    addEngineProc(inst, "Trim", engineTrim);
}

} // namespace kav
