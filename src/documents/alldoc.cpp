// The document list window: its query from the form and the menu item, its commands and layout.
#include "alldoc.h"

#include "admin/admin.h"
#include "db/dataset.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/unitrule.h"
#include "documents.h"
#include "frvisdoc.h"
#include "listguard.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QStyledItemDelegate>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// A payment's own records that go with it: state history, signatures, visas, send marks,
// attached files. A payment with postings in the core banking system is refused instead.
constexpr const char *DocumentDependants[] = {"PAYHST", "SIGN", "VISA", "PEXP", "PAYFIL"};

// The two markers stand back to back right after "Order by ", with the list's own order terms
// appended behind them by Prepare.
QString orderPrefix() {
    return QStringLiteral("Order by ") + QString::fromUtf16(OrderStartMarker) +
           QString::fromUtf16(OrderFinishMarker);
}

int intOf(const db::Query &q, const char *column) {
    return q.field(QString::fromLatin1(column)).toInt();
}
QString textOf(const db::Query &q, const char *column) {
    return q.field(QString::fromLatin1(column)).toString();
}

// Paints the text of a row red when its PAYM8ID_SERROR is not null, and cyan while the row is
// selected. It reads the data set on each paint, so a change of the row shows without any notice
// to the delegate. The data set is not owned here and must outlive the delegate.
class ErrorRowDelegate : public QStyledItemDelegate {
public:
    ErrorRowDelegate(db::DataSet *ds, QObject *parent) : QStyledItemDelegate(parent), ds_(ds) {}

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // A list without this column, or a row not fetched yet, keeps the ordinary colours; the
        // row check comes before value() so that painting does not ask for a row that is not in
        // memory.
        const int column = ds_->fieldIndex(QStringLiteral("PAYM8ID_SERROR"));
        if (column < 0 || index.row() >= ds_->fetchedRows() ||
            ds_->value(index.row(), column).isNull())
            return;
        option->palette.setColor(QPalette::Text, QColor(255, 0, 0));
        option->palette.setColor(QPalette::HighlightedText, QColor(0, 255, 255));
    }

private:
    db::DataSet *ds_;
};

} // namespace

// Lets code outside this file use the delegate while its class stays local; the parent given here
// owns the result.
QStyledItemDelegate *NewErrorRowDelegate(db::DataSet *ds, QObject *parent) {
    return new ErrorRowDelegate(ds, parent);
}

// One table of hooks for the whole program, built at the first call. The step code is reached only
// through it, so a member may be empty and is tested before a handler is attached or a card result
// is passed on.
DocumentStepLinks &documentStepLinks() {
    static DocumentStepLinks links;
    return links;
}

// Builds the grid and an unopened data set. The form, the menu item and the link members are set
// afterwards by newList, and the query is made in Prepare, so nothing here may depend on them.
TfrmAllDoc::TfrmAllDoc(QWidget *parent) : QWidget(parent) {
    // The window frees itself when closed, so the functions that open lists keep no pointer to it.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Документы"));
    resize(900, 520); // until the user's own placement is restored
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    FGrid1 = new TFGrid(this);
    FGrid1->setPool(&DM->WorkerPool());
    layout->addWidget(FGrid1);
    FGrid1->dbGrid()->setMultiSelect(true);
    tbPay = new db::DataSet(DM->OSMain, this);
    // Steps remove processed rows from the list only; nothing is written through it.
    tbPay->setApplyHook([](db::DataSet::ApplyAction) {});
    // The data set is attached before the handlers and the signal connections below, which work on
    // the grid's model and rows.
    FGrid1->setDataSet(tbPay);
    FGrid1->AddSelectionItems();
    FGrid1->setHandler(FGrid1->Edit(), [this] { btOpenClick(); });
    FGrid1->setHandler(FGrid1->Print(), [this] { btPrintClick(); });
    FGrid1->dbGrid()->setItemDelegate(NewErrorRowDelegate(tbPay, FGrid1->dbGrid()));
    AListUser = new TActionList(this);
    // Edit and Delette follow the rows shown, not the frame's rule for a modifiable list.
    auto *model = FGrid1->gridModel();
    connect(model, &QAbstractItemModel::modelReset, this, &TfrmAllDoc::syncActions);
    connect(model, &QAbstractItemModel::rowsInserted, this, &TfrmAllDoc::syncActions);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &TfrmAllDoc::syncActions);
    // The frame may switch these actions by its own rule; listening to their changed signal lets
    // syncActions put this window's state back.
    for (QAction *a : {FGrid1->Edit(), FGrid1->Delette()})
        connect(a, &QAction::changed, this, &TfrmAllDoc::syncActions);
}

// Sets Edit and Delette by two conditions: the command has a handler and the list has rows. It
// runs on model changes, on changes of the actions themselves and at the end of GrantCommands.
void TfrmAllDoc::syncActions() {
    const bool rows = !FGrid1->isEmpty();
    for (QAction *a : {FGrid1->Edit(), FGrid1->Delette()}) {
        // Until GrantCommands has found the delete right, the state of Delette is left as the
        // frame set it.
        if (a == FGrid1->Delette() && !deleteGranted_)
            continue;
        const bool want = FGrid1->hasHandler(a) && rows;
        // setEnabled emits changed, which calls this method again. Setting only a differing state
        // makes the second pass find nothing to do and ends the recursion.
        if (a->isEnabled() != want)
            a->setEnabled(want);
    }
}

// Attaches the New and Delette commands the user may use. It reads Params, so it must follow
// Prepare and any replacement of ISEDIT. A right id of 0 grants nothing: a list whose ID_SRIGHT_I
// is 0 has no New command even when it is editable.
void TfrmAllDoc::GrantCommands() {
    if (Params.ISEDIT != 0 && Params.ID_SRIGHT_I != 0 && HasRight(Params.ID_SRIGHT_I))
        FGrid1->setHandler(FGrid1->New(), [this] { NewExecute(); });
    if (Params.ID_SRIGHT_D != 0 && HasRight(Params.ID_SRIGHT_D)) {
        deleteGranted_ = true;
        FGrid1->setHandler(FGrid1->Delette(), [this] { DeleteExecute(); });
    }
    // The frame's rule is applied first and this window's rule second, so that the latter has the
    // last word on Edit and Delette.
    FGrid1->updateActions();
    syncActions();
}

// Reads the list again and returns to the document with this id; when it is no longer in the list,
// the first row becomes current.
void TfrmAllDoc::refreshAt(qint64 id) {
    tbPay->refresh();
    if (!tbPay->locate(KeyColumn, id))
        tbPay->setCurrentRow(0);
}

