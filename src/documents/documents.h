// Documents and signing: the services the other subsystems use.
#pragma once

#include "cardbind.h"
#include "crypt_abi.h"
#include "frmaket.h"

#include "forms/forms.h"

#include <QBuffer>
#include <QByteArray>
#include <QDateTime>
#include <QFont>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace db {
class DataSet;
class Query;
struct ColumnInfo;
} // namespace db

class QIODevice;
class QObject;
class QStyledItemDelegate;
class QWidget;

// One loaded crypto plug-in library with its entry points, sign-in state and buffers. Every
// call into the library is made between Lock() and Unlock().
class CryptPlugin {
public:
    CryptPlugin *Next = nullptr; // next record in load order
    QString Name;                // MODULE upper-cased, cut before the first "."
    QString Info;                // description written by _CryptInit
    void *Library = nullptr;     // stays loaded for the process
    CryptUpFn CryptUp = nullptr;
    CryptDownFn CryptDown = nullptr;
    CryptSignFn CryptSign = nullptr;
    CryptCheckFn CryptCheck = nullptr;
    CryptCryptFn CryptCrypt = nullptr;
    CryptUnCryptFn CryptUnCrypt = nullptr;
    CryptErrorFn CryptError = nullptr;
    CryptInfoFn CryptInfo = nullptr; // optional
    // Optional, all four or none: the exchange's own calls with the key kept at the plug-in's
    // first sign-in (NodeKept), which another user's sign-in later does not replace.
    CryptNodeKeepFn NodeKeep = nullptr;
    CryptSignFn NodeSign = nullptr;
    CryptCryptFn NodeCrypt = nullptr;
    CryptUnCryptFn NodeUnCrypt = nullptr;
    bool NodeKept = false;
    int32_t LoginKind = 0; // CRYPT_LOGIN_*
    int Id = 0;            // ID_SCRYPTOSYS
    bool SignedIn = false;
    QString UserText;      // key id of the key signed in now, empty while none is
    QString SignInFailure; // why the last sign-in did not open the key; empty after one that did
    QString MacroModule;   // text-preparation macro, empty when none
    QString MacroProc;
    int32_t SignatureSize = CRYPT_DEFAULT_SIGNATURE_SIZE;
    int32_t KeyIdSize = CRYPT_DEFAULT_KEYID_SIZE;
    QByteArray SignatureBuffer; // SignatureSize bytes after a sign-in
    QByteArray KeyIdBuffer;     // KeyIdSize bytes after a sign-in, "null" at first

    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }
    // The message _CryptError gives for a result, decoded from code page 1251. Call it under
    // the lock or after it, as the caller's protocol says; it never writes past its buffer.
    QString ErrorText(int32_t result) const;
    // Signs out (_CryptDown under the lock); the user text and buffers stay.
    void SignOut();

private:
    QMutex mutex_;
};

// Holds a plug-in's lock for a scope.
class CryptPluginLock {
public:
    explicit CryptPluginLock(CryptPlugin &p) : p_(p) { p_.Lock(); }
    ~CryptPluginLock() { p_.Unlock(); }
    CryptPluginLock(const CryptPluginLock &) = delete;
    CryptPluginLock &operator=(const CryptPluginLock &) = delete;

private:
    CryptPlugin &p_;
};

// The loaded plug-ins in load order, and the active one (none until loaded). Written only by
// LoadCryptoPlugins.
extern std::vector<std::unique_ptr<CryptPlugin>> CryptPlugins;
extern CryptPlugin *ActiveCryptPlugin;

// One SCRYPTOSYS row as the loading reads it.
struct CryptoSysRow {
    int Id = 0;
    int Code = 0;
    int IsGeneral = 0;
    QString Module;
    QString Text;
};

// Reads SCRYPTOSYS by CODE on the shared session (an empty table gets its C_ZERO row,
// committed) and loads the plug-ins. Raises AppError only for several protected plug-ins in
// the headless run.
void LoadCryptoPlugins();
// The loading and the choice of the active plug-in for rows already read.
void LoadCryptoPluginRows(const QList<CryptoSysRow> &rows);

