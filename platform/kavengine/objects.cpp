// Objects of static classes: the engine allocates the instance, calls the descriptor's entry
// points and offers the object through the common object table; the class cast.
#include "engine.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

namespace kav {

namespace {

// The object and, behind it in the same block, the instance memory of its class.
struct StaticObject {
    // Must stay the first field: asStatic turns a KavObject pointer into a StaticObject pointer by
    // a plain cast, so both have to share one address.
    KavObject base;
    // The creator holds the first reference, so one staticRelease without any staticAddRef
    // destroys the object.
    int32_t refs = 1;
    const KavClassDesc *desc = nullptr;
    void *memory = nullptr;
    // Stays null in objects made by copyValueObject, so the class's destructor entry never runs
    // for such a copy.
    KavDestructorEntry destructor = nullptr;
    uint64_t serial = 0; // a value class's object: the number every copy of it shares
};

// A class's constructor and destructor entries, looked up in its member list once: objects of
// one class are made again and again (a field object per row).
struct Specials {
    const KavClassDesc *desc = nullptr;
    const KavClassMember *members = nullptr;
    KavConstructorEntry constructor = nullptr;
    KavConstructor2Entry constructor2 = nullptr;
    KavDestructorEntry destructor = nullptr;
};

// Remembers one class only. The reference returned points at the shared static entry, which the
// next call for another class overwrites, so copy it before running class code.
const Specials &specialsOf(const KavClassDesc *desc) {
    static Specials last;
    // The member list is compared too, so a descriptor that is given another list is looked up
    // afresh.
    if (last.desc != desc || last.members != desc->members) {
        const KavClassMember *c = findSpecial(desc, KAV_MEMBER_CONSTRUCTOR);
        const KavClassMember *c2 = findSpecial(desc, KAV_MEMBER_CONSTRUCTOR2);
        const KavClassMember *d = findSpecial(desc, KAV_MEMBER_DESTRUCTOR);
        last.constructor = c ? reinterpret_cast<KavConstructorEntry>(c->entry) : nullptr;
        last.constructor2 = c2 ? reinterpret_cast<KavConstructor2Entry>(c2->entry) : nullptr;
        last.destructor = d ? reinterpret_cast<KavDestructorEntry>(d->entry) : nullptr;
        last.desc = desc;
        last.members = desc->members;
    }
    return last;
}
// The header size rounded up to 16, so the instance memory is as aligned as the block: a header of
// 56 bytes gives 64, one of 64 stays 64.
constexpr size_t InstanceOffset = (sizeof(StaticObject) + 15) / 16 * 16;

// The size of an object's block with the instance memory of its class: whole 16-byte steps.
size_t blockSize(const KavClassDesc *desc) {
    // A class without instance data counts as one byte, so its instance pointer still lies inside
    // the block. An instance of 20 bytes takes 32 after the header.
    const size_t size = desc->instanceSize ? desc->instanceSize : 1;
    return InstanceOffset + (size + 15) / 16 * 16;
}

// An object's block, 16-byte aligned: a small one from the engine's cache (the C library's
// blocks are 16-byte aligned).
void *allocBlock(const KavClassDesc *desc) {
    const size_t n = blockSize(desc);
    if (n <= BlockCache::Largest)
        return engine().objectBlocks.take(BlockCache::sizeClass(n));
    // The size passed here has to be a multiple of the alignment, which the rounding in blockSize
    // ensures.
    return std::aligned_alloc(16, n);
}

// The size is not stored in the block but computed again from the descriptor, so desc must be the
// one used for allocBlock, with the same instanceSize; otherwise the block goes back to the wrong
// size class.
void freeBlock(void *block, const KavClassDesc *desc) {
    const size_t n = blockSize(desc);
    if (n <= BlockCache::Largest)
        engine().objectBlocks.give(block, BlockCache::sizeClass(n));
    else
        std::free(block);
}

StaticObject *asStatic(KavObject *self) {
    return reinterpret_cast<StaticObject *>(self);
}

int32_t staticAddRef(KavObject *self) {
    return ++asStatic(self)->refs;
}

// The last release works in a fixed order: the class's destructor, the value's own contents, the
// header, the block. The instance memory is part of that block and needs no separate free.
int32_t staticRelease(KavObject *self) {
    StaticObject *o = asStatic(self);
    int32_t n = --o->refs;
    if (n != 0)
        return n;
    if (o->destructor) {
        try {
            o->destructor(o->memory);
        } catch (...) {
            // a destructor that throws still frees the memory the engine owns
        }
    }
    // Read before the header is destroyed, because freeBlock still needs it.
    const KavClassDesc *desc = o->desc;
    // A non-zero serial marks an object whose instance memory begins with a KavValue.
    if (o->serial)
        valueClear(static_cast<KavValue *>(o->memory));
    o->~StaticObject();
    freeBlock(o, desc);
    return 0;
}

bool isProperty(const KavClassMember *m) {
    return m->flags & KAV_MEMBER_PROPERTY;
}

} // namespace

KavSetterEntry propertySetter(const KavClassMember *m) {
    // A member with this flag counts as having no setter, whatever its setter field holds, so
    // staticSetProp answers -1 for it.
    return m->flags & KAV_MEMBER_TRUTH ? nullptr : reinterpret_cast<KavSetterEntry>(m->setter);
}

namespace {

// Answers 0 when the value was read, 1 when the name belongs to a method, and -1 when there is no
// such member or the getter fails. The id is always -1, as properties have no access by index
// here.
int32_t staticGetProp(KavObject *self, const char *name, KavValue *value, int32_t *id) {
    if (id)
        *id = -1;
    StaticObject *o = asStatic(self);
    const KavClassMember *m = findMember(o->desc, name);
    if (!m)
        return -1;
    if (!isProperty(m))
        return 1;
    return readStaticProperty(self, m, value);
}

int32_t staticSetProp(KavObject *self, const char *name, KavValue *value, int32_t *id) {
    if (id)
        *id = -1;
    StaticObject *o = asStatic(self);
    const KavClassMember *m = findMember(o->desc, name);
    const KavSetterEntry set = m && isProperty(m) ? propertySetter(m) : nullptr;
    if (!set)
        return -1;
    return set(o->memory, value) == 0 ? 0 : -1;
}

int32_t staticCall(KavObject *self, const char *name, int32_t *id) {
    if (id)
        *id = -1;
    StaticObject *o = asStatic(self);
    const KavClassMember *m = findMember(o->desc, name);
    if (!m || isProperty(m))
        return -1;
    // The index counts the whole member list, special entries included: after a constructor and a
    // destructor, the first method gets 2. It is set before the call, so it is valid even when the
    // method fails.
    if (id)
        *id = int32_t(m - o->desc->members);
    return callStaticMethod(self, m);
}

int32_t staticCallIndex(KavObject *self, int32_t index) {
    StaticObject *o = asStatic(self);
    if (index < 0)
        return -1;
    // The list has no count, only an end mark, so each entry up to the index is checked before it
    // is used. With four members the mark is at 4, and index 4 is refused.
    for (int32_t i = 0; i <= index; ++i)
        if (o->desc->members[i].kind == KAV_MEMBER_END)
            return -1;
    const KavClassMember *m = &o->desc->members[index];
    // Keeps constructors and destructors, which share the list, from being called as methods.
    if (m->kind != KAV_MEMBER_ORDINARY || isProperty(m))
        return -1;
    return reinterpret_cast<KavMethodEntry>(m->entry)(o->memory, 0) == 0 ? 0 : -1;
}

const char *staticName(KavObject *self) {
    return asStatic(self)->desc->name;
}

// The address of this table is also the mark of a static object: isStaticObject compares against
// it before anything casts to StaticObject.
const KavObjectTable staticTable = {sizeof(KavObjectTable),
                                    staticAddRef,
                                    staticRelease,
                                    staticSetProp,
                                    refuseByIndex,
                                    staticGetProp,
                                    refuseByIndex,
                                    staticCall,
                                    staticCallIndex,
                                    nullptr,
                                    nullptr,
                                    staticName,
                                    staticName,
                                    tableOf,
                                    answerMinusOne,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr};

} // namespace

int32_t refuseByIndex(KavObject *, int32_t, KavValue *) {
    return -1;
}

const KavObjectTable *tableOf(KavObject *self) {
    return self->table;
}

int32_t answerMinusOne(KavObject *) {
    return -1;
}

bool NoCaseLess::operator()(const std::string &a, const std::string &b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

// Two null names do not count as the same.
bool sameNoCase(const char *a, const char *b) {
    return a && b && strcasecmp(a, b) == 0;
}

// Exact case is required here, unlike the class names in uniCast. Special entries are skipped even
// if they have a name, and the first of two equal names wins.
const KavClassMember *findMember(const KavClassDesc *desc, const char *name) {
    if (!desc || !name)
        return nullptr;
    // Members are looked up at every use: the first letter rules out most before a comparison.
    for (const KavClassMember *m = desc->members; m && m->kind != KAV_MEMBER_END; ++m)
        if (m->kind == KAV_MEMBER_ORDINARY && m->name && m->name[0] == name[0] &&
            std::strcmp(m->name, name) == 0)
            return m;
    return nullptr;
}

// The old value is cleared before the getter runs, so it is gone even when the getter fails. A
// property keeps its getter in the entry field, where a method keeps its code; the caller must
// have checked which one it is.
int32_t readStaticProperty(KavObject *obj, const KavClassMember *m, KavValue *value) {
    valueClear(value);
    return reinterpret_cast<KavGetterEntry>(m->entry)(asStatic(obj)->memory, value) == 0 ? 0 : -1;
}

int32_t callStaticMethod(KavObject *obj, const KavClassMember *m) {
    return reinterpret_cast<KavMethodEntry>(m->entry)(asStatic(obj)->memory, 0) == 0 ? 0 : -1;
}

const KavClassMember *findSpecial(const KavClassDesc *desc, uint8_t kind) {
    if (!desc)
        return nullptr;
    for (const KavClassMember *m = desc->members; m && m->kind != KAV_MEMBER_END; ++m)
        if (m->kind == kind)
            return m;
    return nullptr;
}

// The constructor runs on zeroed memory before the header exists. If it throws, only the block is
// freed, no destructor runs, and the exception goes on to the caller with *instance still null.
KavObject *createStaticObject(const KavClassDesc *desc, void **instance) {
    if (instance)
        *instance = nullptr;
    if (!desc)
        return nullptr;
    const size_t size = desc->instanceSize ? desc->instanceSize : 1;
    void *block = allocBlock(desc);
    if (!block)
        return nullptr;
    void *memory = static_cast<char *>(block) + InstanceOffset;
    std::memset(memory, 0, size);
    const Specials specials = specialsOf(desc); // a constructor may make other objects
    try {
        // The plain constructor goes first, and the second form is used only without it. A class
        // with neither keeps its zeroed memory.
        if (specials.constructor)
            specials.constructor(memory);
        else if (specials.constructor2)
            specials.constructor2(memory, 0);
    } catch (...) {
        freeBlock(block, desc);
        throw;
    }
    auto *o = new (block) StaticObject;
    o->base.table = &staticTable;
    o->desc = desc;
    o->memory = memory;
    o->destructor = specials.destructor;
    if (isValueClass(desc))
        o->serial = newValueSerial();
    if (instance)
        *instance = memory;
    return &o->base;
}

// Zero means that the object is not static or not of a value class.
uint64_t valueSerialOf(const KavObject *obj) {
    return isStaticObject(obj) ? reinterpret_cast<const StaticObject *>(obj)->serial : 0;
}

// Copies the instance bytes without running a constructor and takes over the given serial, which
// ties the copy to its source.
KavObject *copyValueObject(const KavClassDesc *desc, const void *instance, uint64_t serial) {
    void *block = allocBlock(desc);
    if (!block)
        return nullptr;
    void *memory = static_cast<char *>(block) + InstanceOffset;
    std::memcpy(memory, instance, desc->instanceSize);
    auto *value = static_cast<KavValue *>(memory);
    // After the byte copy both objects refer to the same contents. This holds them aside while the
    // field is made anew and filled by valueCopy; otherwise both releases would clear one text.
    const KavValue lent = *value;
    valueMake(value);
    valueCopy(&lent, value); // a text of its own
    auto *o = new (block) StaticObject;
    o->base.table = &staticTable;
    o->desc = desc;
    o->memory = memory;
    o->serial = serial;
    return &o->base;
}

bool isStaticObject(const KavObject *obj) {
    return obj && obj->table == &staticTable;
}

const KavClassDesc *staticClassOf(const KavObject *obj) {
    return isStaticObject(obj) ? reinterpret_cast<const StaticObject *>(obj)->desc : nullptr;
}

void *staticInstanceOf(const KavObject *obj) {
    return isStaticObject(obj) ? reinterpret_cast<const StaticObject *>(obj)->memory : nullptr;
}

int32_t uniCast(const char *className, KavObject *obj, void **instance) {
    if (instance)
        *instance = nullptr;
    if (!obj || !obj->table || !className)
        return 0;
    if (isStaticObject(obj)) {
        if (!sameNoCase(staticClassOf(obj)->name, className))
            return 0;
        if (instance)
            *instance = staticInstanceOf(obj);
        return 1;
    }
    // Other objects are known only by the type name they report, so a match answers 1 while
    // *instance stays null.
    const char *type = obj->table->TypeName ? obj->table->TypeName(obj) : nullptr;
    return sameNoCase(type, className) ? 1 : 0;
}

} // namespace kav