// Shows the card of CurrentDoc, which the caller has just acquired, and gives it back on both the
// normal and the exception path. An id of 0 means a new document. RefreshRequested collects the
// reasons to read the list again, and the reading itself waits until the document is released;
// locateId is the row to return to.
void TfrmAllDoc::showCurrentDoc(qint64 id, qint64 version, qint64 locateId) {
    const int formId = CurrentDoc->FormId;
    try {
        if (!CurrentDoc->HasVisibleFields) {
            forms::Box(
                QStringLiteral("Отсутствуют настройки карточки отображения для формы с ИД %1")
                    .arg(formId),
                QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxWarning);
        } else if (!CurrentDoc->Open(id, version)) {
            LogMessage(QStringLiteral("Ошибка получения из БД документа с ИД %1 ИД формы %2  %3")
                           .arg(id)
                           .arg(formId)
                           .arg(CurrentDoc->LastError));
            forms::Box(CurrentDoc->LastError, QStringLiteral("Сообщение"),
                       forms::BoxOk | forms::BoxError);
            // A document that could not be opened suggests that the row shown is out of date, so
            // the list is read again after the message.
            RefreshRequested = true;
        } else {
            // A new document started from a linked list gets the link value at once. The data set
            // names its fields with an 8 where SQL has a dot, so "T.C" is looked up as "T8C"; a
            // form without that field is left as it is.
            if (id == 0 && !LinkKeyColumn.isEmpty()) {
                QString name = LinkKeyColumn;
                name.replace(QLatin1Char('.'), QLatin1Char('8'));
                if (Field *f = CurrentDoc->FieldByName(name)) {
                    CurrentDoc->DataSet->setValue(f->column(), LinkValue);
                    CurrentDoc->UpdRefField();
                }
            }
            // The card takes its step captions from the list's buttons; an empty caption stands
            // for a step that has no handler in this list.
            const QString next =
                FGrid1->hasHandler(FGrid1->Next()) ? FGrid1->Next()->text() : QString();
            const QString back =
                FGrid1->hasHandler(FGrid1->Back()) ? FGrid1->Back()->text() : QString();
            const int result = CurrentDoc->ShowCard(Params.ISEDIT, next, Params.MODALMODE != 0,
                                                    Params.ID_SRIGHT, back);
            // The result is handed on while CurrentDoc is still held, because the step hook
            // receives it. In modal mode neither the step nor the reading of the row below takes
            // place.
            if (Params.MODALMODE == 0)
                handOffCardResult(result);
            // A new document's row is not the list's current one, which a step would hide:
            // the list is read again instead.
            if (id == 0 && (result == 1 || result == 2))
                RefreshRequested = true;
            // This runs after the step, so the row read back includes what the step changed.
            // rereadRow does nothing once a full refresh has been requested.
            if (id != 0 && Params.MODALMODE == 0)
                rereadRow(id);
        }
    } catch (...) {
        // Without this the document would stay marked as in use after a failure, and CurrentDoc
        // would point to a card nobody is showing.
        CurrentDoc->InUse = false;
        CurrentDoc = nullptr;
        throw;
    }
    // A new document has its id only after the card has run, and it must be taken before
    // CurrentDoc is cleared below.
    if (id == 0)
        locateId = CurrentDoc->DocId;
    CurrentDoc->InUse = false;
    CurrentDoc = nullptr;
    if (RefreshRequested)
        refreshAt(locateId);
}

// The card may have saved the document: its row is read again, so that the next edit from the
// list opens the record version now stored.
void TfrmAllDoc::rereadRow(qint64 id) {
    // A step may have removed the row or moved the current one, so the id is compared first:
    // refreshing whatever row is current could read the wrong document.
    if (RefreshRequested || !tbPay->isOpen() || tbPay->currentRow() < 0 ||
        tbPay->value(KeyColumn).toLongLong() != id)
        return;
    try {
        // When the single row cannot be read again, the whole list is read instead by
        // showCurrentDoc.
        if (!tbPay->refreshRecord(KeyColumn))
            RefreshRequested = true;
    } catch (const std::exception &e) {
        // The card's work is already finished at this point, so a failed reading is logged and
        // turned into a full refresh rather than reported as a failure of the card.
        LogMessage(ExceptionText(e));
        RefreshRequested = true;
    }
}

void TfrmAllDoc::handOffCardResult(int result) {
    // A step chosen in the card acts only while the user holds the list's right.
    if ((result == 1 || result == 2) && documentStepLinks().cardResult &&
        ListItemMayAct(MenuItemId))
        documentStepLinks().cardResult(*this, result, CurrentDoc, tbPay, Params);
}

// Opens the card of the current row. Enter and the Edit command both come here, so the empty list
// is checked here and not left to the state of the button.
void TfrmAllDoc::btOpenClick() {
    if (FGrid1->isEmpty())
        return;
    RefreshRequested = false;
    // value() reads the data set's current row, which has to be set to the grid's row first.
    tbPay->setCurrentRow(FGrid1->currentRow());
    const qint64 id = tbPay->value(KeyColumn).toLongLong();
    // The version read with the row goes to Open together with the id, so that the card starts
    // from the record version the list shows.
    const qint64 version = tbPay->value(VersionColumnName()).toLongLong();
    int formId = tbPay->value(QStringLiteral("ID_NFORM")).toInt();
    // Rows of one list may belong to different forms; a row that names none uses the form of the
    // list.
    if (formId == 0)
        formId = FormId;
    CurrentDoc = AcquireDoc(formId, 0, MenuItemId);
    showCurrentDoc(id, version, id);
}

void TfrmAllDoc::NewExecute() {
    // The list's entry right is read now: it may have been taken away since the list opened.
    if (const QString refusal = EntryRefusal(DM->OSMain, Params); !refusal.isEmpty()) {
        forms::Box(QStringLiteral("Новый документ не создан: ") + refusal,
                   QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxError);
        return;
    }
    RefreshRequested = false;
    CurrentDoc = AcquireDoc(FormId, 0, MenuItemId);
    // The zero id asks for a new document; the zero locateId is replaced by the new document's id
    // once the card has closed.
    showCurrentDoc(0, 0, 0);
}