// An empty name gives the active plug-in; otherwise the first of that name (any case).
CryptPlugin *FindCryptPlugin(const QString &name);
// 0 gives the active plug-in.
CryptPlugin *FindCryptPluginById(int id);
QString CryptPluginKeyText(const QString &name);
// The plug-in's text for a result (as it stands, code page 1251), or the registry's own text
// in code page 866.
QByteArray CryptPluginMessage(const QString &name, int code);

// Signs one plug-in in; batch takes /U and /C instead of asking. A run where nobody can answer
// the dialog (headless, /B, no display) never shows it: it signs in as in batch, and a value the
// plug-in needs that the command line lacks fails with a log line naming it.
bool InitCryptPlugin(CryptPlugin *plugin, bool batch);
// What a sign-in dialog shown at the screen answers; set by tests in place of a person. While set,
// the dialog counts as one a person can answer and is handed to the hook instead of being shown:
// true accepts what the hook put into its fields, false is "Отмена".
class TfrmSignInit;
using SignInDialogHook = std::function<bool(TfrmSignInit &dialog)>;
void SetSignInDialogHook(SignInDialogHook hook);
bool CheckActiveCryptPlugin();
bool InitAllCryptPlugins();
// The exchange can sign and encipher now without asking anyone: the active plug-in keeps the
// installation's exchange key or has a key signed in.
bool ExchangeKeyReady();
// A key dialog stands open, waiting for its user's answer (main thread): the timer's cycles do
// no more than their exchange meanwhile. Answers the number of the dialog shown last (each one
// shown takes the next, from 1), 0 when none stands.
quint64 KeyDialogWaiting();
// The active plug-in is signed out.
void SignOutActiveCryptPlugin();
// After a re-registration of the user: every signed-in plug-in is signed out, so that the next
// user signs with no key of the previous one.
void SignOutCryptPlugins();

// What checking a document's signatures finds. Checks: every signature asked for is there and
// verifies. Fails: a signature is there and does not verify, or one asked for is missing, or
// the signature cannot belong to this document (another document under its node and number).
// Unjudged: the signatures cannot be checked now (no plug-in signed in, no key opened, the
// plug-in's macro or the database failed); the document is neither good nor bad. Changed: the
// document is no longer at the version its list read.
enum class SignVerdict { Checks, Fails, Unjudged, Changed };
struct SignCheck {
    SignVerdict verdict = SignVerdict::Checks;
    QString text;         // why not, the document named; empty when it checks
    QString cause;        // Unjudged: why, the same for every document it holds back
    bool missing = false; // Fails: the document holds no signature asked for yet
    bool ok() const { return verdict == SignVerdict::Checks; }
};

// A background cycle or a user's command over many documents. While one lives, a plug-in whose
// sign-in failed or was cancelled is not asked again (the checks that need it cannot be judged),
// and the documents held back because their signatures could not be judged are counted by cause
// and logged once, when the outermost round ends. Main thread only.
class SignInRound {
public:
    SignInRound();
    ~SignInRound();
    SignInRound(const SignInRound &) = delete;
    SignInRound &operator=(const SignInRound &) = delete;
};
// While one lives no plug-in is signed in: a check that needs one not signed in yet cannot be
// judged now, and no key is asked for (a card showing its document's signatures). Main thread only.
class SignInWithheld {
public:
    SignInWithheld();
    ~SignInWithheld();
    SignInWithheld(const SignInWithheld &) = delete;
    SignInWithheld &operator=(const SignInWithheld &) = delete;
};
// The number of the outermost round alive now (each round gets a new one), 0 outside a round.
quint64 SignRoundSerial();
// A document held back because its signatures cannot be judged now: counted in the round, or
// logged at once outside one.
void NoteUnjudgedSignatures(const SignCheck &check);

// Compiles a plug-in's macro module through the macro cache; set by the macro bridge. Unset,
// a plug-in with a macro module cannot be made ready.
using CryptMacroCompiler = std::function<bool(const QString &module)>;
void SetCryptMacroCompiler(CryptMacroCompiler compiler);

// Runs a plug-in's text-preparation macro for a document (0 signing, 1 checking): the length
// of the text it returns, below 1 on failure; set by the macro bridge.
class TDoc;
using DocSignMacroRunner = std::function<int(int value, const QString &module,
                                             const QString &procedure, TDoc *doc, QString *out)>;
void SetDocSignMacroRunner(DocSignMacroRunner runner);

