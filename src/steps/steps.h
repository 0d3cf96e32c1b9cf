// Services of the step engine to the other subsystems: the step list of the background cycle,
// the coordinated transaction and the state the macro built-ins share with the steps.
#pragma once

#include <QDateTime>
#include <QString>
#include <QVector>
#include <QtGlobal>
#include <functional>

class QObject;
class TDoc;
class TSMDBGrid;
struct ParamList;
struct KavRecordDesc;
namespace db {
class DataSet;
class Session;
} // namespace db

// The code of the right to run the background processing, its steps included (SRIGHT.CODE).
constexpr int BackgroundRightCode = 130;
// Whether the user of the session (its context's, signed on now) holds that right, asked on the
// session itself: a worker thread or a connection of the IP host asks on its own.
bool HoldsBackgroundRight(db::Session &session);

// Loads the automatic steps of this workstation for one source state (0: every state) and
// answers the number of step rows loaded; frees the previous list first. Throws AppError for
// an ARMS piece that is no number; database errors pass to the caller.
int LoadSteps(int stateCode);
// True while the step list has an entry.
bool StepsLoaded();
// One pass over the loaded step list; the failure of one step is logged and the pass goes on.
void RunSteps();
// How many times a step failed in this program: a kind's error line (a lock waited for past its
// time-out, a statement refused), a document a per-document step could not take or move, a
// worker's batch that failed. A headless step run that sees it grow did not do all its work.
int StepFailureCount();
void NoteStepFailure();
// Stops every step worker thread, waiting for each within its limits, and frees the list.
void FreeSteps();
// Waits until every step worker of the process has ended (a headless run before it exits).
void WaitStepWorkers();
// The end of the program's step workers, whichever step list started them: with letThemFinish
// (a headless run's job) it first waits until they have done their work or an end is requested;
// then it tells those still running to stop, breaking their statements, waits for them a bounded
// time and frees the step list. Finished: no worker had to be stopped; Stopped: some were
// stopped before their work was done and have ended; Left: some did not end in time (the
// process must then end without releasing what they use).
enum class StepWorkersEnd { Finished, Stopped, Left };
StepWorkersEnd EndStepWorkers(bool letThemFinish);
// Asks EndStepWorkers, waiting or about to wait, to stop the workers now (any thread).
void RequestStepWorkersEnd();

// Parameters of a send step (kind 201): 1 documents, 2 receipts; the record types and the two
// signature kinds.
struct prmSend {
    int SendKind = 0;
    QString RecKind;
    QString ExtRecKind;
    int Id_sSign1 = 0;
    int Id_sSign2 = 0;
};
// The exchange's send step, set by the exchange at start-up: writes the documents or receipts
// of the source state into the gate buffer without committing; the runner commits. Null: the
// send step fails with its error line.
using SendStepFn = void (*)(int stateFrom, int stateToOk, const prmSend &params);
extern SendStepFn SendStepHook;

// The outcome of the current per-document step (main thread only).
struct TStepResult {
    int NextState = 0; // SSTATE id the document moves to
    int Error = 0;     // SERROR id recorded with the change or the failure, 0: none
    QString Comment;   // comment recorded with the change or the failure
    QDateTime Date;    // history date handed to the state change; null: none
};
extern TStepResult StepResult;

// The posting of the current document as the initialisation macro may change it (main thread
// only): the value date and the credit side's account, correspondent, scheme, account kind and
// currency.
struct TPostingContext {
    quint32 PostingDate = 0; // packed date, 0: none
    QString AccCurrAmount;
    int CorrId = 0;
    int SchemeId = 0;
    int AccKindId = 0;
    int CurrencyId = 0;
};
extern TPostingContext PostingContext;

// A message for the user shown after the coordinated transaction ends (main thread only).
extern QString DeferredMessage;
// Set by a macro inside a document's transaction: take no further document of the state.
extern bool StepStopRequested;

