// The associative array of macros: the static class TKavAscArray, a list of value holders
// (TValue) keyed by text, and the built-in procedure TAscArray that creates one.
#include "kavclasses.h"
#include "vclkav.h"

#include <QList>
#include <QPair>
#include <new>

namespace {

// Keys in the order they were added, compared without regard to case.
using AscList = QList<QPair<QString, TValue *>>;

// The instance is one pointer in memory that the constructor receives from its caller. The list
// behind it is a separate heap object, created by Constructor and freed by Destructor.
struct TKavAscArray {
    AscList *list;
};

TKavAscArray *self(void *instance) {
    return static_cast<TKavAscArray *>(instance);
}

// Trims blanks and control characters at both ends.
QString trimmedKey(const QString &key) {
    // The range [b, e) shrinks from both ends while the code is 32 or less: tab, blank, "Ab",
    // blank becomes "Ab". A text of blanks alone ends with b == e and gives an empty key.
    qsizetype b = 0, e = key.size();
    while (b < e && key[b].unicode() <= 32)
        ++b;
    while (e > b && key[e - 1].unicode() <= 32)
        --e;
    return key.mid(b, e - b);
}

// ValueSet appends just when this search fails, so "Key" and "KEY" share one entry and the first
// match is the one match.
qsizetype find(const AscList &list, const QString &key) {
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i].first.compare(key, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

// The list holds plain pointers, so the holders are deleted before the list forgets them; each
// TValue then releases its engine value.
void clearList(AscList &list) {
    for (auto &entry : list)
        delete entry.second;
    list.clear();
}

QString keyArgument(int i) {
    return vclkav::scriptToText(vclkav::bytesOf(i));
}

// An unknown key or a position out of range is no error: the result stays cleared and the answer
// is 0. The answer -1 means that the key is missing or is neither text nor integer.
int32_t ValueGet(void *instance, KavValue *result) {
    kav().ValueClear(result);
    const AscList &list = *self(instance)->list;
    KavValue *key = vclkav::arg(1);
    if (!key || (key->type != KAV_STRING && key->type != KAV_INTEGER))
        return -1;
    qsizetype index = -1;
    if (key->type == KAV_INTEGER) {
        // An integer is a zero-based position in the order of adding, not a key: 0 reads the entry
        // added first, and removing an entry moves the later ones down by one.
        index = key->u.i;
    } else {
        const QString k = trimmedKey(keyArgument(1));
        index = k.isEmpty() ? -1 : find(list, k);
    }
    if (index >= 0 && index < list.size())
        kav().ValueCopy(list[index].second->value(), result);
    return 0;
}

// Unlike reading, assignment takes text keys alone, and a key that is blank after trimming is
// refused before the list is touched.
int32_t ValueSet(void *instance, KavValue *value) {
    AscList &list = *self(instance)->list;
    if (!vclkav::isString(1))
        return -1;
    const QString k = trimmedKey(keyArgument(1));
    if (k.isEmpty())
        return -1;
    qsizetype index = find(list, k);
    if (index < 0) {
        // The new holder already carries a made engine value, which assign needs because it clears
        // the old value before copying.
        list.append({k, new TValue});
        index = list.size() - 1;
    }
    list[index].second->assign(value);
    return 0;
}

int32_t Delete(void *instance, int32_t) {
    AscList &list = *self(instance)->list;
    int removed = 0;
    if (vclkav::isString(1)) {
        const qsizetype index = find(list, keyArgument(1));
        if (index >= 0) {
            // The holder is deleted while the list still has its pointer; removeAt drops just the
            // pointer.
            delete list[index].second;
            list.removeAt(index);
            removed = 1;
        }
    }
    vclkav::returnInt(removed);
    return 0;
}

int32_t Clear(void *instance, int32_t) {
    clearList(*self(instance)->list);
    vclkav::returnInt(1);
    return 0;
}

int32_t Size(void *instance, KavValue *result) {
    const int32_t n = int32_t(self(instance)->list->size());
    kav().ValueSet(result, KAV_INTEGER, &n);
    return 0;
}

int32_t Constructor(void *memory) {
    // Placement new builds the instance in the given memory, which is why Destructor frees the
    // list but not the instance itself.
    new (memory) TKavAscArray{new AscList};
    return 0;
}

void *Constructor2(void *memory, int32_t) {
    Constructor(memory);
    return memory;
}

int32_t Destructor(void *instance) {
    clearList(*self(instance)->list);
    delete self(instance)->list;
    self(instance)->list = nullptr;
    return 0;
}

const KavClassMember Members[] = {
    kavMethod("Delete", Delete),
    kavMethod("Clear", Clear),
    kavProperty("Size", Size, nullptr),
    kavProperty("Value", ValueGet, ValueSet),
    kavSpecial(KAV_MEMBER_CONSTRUCTOR2, kavEntry(Constructor2)),
    kavSpecial(KAV_MEMBER_CONSTRUCTOR, kavEntry(Constructor)),
    kavSpecial(KAV_MEMBER_DESTRUCTOR, kavEntry(Destructor)),
    kavEnd(),
};

const KavClassDesc Descriptor = {"TKavAscArray", sizeof(TKavAscArray), Members, {1, 1, 1, 0}};

void KavTAscArray() {
    KavReturnNewObject("TKavAscArray");
}

} // namespace

const KavClassDesc *TKavAscArrayDescriptor() {
    return &Descriptor;
}

// KavTAscArray creates its object by class name, so the descriptor registered here has to carry
// that same name.
void RegisterAscArray() {
    kav().KavAddUniClass(&Descriptor, 0);
    vclkav::addProc(KAV_OBJECT, "TAscArray", KavTAscArray);
}