// One row of a list to print through its form's print macro: the document subsystem prints it
// (PrintDocumentRow: takes a pooled document, opens and prints it, clears its in-use mark).
struct PrintRow {
    int formId = 0;
    qint64 documentId = 0;
};
using PrintOneDocument = std::function<void(const PrintRow &row)>;

// What the macro bridge and the reference books lend to the documents and to the lists and steps
// above them, set at start-up (RegisterDocumentMacros, RegisterDocumentLookups). Unset, a macro
// run fails and nothing is shown.
struct DocumentMacroLinks {
    // A document macro procedure with the document as its argument (the card's initialisation
    // and print macros, the check before a commit, a step's macro).
    std::function<bool(const QString &module, const QString &procedure, TDoc *doc)> runDocMacro;
    std::function<bool(const QString &module, const QString &procedure, int value)> runMacroInt;
    // Runs a procedure with an integer; when it answers a document object, shows it to the
    // callback while the object lives.
    std::function<void(const QString &module, const QString &procedure, int value,
                       const std::function<void(TDoc *doc)> &returned)>
        runMacroForDocument;
    // The selected rows of a list through their print macros into one output file.
    std::function<void(const QList<PrintRow> &rows, bool selection, const PrintOneDocument &print)>
        printDocuments;
    std::function<bool(const QString &subject, const QString &path)> sendMailWithAttachment;
    std::function<void(int formId)> showReferenceBook;
    // The card's macros: a field's check with the name of its data-set column, and a card menu
    // item's macro, which may answer a document object, shown to the callback while it lives.
    std::function<bool(const QString &module, const QString &procedure, const QString &text,
                       TDoc *doc)>
        runDocMacroStr;
    std::function<bool(const QString &module, const QString &procedure, TDoc *doc,
                       const std::function<void(TDoc *doc)> &returned)>
        runDocMacroForDocument;
};
DocumentMacroLinks &documentMacroLinks();
bool RunDocumentMacro(const QString &module, const QString &procedure, TDoc *doc);

// Set while the step engine runs a macro or a posting inside its transaction, or a document's
// check before its commit runs: the macro bridge then neither commits nor rolls back the shared
// session.
extern std::atomic<bool> StepTransactionActive;

// The protocol file viewer with today's operation log file, modal; throws AppError when the
// file cannot be read.
void ShowProtocolFile();

// The loaded crypto plug-ins with their descriptions and sign-in states, modal, read only.
void ShowCryptoPluginList();

// The key permissions (NSIGN) with their editor, modal; layout and placement under "frmNSign".
void ShowKeyPermissions();
// The signatures stored for a document, with a check of the current one while a crypto
// plug-in is active; modal. Errors of the list's query pass to the caller.
void ShowDocSignatures(TDoc *doc);
// The visas of a document with their states in words, modal. Errors of the list's query pass
// to the caller.
void ShowDocVisas(TDoc *doc);

// What the step engine lends to the lists, set at start-up (RegisterDocumentSteps). Unset, the
// lists offer no step and no visa.
struct ParamList;
class TSMDBGrid;
struct DocumentStepLinks {
    // Each command names the window it came from: its units ask the right the window acts under.
    // The group steps of a list's marked rows (the current row when none is marked).
    std::function<void(const QObject &window, const QString &keyColumn, db::DataSet &list,
                       TSMDBGrid *grid, const QString &question, const ParamList &params)>
        nextGroup;
    std::function<void(const QObject &window, const QString &keyColumn, db::DataSet &list,
                       TSMDBGrid *grid, const ParamList &params)>
        backGroup;
    // A card closed with next (1) or back (2): the item's step for the document, whose row is
    // the list's current one.
    std::function<void(const QObject &window, int result, TDoc *doc, db::DataSet *list,
                       const ParamList &params)>
        cardResult;
    // Visas of the marked rows (the current row when none) and of one opened document.
    std::function<void(const QObject &window, const QString &keyColumn, db::DataSet &list,
                       const QVector<int> &marked, int targetState, int visaType,
                       const QString &reason)>
        visaGroup;
    std::function<void(const QObject &window, int targetState, int visaType, TDoc *doc,
                       const QString &reason)>
        visaDocument;
    std::function<void(int menuItemId)> openPositioning;
};
DocumentStepLinks &documentStepLinks();