// The coordinated transaction over the posting engine, the foreign core banking system and the
// shared session. TrnCommit and TrnRollback answer true when the outside systems did.
bool TrnBegin();
bool TrnCommit();
bool TrnRollback();
// Runs the callback between TrnBegin and TrnCommit (0) or TrnRollback (anything else):
// TrnNotBegun when the transaction could not begin, -1 when the callback threw, else the
// callback's answer.
constexpr int TrnNotBegun = -2;
using TrnCallback = int (*)(void *context, TDoc *document);
int RunInTransaction(TrnCallback callback, void *context, TDoc *document);
using TrnArgsCallback = int (*)(TDoc *document, QString text1, QString text2, QString text3);
int RunInTransactionArgs(TrnArgsCallback callback, TDoc *document, QString text1, QString text2,
                         QString text3);

// The error id of an error code (QVT_COMMON.GET_ERRORID_BY_CODE), 0 with a log line when none.
int ErrorIdByCode(int code);

// Visas on the documents of a list: the rows (document id and record version) go to
// TMP_PAYM_VISA in loads of at most VisaLoadRows, then one server call gives the visa of the
// type (empty reason) or refuses them with the reason, and the shared session commits.
struct TID_VR {
    qint64 id = 0;
    qint64 vr = 0;
};
inline constexpr int VisaLoadRows = 301;
// Empties TMP_PAYM_VISA in the caller's unit of work; raises " Выполнение процедуры DELETETMP " +
// the error.
void CleanVisaTable();
// VS_STEPVISANO or VS_STEPVISAOK in the caller's unit of work, its message logged; raises
// " Выполнение процедуры VS_STEPVISA.. " + the error.
void ApplyVisa(bool refusal, int visaType);
// The marked rows of a list's data set (its current row when none is marked), with a progress
// window; raises on failure. keyColumn names the document id; FIELDVERSION the version.
// The window is the one the command came from (see StepNextGroup).
void VisaGroup(const QObject &window, const QString &keyColumn, db::DataSet &dataSet,
               const QVector<int> &markedRows, int targetState, int visaType,
               const QString &reason);
// One opened document: failures are logged and shown; RefreshRequested tells the outcome.
void VisaDocument(const QObject &window, int targetState, int visaType, TDoc *document,
                  const QString &reason);

// The modal screens of the main window: visa types and their rules; the step settings list
// (the caller reloads the step list after it). Errors are shown inside.
void ShowBusinessRules();
void ShowStepSettings();

// Creates and shows the positioning screen of a menu item, modeless.
void OpenPositioning(int menuItemId);
// "Справка по корсхемам": the state's payment documents counted and summed by currency and
// outgoing scheme; on a chosen row true with its currency, outgoing currency and scheme (0 for
// an empty value), otherwise false with the three left as they were.
bool PickCorrSchemeSummary(int state, qint64 &currency, qint64 &currencyOut, qint64 &scheme);

// The users' next and back steps of a document list whose menu item names the target states.
// What a list hands to StepNextDocument or StepBackDocument through RunInTransaction: its data
// set positioned on the document's row, the menu item's launch parameters and the comment
// (the refusal reason of back, empty for next).
struct LIST_STEP_PARMS {
    db::DataSet *DataSet = nullptr;
    const ParamList *Params = nullptr;
    QString Comment;
};
// A user's command that moves, visas or refuses documents names the window it came from: its
// units act for the window (db::ActingFor), so that each asks the right the window acts under
// after its locks and before anything is kept, and a refusal keeps nothing.
//
// Moves the marked rows of the grid (the current row when none is marked) to ID_SSTATENEXT
// after the question "question ? ": in one coordinated transaction through TMP_STEPDOC when the
// item names no macro and no sign type for next, else document by document. Busy is set while
// it runs. Raises the database's error of the mass route and CheckSepSendSupported's.
void StepNextGroup(const QObject &window, const QString &keyColumn, db::DataSet &dataSet,
                   TSMDBGrid *grid, const QString &question, const ParamList &params);
