// The step list of this workstation: one node per source state with its step and the kind's
// parameters, and the worker thread of a threaded stored-procedure step.
#pragma once

#include "steps.h"

#include "db/session.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

namespace db {
class Pool;
class Session;
} // namespace db

// Step kinds (SSTEP.CODE).
enum StepKindCode : int {
    KindVisaAnalysis = 1,
    KindRouting = 3,
    KindStoredProc = 4,
    KindMassMacro = 10,
    KindPosting = 101,
    KindDocMacro = 102,
    KindSend = 201,
};

struct prmCheckVisa {
    int ID_SState_Yes = 0;
    int ID_SState_No = 0;
    QString MacroFile; // kind 4: the package
    QString MacroProc; // kind 4: its function
};

struct prmMacro {
    QString MacroFile;
    QString MacroProc;
};

struct prmProv {
    QString MacroFile;
    QString MacroProc;
    int Id_sTSch_Dt = 0;
    int DtAccSchCode = 0;
    int Id_sAcc_Dt = 0;
    int DtAccKindCode = 0;
    QString DtAccK;
    int Id_sTSch_Ct = 0;
    int CtAccSchCode = 0;
    int Id_sAcc_Ct = 0;
    int CtAccKindCode = 0;
    QString CtAccK;
};

class TStepThreed;

struct StepRec {
    int StepKind = 0;
    QString KindName; // SSTEP.TEXT
    int ID_SState_ToOk = 0;
    int ID_SState_ToFoo = 0;
    int ID_SSign_Check = 0;
    int ID_SSign_Post = 0;
    bool IsTreed = false;
    int CountDoc = 0;
    int Timeout = 0;
    bool DetailReport = false;
    // The live worker, guarded by lock; the worker clears it at its end when it still points
    // to itself. A worker shares ownership of its step, so a detached step outlives it.
    std::shared_ptr<TStepThreed> worker;
    std::mutex lock;
    std::variant<std::monostate, prmCheckVisa, prmMacro, prmProv, prmSend> params;

    template <typename T> const T *param() const { return std::get_if<T>(&params); }
};

struct StepStateNode {
    int ID_nStep = 0;
    int ID_SState_From = 0;
    int StateCode = 0;
    std::shared_ptr<StepRec> step;
};

// "Cостояние -" with a Latin C, as every state line of the step engine begins.
inline QString StateLinePrefix(int code) {
    return QStringLiteral("Cостояние -") + QString::number(code);
}

// The worker thread of a threaded stored-procedure step, on its own pooled session.
class TStepThreed : public std::enable_shared_from_this<TStepThreed> {
public:
    TStepThreed(int stateId, int stateCode, std::shared_ptr<StepRec> step,
                std::shared_ptr<db::Session> session, const db::Pool *pool,
                db::PackageContext program);
    // Starts the thread (detached; it keeps itself alive until Execute returns).
    void Start();
    void Terminate() { terminated_ = true; }
    bool Terminated() const { return terminated_; }
    // Breaks the statement running on the worker's session.
    void BreakExecution();
    bool Finished() const { return finished_; }
    QDateTime StartWork() const;
    QDateTime EndWork() const;

private:
    void Execute();

    const int stateId_;
    const int stateCode_;
    const std::shared_ptr<StepRec> step_;
    const std::shared_ptr<db::Session> session_;
    const db::Pool *const pool_;
    const db::PackageContext program_; // the context the worker's session works in
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::atomic<qint64> startWork_, endWork_; // ms since the epoch
};

// The batch loop of a stored-procedure step on a session: PrepareTMPDoc, the step's function,
// MassChangeState, the detail lines and the commit, until nothing new is offered, the function
// answers -1 or stop() says so. Each committed batch calls committed(). True when it ended by
// itself (nothing left, the function's -1, the user's right); false when stop() ended it.
struct ProcBatchRun {
    db::Session &session;
    int stateId;
    int stateCode;
    const StepRec &step;
    std::function<void(const QString &)> log;
    std::function<bool()> stop;
    std::function<void()> committed;
    bool inWorker = false;
    // In a worker: the user whose background cycle started it. Batches go on in the name of the
    // user signed on at each batch; another user must hold the right to run them himself.
    QString startedFor;
    bool run();
};