// The document list of a form for a menu item (form 0: the form of table PAYM), and the visa
// work list of a menu item; both open modeless.
void ShowAllDocList(int formId, int menuItemId);
void ShowVisaWorkList(int menuItemId);
// A mark that changes whenever a document reaches a state (its newest history row), read on the
// shared session; database errors pass as db::DbError.
qint64 DocumentMovesMark();
// Every open document and visa list reads its rows again, keeping its current document: at
// once, or, while a modal window is open or the program is busy, once its window is active again.
void RefreshOpenDocumentLists();
// Whether the list of the document's menu item still shows the saved document: its state and
// the item's filter still hold (a document of no list is in it). Database errors pass as
// db::DbError.
bool DocumentInItsList(const TDoc &doc);
// The delegate of a payment list's grid: a row whose PAYM8ID_SERROR is set is written in red, in
// aqua while highlighted.
QStyledItemDelegate *NewErrorRowDelegate(db::DataSet *ds, QObject *parent);
// The visa summary of a state, modal: true and the chosen visa type when a row was chosen,
// otherwise false with the type left as it was.
bool PickVisaSummary(int state, int &visaType);
// A modal summary on the shared session from which the user picks a row (Enter, a double click
// or Edit; an empty summary picks nothing): prepare gives the data set its query and binds,
// opens it and sets the grid's columns; take reads the picked row. True when a row was picked.
// Placement, grid layout and tool bars are kept under key.
bool PickSummaryRow(const QString &key, const QString &caption, QSize size,
                    const std::function<void(TFGrid &grid, db::DataSet &data)> &prepare,
                    const std::function<void(db::DataSet &data)> &take);
// The documents-present monitor (one window; a second call brings it up), the choice of its
// menu items (true when a choice was saved) and whether the monitor is open.
void ShowDocPresenceMonitor();
bool ChooseHotMonitorMenus();
extern bool MonitorOpen;

// Linked lists and the linked card of a menu item (codes 22 to 24 of a list's or a card's menu).
// editMode 0 or more replaces the item's ISEDIT, -1 keeps it; sourceForm is carried, not used.
// Missing link settings raise AppError with the reason; no window stays then.
// Code 22: the documents of linkedForm whose TBNM_DN.CLNM2DN holds value (0: every document).
void ShowLinkedDocListByKey(int linkedForm, int menuItemId, int sourceForm, qint64 value,
                            const QString &TBNM_DN, const QString &CLNM1DN, const QString &CLNM2DN,
                            int editMode);
// Code 24: the documents of linkedForm whose key is CLNM2DN of the TBNM_DN rows with
// CLNM1DN = value.
void ShowLinkedDocList(int linkedForm, int menuItemId, int sourceForm, qint64 value,
                       const QString &TBNM_DN, const QString &CLNM1DN, const QString &CLNM2DN,
                       int editMode);
// Code 23: the card of the main document that document's field TBNM_DN "8" CLNM1DN names,
// modal and without steps.
void OpenLinkedDocCard(TDoc *document, int menuItemId, int linkedForm, const QString &TBNM_DN,
                       const QString &CLNM1DN, int editMode);
// Asks a payment's new priority: true and the value stored when the user confirmed one above 0.
bool AskPriority(int &priority);

// The files attached to a document, modal: the rows of fileTable whose linkColumn holds
// documentId, ordered by orderColumn; editable allows adding and deleting.
void ShowAttachedFiles(const QString &fileTable, const QString &orderColumn,
                       const QString &linkColumn, qint64 documentId, bool editable);
// The attached files of one document (its form's file table); the card passes editable.
void ShowDocFiles(TDoc *document, bool editable);
// The postings of one document with what the core banking system says of each, modal.
void ShowDocPostings(TDoc *document);

// ---------------------------------------------------------------------------------------
// The document object: one record of one document form, built from the form's metadata.

class TDoc;
class Field;
class TLkp;
class PSpr;

// One key pair of a lookup with the value read from the record being filled.
struct LookupKey {
    QString Table;       // the child table
    QString Column;      // the child column; "A8B" stands for B
    QVariant Value;      // null compares with "is NULL"
    bool IsText = false; // the key column holds text: the value binds as text
};
// A condition with its bind values (:LKPVAR0, :LKPVAR1 … in order).
struct LookupFilter {
    QString Text;
    QVariantList Values;
    bool isEmpty() const { return Text.isEmpty(); }
};
// The condition of the key pairs: "T.C = :LKPVARn" joined by " and ", "T.C is NULL" for a null.
// Document lookups and reference-book lookups both build through it.
LookupFilter BuildLookupFilter(const QList<LookupKey> &keys);

