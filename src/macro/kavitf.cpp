// The engine binding CKavItf: loading the engine library and resolving its entry points in the
// order of the engine table; the call-argument list tagUserParm.
#include "macro.h"

#include "core/core.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cstddef>
#include <dlfcn.h>

// Connects the program to the engine library at run time: Load opens it, finds each name of
// LookupOrder and stores the address in that name's slot of the table t. Slots are numbered from 1
// and addressed as one run of pointers, so the list and the table's layout must agree. Load begins
// with Unload, which empties the slots, and stops at the first name it cannot find. tagUserParm
// creates and clears its argument values through kav(), so those engine functions must be
// available for as long as it holds values.
CKavItf *KavItf = nullptr;

namespace {

// An entry point: its slot in the table, the name it is exported under, and for the record-file
// functions the decorated name that failure messages show.
struct EntryName {
    int slot;
    const char *name;
    // Null for entries whose plain name is shown. It serves messages only; the lookup itself uses
    // name.
    const char *decorated;
};

// In the order loading resolves them: KavGetInstance twice, SetRecordBuff before the arrays and
// the record files.
const EntryName LookupOrder[] = {
    {1, "KavSetTraceFlag", nullptr},
    {2, "KavGetInstance", nullptr},
    {3, "KavFreeInstance", nullptr},
    {4, "KavGetDbgInterface", nullptr},
    {5, "KavGetDbg", nullptr},
    {6, "KavSetDbg", nullptr},
    {7, "GetErrMes", nullptr},
    {8, "KavGetVersion", nullptr},
    {9, "ModuleClose", nullptr},
    {10, "ExecShut", nullptr},
    {11, "KavSetInstance", nullptr},
    {12, "KavEnblDbg", nullptr},
    {13, "ExecPrepear", nullptr},
    {14, "ParseUnit", nullptr},
    {15, "ModuleOpen", nullptr},
    {16, "KavSetCurrentPrintLine", nullptr},
    {17, "InitErrors", nullptr},
    {18, "SetUserData", nullptr},
    {19, "CheckInstance", nullptr},
    {20, "KavSendMes", nullptr},
    {21, "RunResult", nullptr},
    {22, "RunMacroName2", nullptr},
    {23, "ReturnVal", nullptr},
    {24, "GetParm", nullptr},
    {25, "GetBuffSize", nullptr},
    {26, "ConnectStructure", nullptr},
    {27, "ConnectBuff", nullptr},
    {28, "SymGlobalSet", nullptr},
    {29, "AddSymGlobal", nullptr},
    {30, "AddStdProc", nullptr},
    {31, "ValueClear", nullptr},
    {32, "ValueSet", nullptr},
    {43, "SetIncDir", nullptr},
    {44, "SetTextDir", nullptr},
    {45, "ValueMake", nullptr},
    {46, "ValueMove", nullptr},
    {47, "ValueCopy", nullptr},
    {48, "SetParm2", nullptr},
    {49, "FindSymbolProc", nullptr},
    {50, "KavFindUniClass", nullptr},
    {51, "CreateObjectOfClassEx", nullptr},
    {52, "ReturnVal2", nullptr},
    {53, "KavUniCast", nullptr},
    {54, "KavAddUniClass", nullptr},
    {55, "KavAddUniClassEx", nullptr},
    {56, "AddObjectProviderMod", nullptr},
    {57, "AddObjectProviderModEx", nullptr},
    {2, "KavGetInstance", nullptr},
    {58, "SetParm", nullptr},
    {59, "GetNumParm", nullptr},
    {60, "CnvType", nullptr},
    {61, "RunMacroName", nullptr},
    {64, "BfileSetDataDir", nullptr},
    {78, "SetRecordBuff", nullptr},
    {69, "BtGetLastStatus", nullptr},
    {33, "KavTArrayCreate", nullptr},
    {34, "KavTArrayPut", nullptr},
    {35, "KavTArrayGet", nullptr},
    {36, "KavTArraySize", nullptr},
    {37, "AllocSymArray", nullptr},
    {38, "ArrayGet", nullptr},
    {39, "ArraySet", nullptr},
    {40, "ArraySize", nullptr},
    {41, "ArrayWriteValue", nullptr},
    {42, "KavGetUniClass", nullptr},
    {62, "BtOpenDataBaseEx3", "_BtOpenDataBaseEx3@44"},
    {63, "BtSetBlobType", "_BtSetBlobType@8"},
    {65, "BtFetchNext", "_BtFetchNext@4"},
    {66, "BtOpenTable", "_BtOpenTable@20"},
    {67, "BtGetLastError", "_BtGetLastError@4"},
    {68, "BtGetEQ", "_BtGetEQ@4"},
    {70, "BtErrorText", "_BtErrorText@4"},
    {71, "BtInsert", "_BtInsert@4"},
    {72, "BtUpdate", "_BtUpdate@4"},
    {73, "BtDelete", "_BtDelete@4"},
    {74, "BtReset", "_BtReset@4"},
    {75, "BtBeginTransaction", "_BtBeginTransaction@8"},
    {76, "BtEndTransaction", "_BtEndTransaction@4"},
    {77, "BtAbortTransaction", "_BtAbortTransaction@4"},
};
// 79 rows fill 78 distinct slots, because KavGetInstance is listed twice and its second lookup
// writes slot 2 again.
static_assert(std::size(LookupOrder) == 79);
// Proves that the first and last members are exactly KAV_ENTRY_COUNT - 1 pointers apart, which the
// arithmetic of slotAddress needs. The members between them still have to stand in the order of
// the slot numbers.
static_assert(offsetof(KavEntryTable, SetRecordBuff) - offsetof(KavEntryTable, KavSetTraceFlag) ==
              (KAV_ENTRY_COUNT - 1) * sizeof(void *));

// Load returns these codes and also prints them in the error text. They must stay non-zero, as 0
// means success.
constexpr int LoadFailed = 126;
constexpr int EntryMissing = 127;

void **slotAddress(KavEntryTable &t, int slot) {
    // Slot 1 is KavSetTraceFlag itself and slot 78 lies 77 pointers further on. The slot is not
    // range-checked, so callers keep it within 1 to KAV_ENTRY_COUNT.
    return reinterpret_cast<void **>(&t.KavSetTraceFlag) + (slot - 1);
}

QString libraryPath(const QByteArray &fileName) {
    // A name with a slash is used as it stands. A bare "x.so" is looked for beside the program, or
    // in the current directory when no application object exists; the slash this adds keeps dlopen
    // from searching the system's library path.
    if (fileName.contains('/'))
        return QString::fromLocal8Bit(fileName);
    QString dir =
        QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
    return dir + QLatin1Char('/') + QString::fromLocal8Bit(fileName);
}

} // namespace

