// Registration of the program's built-ins, classes, providers and global symbols in every new
// module instance; ReplaceBuiltin; the built-ins DosToWin, WinToDos, RefreshScreen, ExitScreen.
#include "kavclasses.h"
#include "kavrec.h"
#include "macro.h"
#include "vclkav.h"

#include "core/core.h"

#include <deque>
#include <map>

using namespace vclkav;

// Keeps a table of registrar functions sorted by order number and runs them to fill a module with
// built-ins, providers and global symbols. The first call of AddBuiltinRegistrar or
// RegisterBuiltins puts the program's own registrars into the table. RegisterBuiltins answers the
// options message, and on the register message runs the orders below 390; RunDialogRegistrars then
// runs the rest. Date and number symbols are bound to variables here or elsewhere in the program,
// so those variables have to outlive the modules.
void RefreshGlobalSymbols();

// The setting MACROMEMORY of the settings table (core/settings.cpp): megabytes a macro module may
// hold.
extern int MACROMEMORY;

namespace {

// The dialog built-ins are registered by the message handler after the table.
constexpr int DialogBuiltinsOrder = 390;

// The local static is built on the first call, so registrars can be added during static
// initialization too. Registrars with equal orders run in the order they were added.
std::multimap<int, BuiltinRegistrar> &registrars() {
    static std::multimap<int, BuiltinRegistrar> r;
    return r;
}

// A repeat is dropped only under the same order; one function added under two orders runs twice.
void addOnce(int order, BuiltinRegistrar registrar) {
    auto range = registrars().equal_range(order);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == registrar)
            return;
    registrars().emplace(order, registrar);
}

// An argument that is not a string gives an undefined result, not an error.
void KavDosToWin() {
    if (!isString(0)) {
        returnUndefined();
        return;
    }
    returnString(OemToAnsi(bytesOf(0)));
}

void KavWinToDos() {
    if (!isString(0)) {
        returnUndefined();
        return;
    }
    returnString(AnsiToOem(bytesOf(0)));
}

void KavRefreshScreen() {
    RefreshRequested = true;
}

void KavExitScreen() {
    ExitRequested = true;
}

void registerCodePages() {
    addProc(KAV_STRING, "DosToWin", KavDosToWin);
    addProc(KAV_STRING, "WinToDos", KavWinToDos);
}

void registerScreenFlags() {
    addProc(KAV_UNDEFINED, "RefreshScreen", KavRefreshScreen);
    addProc(KAV_UNDEFINED, "ExitScreen", KavExitScreen);
}

// Global symbols: dates and numbers are read from the program's variables at every use; a text
// stays as it was when the module registered it.
quint32 CurDatePacked = 0;
int32_t NumDprt = 0;
std::deque<QByteArray> OperTexts, NameBankTexts, ArmsTexts;

// Appending to a deque does not move its elements, so pointers handed to earlier modules stay
// valid when the text changes. Only the last entry is compared: the values A, B, A take three
// entries.
const char *stableText(std::deque<QByteArray> &store, const QByteArray &value) {
    if (store.empty() || store.back() != value)
        store.push_back(value);
    return store.back().constData();
}

void bindGlobal(const char *name, int type, const void *payload) {
    KavSymbol *sym = kav().AddSymGlobal(type, name);
    if (sym)
        kav().SymGlobalSet(sym, type, payload);
}

void registerGlobals() {
    // The packed date has to be current before its address is bound below.
    RefreshGlobalSymbols();
    bindGlobal("{curdate}", KAV_DATE, &CurDatePacked);
    // With NOFERROWIN set, both date symbols read the same variable.
    bindGlobal("{bankdate}", KAV_DATE, NOFERROWIN ? &CurDatePacked : &BankDay);
    bindGlobal("{numnode}", KAV_INTEGER, &OWNNODE);
    bindGlobal("{numdprt}", KAV_INTEGER, &NumDprt);
    bindGlobal("{oper}", KAV_STRING, stableText(OperTexts, TextToAnsi(CurrentUserId)));
    bindGlobal("{name_bank}", KAV_STRING, stableText(NameBankTexts, textToScript(OWNNAME)));
    bindGlobal("{ARMs}", KAV_STRING, stableText(ArmsTexts, TextToAnsi(ARMS)));
}