// The same to ID_SSTATEBACK with a refusal reason asked from the user.
void StepBackGroup(const QObject &window, const QString &keyColumn, db::DataSet &dataSet,
                   TSMDBGrid *grid, const ParamList &params);
// The step of a card closed with next (1) or back (2) over a document of the window's list:
// the item's macro compiled, the back reason asked, the document moved in its own coordinated
// transaction; after next the send check.
void StepCardResult(const QObject &window, int result, TDoc *document, db::DataSet *list,
                    const ParamList &params);
// Callbacks of RunInTransaction (context: LIST_STEP_PARMS): 0 when the document moved and its
// row left the list, -1 when it did not (the reason logged or in DeferredMessage).
int StepNextDocument(void *context, TDoc *document);
int StepBackDocument(void *context, TDoc *document);
// The keys the item's next or back step over the documents needs, asked for before their
// coordinated transactions begin, so that no key dialog stands while the shared session holds
// what the step's macro wrote: the signing key when the step signs or its macro calls a signing
// method, and for next the keys of the documents' signatures. The caller's SignInRound
// keeps a key refused here from being asked again inside a transaction.
void SignInForUserStep(const ParamList &params, bool back, const QList<qint64> &documents);
// The signature rule of a move a user or a macro makes of one opened document, checked in the
// move's own transaction on the record as that transaction reads it: every signature the
// document holds must check (none is asked when its form keeps none). Empty when the document
// may move; otherwise the refusal, naming the document, which is logged (one that cannot be
// judged now is counted for the round's line instead).
QString SignatureRefusal(TDoc *document);
// Compiles a step's macro module before any document is touched: true when file or procedure
// is empty or the module compiled (its output shown).
bool CompileStepMacro(const QString &file, const QString &procedure);
// Compiles a module without running anything: false for an empty name or a failed compile.
bool CompileMacroFile(const QString &file);
// Raises "Функционал отправки в СЭП не не реализован" when the item asks for ISSEP.
bool CheckSepSendSupported(const ParamList &params);

// What the subsystems above lend to the step engine, set at start-up: the macro runs and the
// progress window by the macro bridge (RegisterStepMacros), the visa rule check by the shell.
// Unset, a run fails, no progress window is shown and rules are not checked.
struct StepLinks {
    std::function<bool(const QString &module, const QString &procedure)> runMacro;
    std::function<bool(const QString &module, const QString &procedure, const QString &text)>
        runMacroStr;
    // The posting initialisation macro with the posting record and the document as globals.
    std::function<bool(const QString &module, const QString &procedure, KavRecordDesc *record,
                       TDoc *doc, quint32 packedDate)>
        runMacroWithGlobalDoc;
    // Compiles the module once with its output open: StepModuleCompiled, or why not.
    std::function<int(const QString &module)> compileModule;
    // Whether the procedure calls a signing method of a document (MacroProcedureCallsSigning).
    std::function<bool(const QString &module, const QString &procedure)> procedureCallsSigning;
    // Whether the last run could not find or compile its module, failed or was stopped; a
    // procedure that answered false did not fail.
    std::function<bool()> macroRunFailed;
    std::function<void(int maximum, const QString &statusText, const QString &caption)>
        progressOpen;
    std::function<void(int position)> progressSetPosition;
    std::function<void()> progressClose;
    // The error of a visa rules text, empty when the rules are sound.
    std::function<QString(db::Session &session, const QString &rules)> checkVisaRules;
};
StepLinks &stepLinks();
enum : int { StepModuleCompiled = 0, StepModuleNoOutput = 1, StepModuleNotCompiled = 2 };

// Lends the group steps, the card's step, the visas and the positioning screen to the document
// lists (documentStepLinks()). Called once at start-up.
void RegisterDocumentSteps();
