// Services of the macro-language bridge to the other subsystems: the engine binding, the
// cache of compiled macro modules, the run entry points and the output viewer.
#pragma once

#include "documents/documents.h"
#include "kav_abi.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class TDoc;
class QStatusBar;
class QWidget;
class TSMDBGrid;
namespace db {
class DataSet;
}

// ---------------------------------------------------------------------------------------
// Engine binding

// Binds the engine library: loads it once, resolves its entry points by name into the table
// (whose layout the posting engine shares) and keeps the text of the first load failure.
struct CKavItf {
    KavEntryTable t{}; // first: the posting engine receives the binding's address as its table

    // The library "libqvtscrpt.so" from the program's directory, or the given file (tests).
    explicit CKavItf(const QString &fileName = QStringLiteral("libqvtscrpt.so"));
    ~CKavItf();
    CKavItf(const CKavItf &) = delete;
    CKavItf &operator=(const CKavItf &) = delete;

    // 0 when the library and every entry point were found; else 126 (library) or 127 (entry
    // point) with the message in the error text and dlerror() in the log.
    int Load();
    void *GetProc(const char *name) const;
    QString GetErrorText() const;
    void Unload();
    bool loaded() const { return t.module != nullptr; }

private:
    QByteArray fileName_;
    QByteArray errorText_;
};

// The process's binding; set and cleared by the application core.
extern CKavItf *KavItf;
inline const KavEntryTable &kav() {
    return KavItf->t;
}

// ---------------------------------------------------------------------------------------
// Call arguments: argument i at index count - 1 - i of the values.

struct tagUserParm {
    KavUserParm p{};
    QByteArray text;

    tagUserParm();
    ~tagUserParm();
    tagUserParm(const tagUserParm &) = delete;
    tagUserParm &operator=(const tagUserParm &) = delete;

    // Releases every value and makes n new undefined ones.
    void SetCount(int n);
    // Argument i (call order) becomes the value of that type and payload (see kav_abi.h).
    void SetValue(int i, int type, const void *payload);
    KavValue *Value(int i);
    int count() const { return p.count; }
    void Clear();
};

// ---------------------------------------------------------------------------------------
// Module cache and runner

struct tagTKAVInst {
    QString name;        // upper case, ending in ".MAC"
    qint64 fileTime = 0; // at the last compile
    qint64 fileSize = 0;
    KavInstance *instance = nullptr;
    uint8_t compiled = 0; // its address is the engine's user data of the instance
    QByteArray currentOutputName;
    QByteArray baseOutputName;
    FILE *currentStream = nullptr;
    FILE *baseStream = nullptr;
};

using KavAuxProc = bool (*)(tagUserParm &args);

class CKAVCachedList {
public:
    using ViewCallback = std::function<void(const QString &fileName)>;

    explicit CKAVCachedList(ViewCallback view);
    ~CKAVCachedList();
    CKAVCachedList(const CKAVCachedList &) = delete;
    CKAVCachedList &operator=(const CKAVCachedList &) = delete;

    bool ToggleDebugMode();
    bool debugMode() const { return debugMode_; }
    tagTKAVInst *GetRecord(int index) const;
    tagTKAVInst *CurrentRecord() const { return GetRecord(currentIndex_); }
    int count() const { return int(records_.size()); }

    QByteArray MakeOutputName(const QString &module);
    bool OpenOutput(const QString &module);
    bool OpenHeldOutput(const QString &module);
    bool HoldOutput();
    void ReleaseOutput();
    void CloseOutput();
    QString outputFileName() const;
    bool outputHeld() const { return outputHeld_; }

    bool SelectModule(const QString &name);
    bool CompileModule(const QString &name);
    bool PrepareModule(const QString &name);
    bool LoadModule(const QString &name) { return PrepareModule(name); }
    void DropInstance();
    void Clear();

    bool RunProcedure(const QString &module, const QString &procedure, tagUserParm *args);
    bool RunFunction(const QString &module, const QString &procedure, tagUserParm *args,
                     KavValue *result);
    bool RunWithHelper(const QString &module, KavAuxProc helper, tagUserParm &args);

    // The last outermost run could not find or compile its module, failed or was stopped (a
    // procedure that answered false did not fail).
    bool lastRunFailed() const { return lastRunFailed_; }
    // Compiles during the current run call (tests and the step engine read it).
    bool compiledNow() const { return compiledNow_; }
    int compileCount() const { return compileCount_; }

private:
    struct RunState;
    enum class RunKind { Procedure, Function, Helper };
    bool run(RunKind kind, const QString &module, const QString &procedure, tagUserParm *args,
             KavValue *result, KavAuxProc helper);
    bool runBody(RunKind kind, const QString &procedure, tagUserParm *args, KavValue *result,
                 KavAuxProc helper);
    void failRun(tagTKAVInst *rec, tagUserParm *args);
    bool compileBody(tagTKAVInst *rec, const QString &name);