CKavItf::CKavItf(const QString &fileName) : fileName_(fileName.toLocal8Bit()) {
    // The table holds bare pointers into errorText_ and fileName_, so each change of errorText_
    // must be followed by setting t.errorText again. Load does so on all of its return paths.
    t.errorText = errorText_.constData();
    t.fileName = fileName_.constData();
}

CKavItf::~CKavItf() {
    Unload();
}

int CKavItf::Load() {
    // A repeated Load would otherwise lose the handle of the open library and keep addresses from
    // it.
    Unload();
    errorText_.clear();
    QByteArray path = QFile::encodeName(libraryPath(fileName_));
    // RTLD_NOW makes unresolved functions fail here and not at a later call; RTLD_LOCAL keeps the
    // engine's symbols from serving libraries loaded afterwards.
    t.module = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!t.module) {
        LogMessage(QString::fromLocal8Bit(dlerror()));
        errorText_ =
            QString::asprintf("Ошибка %d при загрузке %s", LoadFailed, fileName_.constData())
                .toUtf8();
        t.errorText = errorText_.constData();
        return LoadFailed;
    }
    for (const EntryName &e : LookupOrder) {
        // Discards any earlier error, so that the text logged after a failed lookup belongs to
        // this name.
        dlerror();
        void *address = dlsym(t.module, e.name);
        if (!address) {
            LogMessage(QString::fromLocal8Bit(dlerror()));
            QString text =
                e.decorated
                    ? QString::asprintf("Ошибка %d при поиске функции _%s в %s", EntryMissing,
                                        e.decorated + 1, fileName_.constData())
                    : QString::asprintf("Ошибка %d при поиске функции %s в %s", EntryMissing,
                                        e.name, fileName_.constData());
            errorText_ = text.toUtf8();
            t.errorText = errorText_.constData();
            // The library stays open and the slots found so far stay filled until the next Load or
            // the destructor unloads it, so callers have to go by the returned code.
            return EntryMissing;
        }
        *slotAddress(t, e.slot) = address;
    }
    t.errorText = errorText_.constData();
    return 0;
}

void *CKavItf::GetProc(const char *name) const {
    // Reaches exports that have no slot in the table; null when no library is open or the name is
    // not exported.
    return t.module ? dlsym(t.module, name) : nullptr;
}

QString CKavItf::GetErrorText() const {
    return QString::fromUtf8(errorText_);
}

void CKavItf::Unload() {
    if (t.module)
        dlclose(t.module);
    t.module = nullptr;
    // Addresses in a closed library are no longer valid, so no slot may keep one. With no library
    // open this only clears the slots again.
    for (int slot = 1; slot <= KAV_ENTRY_COUNT; ++slot)
        *slotAddress(t, slot) = nullptr;
}

// ---------------------------------------------------------------------------------------

tagUserParm::tagUserParm() {
    p.text = text.constData();
}

tagUserParm::~tagUserParm() {
    Clear();
}

void tagUserParm::SetCount(int n) {
    // Each old value is cleared through the engine before its array is deleted. Nothing is carried
    // over, even when the count stays the same, and a negative count is treated as 0.
    for (int i = 0; i < p.count; ++i)
        kav().ValueClear(&p.values[i]);
    delete[] p.values;
    p.values = nullptr;
    p.count = n > 0 ? n : 0;
    if (p.count == 0)
        return;
    p.values = new KavValue[size_t(p.count)];
    for (int i = 0; i < p.count; ++i)
        kav().ValueMake(&p.values[i]);
}

KavValue *tagUserParm::Value(int i) {
    if (i < 0 || i >= p.count)
        return nullptr;
    // Arguments are stored in reverse: with a count of 3, argument 0 is values[2] and argument 2
    // is values[0].
    return &p.values[p.count - 1 - i];
}

void tagUserParm::SetValue(int i, int type, const void *payload) {
    KavValue *v = Value(i);
    if (!v)
        return;
    // The old content is cleared before the new is set. An index outside the list was ignored
    // above.
    kav().ValueClear(v);
    kav().ValueSet(v, type, payload);
}

void tagUserParm::Clear() {
    text.clear();
    // Clearing the text replaces its buffer, so the pointer in p has to be taken again.
    p.text = text.constData();
    if (p.count > 0 || p.values)
        SetCount(0);
}