// Deletes one document with its dependent rows in a unit of its own. It returns false on any
// failure it catches and writes the outcome to the log. The refusal is filled only when there are
// words to show the user, so the caller needs a general message for the other failures.
bool TfrmAllDoc::DeleteRow(int formId, qint64 id, qint64 version, QString *refusal) {
    // The document is borrowed for its table names and key alone. These are copied and it is given
    // back before the database work starts, so no later exit has to release it.
    TDoc *doc = AcquireDoc(formId, 0, MenuItemId);
    const QString mainTable = doc->MainTable.toUpper();
    const QString key = doc->KeyColumn;
    const QStringList chain = doc->ChainTables;
    doc->InUse = false;
    const QString where = QStringLiteral("Таблица %1, %2 = %3.").arg(mainTable, key).arg(id);
    // These two local types carry the outcome out of the unit: throwing one leaves the lambda
    // before anything is committed, and the handlers below turn it into a log line and a result.
    struct Changed {};
    struct Refused {
        QString text;
    };
    // The delete's unit acts for the list: it asks the right of the list's item as it begins and
    // again, after the row lock and the delete right, before it keeps anything.
    const db::ActingFor acting(this);
    try {
        CommitAlone(DM->OSMain, [&](db::Session &on) {
            const QString S = on.schema() + QLatin1Char('.');
            // The document as it stands now, held until the delete commits: still in this list
            // and the user still holding its right to delete.
            const QString name = LockDocumentRow(on, mainTable, key, id);
            // No name means that the row could not be found and locked, which is treated like a
            // change made by somebody else.
            if (name.isEmpty())
                throw Changed{};
            // The row is already locked here, so the document cannot change between this check and
            // the delete.
            const QString why = ListRefusal(on, Params, formId, id, Params.ID_SRIGHT_D);
            if (!why.isEmpty())
                throw Refused{name + QStringLiteral(" не удален: ") + why};
            // The document's own dependants, then the extension rows, then the main row.
            if (mainTable == QLatin1String("PAYM")) {
                // Postings are counted before the first delete, so a payment that has them is
                // turned down before any of its records are touched.
                db::Query posted(
                    on, QStringLiteral("select count(*) from %1DOCLNK where ID_PAYM = :ID").arg(S));
                posted.bind(QStringLiteral("ID"), id);
                posted.execute();
                if (posted.next() && posted.field(0).toLongLong() > 0)
                    throw AppError(QStringLiteral("У документа есть проводки в АБС, удаление "
                                                  "невозможно"));
            }
            if (mainTable == QLatin1String("PAYM"))
                for (const char *table : DocumentDependants) {
                    db::Query q(on, QStringLiteral(" delete from %1%2 \n where ID_PAYM = :ID")
                                        .arg(S, QString::fromLatin1(table)));
                    q.bind(QStringLiteral("ID"), id);
                    q.execute();
                }
            // The chain is walked from its end, so for tables A, B, C with A as the main one, C
            // goes first, then B, and A is skipped here because it needs the version check below.
            for (qsizetype i = chain.size() - 1; i >= 0; --i) {
                const QString &table = chain[i];
                if (table.compare(mainTable, Qt::CaseInsensitive) == 0)
                    continue;
                // Each extension table is matched by its own foreign key to the main table, whose
                // name may differ from that of the main key.
                db::Query q(on, QStringLiteral(" delete from %1%2 \n where %3 = :ID")
                                    .arg(S, table, ForeignKeyToTable(on, table, mainTable)));
                q.bind(QStringLiteral("ID"), id);
                q.execute();
            }
            // The version in the condition guards against an edit made since the list was read:
            // with 5 in the list and 6 in the table, no row matches.
            db::Query q(on, QStringLiteral(" delete from %1%2 \n where %3 = :ID AND %4 = :VR")
                                .arg(S, mainTable, key, VersionColumnName()));
            q.bind(QStringLiteral("ID"), id);
            q.bind(QStringLiteral("VR"), version);
            q.execute();
            // Leaving by the exception also takes back the dependants already deleted above, so a
            // document that was changed meanwhile keeps its history, signatures and files.
            if (q.rowsAffected() != 1)
                throw Changed{};
        });
    } catch (const Changed &) {
        // The refusal is left untouched here, so DeleteExecute shows its general message with the
        // id.
        LogMessage(QStringLiteral("Попытка удаления записи. ") + where +
                   QStringLiteral(" Запись изменена другим пользователем. "));
        return false;
    } catch (const Refused &r) {
        LogMessage(QStringLiteral("Попытка удаления записи. ") + where + QLatin1Char(' ') + r.text);
        if (refusal)
            *refusal = r.text;
        return false;
    } catch (const db::ActingRefused &e) {
        // ActingRefused derives from std::runtime_error, so this handler has to stand before the
        // general one; otherwise its words would reach the log but not the user.
        LogMessage(QStringLiteral("Попытка удаления записи. ") + where + QLatin1Char(' ') +
                   e.refusal());
        if (refusal)
            *refusal = e.refusal();
        return false;
    } catch (const std::exception &e) {
        LogMessage(QStringLiteral("Попытка удаления записи. ") + where +
                   QStringLiteral(" Ошибка: ") + ExceptionText(e));
        return false;
    }
    LogMessage(QStringLiteral("Удалена запись. ") + where);
    return true;
}

// Deletes the marked rows, or the current one when none is marked, after a single confirmation for
// them together.
void TfrmAllDoc::DeleteExecute() {
    if (FGrid1->isEmpty())
        return;
    if (forms::Box(QStringLiteral("Удалить запись(записи)?"), QStringLiteral("Подтверждение"),
                   forms::BoxOkCancel | forms::BoxQuestion) != forms::AnswerOk)
        return;
    QVector<int> rows = FGrid1->dbGrid()->markedRows();
    if (rows.isEmpty())
        rows.append(FGrid1->currentRow());
    // The row numbers and column indexes hold through the loop because the list is read again only
    // after it.
    const int keyCol = tbPay->fieldIndex(KeyColumn);
    const int versionCol = tbPay->fieldIndex(VersionColumnName());
    const int formCol = tbPay->fieldIndex(QStringLiteral("ID_NFORM"));
    for (int row : rows) {
        const qint64 id = tbPay->value(row, keyCol).toLongLong();
        const qint64 version = tbPay->value(row, versionCol).toLongLong();
        // A list without the form column gives 0 here, and the list's own form is used in the call
        // below.
        const int formId = formCol >= 0 ? tbPay->value(row, formCol).toInt() : 0;
        QString refusal;
        if (!DeleteRow(formId != 0 ? formId : FormId, id, version, &refusal)) {
            forms::Box(refusal.isEmpty()
                           ? QStringLiteral("Не удалось удалить запись с ИД %1").arg(id)
                           : refusal,
                       QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxError);
            // The first failure ends the loop. Documents deleted before it stay deleted, since
            // each had a unit of its own, and the rows after it are not tried.
            break;
        }
    }
    // Marks are dropped before the refresh, because the same row numbers may then stand for other
    // documents.
    FGrid1->dbGrid()->clearMarks();
    tbPay->refresh();
}

