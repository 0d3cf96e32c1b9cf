// The property bag TDynamicBean (properties come into being when assigned) and the XML string
// class TKavXmlStr.
#include "kavclasses.h"
#include "vclkav.h"

#include <new>

using namespace vclkav;

TKAVDynamicBean::TKAVDynamicBean()
    : KavProviderObject(&KavProvider<TKAVDynamicBean>::table(), ProviderName) {}

// The bag owns its holders through plain pointers, so they are deleted here; the names free
// themselves.
TKAVDynamicBean::~TKAVDynamicBean() {
    qDeleteAll(values_);
}

int TKAVDynamicBean::find(const QByteArray &name) const {
    for (int i = 0; i < names_.size(); ++i)
        if (qstricmp(names_[i].constData(), name.constData()) == 0)
            return i;
    return -1;
}

const KavValue *TKAVDynamicBean::value(int i) const {
    return values_[i]->value();
}

// names_ and values_ run in parallel, so both grow together and index n fits both. The description
// is marked stale just for a new name, since a new value for a known name leaves memberNames
// unchanged.
void TKAVDynamicBean::SetPropValue(const QByteArray &name, const KavValue *value) {
    int n = find(name);
    if (n < 0) {
        names_ << name;
        values_ << new TValue;
        n = int(names_.size()) - 1;
        markDescriptionStale();
    }
    values_[n]->assign(value);
}

int32_t TKAVDynamicBean::SetPropByName(const char *name, KavValue *value) {
    if (!name || !value)
        return -1;
    SetPropValue(QByteArray(name), value);
    return 0;
}

// An index can replace the value of an existing property but cannot create one, as there would be
// no name for it.
int32_t TKAVDynamicBean::SetPropByIndex(int32_t index, KavValue *value) {
    if (index < 0 || index >= names_.size() || !value)
        return -1;
    values_[index]->assign(value);
    return 0;
}

namespace {
bool isBeanMethod(const char *name) {
    return qstricmp(name, "propIndex") == 0 || qstricmp(name, "propName") == 0 ||
           qstricmp(name, "propNumber") == 0;
}
} // namespace

// The answer is 0 with the value, -1 for an unknown name and 1 for one of the bean's methods. The
// methods are tested first, so such a name is not looked up as a property.
int32_t TKAVDynamicBean::GetPropByName(const char *name, KavValue *value) {
    if (!name)
        return -1;
    if (isBeanMethod(name))
        return 1;
    const int n = find(QByteArray(name));
    return n < 0 ? -1 : GetPropByIndex(n, value);
}

int32_t TKAVDynamicBean::GetPropByIndex(int32_t index, KavValue *value) {
    if (index < 0 || index >= names_.size() || !value)
        return -1;
    kav().ValueClear(value);
    kav().ValueCopy(values_[index]->value(), value);
    return 0;
}

// No method numbers are given out: id is set to -1 and a known method is carried out at once, with
// its arguments read from the current call.
int32_t TKAVDynamicBean::CallMethodByName(const char *name, int32_t *id) {
    if (id)
        *id = -1;
    if (!name)
        return -1;
    if (qstricmp(name, "PROPINDEX") == 0 && isString(1)) {
        // An unknown property is still a successful call: the script receives -1 from find while
        // the method itself answers 0.
        returnInt(find(bytesOf(1)));
        return 0;
    }
    if (qstricmp(name, "PROPNAME") == 0 && isInteger(1)) {
        const int n = intOf(1);
        // Positions are zero-based: with three properties 0 to 2 are valid, and 3 returns
        // undefined to the script and -1 to the caller.
        if (n < 0 || n >= names_.size()) {
            returnUndefined();
            return -1;
        }
        returnString(names_[n]);
        return 0;
    }
    if (qstricmp(name, "PROPNUMBER") == 0) {
        returnInt(int(names_.size()));
        return 0;
    }
    return -1;
}

namespace {

void KavTDynamicBean() {
    kav().ReturnVal(KAV_OBJECT, (new TKAVDynamicBean)->object());
}

// The instance of TKavXmlStr: one 8-bit text.
struct TKavXmlStr {
    QByteArray *text;
};

TKavXmlStr *xml(void *instance) {
    return static_cast<TKavXmlStr *>(instance);
}

int32_t XmlStrGet(void *instance, KavValue *result) {
    kav().ValueSet(result, KAV_STRING, xml(instance)->text->constData());
    return 0;
}

// Only a string is taken: any other value is refused.
int32_t XmlStrSet(void *instance, KavValue *value) {
    // The type is checked before u.s is read, because that member of the union has a meaning for
    // strings alone; a null string pointer is stored as an empty text.
    if (!value || value->type != KAV_STRING)
        return -1;
    *xml(instance)->text = QByteArray(value->u.s ? value->u.s : "");
    return 0;
}

int32_t XmlInit(void *, int32_t *) {
    return 0;
}

int32_t XmlConstructor(void *memory) {
    new (memory) TKavXmlStr{new QByteArray};
    return 0;
}

void *XmlConstructor2(void *memory, int32_t) {
    XmlConstructor(memory);
    return memory;
}

// Frees the text but not the instance, whose memory came from outside. With the pointer set to
// null, KavXmlStrText answers an empty text.
int32_t XmlDestructor(void *instance) {
    delete xml(instance)->text;
    xml(instance)->text = nullptr;
    return 0;
}

const KavClassMember XmlMembers[] = {
    kavProperty("XmlStr", XmlStrGet, XmlStrSet),
    kavSpecial(KAV_MEMBER_INIT, kavEntry(XmlInit)),
    kavSpecial(KAV_MEMBER_CONSTRUCTOR2, kavEntry(XmlConstructor2)),
    kavSpecial(KAV_MEMBER_CONSTRUCTOR, kavEntry(XmlConstructor)),
    kavSpecial(KAV_MEMBER_DESTRUCTOR, kavEntry(XmlDestructor)),
    kavEnd(),
};

const KavClassDesc XmlDescriptor = {"TKavXmlStr", sizeof(TKavXmlStr), XmlMembers, {1, 1, 1, 0}};

} // namespace

// Returns the text by value, so the caller's copy stays valid when the property is assigned again.
QByteArray KavXmlStrText(void *instance) {
    return instance && xml(instance)->text ? *xml(instance)->text : QByteArray();
}

void RegisterXmlStrClass() {
    kav().KavAddUniClass(&XmlDescriptor, 1);
}

// The provider is registered before the built-in whose handler creates its objects.
void RegisterBeanProvider() {
    KavProvider<TKAVDynamicBean>::registerProvider();
    addProc(KAV_OBJECT, "TDynamicBean", KavTDynamicBean);
}
