// The macro object interface: the object table shared by the provider classes, their reference
// counts, the self description answered through Describe, and the cast of object arguments.
#include "kavobject.h"

#include "core/core.h"

#include <cstring>

namespace {

// The object table holds plain function pointers called by the engine, so a C++ exception must not
// leave them: a failure becomes the answer -1. Exceptions derived from std::exception have their
// text logged, others give -1 without a message.
template <class F> int32_t guarded(F f) {
    try {
        return f();
    } catch (const std::exception &e) {
        LogMessage(QString::fromUtf8(e.what()));
        return -1;
    } catch (...) {
        return -1;
    }
}

int32_t tAddRef(KavObject *self) {
    return KavProviderObject::from(self)->AddRef();
}

int32_t tRelease(KavObject *self) {
    return KavProviderObject::from(self)->Release();
}

int32_t tSetPropByName(KavObject *self, const char *name, KavValue *value, int32_t *id) {
    // No id is worked out for a property reached by name, so the caller's slot gets -1 before the
    // call and is defined even when the call fails.
    if (id)
        *id = -1;
    return guarded([&] { return KavProviderObject::from(self)->SetPropByName(name, value); });
}

int32_t tSetPropByIndex(KavObject *self, int32_t index, KavValue *value) {
    return guarded([&] { return KavProviderObject::from(self)->SetPropByIndex(index, value); });
}

int32_t tGetPropByName(KavObject *self, const char *name, KavValue *value, int32_t *id) {
    if (id)
        *id = -1;
    return guarded([&] { return KavProviderObject::from(self)->GetPropByName(name, value); });
}

int32_t tGetPropByIndex(KavObject *self, int32_t index, KavValue *value) {
    return guarded([&] { return KavProviderObject::from(self)->GetPropByIndex(index, value); });
}

int32_t tCallMethodByName(KavObject *self, const char *name, int32_t *id) {
    // found keeps -1 if the call throws before it sets an id. The id is passed on whatever the
    // call answers, and id itself may be null.
    int32_t found = -1;
    int32_t r =
        guarded([&] { return KavProviderObject::from(self)->CallMethodByName(name, &found); });
    if (id)
        *id = found;
    return r;
}

int32_t tCallMethodByIndex(KavObject *self, int32_t id) {
    return guarded([&] { return KavProviderObject::from(self)->CallMethodByIndex(id); });
}

const char *tName(KavObject *self) {
    return KavProviderObject::from(self)->className();
}

const KavObjectTable *tTableOf(KavObject *self) {
    return self->table;
}

int32_t tFixed14(KavObject *) {
    return -1;
}

// A description entry into the answer record of messages 102, 104 and 105.
void answerEntry(KavDescMember *a, const KavDescEntry &e, int32_t id, uint8_t kind) {
    // The record also carries the question: id is overwritten here, number stays as asked. The
    // name is a pointer into the description, so for a built description it holds only until the
    // next rebuild.
    a->id = id;
    a->name = e.name;
    a->type = e.type;
    a->extra1 = e.extra1;
    a->extra2 = e.extra2;
    a->kind = kind;
    a->flags = e.flags;
}

// Bit 0 of the flags marks a property without a setter, which takes one place in the member list
// instead of two.
bool readOnly(const KavDescEntry &e) {
    return e.flags & 1;
}

} // namespace

// The table is kept by pointer and must outlive the object. className_ starts zeroed and at most
// 63 characters are copied, so a longer name is cut but still terminated. The AddRef gives the
// creator the first reference.
KavProviderObject::KavProviderObject(KavObjectTable *table, const char *className) {
    header_.base.table = table;
    header_.self = this;
    std::strncpy(className_, className ? className : "", sizeof className_ - 1);
    AddRef();
}

KavProviderObject::~KavProviderObject() = default;

// The cast works because base is the first member of the header, so both share one address. It
// holds only for objects built by this class; another KavObject has no self pointer behind it.
KavProviderObject *KavProviderObject::from(KavObject *obj) {
    return reinterpret_cast<KavProviderHeader *>(obj)->self;
}

int32_t KavProviderObject::AddRef() {
    return ++refs_;
}

int32_t KavProviderObject::Release() {
    // The count is copied first because the object may be gone when it is returned. The delete
    // also means that provider objects must be created with new.
    const int32_t n = --refs_;
    if (n == 0)
        delete this;
    return n;
}

int32_t KavProviderObject::SetPropByName(const char *, KavValue *) {
    return -1;
}

