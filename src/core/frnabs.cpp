// The foreign core-banking interface library: loading in its fixed look-up order, the
// function table, the session state and the result buffer.
#include "frnabs.h"

#include "apperror.h"
#include "dynlib.h"

#include <QString>

// Keeps one global table of entry points taken from a dynamically loaded library, together with
// the session state and result buffer used with them. LoadFrnAbs empties the table, loads the
// library, looks the entries up by name and then aims the typed posting views at the buffer.
// UnloadFrnAbs goes the other way: close, unload, empty. The library object outlives both calls as
// a single static, so unloading acts on the one that was loaded.
TFrnAbsFunctions FrnAbsFunctions{};

namespace {

dynlib::Library &frnAbsLibrary() {
    static dynlib::Library library;
    return library;
}

// The slot is overwritten even when the name is not found, so an absent optional entry ends up
// null.
template <typename Fn> bool lookUp(Fn &slot, const char *name, bool required) {
    slot = frnAbsLibrary().entry<Fn>(name, required);
    return slot != nullptr;
}

// A missing required entry point ends the loading; the message names it without the
// leading underscore.
void require(bool present, const char *name) {
    if (!present)
        throw AppError(QStringLiteral("В DLL сопряжения с АБС FrnABS.Dll нету функции ") +
                       QLatin1String(name + 1));
}

template <typename Fn> void lookUpRequired(Fn &slot, const char *name) {
    require(lookUp(slot, name, true), name);
}

} // namespace

void LoadFrnAbs() {
    TFrnAbsFunctions &f = FrnAbsFunctions;
    f = TFrnAbsFunctions{};
    dynlib::Library &library = frnAbsLibrary();
    const QString path =
        dynlib::libraryDirectory() + QLatin1Char('/') + dynlib::libraryFileName("FrnAbs.Dll");
    if (!library.load(path))
        throw AppError(QStringLiteral("Не могу загрузить DLL сопряжения с АБС FrnABS.Dll"));
    f.Module = library.handle();

    lookUpRequired(f.FrnABSLogin, "_FrnABSLogin");
    lookUp(f.FrnABSGetODBDate, "_FrnABSGetODBDate", false);
    // The result is tested only after FrnABSSLogin has been looked up, so a missing _FrnABSClose
    // raises its error one look-up later than the other required names do.
    const bool hasClose = lookUp(f.FrnABSClose, "_FrnABSClose", true);
    lookUp(f.FrnABSSLogin, "_FrnABSSLogin", false);
    require(hasClose, "_FrnABSClose");
    lookUpRequired(f.FrnABSPrvDo, "_FrnABSPrvDo");
    lookUpRequired(f.FrnABSPrvBak, "_FrnABSPrvBak");
    lookUpRequired(f.FrnABSPrvChg, "_FrnABSPrvChg");
    lookUpRequired(f.FrnABSPrvState, "_FrnABSPrvState");
    lookUpRequired(f.FrnABSPrvStatus, "_FrnABSPrvStatus");
    lookUpRequired(f.FrnABSPrvGet, "_FrnABSPrvGet");
    lookUpRequired(f.FrnABSAccInfo, "_FrnABSAccInfo");
    lookUpRequired(f.FrnABSCliInfo, "_FrnABSCliInfo");
    lookUp(f.FrnABSUnload, "_FrnABSUnload", false);
    lookUp(f.FrnABSLoad, "_FrnABSLoad", false);
    lookUp(f.FrnABSSQLQuery, "_FrnABSSQLQuery", false);
    lookUp(f.FrnABSSQLDrop, "_FrnABSSQLDrop", false);
    lookUp(f.FrnABSSQLFirst, "_FrnABSSQLFirst", false);
    lookUp(f.FrnABSSQLLast, "_FrnABSSQLLast", false);
    lookUp(f.FrnABSSQLNext, "_FrnABSSQLNext", false);
    lookUp(f.FrnABSSQLPrev, "_FrnABSSQLPrev", false);
    lookUp(f.FrnABSSQLByName, "_FrnABSSQLByName", false);
    lookUp(f.FrnABSSQLByNum, "_FrnABSSQLByNum", false);
    lookUp(f.FrnABSSQLTrn, "_FrnABSSQLTrn", false);
    lookUp(f.FrnABSSQLCommit, "_FrnABSSQLCommit", false);
    lookUp(f.FrnABSSQLRollBk, "_FrnABSSQLRollBk", false);
    lookUpRequired(f.FrnABSGetUsers, "_FrnABSGetUsers");
    lookUpRequired(f.FrnABSGetError, "_FrnABSGetError");
    lookUp(f.FrnABSVersion, "_FrnABSVersion", false);
    lookUp(f.FrnABSSQLChange, "_FrnABSSQLChange", false);
    lookUp(f.FrnABSSQLClass, "_FrnABSSQLClass", false);

    f.State = FrnAbsSessionState{};
    std::fill(std::begin(f.Buffer), std::end(f.Buffer), 0);
    // All four views alias the same bytes, so a record written through one changes what the others
    // show. They point into this global itself and must be set again after each clearing of the
    // table.
    f.PostingHead = reinterpret_cast<FrnAbsPostingHead *>(f.Buffer);
    f.PostingFull = reinterpret_cast<FrnAbsPostingFull *>(f.Buffer);
    f.PostingSides = reinterpret_cast<FrnAbsPostingSides *>(f.Buffer);
    f.PostingSingle = reinterpret_cast<FrnAbsPostingSingle *>(f.Buffer);
}

// FrnABSGetError is the last required look-up, so a non-null slot means no required entry was
// missing.
bool FrnAbsLoaded() {
    return FrnAbsFunctions.Module != nullptr && FrnAbsFunctions.FrnABSGetError != nullptr;
}

void UnloadFrnAbs() {
    // The close call has to run while the library is still mapped. The slot is null when loading
    // failed before reaching it.
    if (FrnAbsFunctions.Module && FrnAbsFunctions.FrnABSClose)
        FrnAbsFunctions.FrnABSClose();
    frnAbsLibrary().unload();
    FrnAbsFunctions = TFrnAbsFunctions{};
}

bool FrnAbsSessionOpen(std::uint8_t state) {
    return state == 1 || state == 2;
}