void ownRegistrars() {
    static bool done = false;
    if (done)
        return;
    done = true;
    // The number decides when a registrar runs, not its place in this list: 250 below runs before
    // 290, and 330 before 340.
    addOnce(10, RegisterOraClasses);
    addOnce(30, RegisterDsFieldClass);
    addOnce(40, RegisterXmlStrClass);
    addOnce(50, RegisterOraBuiltins);
    addOnce(60, RegisterLookupBuiltins);
    addOnce(80, RegisterDsRecProvider);
    addOnce(100, RegisterRecProvider);
    addOnce(110, RegisterBeanProvider);
    addOnce(120, RegisterChoiceBuiltins);
    addOnce(130, RegisterProgressBuiltins);
    addOnce(140, RegisterFileBuiltins); // files, ini, processes
    addOnce(141, RegisterTextBuiltins); // VclStrSubst and Base64
    addOnce(160, registerCodePages);
    addOnce(180, registerScreenFlags);
    addOnce(190, RegisterPayBuiltins);
    addOnce(211, RegisterResultBufferBuiltins);
    addOnce(230, RegisterGateBuiltins);
    addOnce(231, RegisterServiceBuiltins);
    addOnce(290, RegisterXmlBuiltins);
    addOnce(250, RegisterScreenBuiltins);
    addOnce(300, RegisterStepBuiltins);
    addOnce(311, RegisterAutoProcessingBuiltin);
    addOnce(320, RegisterAscArray);
    addOnce(340, RegisterPostingBuiltins);
    addOnce(350, RegisterFrnPostingBuiltins);
    addOnce(360, RegisterFrnSqlBuiltins);
    addOnce(370, RegisterFrnQueryProvider);
    addOnce(330, ReplaceTextBuiltins);
    addOnce(380, registerGlobals);
    addOnce(DialogBuiltinsOrder, RegisterValueBuiltins);
}

} // namespace

// Modules hold the address of CurDatePacked, so a new operational day reaches them without binding
// the symbol again.
void RefreshGlobalSymbols() {
    CurDatePacked = DateToPacked(OperationalDay);
}

void AddBuiltinRegistrar(int order, BuiltinRegistrar registrar) {
    // The own registrars go in first, so an added one runs after them at an equal order.
    ownRegistrars();
    if (registrar)
        addOnce(order, registrar);
}

int32_t RegisterBuiltins(int32_t message, void *request) {
    if (message == KAV_MSG_OPTIONS && request) {
        uint8_t *options = static_cast<KavOptionsRequest *>(request)->options;
        options[0] = 0;
        options[1] = 1;
        options[2] = 1;
        options[3] = 1;
        // The module's code page follows KAVCODEPAGE: 866 when it is set, otherwise 1251.
        static_cast<KavOptionsRequest *>(request)->codePage = KAVCODEPAGE ? 866 : 1251;
        static_cast<KavOptionsRequest *>(request)->memoryLimitMb = MACROMEMORY;
        return 0;
    }
    if (message != KAV_MSG_REGISTER)
        return 0;
    ownRegistrars();
    for (const auto &[order, registrar] : registrars()) {
        // The table is sorted, so the first order from 390 up ends the loop: 380 still runs, 390
        // does not.
        if (order >= DialogBuiltinsOrder)
            break;
        registrar();
    }
    return 0;
}

void RunDialogRegistrars() {
    for (auto it = registrars().lower_bound(DialogBuiltinsOrder); it != registrars().end(); ++it)
        it->second();
}

// The name must already be registered, otherwise nothing changes and the answer is false. Only the
// handler is exchanged; the rest of the symbol stays.
bool ReplaceBuiltin(const char *name, KavStdProc handler) {
    KavSymbolProc *sym = kav().FindSymbolProc(name, 0);
    if (!sym)
        return false;
    sym->handler = handler;
    return true;
}