namespace {

// Whether a form of the rows has a print macro; when none has, the user is told why nothing
// prints.
bool anyPrintMacro(const QList<PrintRow> &rows) {
    // Forms are collected without repeats, so a hundred rows of one form load that form once.
    QList<int> formIds;
    for (const PrintRow &r : rows) {
        if (!formIds.contains(r.formId))
            formIds << r.formId;
    }
    QString caption;
    for (int form : formIds) {
        TDoc *doc = AcquireDoc(form, 4, 0);
        // Printing needs both the macro file and the procedure in it; a form with just one of them
        // counts as having no macro.
        const bool has = !doc->PRNFILE.isEmpty() && !doc->PRNPROC.isEmpty();
        caption = doc->Caption;
        doc->InUse = false;
        // One printable form is enough to go on, even when other rows belong to forms without a
        // macro.
        if (has)
            return true;
    }
    // When several forms were checked, the message names the last of them.
    forms::Box(
        QStringLiteral("Печать невозможна: для формы \"%1\" не задан макрос печати").arg(caption),
        QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxWarning);
    return false;
}

} // namespace

void TfrmAllDoc::btPrintClick() {
    if (FGrid1->isEmpty())
        return;
    QVector<int> rows = FGrid1->dbGrid()->markedRows();
    // Taken before the current row is added, so that the print code can tell marked rows from a
    // single row printed by default.
    const bool selection = !rows.isEmpty();
    if (!selection)
        rows.append(FGrid1->currentRow());
    const int keyCol = tbPay->fieldIndex(KeyColumn);
    const int formCol = tbPay->fieldIndex(QStringLiteral("ID_NFORM"));
    QList<PrintRow> print;
    for (int row : rows) {
        const int form = formCol >= 0 ? tbPay->value(row, formCol).toInt() : 0;
        print.append({form != 0 ? form : FormId, tbPay->value(row, keyCol).toLongLong()});
    }
    if (!anyPrintMacro(print))
        return;
    FGrid1->setEnabled(false);
    // The destructor enables the grid again on every way out, including an exception thrown by a
    // print macro.
    struct Enable {
        QWidget *w;
        ~Enable() { w->setEnabled(true); }
    } enable{FGrid1};
    if (const auto &printDocuments = documentMacroLinks().printDocuments) {
        // What the print macros move or visas, they do for this window's command.
        const db::ActingFor acting(this);
        // The callback prints one document and is handed over with the rows, leaving it to the
        // print code when to call it.
        printDocuments(print, selection,
                       [](const PrintRow &r) { PrintDocumentRow(r.formId, r.documentId); });
    }
}

// Adds the commands configured under this menu item to the menu and the user toolbar; a list
// opened without an item has none.
void TfrmAllDoc::LoadUserMenu() {
    if (MenuItemId == 0)
        return;
    LoadMenu(
        FGrid1->MMenu(), AListUser, true, [this](QAction *a) { UserMenuExecute(a); }, MenuItemId,
        FormId, 1, FGrid1->ToolBarUser(), &IListBase, &IListUser);
    // The band is shown only when loading put at least one button on it.
    FGrid1->showBand(FGrid1->ToolBarUser(), !FGrid1->ToolBarUser()->actions().isEmpty());
}

// Opens a row's document for reading its values or following a link. On success it comes back
// still marked as in use and the caller must clear that; on failure the user has been told, the
// document is already given back and the result is null.
TDoc *TfrmAllDoc::openRowDocument(qint64 id, int formId) {
    TDoc *doc = AcquireDoc(formId, 0, MenuItemId);
    if (doc->Open(id, 0))
        return doc;
    LogMessage(QStringLiteral("Ошибка получения из БД документа с ИД %1 ИД формы %2  %3")
                   .arg(id)
                   .arg(formId)
                   .arg(doc->LastError));
    forms::Box(doc->LastError, QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxError);
    doc->InUse = false;
    return nullptr;
}

