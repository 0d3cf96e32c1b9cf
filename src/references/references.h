// Services of the reference books and the correspondent network to the other subsystems.
#pragma once

#include "core/core.h"
#include "documents/documents.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace db {
class DataSet;
}
struct KavValue;
class QWidget;

class PSpr;
struct PSprField;

// ---------------------------------------------------------------------------------------
// Reference-book objects

// One column pair of a drop-down reference: a column of this book and one of the looked-up book.
struct PLkpFld {
    PSprField *Main = nullptr; // the column of this book; none when no column matches
    QString ChildName;         // FIELD.NAME of the child, or "TABLE#NAME" from another table
    int ID_FIELD_CHILD = 0;
    QString ChildText;  // the child's caption
    QString ChildTable; // the table of the book that owns the child column
    bool ISKEY = false; // the pair identifies the looked-up row
    bool ISFLT = false;
};

// A drop-down reference from a column to another reference book.
struct PLkp {
    PLkp() = default;
    ~PLkp(); // gives back a book still borrowed
    PLkp(const PLkp &) = delete;
    PLkp &operator=(const PLkp &) = delete;

    int ID_FORM = 0;   // the looked-up book
    QString TableName; // its storage table
    std::vector<PLkpFld> Fields;
    QString FILTER;
    bool Pending = false; // a key column changed: resolve again
    PSpr *Spr = nullptr;  // the looked-up book while a lookup is resolved
    PSprField *Owner = nullptr;
};

// One column of a reference book: its storage column and the settings of its FIELD row (all
// zero, false or empty without one).
struct PSprField {
    PSprField() = default;
    ~PSprField(); // destroys the panel control with the field
    PSprField(const PSprField &) = delete;
    PSprField &operator=(const PSprField &) = delete;

    int ID_FIELD = 0;
    int ORDERFIELD = 0;
    QString NAME;        // FIELD.NAME upper-cased
    QString TEXT;        // caption
    QString COLUMN_NAME; // the storage column; the data set's field bears this name
    int Type = 0;        // STYPEFIELD.CODE, 0 without a FIELD row
    bool IsRepl = false; // replicated and exported (never for a foreign-key column)
    bool IsGrid = false;
    bool IsPanel = false;
    bool Locked = false; // the panel shows the column disabled
    int Top = 0, Left = 0, Height = 0, Width = 0;
    QString MASK;
    LayoutFont Font;    // fFont, fSize, fCSet, fColor, fStyle
    quint32 Color = 0;  // cColor, a colour value 0x00BBGGRR
    bool IsLkp = false; // FIELD.IsLkp is 1
    std::unique_ptr<PLkp> Lkp;
    bool IsLkpOnly = false;
    bool IsLkp2 = false; // FIELD.IsLkp is 2
    QString LkpFile, LkpProc;
    bool IsForeignKey = false;
    QString RefTable, RefColumn; // of the foreign key, upper case
    QVariant Value1, Value2;     // working values of the screens
    QPointer<QWidget> PanelControl;
};

// One reference book: its definition from FORM, FIELD, LKP, LKPFL and LINK and its own data set
// on the shared session. Borrowed from the pool with GetSpr and given back with Release.
class PSpr {
public:
    PSpr();
    ~PSpr();
    PSpr(const PSpr &) = delete;
    PSpr &operator=(const PSpr &) = delete;

    bool HasPanelFields = false;
    bool InUse = false;
    int ID_FORM = 0;
    int CODE = 0;
    QString TEXT;
    int ID_NTABLE = 0;
    QString TableName; // NTABLE.NAME as stored
    QString ORDERFIELDS;
    bool ISEXPORT = false;
    QString FLEXPORT;
    QString Filter; // the WHERE condition applied, empty for none
    int HEIGHT = 0, WIDTH = 0;
    bool UseFont = false; // FORM.ISFONT
    LayoutFont Font;
    bool UseColor = false; // FORM.ISCOLOR
    quint32 Color = 0;
    bool Editable = false; // ID_SRIGHT_EDIT is not 0 and the table has a key
    QString MFSAVE, MPSAVE, MFDEL, MPDEL;
    int ID_SRIGHT_READ = 0, ID_SRIGHT_EDIT = 0;
    std::vector<std::unique_ptr<PSprField>> Fields; // in load order
    QList<PLkp *> Lookups;                          // owned by their columns
    QList<int> ReceiveNodes, SendNodes;             // LINK.ID_NODE with IO 1 and IO 2
    bool Loaded = false;
    QString ReplicationRecord; // the last record built by Serialize
    // The book's own query: the text the data set runs whenever a filter is applied.
    QString SqlText;
    // The storage table's single-column primary key; empty makes the book read-only.
    QString KeyColumn;

    db::DataSet &DataSet() const { return *dataSet_; }
    PSprField *FieldByColumn(const QString &columnName) const;

    // Loads the definition (first call) and applies the filter; false when the FORM row does
    // not exist. Database errors propagate and leave the object unloaded. Called by GetSpr.
    bool Open(int id, const QString &filter);
    // Writes the condition into the query's filter slot (empty: none) and opens or refreshes.
    void ApplyFilter(const QString &filter);
    // Gives the object back to the pool; the definition stays loaded.
    void Release();
    // Forgets the definition.
    void Unload();

    // Queues and exports the edited row, then posts it; throws AppError (not loaded, not
    // editing) or the database's error, the row then still being edited. Does not commit.
    bool Save();
    // Builds the replication record of the current row (mode 0 saved, 1 deleted).
    bool Serialize(int mode);
    // One gate-buffer row per send node for the current replication record. Does not commit.
    void Replicate();
    // Appends the current row to the export file when the book exports.
    bool ExportXml(int mode);