// The reference books a document's lookups read, lent by the reference-book subsystem and set at
// start-up (RegisterDocumentLookups); unset, a lookup finds nothing.
struct DocumentBookLinks {
    std::function<PSpr *(int formId)> borrow; // a book lent, or none for an unknown form
    // A book lent with its filter applied (the lookup's FILTER), or none.
    std::function<PSpr *(int formId, const QString &filter)> borrowFiltered;
    // The book's list in choose mode positioned on the row whose key columns (names separated by
    // ";") hold the values; true when the user confirmed a row, the book then stands on it.
    std::function<bool(const QString &keyNames, const QVariant &values, PSpr *book)> choose;
    // Opens the book restricted by the condition and stands on its first record; false when the
    // condition is empty.
    std::function<bool(const LookupFilter &filter, PSpr *book)> openWhere;
    std::function<db::DataSet *(PSpr *book)> dataSet;
    std::function<void(PSpr *book)> giveBack;
};
DocumentBookLinks &documentBookLinks();

// One NLKPFL pair of a lookup.
class TLkpFld {
public:
    Field *Target = nullptr; // the form field filled or searched by; not owned
    QString ChildName;       // column of the reference book ("TABLE#COLUMN" from another table)
    int ID_FIELD = 0;
    QString fieldchildtext;
    QString tablenamechild;
    bool ISKEY = false;
    bool ISFLT = false;
};

// One NLKP of a field: the reference book and the pairs.
class TLkp {
public:
    ~TLkp();
    int ID_FORM = 0;
    QString tablename;
    std::vector<std::unique_ptr<TLkpFld>> Fields;
    QString FILTER;
    bool Pending = false;
    PSpr *Spr = nullptr; // borrowed while resolving; given back on destruction
    Field *Owner = nullptr;
};

// One NFIELD row of the form.
class Field {
public:
    int id_nfield = 0;
    int orderfield = 0;
    QString NAME;
    QString TEXT;
    QString tbname;
    QString ALIASFIELD;
    QString ALIASTABLE;
    QString CALCCONDITION;
    int typefield = 0; // 13: XMLTYPE
    bool IsCalc = false;
    bool IsSend = false, IsSign = false, IsVisible = false, IsGrid = false, IsReq = false;
    int IsTextUp = 0, IsUpper = 0;
    int Top = 0, Left = 0, Height = 0, Width = 0;
    QString chkFile, chkProc, lkpFile, lkpProc;
    QString Mask;
    int IsEdit = 0;
    int ID_SRIGHT = 0;
    bool IsLkp = false, IsLkpOnly = false;
    std::unique_ptr<TLkp> Lkp;
    bool IsKey = false;           // the column belongs to its table's primary key
    bool IsRef = false;           // the column carries a foreign key
    int MaxLength = 0;            // the characters its table's text column holds; 0: not bounded
    int Precision = 0, Scale = 0; // of its table's NUMBER column; precision 0: not bounded
    QString lkptable_name, lkpcolumn_name;
    QString RefField;
    QFont Font;
    int FontColor = 0;
    int cColor = 0;
    QWidget *Control = nullptr; // the card's editor
    int ID_NGROUPITEM = 0;

    // The data-set column of the field: tbname "8" NAME.
    QString column() const { return tbname + QLatin1Char('8') + NAME; }
    // The column it is read as: ALIASTABLE "8" ALIASFIELD.
    QString aliasColumn() const { return ALIASTABLE + QLatin1Char('8') + ALIASFIELD; }
};

// Group layout of the card.
class TElem {
public:
    virtual ~TElem() = default;
    std::unique_ptr<std::vector<std::unique_ptr<TElem>>> Children; // created with the first
    void AddChild(std::unique_ptr<TElem> child);
};

// One NGROUPITEM: 1 panel, 2 tab page, 5 group box, 7 group box chosen by radio buttons.
class TNode : public TElem {
public:
    TNode *Parent = nullptr;
    int ID_NGROUPITEM = 0;
    int ID_NGROUPITEM_PARENT = 0;
    int TYP = 0;
    QString NAME;
    int TOP = 0, LEFT = 0, HEIGHT = 0, WIDTH = 0;
    QWidget *Container = nullptr; // the card's
    int CardValue1 = 0, CardValue2 = 0;
};

