// The visa work list: the payments of a state with an open visa of the chosen type, the visa
// or the refusal for the marked rows or from the card, the visa summary and the user menu.
#include "frvisdoc.h"

#include "admin/admin.h"
#include "db/dataset.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/unitrule.h"
#include "documents.h"
#include "listguard.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// Runs the visa work list: payments with an open visa of the type chosen in the combo box, to be
// visaed, refused, opened or printed. ShowVisaWorkList sets the form and menu ids, then Prepare
// builds one query with a visa type parameter, and SetVisaType rebinds it and reloads the list.
// The list commands and the card hand the actual step to functions from documentStepLinks, where
// an empty reason means a visa and a filled one a refusal. RefreshRequested, shared with the code
// those commands call, decides between dropping one row and reading the list again. Each command
// first copies the grid's current row to the dataset if it acts through that row.
void appendCondition(QString &where, const QString &condition) {
    where += where.isEmpty() ? QStringLiteral("where ") : QStringLiteral(" and ");
    where += condition;
}

} // namespace

TfrmVisDoc::TfrmVisDoc(QWidget *parent) : QWidget(parent) {
    // The window frees itself on close, so it must be created with new and not be touched after
    // closing.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Визирование"));
    resize(900, 520);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *bar = new QToolBar(this);
    SprDoc = bar->addAction(QStringLiteral("Справка по документам"));
    SprDoc->setObjectName(QStringLiteral("SprDoc"));
    SprDoc->setToolTip(QStringLiteral("Справка по документам"));
    connect(SprDoc, &QAction::triggered, this, [this] {
        try {
            SprDocExecute();
        } catch (const std::exception &e) {
            forms::ShowError(e);
        }
    });
    layout->addWidget(bar);
    auto *panel = new QHBoxLayout;
    panel->setContentsMargins(6, 2, 6, 2);
    panel->addWidget(new QLabel(QStringLiteral("Виза"), this));
    DBLCBViz = new QComboBox(this);
    DBLCBViz->setObjectName(QStringLiteral("DBLCBViz"));
    DBLCBViz->setMaxVisibleItems(20);
    DBLCBViz->setMinimumWidth(300);
    panel->addWidget(DBLCBViz);
    panel->addStretch();
    layout->addLayout(panel);
    FGrid1 = new TFGrid(this);
    layout->addWidget(FGrid1);
    FGrid1->MMenu()->addMenu(QStringLiteral("Справки"))->addAction(SprDoc);
    FGrid1->dbGrid()->setMultiSelect(true);
    ODSPaymB = new db::DataSet(DM->OSMain, this);
    // Visas remove rows from the list only; nothing is written through it.
    ODSPaymB->setApplyHook([](db::DataSet::ApplyAction) {});
    FGrid1->setDataSet(ODSPaymB);
    FGrid1->dbGrid()->setProperty("enterToWindow", true); // the window swallows Enter
    FGrid1->AddSelectionItems();
    FGrid1->setHandler(FGrid1->Edit(), [this] { FGrid1EditExecute(); });
    FGrid1->setHandler(FGrid1->Print(), [this] { FGrid1PrintExecute(); });
    AListUser = new TActionList(this);
    // The activated signal comes only from a user's choice, so setCurrentIndex in SetVisaType does
    // not call back into this handler.
    connect(DBLCBViz, &QComboBox::activated, this, [this](int index) {
        try {
            SetVisaType(DBLCBViz->itemData(index).toInt());
        } catch (const std::exception &e) {
            forms::ShowError(e);
        }
    });
    auto *model = FGrid1->gridModel();
    connect(model, &QAbstractItemModel::modelReset, this, &TfrmVisDoc::syncActions);
    connect(model, &QAbstractItemModel::rowsInserted, this, &TfrmVisDoc::syncActions);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &TfrmVisDoc::syncActions);
    // Other code may switch the Edit action too; listening to its own change puts the state back
    // in line with the grid's content.
    connect(FGrid1->Edit(), &QAction::changed, this, &TfrmVisDoc::syncActions);
}

void TfrmVisDoc::syncActions() {
    const bool want = !FGrid1->isEmpty();
    // Setting the state emits changed, which leads back here. The comparison ends that round once
    // the state matches.
    if (FGrid1->Edit()->isEnabled() != want)
        FGrid1->Edit()->setEnabled(want);
}

// Each menu item keeps its own placement and layout: item 57 uses "frVisDoc_57". MenuItemId must
// therefore be set before the first use of the key.
QString TfrmVisDoc::LayoutKey() const {
    return QStringLiteral("frVisDoc_%1").arg(MenuItemId);
}