int32_t KavProviderObject::SetPropByIndex(int32_t, KavValue *) {
    return -1;
}

int32_t KavProviderObject::GetPropByName(const char *, KavValue *) {
    return -1;
}

int32_t KavProviderObject::GetPropByIndex(int32_t, KavValue *) {
    return -1;
}

int32_t KavProviderObject::CallMethodByName(const char *, int32_t *id) {
    if (id)
        *id = -1;
    return -1;
}

int32_t KavProviderObject::CallMethodByIndex(int32_t) {
    return -1;
}

void KavProviderObject::fillTable(KavObjectTable &t) {
    // The whole table is reset, so Describe ends up null here; KavProvider::init writes it
    // afterwards for classes that describe themselves. Filling the table again after init would
    // drop it.
    t = KavObjectTable{};
    t.size = sizeof(KavObjectTable);
    t.AddRef = tAddRef;
    t.Release = tRelease;
    t.SetPropByName = tSetPropByName;
    t.SetPropByIndex = tSetPropByIndex;
    t.GetPropByName = tGetPropByName;
    t.GetPropByIndex = tGetPropByIndex;
    t.CallMethodByName = tCallMethodByName;
    t.CallMethodByIndex = tCallMethodByIndex;
    t.TypeName = tName;
    t.ClassName = tName;
    t.TableOf = tTableOf;
    t.Fixed14 = tFixed14;
}

int32_t KavProviderObject::describeThunk(KavObject *self, int32_t message, void *answer) {
    return guarded([&] { return from(self)->Describe(message, answer); });
}

const KavDescription &KavProviderObject::description() {
    // A constant description wins over memberNames. Otherwise the built one is reused until it is
    // marked stale.
    if (const KavDescription *fixed = constantDescription())
        return *fixed;
    if (!stale_)
        return built_;
    // The names are kept in a member because the entries point at their bytes. The zeroed entries
    // have no flags set, which makes each property read-write, and the ids are the positions in
    // the list.
    entryNames_ = memberNames();
    entries_.assign(size_t(entryNames_.size()), KavDescEntry{});
    for (qsizetype i = 0; i < entryNames_.size(); ++i) {
        entries_[size_t(i)].name = entryNames_[i].constData();
        entries_[size_t(i)].id = int32_t(i);
    }
    // The group points into entries_ and built_ points at group_, so both are set only after the
    // entries have their final size.
    group_ = KavDescGroup{int32_t(entries_.size()), entries_.data()};
    built_ = KavDescription{1, &group_, 0, nullptr};
    stale_ = false;
    return built_;
}