class TTree : public TElem {
public:
    int Bottom = 0, Right = 0;
    int MinTop = 2147483647, MinLeft = 2147483647;
    int ExtraHeight = 0, ExtraWidth = 0;
};

// How a column's value goes into the signed bytes of a record (signbytes.cpp).
enum class SignClass { Text, Raw, Ansi, Wide, Int32, Int64, Double };
// The class of a stored column by its type (a calculated field is Text).
SignClass SignClassOf(const db::ColumnInfo &c);
// The value's bytes as a signature covers them: texts as UTF-16LE code units (dates as
// "dd.MM.yyyy[ H:mm:ss]" whatever the locale), whole numbers as 32- or 64-bit little-endian,
// other numbers as little-endian IEEE doubles, BLOBs as they are, CLOBs in code page 1251; a
// null number as 0 and a null text as nothing. Every installation signs and checks this layout.
void AppendSignValue(QIODevice &out, SignClass kind, const QVariant &v);

// What signing a record of a form needs from one signature to the next (docsign.cpp).
struct SignLayout;
struct StoredSignatures;
// One document of a check over many: its id, the record version its list read (0: any), and the
// version stored now when the caller has just read it from the document's row.
struct SignCheckRow {
    qint64 id = 0;
    qint64 version = 0;
    std::optional<qint64> storedVersion;
};
// How many documents a check over many reads with one statement.
inline constexpr int SignBlockRows = 250;
struct SignLayoutDeleter {
    void operator()(SignLayout *layout) const;
};

class TDoc {
public:
    // Only the pool builds documents. Throws AppError (missing form, main table without a
    // primary key) or db::DbError.
    TDoc(int formId, int context, int menuItemId);
    ~TDoc();
    TDoc(const TDoc &) = delete;
    TDoc &operator=(const TDoc &) = delete;

    QBuffer SignBuffer;
    bool HasVisibleFields = false;
    bool InUse = false;
    int FormId = 0;
    int FormCode = 0;
    int Context = 0;
    int MenuItemId = 0;
    qint64 DocId = 0;
    bool IsPayment = false;
    std::unique_ptr<db::DataSet> DataSet;
    std::unique_ptr<db::Query> Query;
    std::vector<std::unique_ptr<Field>> Fields;
    std::unique_ptr<TTree> Layout;
    QString MainTable;
    QString KeyColumn;
    qint64 Version = 0;
    QString Caption;
    int CardWidth = 0, CardHeight = 0;
    QString SignTable, FileTable;
    // The form names its signature table itself (NFORM.TABSIGN): its documents move on only
    // signed. A payment form without one still signs into the default table.
    bool KeepsSignatures = false;
    QString SelectList, FromList, WhereList;
    QString PRNFILE, PRNPROC;
    QString chkFile, chkProc;
    QString PreCommitFile, PreCommitProc;
    QString INITFile, INITProc;
    QString Params;
    QFont Font;
    int FontColor = 0;
    int BackColor = 0;
    QList<int> ChainFormIds;
    QStringList ChainTables;
    QStringList CalcAliases;
    int NodeId = 0, NodePaymentId = 0;
    bool IsInf = false, IsDC = false;
    int ErrorId = 0;
    QDateTime InputDate;
    int Priority = 0;
    int StateId = 0;
    bool IsNew = false;
    int EditRightId = 0;
    // The edit mode of the card showing the document as the card decided it (0 read-only, 1
    // under the edit right, 2 per field); -1 while no card shows it. A read-only document
    // refuses every save and signature; an edited one is checked against the list it was
    // opened from again inside the transaction of each save, after its row is locked.
    int CardEditMode = -1;
    QString LastError;
    QWidget *Card = nullptr; // the card showing the document; not owned
    QList<TLkp *> Lookups;   // owned by their fields

    // The data-set column that shows the field (a reference field's display column).
    QString DataFieldOf(const Field &field) const;
    Field *FieldByName(const QString &column) const; // by tbname "8" NAME, any case