// Needs FormId and MenuItemId set. The query text is finished first, then its parameters are
// bound, and the first SetVisaType opens the dataset; the columns are arranged after that. It
// throws when the user has no visa type, and the caller then deletes the window.
void TfrmVisDoc::Prepare() {
    db::Session &s = DM->OSMain;
    FGrid1->AttachFetchPrompt();
    QString where, select, from, title;
    QVector<FieldList> fields;
    BuildFormQuery(s, FormId, MainTable, KeyColumn, title, fields, select, from, where);
    if (!title.isEmpty())
        setWindowTitle(title);
    ReadMenuParams(MenuItemId, Params);
    const QString terms = ListOrderTerms(MainTable, KeyColumn, Params);
    const QString order = terms.isEmpty() ? QString() : QStringLiteral("Order by ") + terms;
    // Only a payment list with a nonzero state is filtered by state and may get the Next and Back
    // commands; otherwise neither gets a handler here.
    const bool stateList = MainTable == QLatin1String("PAYM") && Params.ID_SSTATE != 0;
    if (stateList) {
        appendCondition(where, MainTable + QStringLiteral(".ID_SSTATE = :State"));
        const bool hasNext = Params.ID_SSTATENEXT != 0;
        // Back is offered for a direct back state or for a complete old and new pair; one half of
        // the pair is not enough.
        const bool hasBack =
            Params.ID_SSTATEBACK != 0 || (Params.ID_SSTATEOLD != 0 && Params.ID_SSTATENEW != 0);
        if (hasNext || hasBack) {
            FGrid1->showBand(FGrid1->TBStep());
            if (hasNext) {
                if (!Params.TEXTNEXT.isEmpty())
                    FGrid1->Next()->setText(Params.TEXTNEXT);
                FGrid1->setHandler(FGrid1->Next(), [this] { FGrid1NextExecute(); });
            }
            if (hasBack) {
                if (!Params.TEXTBACK.isEmpty())
                    FGrid1->Back()->setText(Params.TEXTBACK);
                FGrid1->setHandler(FGrid1->Back(), [this] { FGrid1BackExecute(); });
            }
        }
    }
    // The parentheses keep an "or" inside the filter from escaping the conditions before it: with
    // "A or B" the clause reads "State and (A or B)", not "State and A or B".
    if (!Params.FILTR.isEmpty())
        appendCondition(where, QLatin1Char('(') + Params.FILTR + QLatin1Char(')'));
    if (!Params.SPECFLD.isEmpty())
        select += QStringLiteral(", ") + Params.SPECFLD;
    // Set after the form's own title, so the list name from the menu parameters wins when both are
    // filled.
    if (!Params.NAMELIST.isEmpty())
        setWindowTitle(Params.NAMELIST);
    // One row per payment and open visa of the chosen type; without any condition the visa
    // join starts the WHERE itself.
    QString visaJoin = QStringLiteral("VISA.ID_PAYM = PAYM.ID_PAYM and coalesce(VISA.STATE,0) = 0 "
                                      "and VISA.ID_NVTYP = :ID_NVTYPE");
    visaJoin = (where.isEmpty() ? QStringLiteral("where ") : QStringLiteral("and ")) + visaJoin;
    // The visa table joins by comma, with its conditions in the WHERE, so a payment without an
    // open visa of the type drops out. With a state and a filter the clause runs: where state, and
    // filter, and visa join, then the order.
    ODSPaymB->setSql(select + QStringLiteral("\n, VISA.ID_VISA \n") + from +
                     QStringLiteral("\n, ") + s.schema() + QStringLiteral(".VISA VISA\n") + where +
                     QLatin1Char('\n') + visaJoin + QLatin1Char('\n') + order);
    // The :State placeholder is in the text only under this same condition.
    if (stateList)
        ODSPaymB->params().bind(QStringLiteral("State"), Params.ID_SSTATE);

    // The combo box is filled from the visa types this call returns for the user. An empty result
    // stops the window before any query on payments is opened.
    const db::PackageCall c =
        db::Packages::call(s, QStringLiteral("QVT_FORM.GET_VISAS_BY_USER_ROLE"));
    const db::ResultSet visas = c.cursors.value(QStringLiteral("CVISA"));
    if (visas.rows.isEmpty())
        throw AppError(QStringLiteral("Вам не доступна ни одна виза"));
    const int idCol = visas.column(QStringLiteral("ID_NVTYP"));
    const int textCol = visas.column(QStringLiteral("TEXT"));
    for (const auto &row : visas.rows)
        DBLCBViz->addItem(row.value(textCol).toString(), row.value(idCol).toInt());
    SetVisaType(visas.rows.first().value(idCol).toInt());

    FGrid1->ApplyFieldList(fields);
    // The hidden columns stay in the dataset: FGrid1EditExecute reads the key, form and version
    // from the current row, and printing reads the key and form.
    FGrid1->HideField(KeyColumn);
    FGrid1->HideField(QStringLiteral("ID_NFORM"));
    FGrid1->HideField(VersionColumnName());
    FGrid1->HideField(QStringLiteral("ID_VISA"));
    FGrid1->DetectRowColors();
    FGrid1->AutoRefr()->setEnabled(Params.TIMEREFRESH != 0);
}

