// The main window's calls into the macro bridge, the send step, the crypto plug-ins, the foreign
// core-banking interface, the window-layout store and the log window.
#include "mainlinks.h"

#include "admin/admin.h"
#include "core/core.h"
#include "documents/documents.h"
#include "exchange/exchange.h"
#include "forms/forms.h"
#include "frabout.h"
#include "macro/macro.h"
#include "references/references.h"
#include "server/server.h"
#include "steps/steps.h"

#include <QFile>
#include <QWidget>

namespace mainlinks {

// The binding object is created once and kept even when Load fails, so a later call tries Load
// again on the same object. Load answers 0 for success; any other result becomes an AppError
// carrying the binding's own text.
void loadMacroEngine() {
    if (!KavItf)
        KavItf = new CKavItf();
    if (KavItf->loaded())
        return;
    if (KavItf->Load() != 0)
        throw AppError(KavItf->GetErrorText());
}

CKavItf *macroEngine() {
    return KavItf;
}

// The engine takes plain char paths, hence the file-system encoding of both directories. A second
// call keeps the cache that already exists and only sets the directories, hooks and registrations
// again.
void startMacroCache(const QString &macroDir, const QString &tempDir) {
    kav().SetIncDir(QFile::encodeName(macroDir).constData());
    kav().SetTextDir(QFile::encodeName(tempDir).constData());
    RegisterReferenceBuiltins();
    if (!KavCache)
        KavCache = new CKAVCachedList(ShowOutputFile);
    // The lambda looks at KavCache when it is called instead of capturing the pointer, so after
    // stopMacroCache it answers false and does not touch a deleted cache.
    SetCryptMacroCompiler(
        [](const QString &module) { return KavCache && KavCache->CompileModule(module); });
    SetDocSignMacroRunner(RunDocMacroIntStr);
    RegisterDocumentMacros();
    RegisterStepMacros();
    InstallDocumentCard();
    RegisterDocumentLookups();
    RegisterDocumentSteps();
    stepLinks().checkVisaRules = &server::visaRuleError;
}

void linkFormDesigner() {
    formDesignerLinks().releaseAllDocs = [] { ReleaseAllDocs(); };
    formDesignerLinks().previewForm = [](qint64 formId) { PreviewForm(int(formId)); };
    formDesignerLinks().showMenuItemsEditor = &ShowMenuItemsEditor;
    formDesignerLinks().clearExchangeCaches = [] {
        QrySendList().Clear();
        // The lock is held until the lambda returns, which keeps other holders of the same lock
        // out of Forms while it is cleared.
        TSafeListLock lock(ReceiveCaches().Forms);
        ReceiveCaches().Forms.Clear();
    };
}

void linkSendStep() {
    SendStepHook = [](int stateFrom, int stateToOk, const prmSend &params) {
        SendStep(stateFrom, stateToOk, params);
    };
}

bool runMacro(const QString &file, const QString &proc) {
    return RunMacro(file, proc);
}

bool runMacroDate(const QString &file, const QString &proc, quint32 packedDate) {
    return RunMacroDate(file, proc, packedDate);
}

bool runMacroStrings(const QString &file, const QString &proc, const QStringList &args) {
    // Without a cache nothing can run; lastMacroRunFailed answers true in that same state, so both
    // tell the caller of a failure.
    if (!KavCache)
        return false;
    tagUserParm params;
    if (!args.isEmpty()) {
        // Slot i receives args[i]: two arguments give a count of 2 and the slots 0 and 1. An empty
        // list skips this, and the procedure gets a parameter object with nothing put into it.
        params.SetCount(int(args.size()));
        for (int i = 0; i < args.size(); ++i) {
            const QByteArray text = AnsiToScript(TextToAnsi(args[i]));
            params.SetValue(i, KAV_STRING, text.constData());
        }
    }
    const bool answer = KavCache->RunProcedure(file, proc, &params);
    // The parameters are emptied only after the run, which reads them through the pointer; the
    // answer waits in a local meanwhile.
    params.SetCount(0);
    return answer;
}

bool runGateRecordMacro(const QString &file, const QString &proc, int node, const QString &letter,
                        const QString &text) {
    return RunMacroGateRecord(file, proc, node, letter, text);
}

QString macroModuleFileName(const QString &module) {
    return MacroModuleFileName(module);
}

// A missing cache counts as a failed run, so callers need no separate test for it.
bool lastMacroRunFailed() {
    return !KavCache || KavCache->lastRunFailed();
}

void requestMacroTermination() {
    RequestMacroTermination();
}

void forgetMacroTermination() {
    ForgetMacroTermination();
}

void registerMacroStatusBar(QStatusBar *bar) {
    RegisterStatusBar(bar);
}

// The cache object itself stays, so macros can run again at once; stopMacroCache is the call that
// removes it.
void clearMacroCache() {
    if (KavCache)
        KavCache->Clear();
}

void freeKavStructs() {
    FreeKavStructs();
}

// The null pointer is what the tests in this file rely on, and it makes a second call harmless.
// Call this before unloadMacroEngine, as the cache works through the binding.
void stopMacroCache() {
    delete KavCache;
    KavCache = nullptr;
}

void unloadMacroEngine() {
    delete KavItf;
    KavItf = nullptr;
}

void loadCryptoPlugins() {
    LoadCryptoPlugins();
}

// The caller's string is written only when the answer is true; otherwise it keeps its old content.
bool activeCryptPlugin(QString &info) {
    if (!ActiveCryptPlugin)
        return false;
    info = ActiveCryptPlugin->Info;
    return true;
}

namespace {

// Once every plug-in's key is open, the run needs the key password of its command line or
// environment no more: it stays signed in until a user signs on again, who types his own.
bool forgetKeyPasswordOnceOpen(bool opened) {
    if (!opened)
        return false;
    // One plug-in not yet signed in is enough to keep the password, because its own sign-in may
    // still need it. With two plug-ins and one signed in, the answer is true and nothing is wiped.
    for (const auto &p : CryptPlugins)
        if (!p->SignedIn)
            return true;
    WipeSecret(BatchCryptoPassword);
    return true;
}

} // namespace

bool initAllCryptPlugins() {
    // Without any loaded plug-in nothing can be signed: the cycle runs what needs no key.
    if (CryptPlugins.empty())
        return false;
    return forgetKeyPasswordOnceOpen(InitAllCryptPlugins());
}

bool exchangeKeyReady() {
    return ExchangeKeyReady();
}

bool checkActiveCryptPlugin() {
    return forgetKeyPasswordOnceOpen(CheckActiveCryptPlugin());
}

void loadFrnAbs() {
    LoadFrnAbs();
}

bool frnAbsLoaded() {
    return FrnAbsLoaded();
}

void unloadFrnAbs() {
    UnloadFrnAbs();
}

quint32 frnAbsOperationalDay(quint32 fallback) {
    // A loaded interface need not supply this function, so its pointer is tested as well. Both the
    // result and the fallback are packed dates.
    if (FrnAbsLoaded() && FrnAbsFunctions.FrnABSGetODBDate)
        return quint32(FrnAbsFunctions.FrnABSGetODBDate());
    return fallback;
}

// There are three ways in: the silent login of a batch run, the interface's own dialog, or
// neither. A result of 0 means success in each case.
bool frnAbsLogin() {
    // The day goes in by pointer and may come back changed; BankDay is taken from it afterwards,
    // whatever the result.
    int32_t bankDay = int32_t(DateToPacked(OperationalDay));
    uint8_t isAdmin = 0;
    char name[FRNABS_USER_NAME_SIZE] = {};
    int32_t result = 0;
    if (BatchSignIn) {
        if (!FrnAbsFunctions.FrnABSSLogin) {
            LogMessage(
                QStringLiteral("DLL сопряжения не поддерживает регистрацию из командной строки "));
            // A batch run cannot fall back on the dialog, so the process ends here with code -2
            // instead of returning false.
            std::exit(-2);
        }
        const QByteArray login = TextToAnsi(BatchLogin);
        const QByteArray password = TextToAnsi(BatchPassword);
        result = FrnAbsFunctions.FrnABSSLogin(&bankDay, &FrnAbsFunctions.State, login.constData(),
                                              password.constData(), &isAdmin);
        // The silent login has no name parameter to fill, so the batch login serves as the name,
        // cut to the buffer with its closing zero kept.
        if (result == 0)
            qstrncpy(name, login.constData(), sizeof name);
    } else if (FrnAbsFunctions.FrnABSLogin) {
        result = FrnAbsFunctions.FrnABSLogin(&bankDay, &FrnAbsFunctions.State, name, &isAdmin);
    } else {
        // Having no login function is handled as a refusal, through the same error path below.
        result = -1;
    }
    BankDay = quint32(bankDay);
    CurrentUserIsAdmin = isAdmin != 0;
    if (result != 0) {
        // The zeroed buffer leaves an empty text after the number when the interface offers no
        // FrnABSGetError. The text arrives in the OEM code page and is converted to ANSI before it
        // becomes a QString.
        char error[FRNABS_ERROR_TEXT_SIZE] = {};
        if (FrnAbsFunctions.FrnABSGetError)
            FrnAbsFunctions.FrnABSGetError(result, error);
        LogMessage(QStringLiteral("Ошибка регистрации пользователя в АБС ") +
                   QString::number(result) + QStringLiteral(" : ") +
                   AnsiToText(OemToAnsi(QByteArray(error))));
        return false;
    }
    // The user id changes only on success; a refused registration leaves the previous one
    // standing.
    CurrentUserId = AnsiToText(QByteArray(name));
    return true;
}

void loadFormPlacement(QWidget *window, const QString &key) {
    LoadFormPlacement(window, key);
}

void saveFormPlacement(QWidget *window, const QString &key) {
    SaveFormPlacement(window, key);
}

bool loadLayoutFlag(const QString &key, const QString &name) {
    return LoadLayoutFlag(key, name);
}

void saveLayoutFlag(bool value, const QString &key, const QString &name) {
    SaveLayoutFlag(value, key, name);
}

void showLogWindow() {
    ShowLogWindow();
}

bool logWindowOpen() {
    return LogWindowOpen();
}

QString productVersion() {
    return ProductVersion;
}

} // namespace mainlinks