// The document as the posting reads and writes it: fields by their list alias ("PAYM8AMOUNT").
struct PostingDocument {
    qint64 id = 0;
    int nodeId = 0;
    int nodePaymentId = 0;
    bool isInf = false;
    bool dc = false;
    std::function<QVariant(const QString &field)> get;
    std::function<void(const QString &field, const QVariant &value)> set;
    TDoc *doc = nullptr; // handed to the initialisation macro
};
// Posts the document by the step's account schemes through the posting engine or FrnAbs;
// false with StepResult's error and comment on failure (except after a refusing macro).
bool PostDocument(const StepRec &step, PostingDocument &document);
QString CorrAccountByScheme(int schemeId, int accountKindId);
QString CurrencyCode(int currencyId);

// What an automatic step does with a document once its signature condition is checked: it goes
// on; it waits where it is (not signed yet, its signatures cannot be judged now — counted for the
// round's line —, or changed meanwhile); or it fails, logged, and goes to ID_SState_ToFoo with
// the reason (it stays when the step names no such state).
enum class StepSignAction { Go, Wait, Fail };
// A received payment a step has sent to its failure state is refused by this installation: the
// node it came from is told, with the reason, instead of waiting for a receipt that never comes.
// Nothing for a payment of this installation's own or no longer in that state.
void TellSenderRefused(db::Session &s, qint64 id, int state, const QString &reason);
struct SignCheck;
StepSignAction StepSignatureAction(const StepStateNode &node, const SignCheck &check);
// The signature condition of a step (ID_SSign_Check), before a set-based kind acts: every
// document of the source state is checked for a signature of that type and handled as
// StepSignatureAction says; those that pass go to TMP_STEPSIGN at their record version, the only
// documents the kind then takes (P_CHECKED). Commits on the main session.
void CheckStateSignatures(const StepStateNode &node);
// True, with a log line, when the step asks for a signature check that its kind cannot make
// (routing, send, a stored procedure in its own thread): such a step does not run.
bool StepSignatureCheckUnsupported(const StepStateNode &node);
// The documents a users' visa or step left alone, each reason naming its document.
struct RefusedDocuments {
    QStringList signatures; // missing or failing signatures
    QStringList unjudged;   // signatures that cannot be checked now
    QStringList causes;     // why they cannot, each once
    QStringList changed;    // changed since the list was read
    bool isEmpty() const { return signatures.isEmpty() && unjudged.isEmpty() && changed.isEmpty(); }
};
// The users' visa and posting: every document of the work table (ID_PAYM, VR) is checked for
// its signatures at that version; each one that does not check, or is no longer at that
// version, leaves the table. Does not commit.
RefusedDocuments RefuseUnsignedRows(const QString &table);
// Tells the user which documents the action left alone and why, a box for each kind of reason
// (a log line when headless).
void ShowRefusedDocuments(const QString &action, const RefusedDocuments &refused);

// Whether the coordinated transaction's work may be kept: the window the command came from still
// acts under its right (db::askActing), asked after every lock the work took and before any
// system keeps it; the background processing asks nothing here. On a refusal the refusal is the
// message the rollback shows, the command takes no further document and its list is read again.
bool ActingRightHolds();

// The loaded list, in source-state code order (main thread only).
const std::vector<StepStateNode> &CurrentStepList();

// Kinds of the runner (runner.cpp, stepthreed.cpp, perdoc.cpp).
void RunVisaAnalysis(const StepStateNode &node);
void RunRouting(const StepStateNode &node);
void RunStoredProcMain(const StepStateNode &node);
void RunMassMacro(const StepStateNode &node);
void RunSend(const StepStateNode &node);
void SuperviseThreadedStep(const StepStateNode &node);
void RunPerDocument(const StepStateNode &node);
// Counts a failure of the node's step and names the step in the log; the line saying why is
// written before it by whoever found it.
void FailStep(const StepStateNode &node);
// Asks the step's worker to stop and waits for it (30 × 300 ms); false when it did not end.
bool StopWorker(StepRec &step);

// The step engine's macro runs through stepLinks(): false (or nothing) when unset.
bool StepRunMacro(const QString &module, const QString &procedure);
bool StepRunMacroStr(const QString &module, const QString &procedure, const QString &text);
bool StepRunMacroWithGlobalDoc(const QString &module, const QString &procedure,
                               KavRecordDesc *record, TDoc *doc, quint32 packedDate);
int StepCompileModule(const QString &module);
// Whether the step engine's last macro run failed rather than refused (true when unset).
bool StepMacroRunFailed();
void StepProgressOpen(int maximum, const QString &statusText, const QString &caption);
void StepProgressSetPosition(int position);
void StepProgressClose();