void TfrmVisDoc::SetVisaType(int visaType) {
    visaType_ = visaType;
    // A type picked in the summary may be missing from the combo box. The box then keeps its old
    // entry while the list still moves to the new type.
    const int index = DBLCBViz->findData(visaType);
    if (index >= 0)
        DBLCBViz->setCurrentIndex(index);
    ODSPaymB->params().bind(QStringLiteral("ID_NVTYPE"), visaType);
    // The first call, from Prepare, opens the dataset; later ones run the same query again with
    // the new type.
    if (ODSPaymB->isOpen())
        ODSPaymB->refresh();
    else
        ODSPaymB->open();
}

void TfrmVisDoc::FGrid1NextExecute() {
    if (FGrid1->isEmpty() || !ListItemMayAct(MenuItemId))
        return;
    // Over marked rows the question says how many documents get the visa.
    const qsizetype count = FGrid1->dbGrid()->markedRows().size();
    const QString question = FGrid1->Next()->text();
    if (forms::Box(count == 0
                       ? question + QStringLiteral(" ? ")
                       : question + QLatin1Char(' ') +
                             RuCount(count, QStringLiteral("документ"), QStringLiteral("документа"),
                                     QStringLiteral("документов")) +
                             u'?',
                   QStringLiteral("Подтверждение"),
                   forms::BoxYesNo | forms::BoxQuestion) != forms::AnswerYes)
        return;
    // The dataset follows the grid's row before the step starts. The marks are copied before they
    // are cleared, since the step works from that copy.
    ODSPaymB->setCurrentRow(FGrid1->currentRow());
    const QVector<int> marked = FGrid1->dbGrid()->markedRows();
    FGrid1->dbGrid()->clearMarks();
    // The link may be unset, and then nothing is visaed. The empty last argument makes this a visa
    // and not a refusal.
    if (const auto &visa = documentStepLinks().visaGroup)
        visa(*this, KeyColumn, *ODSPaymB, marked, Params.ID_SSTATENEXT, visaType_, QString());
}

void TfrmVisDoc::FGrid1BackExecute() {
    if (FGrid1->isEmpty() || !ListItemMayAct(MenuItemId))
        return;
    QString reason;
    if (!AskRejectReason(reason))
        return;
    // An empty reason would put the visa instead of refusing it.
    if (reason.trimmed().isEmpty()) {
        forms::Box(QStringLiteral("Не указана причина отказа"), QStringLiteral("Сообщение"),
                   forms::BoxOk | forms::BoxWarning);
        return;
    }
    // The marks are cleared only here, so a cancelled reason dialog or an empty reason leaves the
    // selection as it was.
    ODSPaymB->setCurrentRow(FGrid1->currentRow());
    const QVector<int> marked = FGrid1->dbGrid()->markedRows();
    FGrid1->dbGrid()->clearMarks();
    if (const auto &visa = documentStepLinks().visaGroup)
        visa(*this, KeyColumn, *ODSPaymB, marked, Params.ID_SSTATEBACK, visaType_, reason);
}