    ViewCallback view_;
    qint64 sessionId_ = 0;
    QString outputDir_;
    bool compiledNow_ = false;
    bool outputHeld_ = false;
    int currentIndex_ = -1;
    bool debugMode_ = false;
    QByteArray outputFileName_;
    FILE *outputStream_ = nullptr;
    int compileCount_ = 0;
    int runDepth_ = 0;
    bool clearPending_ = false;
    bool lastRunFailed_ = false;
    bool bodyFailed_ = false;
    std::vector<std::unique_ptr<tagTKAVInst>> records_;
};

// The process's module cache; created by the main window after the binding is loaded.
extern CKAVCachedList *KavCache;

// Closes the current module's redirected output and returns it to the run's own file.
void CloseRedirectedStream();

// "Сброс контекста": recompile modules at every run (outside step transactions).
extern bool DropMacroContext;

// ---------------------------------------------------------------------------------------
// Engine messages

int32_t EngineMessage(int32_t message, void *request, void *data);
int32_t MacroPrintCallback(const char *text);
// Writes engine text (engine code page) to the current module's output; 0 or -1.
int MacroPrint(const QByteArray &text, bool toErrorStream);
// Logs the text and writes it to the module's base output.
void MacroPrintError(const QString &text);
// The engine errors collected since the last compile started.
QString AccumulatedEngineErrors();

// ---------------------------------------------------------------------------------------
// Engine values as Variants

// Integer as a 32-bit integer; double; string recoded from code page 866; bool as the integer 0
// or 1; date and timestamp as date-times, time as a time; every other kind unassigned.
QVariant KavValueToVariant(const KavValue *value);

// ---------------------------------------------------------------------------------------
// Registration of built-ins

// Message 11 and 116 of a new module instance.
int32_t RegisterBuiltins(int32_t message, void *request);
// Other subsystems add their built-ins, classes and providers once at start; every new module
// instance then registers them in order: row * 10 + position of the registration table (rows 1
// to 38; a registrar checks its own conditions such as NOFERROWIN or FRNABS), 390 and above
// after the table (the dialog built-ins).
using BuiltinRegistrar = void (*)();
void AddBuiltinRegistrar(int order, BuiltinRegistrar registrar);
// Puts the handler in place of the engine's own built-in of that name.
bool ReplaceBuiltin(const char *name, KavStdProc handler);

// ---------------------------------------------------------------------------------------
// Links to parts of the program that the bridge calls but does not own. Where a link is unset
// the data module's shared session and the event journal stand in, or the bridge answers as
// when there is nothing to work with.

struct MacroLinks {
    // The shared session of the main thread: rolled back after every run and on engine errors,
    // never while a step transaction is active.
    std::function<bool()> sessionInTransaction;
    std::function<void()> rollbackSession;
    // The database session id in the names of output files (the process id when unset).
    std::function<qint64()> sessionId;
    // The foreign core-banking SQL rollback (FRNABS with its session state 2).
    std::function<void()> foreignRollback;
    // A journal event (code, text, sender user): a module that does not compile.
    std::function<void(int code, const QString &text, const QString &user)> journalEvent;
    // Whether a finished run's output is shown (unset: whenever the run is not headless).
    std::function<bool()> mainWindowVisible;
    // Wraps a document into a new macro object (count 1), restricted inside step transactions;
    // null when it cannot.
    std::function<KavObject *(TDoc *doc, bool restricted)> wrapDocument;
    // Opens the bank calendar window of a calendar's key, not modal; errors propagate.
    std::function<void(int calendarId)> showCalendar;
    // The output viewer's "...": the user picks a printer escape sequence from the reference
    // book SESC, positioned on the current code; its code and escape text, or nothing.
    std::function<std::optional<std::pair<QString, QString>>(const QString &currentCode)>
        chooseEscape;
    // The debugger link (unset: the bridge's own link to libkavdbg.so).
    std::function<void *(KavInstance *instance, void *dbgInterface)> createDebugBridge;
    std::function<int(void *bridge, void *request)> runDebugSession;
    std::function<void(void *bridge, void *request)> notifyDebugger;
    std::function<void(void *bridge)> freeDebugBridge;
};
MacroLinks &macroLinks();

// Frees the layout cache of the macros' record buffers (the main window, when it closes).
void FreeKavStructs();

// The document object of macros: registers "DocChangeForm", sets macroLinks().wrapDocument and
// the documents' macro runs (documentMacroLinks). Called once at start-up.
void RegisterDocumentMacros();
// Sets the step engine's macro runs and progress window (stepLinks). Called once at start-up.
void RegisterStepMacros();