    // Loads a record (id 0: a new one; version 0: any version). Never raises.
    bool Open(qint64 id, qint64 version);
    // Posts the record; commits unless the transaction is kept. Refused while a card shows the
    // document read-only. A document a card shows is stored through the card's save with its
    // checks (fields, values, the form's check macro), which tells the user why it refuses; a
    // macro run from the card stores the card's document only so. Raises only the right it acts
    // under refused inside its unit (db::ActingRefused, nothing kept), for whoever shows the
    // command's errors; every other failure is false with LastError.
    bool Save(bool keepTransaction);
    // Save without a card's checks: the card's own save once it has checked the record, and
    // documents no card shows.
    bool SaveRecord(bool keepTransaction);
    // False with the reason, naming the document, in LastError while a card shows the stored
    // document read-only.
    bool MayWrite();
    // Moves a payment to a new state (0: keep), marks an error (0: none) and records the step
    // in the history. Raises only a refused right as Save does. An invalid or day-less history
    // date is day zero.
    bool ChangeState(int newState, int errorId, bool keepTransaction, const QDateTime &historyDate,
                     const QString &comment);
    bool SetError(int errorId, const QString &comment, bool keepTransaction);

    void SetLookupsPending(bool pending);
    void ResolveLookups();
    void ResolveLookup(TLkp *lookup);
    void ApplyLookupResult(Field *field, bool skipKeys);
    // Refreshes the display columns of the reference fields; the data set is in edit or
    // insert state. Never raises.
    bool UpdRefField();

    // 0 none, 1 next, 2 back for the modal card.
    // editMode: 0 read-only, 1 editable with the edit right, 2 per field.
    int ShowCard(int editMode, const QString &nextCaption, bool modeless, int editRightId,
                 const QString &backCaption);
    void Print();
    // The receipt of the kind queued in the gate buffer; the server's answer, 0 after a failure.
    int SendKvi(const QString &kind);

    // Signed data of the record: every IsSign field in list order, concatenated.
    void BuildSignBuffer();
    // BuildSignBuffer, then the buffer's address (none when empty) and length.
    qint32 GetSignBuffer(const char **data);
    // Signs the record with the plug-in (0: the active one) and replaces the row of that
    // signature type; text is used instead of the record when direct is set. Never commits;
    // raises only a refused right as Save does.
    // Only a stored record with no change pending is signed ("Сохраните документ перед
    // подписью" otherwise): its row is locked and read again at the version the document holds,
    // so that the signature covers what is stored and the record shows it.
    bool SetSign(int signType, int pluginId, const char *text, bool direct);
    // The record being edited changes a value its signatures cover while the stored document
    // holds a signature: once stored, its signatures no longer check. Never raises: a database
    // error is logged and answers false.
    bool ChangesSignedData();
    // Checks the stored signature of that type against the record (or the text); false with
    // the reason in LastError and the log. Never commits.
    bool ChkSign(int signType, int pluginId, const char *text, bool direct);
    // The signatures a step, a visa or a move of the opened record asks, each checked with the
    // plug-in that made it: of the type (0: every signature the record holds, at least one when
    // its form keeps signatures; none asked otherwise). Logs nothing. Never commits.
    SignCheck CheckSignatures(int signType);

    // The data set's write of the record (update, insert; anything else is applied at once).
    void ApplyRecord(int action);
    void PrepareKeyFields(int action);
    bool RunPreCommitMacro();

private:
    // What a rolled-back save leaves as it was: id, version, new mark and the key and version
    // columns of the record being edited.
    struct RecordSnapshot {
        qint64 docId = 0;
        qint64 version = 0;
        bool isNew = false;
        QList<QPair<QString, QVariant>> values;
    };
    RecordSnapshot snapshot() const;
    void restore(const RecordSnapshot &s);
    void build();
    void loadChain();
    void loadLayout();
    void loadFields();
    void loadLookups();
    void composeQuery();
    void applyUpdate();
    // Inside the transaction of an update of a document a card edits: locks its row and
    // throws AppError naming it when it may no longer be edited under its list.
    void checkEditable();
    void applyInsert();
    SignLayout &signLayout();
    // Locks the stored row and reads the record again when it is still at the version the
    // document holds; otherwise, or on a database error, why not (the record is left as it was).
    QString reloadStored();
    // ChkSign without the log: the verdict on one stored signature.
    SignCheck checkSignature(int signType, int pluginId, const char *text, bool direct);
    // The verdict on one signature read from the table, with the plug-in that made it, signed in.
    SignCheck verifySignature(const QString &prefix, CryptPlugin &plugin, int signType,
                              const QByteArray &signature, const QString &keyId, const char *text,
                              bool direct);
    // CheckSignatures of the record the document stands on, its signatures already read.
    SignCheck judgeSignatures(int signType, const StoredSignatures &stored);
    // Loads the records whose key meets the condition (" in (:K0, …)" with its binds) for
    // selectRecord; never raises: false with LastError.
    bool openBlock(const QString &keyCondition, const QVariantMap &binds);
    // Stands on a row of the loaded records: key, version and the payment's header as Open sets
    // them.
    void selectRecord(int row);
    // CheckDocumentsSignatures on this document object.
    std::vector<SignCheck> checkBlocks(const std::vector<SignCheckRow> &rows, int signType);
    friend std::vector<SignCheck>
    CheckDocumentsSignatures(int formId, const std::vector<SignCheckRow> &rows, int signType);
    // The select of the form's records under a condition on the main table's key.
    QString recordSql(const QString &keyCondition) const;
    QString versionColumn_;
    std::unique_ptr<SignLayout, SignLayoutDeleter> signLayout_;
};