// Runs a configured command of the list. Its settings are read from the database at the click, so
// a changed item or right counts without reopening the list. CODE picks the action: 10 runs a
// macro, 20 opens a reference book, 23 opens a linked card, 22 and 24 open linked lists, and other
// codes do nothing.
void TfrmAllDoc::UserMenuExecute(QAction *action) {
    db::Session &s = DM->OSMain;
    db::Query q(s, QStringLiteral("select m.*, s.code from\n") + s.schema() +
                       QStringLiteral(".NMENU m, \n") + s.schema() +
                       QStringLiteral(".SMENU s \nwhere m.ID_NMENU = :id_nmenu  AND s.ID_SMENU = "
                                      "m.ID_SMENU"));
    q.bind(QStringLiteral("id_nmenu"), MenuTag(action));
    q.execute();
    if (!q.next() || !MenuItemMayAct(q.field(QStringLiteral("ID_SRIGHT")), textOf(q, "MENUNAME")))
        return;
    const int code = intOf(q, "CODE");
    switch (code) {
    case 10: {
        BusyGuard busy;
        // The macro reaches the list through these two globals. Unpublish clears them even when
        // the macro throws, so that they do not outlive the run and point to a window since
        // closed.
        MacroListGrid = FGrid1->dbGrid();
        MacroListDataSet = tbPay;
        struct Unpublish {
            ~Unpublish() {
                MacroListGrid = nullptr;
                MacroListDataSet = nullptr;
            }
        } unpublish;
        FGrid1->setEnabled(false);
        // Both flags are cleared first, so that what is tested after the run was asked for during
        // it.
        RefreshRequested = false;
        ExitRequested = false;
        const auto showReturned = [&](TDoc *doc) {
            // A document returned by the macro is shown only when its form is this list's form or
            // lies under it.
            if (IsFormInSubtree(s, doc->FormId, FormId)) {
                const QString next =
                    FGrid1->hasHandler(FGrid1->Next()) ? FGrid1->Next()->text() : QString();
                const QString back =
                    FGrid1->hasHandler(FGrid1->Back()) ? FGrid1->Back()->text() : QString();
                doc->ShowCard(Params.ISEDIT, next, Params.MODALMODE != 0, Params.ID_SRIGHT, back);
            } else {
                forms::Box(QStringLiteral("Макрос вернул объект неправильной формы. ИД формы %1")
                               .arg(doc->FormId),
                           QStringLiteral("Ошибка"), forms::BoxOk | forms::BoxError);
            }
        };
        // The macro's steps (StepNext, StepBack) are the list's commands.
        if (const auto &run = documentMacroLinks().runMacroForDocument) {
            const db::ActingFor acting(this);
            run(textOf(q, "MACROFILE"), textOf(q, "MACROPROC"), MenuItemId, showReturned);
        }
        FGrid1->setEnabled(true);
        // A request to close wins over a refresh, since reading the rows of a window about to go
        // would be wasted.
        if (ExitRequested)
            close();
        else if (RefreshRequested)
            FGrid1->execute(FGrid1->Refrech());
        break;
    }
    case 20: {
        BusyGuard busy;
        // Without a hook for reference books the command does nothing.
        if (const auto &show = documentMacroLinks().showReferenceBook)
            show(intOf(q, "ID_FORMSPR"));
        break;
    }
    case 22:
    case 23:
    case 24: {
        if (FGrid1->isEmpty())
            return;
        BusyGuard busy;
        // The values below are read from the data set's current row, so it is first set to the
        // grid's row.
        tbPay->setCurrentRow(FGrid1->currentRow());
        const qint64 id = tbPay->value(KeyColumn).toLongLong();
        int rowForm = tbPay->value(QStringLiteral("ID_NFORM")).toInt();
        if (rowForm == 0)
            rowForm = FormId;
        const QString tbnm = textOf(q, "TBNM");
        const QString clnm1 = textOf(q, "CLNM1DN");
        const QString clnm2 = textOf(q, "CLNM2DN");
        const QString tbnmDn = textOf(q, "TBNM_DN");
        const int linkedForm = intOf(q, "ID_NFORMDN");
        const int item = intOf(q, "ID_NMENU");
        if (code == 23) {
            TDoc *doc = openRowDocument(id, rowForm);
            if (!doc)
                return;
            // Gives the document back after the linked card closes, also when opening that card
            // throws for a missing link setting.
            struct GiveBack {
                TDoc *d;
                ~GiveBack() { d->InUse = false; }
            } giveBack{doc};
            // The -1 leaves the edit mode as the menu item sets it; the same holds for the two
            // linked lists below.
            OpenLinkedDocCard(doc, item, linkedForm, tbnmDn, clnm1, -1);
            return;
        }
        // The value from the row when the list shows the column, else from the document.
        QString column = tbnm + QLatin1Char('8');
        // Field names are built as table, 8, column. When the list carries the field, its value is
        // used and the document need not be opened.
        qint64 value = 0;
        const QString listColumn = (column + clnm1).toUpper();
        if (tbPay->fieldIndex(listColumn) >= 0) {
            value = tbPay->value(listColumn).toLongLong();
        } else {
            TDoc *doc = openRowDocument(id, rowForm);
            if (!doc)
                return;
            // Out of the document, code 22 reads the configured link column and code 24 the
            // primary key of the table.
            column += code == 22 ? clnm1 : PrimaryKeyColumn(s, tbnm);
            // A field the document does not have gives 0, so the linked list is still opened, with
            // 0 as its value.
            value = doc->DataSet->fieldIndex(column.toUpper()) >= 0
                        ? doc->DataSet->value(column.toUpper()).toLongLong()
                        : 0;
            doc->InUse = false;
        }
        if (code == 22)
            ShowLinkedDocListByKey(linkedForm, item, FormId, value, tbnmDn, clnm1, clnm2, -1);
        else
            ShowLinkedDocList(linkedForm, item, FormId, value, tbnmDn, clnm1, clnm2, -1);
        break;
    }
    default:
        break;
    }
}

// Keeps the two ways of moving apart in a list with manual order: with no marks the current row
// moves up or down by one, and with marks they move together before or after the current row.
void TfrmAllDoc::orderSelectionChanged() {
    if (Params.ISUSERORDER != 1)
        return;
    const bool marked = !FGrid1->dbGrid()->markedRows().isEmpty();
    FGrid1->OrderUp()->setEnabled(!marked);
    FGrid1->OrderDown()->setEnabled(!marked);
    FGrid1->MoveBefore()->setEnabled(marked);
    FGrid1->MoveAfter()->setEnabled(marked);
}