// The file name of a macro module as the cache finds and keeps it: upper case, with ".MAC"
// appended when the name has none.
QString MacroModuleFileName(const QString &module);
// Whether the procedure of the module calls a method of a document that needs the signing key
// (SetSign, ChkSign), itself or through a function of the same module it names: read from the
// module's text, names in any letter case, comments left out. A call through another module or
// under a name built at run time is not seen; a module not found calls none. Main thread only.
bool MacroProcedureCallsSigning(const QString &module, const QString &procedure);

// ---------------------------------------------------------------------------------------
// Run entry points: true unless the module cannot be found or compiled, the run fails, or the
// procedure returns the bool false.

bool RunMacro(const QString &module, const QString &procedure);
bool RunMacroInt(const QString &module, const QString &procedure, int value);
// A returned object's reference passes to the caller through out.
bool RunMacroIntObj(const QString &module, const QString &procedure, int value, KavObject **out);
// The document of a document object a macro returned; null for an object of another class.
TDoc *MacroObjectDocument(KavObject *obj);
// Gives up the caller's reference to an object a macro returned.
void ReleaseMacroObject(KavObject *obj);
bool RunMacroIntStrStr(const QString &module, const QString &procedure, int value,
                       const QString &text1, const QString &text2);
// A generic record received from another installation: the sender's node number, the record
// letter and the record's text, which the procedure gets in code page 866 whatever KAVCODEPAGE
// says.
bool RunMacroGateRecord(const QString &module, const QString &procedure, int node,
                        const QString &letter, const QString &text);
bool RunMacroStr(const QString &module, const QString &procedure, const QString &text);
bool RunMacroDate(const QString &module, const QString &procedure, quint32 packedDate);
bool RunDocMacro(const QString &module, const QString &procedure, TDoc *doc);
bool CallDocMacro(const QString &module, const QString &procedure, TDoc *doc);
bool RunDocMacroObj(const QString &module, const QString &procedure, TDoc *doc, KavObject **out);
bool RunDocMacroStr(const QString &module, const QString &procedure, const QString &text,
                    TDoc *doc);
// The length of the returned string (stored in out), 0 otherwise.
int RunDocMacroIntStr(int value, const QString &module, const QString &procedure, TDoc *doc,
                      QString *out);
bool RunMacroWithGlobalDoc(const QString &module, const QString &procedure, KavRecordDesc *buffer,
                           TDoc *doc, quint32 packedDate);

// Prints the documents of a list's selected rows (PrintRow, documents.h) through their forms'
// print macros into one output file.
void PrintDocumentsByMacro(const QList<PrintRow> &rows, bool selection,
                           const PrintOneDocument &print);

// ---------------------------------------------------------------------------------------
// The macro status text in the main window's status bar and the one progress window.

// The main window registers its status bar (panels sbPanel0..2) at the end of its
// construction; the status operations act on panel 1 and do nothing without it.
void RegisterStatusBar(QStatusBar *bar);
void SetStatusText(const QString &text);
QString GetStatusText();
void SaveStatusText();
void RestoreStatusText();
// Closes an open progress window and shows a new one (the status text is not shown).
void ProgressOpen(int maximum, const QString &statusText, const QString &caption);
// Sets the bar when a window is open and lets waiting events through in every case.
void ProgressSetPosition(int position);
void ProgressClose();
bool ProgressIsOpen();

// ---------------------------------------------------------------------------------------
// Stopping a running macro. The engine asks the program every few instructions (message 120)
// whether the run goes on; the answer is the stop request. Esc in the progress window (or in
// the status window that a run longer than MacroStatusWindowDelay milliseconds shows) sets it
// in the interactive program; the program's termination signals set it, and the termination
// request. A stopped run fails like a run with an error ("Выполнение макроса прервано").

void RequestMacroStop();
bool MacroStopRequested();
// A termination signal arrived: the running macro stops and the program ends after it.
bool TerminationRequested();
// Sets the stop and the termination request; safe in a signal handler.
void RequestMacroTermination();
// A program started again in the same process runs its macros again.
void ForgetMacroTermination();
extern int MacroStatusWindowDelay;
// Around every run of the module cache: the outermost run clears the stop request.
void MacroRunStarted();
void MacroRunEnded();
// The answer to the engine's poll; lets events through in the interactive program.
int32_t MacroPoll();
// The pause of a macro: waits, letting events through in the interactive program, and ends at
// once when the run is asked to stop (Esc, the progress window's "Отмена", a signal).
void MacroWait(int milliseconds);

// ---------------------------------------------------------------------------------------
// Output viewer

// Closes an open viewer, opens a new one on the file and loads its text before it returns.
void ShowOutputFile(const QString &fileName);
void ViewTextFile(const QString &path);
// Offers the file as the attachment of a new mail shown to the user (the desktop's mail
// program); false when none could be started.
bool SendMailWithAttachment(const QString &subject, const QString &path);
// The output viewer that shows a file now (each file shown replaces it), null before the first.
QWidget *CurrentOutputViewer();