// Opens the current payment's card and carries out the step chosen in it. Key and version are read
// before the card opens, because the row may be deleted or the list reloaded later. After a step
// the row is removed locally, unless a refresh was requested; then the whole list is read again.
void TfrmVisDoc::FGrid1EditExecute() {
    if (FGrid1->isEmpty())
        return;
    RefreshRequested = false;
    ODSPaymB->setCurrentRow(FGrid1->currentRow());
    const qint64 id = ODSPaymB->value(KeyColumn).toLongLong();
    const qint64 version = ODSPaymB->value(VersionColumnName()).toLongLong();
    int formId = ODSPaymB->value(QStringLiteral("ID_NFORM")).toInt();
    // A row without its own form id opens with the form of the whole list.
    if (formId == 0)
        formId = FormId;
    CurrentDoc = AcquireDoc(formId, 0, MenuItemId);
    // Gives the document back on every way out, exceptions included. The member is held by
    // reference so that CurrentDoc itself becomes null, not a copy of it.
    struct GiveBack {
        TDoc *&d;
        ~GiveBack() {
            d->InUse = false;
            d = nullptr;
        }
    } giveBack{CurrentDoc};
    if (!CurrentDoc->Open(id, version)) {
        LogMessage(QStringLiteral("Ошибка получения из БД документа с ИД %1 ИД формы %2  %3")
                       .arg(id)
                       .arg(formId)
                       .arg(CurrentDoc->LastError));
        forms::Box(CurrentDoc->LastError, QStringLiteral("Сообщение"),
                   forms::BoxOk | forms::BoxError);
        // The list may no longer match the database after a failed open, so it is read again
        // below.
        RefreshRequested = true;
    } else {
        // A command without a handler passes an empty caption to the card; Prepare sets the
        // handlers only for the steps the menu item has.
        const QString next =
            FGrid1->hasHandler(FGrid1->Next()) ? FGrid1->Next()->text() : QString();
        const QString back =
            FGrid1->hasHandler(FGrid1->Back()) ? FGrid1->Back()->text() : QString();
        // Result 1 is the next step and 2 the step back; any other value leaves the payment and
        // its row alone.
        int result = CurrentDoc->ShowCard(Params.ISEDIT, next, Params.MODALMODE != 0,
                                          Params.ID_SRIGHT, back);
        // A step chosen in the card acts only while the user holds the list's right.
        if ((result == 1 || result == 2) && !ListItemMayAct(MenuItemId))
            result = 0;
        if (result == 1) {
            if (const auto &visa = documentStepLinks().visaDocument)
                visa(*this, Params.ID_SSTATENEXT, visaType_, CurrentDoc, QString());
            if (!RefreshRequested)
                ODSPaymB->deleteCurrent();
        } else if (result == 2) {
            QString reason;
            if (AskRejectReason(reason)) {
                if (reason.trimmed().isEmpty()) {
                    forms::Box(QStringLiteral("Не указана причина отказа"),
                               QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxWarning);
                } else {
                    if (const auto &visa = documentStepLinks().visaDocument)
                        visa(*this, Params.ID_SSTATEBACK, visaType_, CurrentDoc, reason);
                    if (!RefreshRequested)
                        ODSPaymB->deleteCurrent();
                }
            }
        }
    }
    if (RefreshRequested) {
        ODSPaymB->refresh();
        // Returns to the same payment after the reload, or to the first row when the payment has
        // left the list.
        if (!ODSPaymB->locate(KeyColumn, id))
            ODSPaymB->setCurrentRow(0);
    }
}

void TfrmVisDoc::FGrid1PrintExecute() {
    if (FGrid1->isEmpty())
        return;
    QVector<int> rows = FGrid1->dbGrid()->markedRows();
    const bool selection = !rows.isEmpty();
    // Without marks the current row is printed, and the selection flag passed on tells the two
    // cases apart.
    if (!selection)
        rows.append(FGrid1->currentRow());
    const int keyCol = ODSPaymB->fieldIndex(KeyColumn);
    const int formCol = ODSPaymB->fieldIndex(QStringLiteral("ID_NFORM"));
    QList<PrintRow> print;
    for (int row : rows) {
        // Falls back to the list's form both when the query has no ID_NFORM column (index below 0)
        // and when the row holds 0 or null.
        const int form = formCol >= 0 ? ODSPaymB->value(row, formCol).toInt() : 0;
        print.append({form != 0 ? form : FormId, ODSPaymB->value(row, keyCol).toLongLong()});
    }
    // The grid is locked while printing, so the rows cannot be changed through it; the guard
    // unlocks it even if a print function throws.
    FGrid1->setEnabled(false);
    struct Enable {
        QWidget *w;
        ~Enable() { w->setEnabled(true); }
    } enable{FGrid1};
    if (const auto &printDocuments = documentMacroLinks().printDocuments) {
        // What the print macros move or visas, they do for this window's command.
        const db::ActingFor acting(this);
        printDocuments(print, selection,
                       [](const PrintRow &r) { PrintDocumentRow(r.formId, r.documentId); });
    }
}

void TfrmVisDoc::SprDocExecute() {
    int chosen = 0;
    // Zero means that no type was chosen, and the list then stays on its current one.
    if (PickVisaSummary(Params.ID_SSTATE, chosen) && chosen != 0)
        SetVisaType(chosen);
}

