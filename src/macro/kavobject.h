// The macro object interface: provider objects with their object table, reference count and
// self description, object providers, static-class entry points and the cast of an object
// argument back to the program's instance.
#pragma once

#include "macro.h"

#include <QByteArray>
#include <QList>
#include <vector>

class KavProviderObject;

// What the engine holds: the object's first word is its table.
struct KavProviderHeader {
    KavObject base;
    KavProviderObject *self;
};

// A program object offered to macros through the 19-slot object table. Created with one
// reference; destroyed when the last one is released.
class KavProviderObject {
public:
    KavProviderObject(KavObjectTable *table, const char *className);
    virtual ~KavProviderObject();
    KavProviderObject(const KavProviderObject &) = delete;
    KavProviderObject &operator=(const KavProviderObject &) = delete;

    KavObject *object() { return &header_.base; }
    static KavProviderObject *from(KavObject *obj);
    int32_t AddRef();
    int32_t Release();
    int refCount() const { return refs_; }
    const char *className() const { return className_; }

    // Table operations; unknown names answer -1. GetPropByName answers 1 for a method name.
    virtual int32_t SetPropByName(const char *name, KavValue *value);
    virtual int32_t SetPropByIndex(int32_t index, KavValue *value);
    virtual int32_t GetPropByName(const char *name, KavValue *value);
    virtual int32_t GetPropByIndex(int32_t index, KavValue *value);
    // Methods read their arguments with GetParm from index 1; id receives the method's id.
    virtual int32_t CallMethodByName(const char *name, int32_t *id);
    virtual int32_t CallMethodByIndex(int32_t id);

    // Describe (slot 17): 0 answered, -1 not.
    int32_t Describe(int32_t message, void *answer);
    // The description is built again at the next Describe.
    void markDescriptionStale() { stale_ = true; }

    // The object tables' operations, shared by every provider class.
    static void fillTable(KavObjectTable &table);
    static int32_t describeThunk(KavObject *self, int32_t message, void *answer);

protected:
    // A self-describing object names its members (all read-write properties, ids from 0).
    virtual QList<QByteArray> memberNames() const { return {}; }
    // A class with a constant description gives it here instead.
    virtual const KavDescription *constantDescription() const { return nullptr; }

private:
    const KavDescription &description();

    KavProviderHeader header_;
    uint16_t refs_ = 0;
    char className_[64] = {};
    bool stale_ = true;
    QList<QByteArray> entryNames_;
    std::vector<KavDescEntry> entries_;
    KavDescGroup group_{};
    KavDescription built_{};
};

// The provider of one class T: T() builds the object; T::ProviderName is compared without
// regard to case; T::DescribesItself writes Describe into the table at init.
template <class T> struct KavProvider {
    static KavObjectTable &table() {
        static KavObjectTable t = [] {
            KavObjectTable x{};
            KavProviderObject::fillTable(x);
            return x;
        }();
        return t;
    }
    static int32_t init(int32_t *result) {
        if (result)
            *result = 0;
        if (T::DescribesItself)
            table().Describe = KavProviderObject::describeThunk;
        return 0;
    }
    static void done() {}
    static KavObject *create(int32_t, const char *className) {
        if (!className || qstricmp(className, T::ProviderName) != 0)
            return nullptr;
        return (new T)->object();
    }
    static void registerProvider() { kav().AddObjectProviderMod(init, done, create); }
};

// Static classes: descriptor entries from member functions of the program.
template <class F> KavEntry kavEntry(F f) {
    return reinterpret_cast<KavEntry>(f);
}
inline KavClassMember kavMethod(const char *name, KavMethodEntry f) {
    return {name, KAV_MEMBER_ORDINARY, 0, kavEntry(f), nullptr};
}
// A method that answers a value object for one text, with the entry the engine calls for it
// without a frame (KAV_MEMBER_VALUE_BY_TEXT).
inline KavClassMember kavValueMethod(const char *name, KavMethodEntry f,
                                     KavValueByTextEntry byText) {
    return {name, KAV_MEMBER_ORDINARY, KAV_MEMBER_VALUE_BY_TEXT, kavEntry(f), kavEntry(byText)};
}
// A method without arguments that answers a truth value, with the entry the engine calls for a
// macro's call without a frame (KAV_MEMBER_TRUTH).
inline KavClassMember kavTruthMethod(const char *name, KavMethodEntry f, KavTruthEntry truth) {
    return {name, KAV_MEMBER_ORDINARY, KAV_MEMBER_TRUTH, kavEntry(f), kavEntry(truth)};
}
// more: further property flags (KAV_MEMBER_LEADING_TEXT, KAV_MEMBER_LEADING_WHOLE).
inline KavClassMember kavProperty(const char *name, KavGetterEntry get, KavSetterEntry set,
                                  uint8_t more = 0) {
    return {name, KAV_MEMBER_ORDINARY, uint8_t(KAV_MEMBER_PROPERTY | more), kavEntry(get),
            kavEntry(set)};
}
// A read-only property of a truth value, with the entry the engine calls for a macro's read
// without a frame (KAV_MEMBER_TRUTH).
inline KavClassMember kavTruthProperty(const char *name, KavGetterEntry get, KavTruthEntry truth) {
    return {name, KAV_MEMBER_ORDINARY, uint8_t(KAV_MEMBER_PROPERTY | KAV_MEMBER_TRUTH),
            kavEntry(get), kavEntry(truth)};
}
inline KavClassMember kavSpecial(uint8_t kind, KavEntry f) {
    return {"", kind, 0, f, nullptr};
}
inline KavClassMember kavEnd() {
    return {nullptr, KAV_MEMBER_END, 0, nullptr, nullptr};
}

// The program's instance of a static class behind argument i of the current call: null when the
// argument is no object, is of another class (checked by name first when checkName), or was not
// built by the static-class machinery.
void *KavCastArgument(int i, const char *className, bool checkName);
// A new object of a registered static class into the call's result (undefined when it cannot).
void *KavReturnNewObject(const char *className);