// Moves rows in the user's own order. The rows involved are written to TMP_USERORDER, then the
// database procedure reorders them, both in one unit. Afterwards the list is read again and the
// buttons go back to their state for a list without marks.
void TfrmAllDoc::FGrid1TBMoveClick(QAction *sender) {
    if (FGrid1->isEmpty())
        return;
    db::Session &s = DM->OSMain;
    const QString versionColumn = VersionColumnName();
    QString target;
    // 1 places the rows after the target (MoveAfter, OrderDown), 0 before it (MoveBefore,
    // OrderUp).
    const int direction = sender == FGrid1->MoveAfter() || sender == FGrid1->OrderDown() ? 1 : 0;
    QString condition = QStringLiteral("1=1");
    int stateId = 0;
    LastUpdatedRows = 0;
    FGrid1->setEnabled(false);
    // The query is passed without the text of the user's filter, so the filter does not narrow the
    // rows the procedure is given to order.
    const QString query = StripFilterText(tbPay->sql());
    if (MainTable == QLatin1String("PAYM") && Params.ID_SSTATE != 0)
        stateId = Params.ID_SSTATE;
    // A query without any parameter gets a condition that mentions :State, built from the same
    // number that goes out as P_STATE: for state 7 it is "7=:State", for no state "0=:State". A
    // query that already has a colon gets "1=1".
    if (!query.toUpper().contains(QLatin1Char(':')))
        condition = QString::number(stateId) + QStringLiteral("=:State");
    const QVector<int> marked = FGrid1->dbGrid()->markedRows();
    const int keyCol = tbPay->fieldIndex(KeyColumn);
    const int versionCol = tbPay->fieldIndex(versionColumn);
    QString remembered;
    struct Aborted {};
    try {
        // The scratch rows and the reorder commit alone; an abort rolls them back.
        CommitAlone(s, [&](db::Session &on) {
            // Records one row with the version the list shows. Flag 1 is a row to move, flag 0 the
            // row it is placed against.
            const auto put = [&](int row, int flag) {
                db::Query ins(on, QStringLiteral(" insert into TMP_USERORDER(ID, VERSIONREC, "
                                                 "ISMOVE) values (:ID, :VR, :FLAG)"));
                ins.bind(QStringLiteral("ID"), tbPay->value(row, keyCol).toLongLong());
                ins.bind(QStringLiteral("VR"), tbPay->value(row, versionCol).toLongLong());
                ins.bind(QStringLiteral("FLAG"), flag);
                ins.execute();
            };
            const int current = FGrid1->currentRow();
            if (!marked.isEmpty() &&
                (sender == FGrid1->MoveBefore() || sender == FGrid1->MoveAfter())) {
                // In a move of marked rows the current row is the target. It is also remembered,
                // so that the list returns to it after the refresh.
                target = tbPay->value(current, keyCol).toString();
                remembered = target;
                put(current, 0);
                for (int row : marked) {
                    // A target that is itself marked cannot serve as a fixed place, so the move
                    // stops and the scratch rows written so far are undone.
                    if (tbPay->value(row, keyCol).toString() == target) {
                        forms::Box(QStringLiteral("Позиция перемещения не должна быть среди "
                                                  "выделенных записей"),
                                   QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxWarning);
                        throw Aborted{};
                    }
                    put(row, 1);
                }
            } else {
                // In a single step the moving row is the current one, and its neighbour above or
                // below becomes the target.
                remembered = tbPay->value(current, keyCol).toString();
                put(current, 1);
                int other = current;
                if (sender == FGrid1->OrderUp())
                    other = current - 1;
                else if (sender == FGrid1->OrderDown())
                    other = current + 1;
                // The neighbour below may not be loaded yet: with 50 rows fetched and row 49
                // current, row 50 is fetched before it is looked at.
                if (other >= tbPay->fetchedRows() && !tbPay->allFetched())
                    tbPay->fetchMore(1);
                // The first row has nothing above it and the last nothing below; such a step ends
                // without a message.
                if (other < 0 || other >= tbPay->fetchedRows())
                    throw Aborted{};
                target = tbPay->value(other, keyCol).toString();
                // The neighbour is written only when it is a different row, so the current row is
                // not recorded twice.
                if (other != current)
                    put(other, 0);
            }
            // The call uses the session of the unit, so it can see the scratch rows inserted just
            // above, which are not committed yet.
            const db::PackageCall c = db::Packages::call(
                on, QStringLiteral("QVT_FORM.SET_USERORDER"),
                {{QStringLiteral("P_QUERY"), query},
                 {QStringLiteral("P_ORDER"), MainTable + QLatin1Char('8') + Params.ORDERFIELDS},
                 {QStringLiteral("P_KEY"), KeyColumn},
                 {QStringLiteral("P_TARGET"), target.toLongLong()},
                 {QStringLiteral("P_DIRECTION"), direction},
                 {QStringLiteral("P_STATE"), stateId},
                 {QStringLiteral("P_CONDITION"), condition}});
            LastUpdatedRows = c.out.value(QStringLiteral("UPDATEDROWS")).toInt();
        });
        // The target does not count as moved: three marked rows expect 3, a single step expects 1.
        // Fewer usually means that a version no longer matched, hence the warning with both
        // numbers.
        const int expected = marked.isEmpty() ? 1 : int(marked.size());
        const bool moveKind = sender == FGrid1->MoveBefore() || sender == FGrid1->MoveAfter();
        if (LastUpdatedRows != expected && (!moveKind || !marked.isEmpty()))
            forms::Box(QStringLiteral("Перемещаемые строки и/или строка назначения "
                                      "перемещения\rбыли изменены другим пользователем.\r"
                                      "Отмечено строк: %1\rПеремещено строк: %2")
                           .arg(expected)
                           .arg(LastUpdatedRows),
                       QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxWarning);
    } catch (const Aborted &) {
        // nothing moved
    } catch (const std::exception &e) {
        forms::Box(QStringLiteral("Транзакция сортировки:\r") + forms::RefusalText(e),
                   QStringLiteral("Ошибка"), forms::BoxOk | forms::BoxError);
    }
    // This part runs after success, a quiet stop and an error alike, so the list shows the stored
    // order in each case and the grid is enabled again.
    FGrid1->dbGrid()->clearMarks();
    tbPay->refresh();
    if (!remembered.isEmpty())
        tbPay->locate(KeyColumn, remembered.toLongLong());
    // With the marks gone the single steps apply again, the same starting state that Prepare sets.
    FGrid1->OrderUp()->setEnabled(true);
    FGrid1->OrderDown()->setEnabled(true);
    FGrid1->MoveBefore()->setEnabled(false);
    FGrid1->MoveAfter()->setEnabled(false);
    FGrid1->setEnabled(true);
}

// The form and the menu item together name the saved layout, so one form opened from two items
// keeps two layouts. Changing this pattern would make placements already saved under it
// unreachable.
QString TfrmAllDoc::LayoutKey() const {
    return QStringLiteral("frAllDoc_%1_%2").arg(FormId).arg(MenuItemId);
}

// Gives the WHERE clause that ties a linked list to its source. With a link table it has the form
// "where T.ID in (select A from S.L where B = 7)"; with just a key column and a nonzero value it
// is "where T.C = 7"; an ordinary list gets an empty string.
QString TfrmAllDoc::linkCondition() const {
    if (!LinkTable.isEmpty())
        return QStringLiteral("where %1 in (select  %2 from %3.%4 where %5 = %6)")
            .arg(LinkKeyColumn, LinkSelectColumn, DM->OSMain.schema(), LinkTable, LinkWhereColumn)
            .arg(LinkValue);
    if (!LinkKeyColumn.isEmpty() && LinkValue != 0)
        return QStringLiteral("where %1 = %2").arg(LinkKeyColumn).arg(LinkValue);
    return {};
}