void TfrmVisDoc::LoadUserMenu() {
    if (MenuItemId == 0)
        return;
    LoadMenu(
        FGrid1->MMenu(), AListUser, true, [this](QAction *a) { UserMenuExecute(a); }, MenuItemId, 0,
        1, FGrid1->ToolBarUser(), &IListBase, &IListUser);
    // The user toolbar is shown only if LoadMenu put at least one action on it.
    FGrid1->showBand(FGrid1->ToolBarUser(), !FGrid1->ToolBarUser()->actions().isEmpty());
}

// Runs a user menu item by its tag. The item is read from the database at each click, so its right
// and macro are the current ones. Code 10 runs a macro, 20 opens a reference book, and other codes
// do nothing.
void TfrmVisDoc::UserMenuExecute(QAction *action) {
    db::Session &s = DM->OSMain;
    db::Query q(s, QStringLiteral("select m.*, s.code from\n") + s.schema() +
                       QStringLiteral(".NMENU m, \n") + s.schema() +
                       QStringLiteral(".SMENU s \nwhere m.ID_NMENU = :id_nmenu  AND s.ID_SMENU = "
                                      "m.ID_SMENU"));
    q.bind(QStringLiteral("id_nmenu"), MenuTag(action));
    q.execute();
    if (!q.next() || !MenuItemMayAct(q.field(QStringLiteral("ID_SRIGHT")),
                                     q.field(QStringLiteral("MENUNAME")).toString()))
        return;
    const int code = q.field(QStringLiteral("CODE")).toInt();
    if (code == 10) {
        BusyGuard busy;
        // Publishes this list's grid and dataset through globals for the macro's run. The guard
        // clears them on leaving the branch, so they cannot outlive the window.
        MacroListGrid = FGrid1->dbGrid();
        MacroListDataSet = ODSPaymB;
        struct Unpublish {
            ~Unpublish() {
                MacroListGrid = nullptr;
                MacroListDataSet = nullptr;
            }
        } unpublish;
        FGrid1->setEnabled(false);
        // Both requests are cleared first, so what is read after the run was asked for during it.
        RefreshRequested = false;
        ExitRequested = false;
        // The macro's steps (StepNext, StepBack) are the list's commands.
        if (const auto &run = documentMacroLinks().runMacroInt) {
            const db::ActingFor acting(this);
            run(q.field(QStringLiteral("MACROFILE")).toString(),
                q.field(QStringLiteral("MACROPROC")).toString(), MenuItemId);
        }
        // A document the macro left open is released here, or it would stay marked as in use.
        if (CurrentDocument) {
            CurrentDocument->InUse = false;
            CurrentDocument = nullptr;
        }
        FGrid1->setEnabled(true);
        // Closing wins over refreshing when both were requested, as a reload would be wasted on a
        // closing window.
        if (ExitRequested)
            close();
        else if (RefreshRequested)
            FGrid1->execute(FGrid1->Refrech());
    } else if (code == 20) {
        BusyGuard busy;
        if (const auto &show = documentMacroLinks().showReferenceBook)
            show(q.field(QStringLiteral("ID_FORMSPR")).toInt());
    }
}

void TfrmVisDoc::keyPressEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Escape) {
        close();
        return;
    }
    // The grid passes Enter on to the window because of its enterToWindow property, and the key
    // ends here.
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)
        return;
    QWidget::keyPressEvent(e);
}

void TfrmVisDoc::closeEvent(QCloseEvent *e) {
    // Layout, placement and toolbars are saved while the dataset is still open. Escape and a
    // macro's exit request call close(), so they pass through here too.
    FGrid1->SaveLayout();
    SaveFormPlacement(this, LayoutKey());
    FGrid1->SaveAutoRefresh();
    FGrid1->SaveToolbars();
    ODSPaymB->close();
    QWidget::closeEvent(e);
}

void ShowVisaWorkList(int menuItemId) {
    auto *w = new TfrmVisDoc;
    // The order matters: the ids come before Prepare and LayoutKey, and the saved layout is
    // applied to the columns Prepare has arranged. Until show() the window is still owned here, so
    // a failure deletes it and passes the error on; afterwards it deletes itself on close.
    try {
        w->FormId = FormIdByTableName(DM->OSMain, QStringLiteral("PAYM"), false);
        w->MenuItemId = menuItemId;
        w->Prepare();
        LoadFormPlacement(w, w->LayoutKey());
        w->FGrid1->LoadLayout(w->LayoutKey());
        w->FGrid1->LoadToolbars();
        w->FGrid1->LoadAutoRefresh();
        w->LoadUserMenu();
    } catch (...) {
        delete w;
        throw;
    }
    w->show();
}