    // Lookups between reference books.
    void SetLookupsDirty(bool flag);
    void ResolveLookups();
    void LoadLookup(PLkp *lkp);
    void CopyLookupFields(PLkp *lkp, bool skipKeys);

    // The screens: the book's list (browse mode) when the user may read it, and the current
    // record on the record panel (always true).
    void ShowGrid();
    bool ShowPanel(bool editable);

private:
    void loadDefinition(int id);
    void buildSql();
    std::unique_ptr<db::DataSet> dataSet_;
};

// The work of one save or delete of a screen on the shared session and in the book's export
// file; refused (AppError) while the user does not hold the book's edit right, whatever the
// screen was opened with. It is a unit of work of the session: left without commit() it takes
// back only its own statements and puts the export file back as it was; commit() commits the
// session when nothing else was pending, otherwise the pending work's owner commits.
class SprWork {
public:
    explicit SprWork(PSpr *spr);
    ~SprWork();
    SprWork(const SprWork &) = delete;
    SprWork &operator=(const SprWork &) = delete;
    void commit();

private:
    void restoreExport();
    std::optional<db::Transaction> unit_;
    bool done_ = false;
    QString path_;
    bool existed_ = false;
    bool whole_ = false;
    qint64 size_ = 0;
    QByteArray kept_;
};

// ---------------------------------------------------------------------------------------
// The pool

// A book lent to the caller, or none when no FORM row has the id. Give it back with Release.
PSpr *GetSpr(int id, const QString &filter = {});
// Gives a borrowed book back when the scope ends.
class SprLoan {
public:
    explicit SprLoan(PSpr *spr) : spr_(spr) {}
    ~SprLoan() {
        if (spr_)
            spr_->Release();
    }
    SprLoan(const SprLoan &) = delete;
    SprLoan &operator=(const SprLoan &) = delete;

private:
    PSpr *spr_;
};
// Unloads every pooled book (after a change of the definitions). A book lent out at that moment
// is unloaded when it is given back.
void ResetAllSpr();

// ---------------------------------------------------------------------------------------
// Lookup conditions

// The condition of a reference-book lookup from the book's current record. Throws the data
// set's error when a key column is missing.
LookupFilter BuildSprFilter(PLkp *lkp, PSpr *spr);
// Opens the borrowed book restricted by the condition and stands on its first record; false
// (nothing done) for an empty condition. The data set's query text and binds are put back, on
// failure too; the found rows stay until the next refresh.
bool OpenSprWhere(const LookupFilter &filter, PSpr *spr);
// The looked-up book lent into a lookup's slot for one action (an empty filter); given back on
// leaving, whatever resolving lookups did with the slot meanwhile. book() is none when the FORM
// row does not exist.
class LookupBookLoan {
public:
    explicit LookupBookLoan(PLkp *lkp);
    ~LookupBookLoan();
    LookupBookLoan(const LookupBookLoan &) = delete;
    LookupBookLoan &operator=(const LookupBookLoan &) = delete;
    PSpr *book() const { return book_; }

private:
    PLkp *lkp_;
    PSpr *book_;
};
// Lends the books to the lookups of documents (documentBookLinks) and the reference-book window
// to the lists (documentMacroLinks().showReferenceBook). Called once at start-up.
void RegisterDocumentLookups();

// ---------------------------------------------------------------------------------------
// Script values

// One value of a data-set field on its way into a macro's value.
class TVar2Kav {
public:
    TVar2Kav() = default;
    // money: the value is an amount in units; the macro receives it in hundredths.
    void Assign(const QVariant &value, bool money = false);
    // Stores the value through the engine's ValueSet (the value must be made).
    void ToScriptValue(KavValue *target) const;

private:
    QVariant value_;
    bool money_ = false;
};

// Registers the macro built-in DoLkp, the calendar window of the built-in ShowCalendar and the
// output viewer's escape-sequence chooser with the macro bridge; called once at start-up.
void RegisterReferenceBuiltins();
// The user picks a printer escape sequence from the book over SESC, positioned on the current
// code: its code (KOD) and escape text (TEXT); nothing when there is no such book or the user
// cancels.
std::optional<std::pair<QString, QString>> ChooseEscapeSequence(const QString &currentCode);

// ---------------------------------------------------------------------------------------
// Screens

// The list of reference-book definitions with their editors, modal, on a session of its own.
void OpenReferenceFormList();
// Opens the reference book (FORM.ID_FORM) with its list, modal.
void ShowReferenceBook(int formId);
// The book's grid in choose mode positioned on the row whose key columns (names separated by
// ";") hold the value; true when the user confirmed a row, the book's data set then stands on it.
bool ChooseSprRecord(const QVariant &value, PSpr *spr, const QString &keyNames);
bool ChooseSprRecordAt(const QString &keyNames, const QVariant &values, PSpr *spr);
// Puts a chooser in place of the screen's (tests, scripted runs); an empty one restores it.
using SprChooser = std::function<bool(const QString &keyNames, const QVariant &values, PSpr *spr)>;
void SetSprChooser(SprChooser chooser);

// The bank calendar of a calendar's key (SCLNDR.ID_SCLNDR), not modal; the window frees itself
// when closed. A database error while the first month or the name is read propagates and nothing
// is shown.
void ShowCalendar(int calendarId);

// ---------------------------------------------------------------------------------------
// The correspondent network

// "Настройка Корсчетов": counterparties, their schemes and the schemes' accounts, modal.
// Errors are shown in the application's error box.
void ShowCorrAccounts();
// The routing map, modal: mode 0 the whole map, -1 the own aliases, otherwise the entries of
// the counterparty with that key.
void ShowRouteMap(qint64 mode);
// The categories of the counterparty with that key, modal.
void ShowCounterpartyCategories(qint64 idNkorr);