// Builds the query from the form and the menu item, opens it and sets up the grid. The order
// matters: the form gives MainTable and KeyColumn, the item gives Params, the query needs both,
// and the columns can be arranged only once the data set is open.
void TfrmAllDoc::Prepare() {
    FGrid1->AttachFetchPrompt();
    // The link condition goes in first, and the form's and the item's own conditions are added to
    // the same text.
    QString where = linkCondition();
    QString select, from, title;
    QVector<FieldList> fields;
    BuildFormQuery(DM->OSMain, FormId, MainTable, KeyColumn, title, fields, select, from, where);
    if (!title.isEmpty())
        setWindowTitle(title);
    ReadMenuParams(MenuItemId, Params);

    const QString terms = ListOrderTerms(MainTable, KeyColumn, Params);
    const QString order = terms.isEmpty() ? QString() : orderPrefix() + terms;
    const bool paymentList = MainTable == QLatin1String("PAYM");
    appendListConditions(where, MainTable, Params);
    // Step buttons belong to payment lists bound to one state, since a step moves a document out
    // of that state.
    if (paymentList && Params.ID_SSTATE != 0) {
        const bool hasNext = Params.ID_SSTATENEXT != 0;
        // A way back is given either by its own state or by a pair of old and new states, where
        // both must be set.
        const bool hasBack =
            Params.ID_SSTATEBACK != 0 || (Params.ID_SSTATEOLD != 0 && Params.ID_SSTATENEW != 0);
        if (hasNext || hasBack) {
            FGrid1->showBand(FGrid1->TBStep());
            const DocumentStepLinks &steps = documentStepLinks();
            if (hasNext) {
                if (!Params.TEXTNEXT.isEmpty())
                    FGrid1->Next()->setText(Params.TEXTNEXT);
                // The caption may be set without a handler; then showCurrentDoc passes no caption
                // for this step to the card.
                if (steps.nextGroup)
                    FGrid1->setHandler(FGrid1->Next(), [this] {
                        // The right is asked at the click as well, because it may be withdrawn
                        // while the list stays open.
                        if (ListItemMayAct(MenuItemId))
                            documentStepLinks().nextGroup(*this, KeyColumn, *tbPay,
                                                          FGrid1->dbGrid(), FGrid1->Next()->text(),
                                                          Params);
                    });
            }
            if (hasBack) {
                if (!Params.TEXTBACK.isEmpty())
                    FGrid1->Back()->setText(Params.TEXTBACK);
                if (steps.backGroup)
                    FGrid1->setHandler(FGrid1->Back(), [this] {
                        if (ListItemMayAct(MenuItemId))
                            documentStepLinks().backGroup(*this, KeyColumn, *tbPay,
                                                          FGrid1->dbGrid(), Params);
                    });
            }
        }
    }
    if (!Params.SPECFLD.isEmpty())
        select += QStringLiteral(", ") + Params.SPECFLD;
    // The item's own list name comes later and so replaces the title taken from the form.
    if (!Params.NAMELIST.isEmpty())
        setWindowTitle(Params.NAMELIST);

    // The frame writes its filter into the slot after a WHERE; without one it wraps the query.
    QString sql = select + QLatin1Char('\n') + from + QLatin1Char('\n') + where + QLatin1Char('\n');
    if (!where.isEmpty())
        sql += FilterSlotLine();
    sql += order;
    tbPay->setSql(sql);
    // The state is bound before the query is opened, under the name used in the condition for it.
    if (paymentList && Params.ID_SSTATE != 0)
        tbPay->params().bind(QStringLiteral("State"), Params.ID_SSTATE);
    tbPay->open();

    FGrid1->ApplyFieldList(fields);
    // These three columns are hidden from view but stay in the data set: opening, deleting,
    // printing and moving a row read the id, the form and the version from it.
    FGrid1->HideField(KeyColumn);
    FGrid1->HideField(QStringLiteral("ID_NFORM"));
    FGrid1->HideField(VersionColumnName());
    FGrid1->DetectRowColors();
    FGrid1->AutoRefr()->setEnabled(Params.TIMEREFRESH != 0);

    // ISUSERORDER 1 turns on manual order with its own band, handlers and context menu entries; 2
    // turns on sorting by a click on a column title instead.
    if (Params.ISUSERORDER == 1) {
        FGrid1->showBand(FGrid1->TBOrder());
        FGrid1->OrderUp()->setEnabled(true);
        FGrid1->OrderDown()->setEnabled(true);
        FGrid1->MoveBefore()->setEnabled(false);
        FGrid1->MoveAfter()->setEnabled(false);
        // The action is captured by value, because the loop variable is gone by the time the
        // button is pressed.
        for (QAction *a :
             {FGrid1->OrderUp(), FGrid1->OrderDown(), FGrid1->MoveBefore(), FGrid1->MoveAfter()})
            FGrid1->setHandler(a, [this, a] { FGrid1TBMoveClick(a); });
        // Set once more after the handlers are attached, so that the starting state holds whatever
        // attaching them did to the actions.
        FGrid1->OrderUp()->setEnabled(true);
        FGrid1->OrderDown()->setEnabled(true);
        FGrid1->MoveBefore()->setEnabled(false);
        FGrid1->MoveAfter()->setEnabled(false);
        connect(FGrid1->dbGrid()->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                &TfrmAllDoc::orderSelectionChanged, Qt::UniqueConnection);
        FGrid1->PMenu()->addSeparator();
        FGrid1->PMenu()->addActions(
            {FGrid1->OrderUp(), FGrid1->OrderDown(), FGrid1->MoveBefore(), FGrid1->MoveAfter()});
    }
    FGrid1->sort()->setTitleClickSort(Params.ISUSERORDER == 2);
}

// Escape closes the list and Enter opens the current document; other keys go on to the base class.
void TfrmAllDoc::keyPressEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Escape) {
        close();
        return;
    }
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        btOpenClick();
        return;
    }
    QWidget::keyPressEvent(e);
}

// Saves the user's settings while the data set is still open, then closes it. The placement is
// stored under the same LayoutKey that openList restores it from.
void TfrmAllDoc::closeEvent(QCloseEvent *e) {
    FGrid1->SaveLayout();
    FGrid1->SaveToolbars();
    FGrid1->SaveAutoRefresh();
    SaveFormPlacement(this, LayoutKey());
    tbPay->close();
    QWidget::closeEvent(e);
}

namespace {

// Prepares, restores and shows a list whose form, item and link members are set; editMode 0
// or more replaces the item's ISEDIT. The window is freed when anything fails.
void openList(TfrmAllDoc *w, int editMode) {
    try {
        // Prepare fills Params, so the replacement of ISEDIT has to come after it, and
        // GrantCommands, which reads ISEDIT for the New command, has to come after both.
        w->Prepare();
        if (editMode >= 0)
            w->Params.ISEDIT = editMode;
        LoadFormPlacement(w, w->LayoutKey());
        w->FGrid1->LoadLayout(w->LayoutKey());
        w->FGrid1->LoadToolbars();
        w->FGrid1->LoadAutoRefresh();
        w->LoadUserMenu();
        w->GrantCommands();
    } catch (...) {
        // The window has not been shown, so closing cannot free it yet, and the callers hold no
        // pointer through which they could.
        delete w;
        throw;
    }
    // Shown last, so that the user sees the window with its data, saved layout and commands in
    // place.
    w->show();
}

// Creates a window without a parent and sets what Prepare needs. The linked lists add their link
// members before passing it to openList.
TfrmAllDoc *newList(int formId, int menuItemId, qint64 linkValue) {
    auto *w = new TfrmAllDoc;
    w->FormId = formId;
    w->MenuItemId = menuItemId;
    w->LinkValue = linkValue;
    return w;
}

} // namespace