int32_t KavProviderObject::Describe(int32_t message, void *answer) {
    if (!answer)
        return -1;
    const KavDescription &d = description();
    // entries counts the member list, where a read-write property appears twice. With one
    // read-only property, one read-write property and three methods, properties is 2, methods is 3
    // and entries is 1 + 2 + 3 = 6.
    int32_t properties = 0, methods = 0, entries = 0;
    for (int32_t g = 0; g < d.propertyGroupCount; ++g) {
        properties += d.propertyGroups[g].count;
        for (int32_t i = 0; i < d.propertyGroups[g].count; ++i)
            entries += readOnly(d.propertyGroups[g].entries[i]) ? 1 : 2;
    }
    for (int32_t g = 0; g < d.methodGroupCount; ++g)
        methods += d.methodGroups[g].count;
    entries += methods;

    switch (message) {
    case KAV_DESCRIBE_SUMMARY: {
        auto *a = static_cast<KavDescSummary *>(answer);
        *a = KavDescSummary{properties, methods, entries};
        return 0;
    }
    case KAV_DESCRIBE_PROPERTY: {
        auto *a = static_cast<KavDescMember *>(answer);
        // The number runs across all groups. With groups of 2 and 3 entries, number 3 misses the
        // first group, becomes 1 and picks the second entry of the second group.
        int32_t n = a->number;
        for (int32_t g = 0; g < d.propertyGroupCount; ++g) {
            const KavDescGroup &grp = d.propertyGroups[g];
            if (n >= 0 && n < grp.count) {
                const KavDescEntry &e = grp.entries[n];
                answerEntry(a, e, e.id,
                            readOnly(e) ? KAV_DESC_PROPERTY_READONLY : KAV_DESC_PROPERTY_READWRITE);
                return 0;
            }
            n -= grp.count;
        }
        return -1;
    }
    case KAV_DESCRIBE_MEMBER: {
        auto *a = static_cast<KavDescMember *>(answer);
        // Methods come first, then each property's getter followed by its setter if it has one.
        // With three methods, a read-only A and a read-write B, 0 to 2 are the methods, 3 is the
        // getter of A, 4 and 5 are the getter and setter of B, and 6 answers -1.
        int32_t n = a->number;
        if (n < 0)
            return -1;
        if (n < methods) {
            for (int32_t g = 0; g < d.methodGroupCount; ++g) {
                const KavDescGroup &grp = d.methodGroups[g];
                if (n < grp.count) {
                    const KavDescEntry &e = grp.entries[n];
                    // Method ids are moved up by the property count to share one number range with
                    // the property ids: with two properties, method 0 is reported as 2. Negative
                    // ids are passed on unchanged.
                    answerEntry(a, e, e.id >= 0 ? e.id + properties : e.id, KAV_DESC_METHOD);
                    return 0;
                }
                n -= grp.count;
            }
            return -1;
        }
        n -= methods;
        for (int32_t g = 0; g < d.propertyGroupCount; ++g) {
            const KavDescGroup &grp = d.propertyGroups[g];
            for (int32_t i = 0; i < grp.count; ++i) {
                const KavDescEntry &e = grp.entries[i];
                if (n == 0) {
                    answerEntry(a, e, e.id, KAV_DESC_GETTER);
                    return 0;
                }
                --n;
                if (!readOnly(e)) {
                    if (n == 0) {
                        answerEntry(a, e, e.id, KAV_DESC_SETTER);
                        return 0;
                    }
                    --n;
                }
            }
        }
        return -1;
    }
    case KAV_DESCRIBE_MEMBER_BY_ID: {
        auto *a = static_cast<KavDescMember *>(answer);
        const int32_t id = a->id;
        for (int32_t g = 0; g < d.propertyGroupCount; ++g) {
            const KavDescGroup &grp = d.propertyGroups[g];
            for (int32_t i = 0; i < grp.count; ++i) {
                const KavDescEntry &e = grp.entries[i];
                if (e.id == id) {
                    answerEntry(a, e, e.id, readOnly(e) ? KAV_DESC_GETTER : KAV_DESC_PROPERTY_RW);
                    return 0;
                }
            }
        }
        // Undoes the shift made when ids are reported: with two properties, id 2 asks for method
        // 0. Properties are searched first, so they win when an id fits both.
        const int32_t methodId = id >= 0 ? id - properties : id;
        for (int32_t g = 0; g < d.methodGroupCount; ++g) {
            const KavDescGroup &grp = d.methodGroups[g];
            for (int32_t i = 0; i < grp.count; ++i) {
                const KavDescEntry &e = grp.entries[i];
                if (e.id == methodId) {
                    answerEntry(a, e, e.id >= 0 ? e.id + properties : e.id, KAV_DESC_METHOD);
                    return 0;
                }
            }
        }
        return -1;
    }
    default:
        return -1;
    }
}

void *KavCastArgument(int i, const char *className, bool checkName) {
    KavValue *v = nullptr;
    if (!kav().GetParm(i, &v) || !v || v->type != KAV_OBJECT || !v->u.obj)
        return nullptr;
    KavObject *obj = v->u.obj;
    // The object's own name is compared without regard to case before the cast is tried; an object
    // whose table has no TypeName fails this check.
    if (checkName) {
        const char *name = obj->table->TypeName ? obj->table->TypeName(obj) : nullptr;
        if (!name || QByteArray(name).toUpper() != QByteArray(className).toUpper())
            return nullptr;
    }
    void *instance = nullptr;
    if (!kav().KavUniCast(className, obj, &instance))
        return nullptr;
    return instance;
}

void *KavReturnNewObject(const char *className) {
    KavClass *cls = kav().KavFindUniClass(className);
    void *instance = nullptr;
    KavObject *obj = cls ? kav().CreateObjectOfClassEx(cls, 0, &instance) : nullptr;
    // The macro gets undefined both for an unregistered class and for a failed creation, so the
    // call has a result in either case.
    if (!obj) {
        kav().ReturnVal(KAV_UNDEFINED, nullptr);
        return nullptr;
    }
    // The object goes into the call's result and no further reference is taken here. The instance
    // is handed back only so that the caller can finish setting it up.
    kav().ReturnVal(KAV_OBJECT, obj);
    return instance;
}