// Data-set actions handed to TDoc::ApplyRecord.
enum TDocAction { DocActionUpdate = 'U', DocActionInsert = 'I', DocActionDelete = 'D' };

// The pool: an idle document of the form, or a new one; InUse set. Construction errors pass.
TDoc *AcquireDoc(int formId, int context, int menuItemId);
// Destroys every idle document of the pool and empties it; a held document (InUse) leaves the
// pool without being destroyed and is destroyed by a later call once it is given back.
void ReleaseAllDocs();

// CheckSignatures of the stored document at that record version, opened from the pool; a
// document that left the version answers Changed, one that cannot be opened Unjudged. Given the
// version the caller has just read from the document's row, a form that keeps no signatures is
// answered from that version alone, without opening the document.
SignCheck CheckDocumentSignatures(int formId, qint64 id, qint64 version, int signType,
                                  std::optional<qint64> storedVersion = std::nullopt);
// The same for many documents of one form, answered in their order: the records, their signatures
// and the copies under their numbers read SignBlockRows documents at a time, each key's permission
// and the form's column types looked up once for the whole check.
std::vector<SignCheck> CheckDocumentsSignatures(int formId, const std::vector<SignCheckRow> &rows,
                                                int signType);
// Signs in, before a unit of work that checks the payments' signatures begins, the plug-ins their
// stored signatures were made with, so that no key dialog stands while the unit holds its locks.
// Within a SignInRound a key cancelled or not opened here is not asked for again by the checks,
// which then hold those payments back as unjudged. Reads only.
void SignInForSignatureChecks(const QList<qint64> &paymentIds);

// What opening a document that is gone, or no longer at the version read, answers.
QString DocumentNotFoundText();

// The document handed to a macro just now (print macro, card's macro button, step engine).
extern TDoc *CurrentDocument;

// The card's entry points; the forms install them. Unset, the card cannot be shown.
struct DocumentCardLinks {
    std::function<int(TDoc *doc, int editMode)> showCard;
    std::function<int(TDoc *doc, int editMode, const QString &nextCaption,
                      const QString &backCaption)>
        showCardModal;
    // The card showing old shows now instead (after a change of form).
    std::function<void(TDoc *old, TDoc *now)> replaceDocument;
    // Stores the document through the save of the card showing it, as "Сохранить" does, with
    // its checks and its messages; keepTransaction as TDoc::Save.
    std::function<bool(TDoc *doc, bool keepTransaction)> saveThroughCard;
};
DocumentCardLinks &documentCardLinks();
int ShowDocumentCard(TDoc *doc, int editMode);
int ShowDocumentCardModal(TDoc *doc, int editMode, const QString &nextCaption,
                          const QString &backCaption);

// Moves the document to another form of its tree and answers the document of the new form,
// opened and held (the old one is given back); the same document when it has that form
// already. Throws AppError with the reason (a document a card shows read-only is not moved);
// nothing of a failed move stays written. Does not commit.
TDoc *ChangeDocumentForm(TDoc *doc, int formId);

// Prints one row of a list through its form's print macro (the callback of the list print).
void PrintDocumentRow(int formId, qint64 documentId);