// Opens a plain list; form 0 stands for the form of the payment table, and the edit mode stays as
// the item sets it.
void ShowAllDocList(int formId, int menuItemId) {
    if (formId == 0)
        formId = FormIdByTableName(DM->OSMain, QStringLiteral("PAYM"), false);
    openList(newList(formId, menuItemId, 0), -1);
}

// Answers the highest state history id. On an empty table max gives a null, which reads as 0.
qint64 DocumentMovesMark() {
    db::Query q(DM->OSMain,
                QStringLiteral("select max(ID_PAYHST) from %1.PAYHST").arg(DM->OSMain.schema()));
    q.execute();
    return q.next() ? q.field(0).toLongLong() : 0;
}

// Refreshes the visible document and visa lists, found among the top-level windows by their type.
// A window that is hidden is left out.
void RefreshOpenDocumentLists() {
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (!w->isVisible())
            continue;
        if (auto *list = qobject_cast<TfrmAllDoc *>(w))
            list->FGrid1->refreshWhenFree();
        else if (auto *visas = qobject_cast<TfrmVisDoc *>(w))
            visas->FGrid1->refreshWhenFree();
    }
}

// Opens a list filtered by one column of its own table. The unnamed parameters keep the call in
// the same shape as ShowLinkedDocList.
void ShowLinkedDocListByKey(int linkedForm, int menuItemId, int, qint64 value,
                            const QString &TBNM_DN, const QString &, const QString &CLNM2DN,
                            int editMode) {
    // The settings are checked before the window is made, so a refusal leaves nothing to free.
    if (CLNM2DN.isEmpty())
        throw AppError(QStringLiteral("Не задано поле связи в настройках пункта меню"));
    if (TBNM_DN.isEmpty())
        throw AppError(QStringLiteral("Не задана таблица связи в настройках пункта меню"));
    TfrmAllDoc *w = newList(linkedForm, menuItemId, value);
    // Written with a dot for use in SQL; showCurrentDoc turns the dot into an 8 when it fills this
    // field in a new document.
    w->LinkKeyColumn = TBNM_DN + QLatin1Char('.') + CLNM2DN;
    openList(w, editMode);
}

// Opens a list whose documents are tied to the source through a link table: CLNM1DN is matched
// with the value, and CLNM2DN gives the keys of the documents to show.
void ShowLinkedDocList(int linkedForm, int menuItemId, int, qint64 value, const QString &TBNM_DN,
                       const QString &CLNM1DN, const QString &CLNM2DN, int editMode) {
    if (TBNM_DN.isEmpty())
        throw AppError(
            QStringLiteral("Не задана таблица связи для пункта меню ИД %1").arg(menuItemId));
    // The condition compares the primary key of the linked form's main table, so both names are
    // needed before the window is built.
    const QString mainTable = MainTableOfNForm(DM->OSMain, linkedForm);
    const QString key = PrimaryKeyColumn(DM->OSMain, mainTable);
    if (key.isEmpty())
        throw AppError(QStringLiteral("Отсутствует первичный ключ "));
    if (CLNM1DN.isEmpty() || CLNM2DN.isEmpty())
        throw AppError(
            QStringLiteral("Не заданы поля связи в настройках пункта меню ИД %1").arg(menuItemId));
    TfrmAllDoc *w = newList(linkedForm, menuItemId, value);
    w->LinkTable = TBNM_DN;
    w->LinkKeyColumn = mainTable + QLatin1Char('.') + key;
    w->LinkSelectColumn = CLNM2DN;
    w->LinkWhereColumn = CLNM1DN;
    openList(w, editMode);
}

// Opens the card of the document that a field of the given one points to. The caller keeps the
// source document; the linked one is acquired and given back here.
void OpenLinkedDocCard(TDoc *document, int menuItemId, int linkedForm, const QString &TBNM_DN,
                       const QString &CLNM1DN, int editMode) {
    if (CLNM1DN.isEmpty())
        throw AppError(QStringLiteral("Не задано поле связи в настройках пункта меню"));
    if (TBNM_DN.isEmpty())
        throw AppError(QStringLiteral("Не задана таблица связи в настройках пункта меню"));
    const QString column = TBNM_DN + QLatin1Char('8') + CLNM1DN;
    // A missing field and an empty one both give 0, which is reported as having no linked
    // document.
    const qint64 key = document->DataSet->fieldIndex(column.toUpper()) >= 0
                           ? document->DataSet->value(column.toUpper()).toLongLong()
                           : 0;
    if (key == 0) {
        forms::Box(QStringLiteral("Отсутствует главная форма "), QStringLiteral("Сообщение"),
                   forms::BoxOk | forms::BoxWarning);
        return;
    }
    ParamList params;
    try {
        ReadMenuParams(menuItemId, params);
    } catch (const AppError &) {
        params = ParamList{}; // no parameters: a read-only card without an edit right
    }
    if (editMode >= 0)
        params.ISEDIT = editMode;
    TDoc *doc = AcquireDoc(linkedForm, 0, 0);
    // The guard holds a reference to the pointer and not a copy, so after the exchange of forms
    // below it releases the document then in use.
    struct GiveBack {
        TDoc *&d;
        ~GiveBack() { d->InUse = false; }
    } giveBack{doc};
    bool opened = doc->Open(key, 0);
    const QString formColumn = doc->MainTable + QStringLiteral("8ID_NFORM");
    if (opened && doc->DataSet->fieldIndex(formColumn) >= 0) {
        // The record may name a form other than the configured one; then it is opened again under
        // its own form, so that its card is the right one.
        const int own = doc->DataSet->value(formColumn).toInt();
        if (own != 0 && own != linkedForm) {
            // The first document is released by hand, since the guard will release only the one
            // that doc names at the end.
            doc->InUse = false;
            doc = AcquireDoc(own, 0, 0);
            opened = doc->Open(key, 0);
        }
    }
    if (!opened) {
        LogMessage(QStringLiteral("Ошибка получения из БД документа с ИД %1 ИД формы %2  %3")
                       .arg(key)
                       .arg(doc->FormId)
                       .arg(doc->LastError));
        forms::Box(doc->LastError, QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxError);
        return;
    }
    // The card is shown without step captions, because there is no list behind it whose steps
    // could be taken.
    if (doc->HasVisibleFields)
        doc->ShowCard(params.ISEDIT, QString(), false, params.ID_SRIGHT, QString());
    else
        forms::Box(QStringLiteral("Отсутствуют настройки карточки отображения для формы с ИД %1")
                       .arg(doc->FormId),
                   QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxWarning);
}
