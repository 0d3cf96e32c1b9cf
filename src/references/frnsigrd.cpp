// The reference-book list: browsing, choosing a record, the record panel, new and deleted
// records; and the entry points that open it.
#include "frnsigrd.h"

#include "nsimenu.h"
#include "references.h"

#include "admin/admin.h"
#include "core/core.h"
#include "db/dataset.h"
#include "forms/forms.h"

#include <QAction>
#include <QKeyEvent>
#include <QMenuBar>
#include <QVBoxLayout>

namespace {

// Runs the list of one reference book, either to browse it or to let the user pick a record. The
// entry points build a TfrmNSIGrd and call RunGuarded, which sets up the grid, positions it and
// runs the dialog modally. The chosen record is not returned: it is the current row of the book's
// data set, which the list shares with its caller and leaves open. Keys and double clicks meet in
// keyPressed, where ChooseMode decides between confirming the record and opening its card. Adding
// and deleting are wired up just for an editable book.
constexpr int GridMenuContext = 5;

// The values of a key search: an array in the order of the names, or one value.
QVariantList searchValues(const QVariant &values) {
    if (values.typeId() == QMetaType::QVariantList)
        return values.toList();
    return {values};
}

// The first record whose key columns hold the values; none: the first record. The list shows
// the record found as its current row.
void searchRecord(TfrmNSIGrd &grid, const QString &keyNames, const QVariant &values) {
    db::DataSet &ds = grid.Spr->DataSet();
    // "CODE; KIND" becomes the two columns CODE and KIND: empty parts are dropped and blanks
    // trimmed. The values must come in the same order.
    const QStringList names = keyNames.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    QStringList columns;
    for (const QString &n : names)
        columns << n.trimmed();
    if (!ds.locate(columns, searchValues(values)) && ds.fetchedRows() > 0)
        ds.setCurrentRow(0);
    if (ds.currentRow() >= 0)
        grid.FGrid1->setCurrentRow(ds.currentRow());
}

// The list of the book in choose mode, or the chooser put in place of it.
bool chooseRecord(PSpr *spr, const QString &keyNames, const QVariant &values,
                  const std::function<void(TfrmNSIGrd &)> &position) {
    // A chooser put in place gets the arguments before the book and its read right are tested
    // here, so it must cope with a null spr.
    if (HasSprChooser())
        return RunSprChooser(keyNames, values, spr);
    if (!spr || !HasRight(spr->ID_SRIGHT_READ))
        return false;
    TfrmNSIGrd grid(spr);
    return grid.RunGuarded(1, position);
}

} // namespace

TfrmNSIGrd::TfrmNSIGrd(PSpr *spr, QWidget *parent) : QDialog(parent), Spr(spr) {
    setObjectName(QStringLiteral("frmNSIGrd"));
    setWindowTitle(QStringLiteral("Справочник ") + spr->TEXT);
    resize(640, 420);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    FGrid1 = new TFGrid(this);
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    layout->addWidget(FGrid1);
    layout->setMenuBar(FGrid1->MMenu());
    FGrid1->MMenu()->show();
    FGrid1->showBand(FGrid1->TBNewDel());
    // The list handles its own double click and keys (Enter, Esc) ahead of the grid.
    disconnect(FGrid1->dbGrid(), &TSMDBGrid::rowDoubleClicked, FGrid1, nullptr);
    // A double click acts as Enter: it confirms the record in choose mode and opens the card
    // otherwise.
    connect(FGrid1->dbGrid(), &TSMDBGrid::rowDoubleClicked, this,
            [this] { keyPressed(Qt::Key_Return); });
    FGrid1->dbGrid()->installEventFilter(this);
    FGrid1->setHandler(FGrid1->Edit(), [this] { btOpenClick(); });
}

TfrmNSIGrd::~TfrmNSIGrd() {
    // The data set stays open and positioned for the caller; the frame lets go of it.
    FGrid1->setDataSet(nullptr);
}

// The book's id is part of the key, so each book keeps its own layout: ID_FORM 12 gives
// frNSIGrd\12.
QString TfrmNSIGrd::LayoutKey() const {
    return QStringLiteral("frNSIGrd\\") + QString::number(Spr->ID_FORM);
}

void TfrmNSIGrd::SetupGrid(int chooseMode) {
    db::DataSet &ds = Spr->DataSet();
    FGrid1->setDataSet(&ds);
    // A data set the caller has already opened is used as it stands, with its rows and position.
    if (!ds.isOpen())
        ds.open();
    // done() stores layout and placement only once this is set, that is, after the data set has
    // opened.
    setUp_ = true;
    const auto present = [&ds](const QString &name) { return ds.fieldIndex(name) >= 0; };
    if (present(QStringLiteral("ROWID_")))
        FGrid1->HideField(QStringLiteral("ROWID_"));
    QVector<FieldList> list;
    for (const auto &f : Spr->Fields) {
        // A foreign key is hidden, and the lookup's columns stand in for it. They are named table,
        // the digit 8, column: table CITY with NAME gives CITY8NAME. A single pair takes the
        // caption of the key column, several pairs take their own captions.
        if (f->IsForeignKey) {
            FGrid1->HideField(f->COLUMN_NAME);
            if (!f->Lkp || f->Lkp->Fields.empty())
                continue;
            const bool onePair = f->Lkp->Fields.size() == 1;
            for (const PLkpFld &p : f->Lkp->Fields) {
                const QString display = f->Lkp->TableName + QLatin1Char('8') + p.ChildName;
                if (!present(display))
                    continue; // a column the book's query cannot read
                if (f->IsGrid)
                    FGrid1->ShowField(display, onePair ? f->TEXT : p.ChildText);
                else
                    FGrid1->HideField(display);
            }
            continue;
        }
        list.append({f->COLUMN_NAME, f->TEXT, f->Type});
        if (f->IsGrid)
            FGrid1->ShowField(f->COLUMN_NAME, f->TEXT);
        else
            FGrid1->HideField(f->COLUMN_NAME);
    }
    FGrid1->ApplyFieldList(list);

    const QString key = LayoutKey();
    LoadFormPlacement(this, key);
    // Loaded after the default captions and visibility have been set; in the reverse order those
    // defaults would be applied over the user's stored layout.
    FGrid1->LoadLayout(key);
    FGrid1->LoadToolbars();

    // Both the book's own setting and the user's right are needed; either one missing makes the
    // list read-only.
    Editable = Spr->Editable && HasRight(Spr->ID_SRIGHT_EDIT) != 0;
    if (Editable) {
        FGrid1->setUpdateTable(DM->OSMain.schema() + QLatin1Char('.') + Spr->TableName,
                               Spr->KeyColumn);
        FGrid1->setHandler(FGrid1->New(), [this] { btAddClick(); });
        FGrid1->setHandler(FGrid1->Delette(), [this] { btDelClick(); });
    } else {
        FGrid1->setHandler(FGrid1->New(), {});
        FGrid1->setHandler(FGrid1->Delette(), {});
    }
    ChooseMode = chooseMode != 0;
    BuildUserMenu();
    FGrid1->updateActions();
}

void TfrmNSIGrd::BuildUserMenu() {
    BuildSprUserMenu(FGrid1->MMenu(), GridMenuContext, Spr->ID_FORM,
                     [this](QAction *item) { UserMenuExecute(item); });
}

void TfrmNSIGrd::UserMenuExecute(QAction *item) {
    SprMenuScreen screen;
    screen.spr = Spr;
    // The two flags are shared globals that a macro can set. They are cleared before any item so
    // that an old request is not taken for a new one.
    screen.beforeAny = [] {
        RefreshRequested = false;
        ExitRequested = false;
    };
    screen.afterMacro = [this] {
        // Closing wins over refreshing when both were requested.
        if (ExitRequested)
            reject();
        else if (RefreshRequested)
            FGrid1->RefrechExecute();
        RefreshRequested = false;
        ExitRequested = false;
    };
    // Linked items need a parent record, so they are not allowed on an empty list.
    screen.linkedAllowed = [this] { return !FGrid1->isEmpty(); };
    try {
        ExecuteSprMenuItem(MenuTag(item), screen);
    } catch (const std::exception &e) {
        forms::ShowError(e);
    }
}

bool TfrmNSIGrd::RunGuarded(int chooseMode, const std::function<void(TfrmNSIGrd &)> &position) {
    // Positioning follows the setup because it searches the opened data set. An exception from the
    // setup, the positioning or the dialog is shown and gives false, the same result as a
    // cancelled choice.
    try {
        SetupGrid(chooseMode);
        if (position)
            position(*this);
        return exec() == QDialog::Accepted;
    } catch (const std::exception &e) {
        forms::ShowError(e);
        return false;
    }
}

void TfrmNSIGrd::btEnterClick() {
    // Confirming needs a current record; on an empty list Enter leaves the window open.
    if (!FGrid1->isEmpty() && Spr->DataSet().currentRow() >= 0)
        accept();
}

void TfrmNSIGrd::btOpenClick() {
    if (!FGrid1->isEmpty())
        Spr->ShowPanel(Editable);
}

void TfrmNSIGrd::btAddClick() {
    db::DataSet &ds = Spr->DataSet();
    // The pending row has to exist before the link value can be written into it.
    ds.insert();
    if (!LinkColumn.isEmpty()) {
        ds.setValue(LinkColumn, LinkValue);
        PSprField *field = nullptr;
        for (const auto &f : Spr->Fields) {
            if (f->COLUMN_NAME == LinkColumn) {
                field = f.get();
                break;
            }
        }
        // If the linking column has a lookup, the parent's row is fetched so that its lookup
        // fields are filled in before the card opens.
        if (field && field->IsLkp && field->Lkp) {
            PLkp *lkp = field->Lkp.get();
            LookupBookLoan loan(lkp);
            if (loan.book()) {
                // The parent's row by the column the link refers to.
                const QString column =
                    field->IsForeignKey &&
                            lkp->TableName.compare(field->RefTable, Qt::CaseInsensitive) == 0
                        ? field->RefColumn
                        : LinkColumn;
                // If the foreign key refers to the lookup's table, the search uses the referenced
                // column, else the link column. For LinkColumn ID_CITY, RefColumn ID and LinkValue
                // 7 on table CITY that is CITY.ID = 7, otherwise CITY.ID_CITY = 7.
                if (OpenSprWhere(BuildLookupFilter({{lkp->TableName, column, LinkValue, false}}),
                                 loan.book())) {
                    Spr->SetLookupsDirty(false);
                    Spr->CopyLookupFields(lkp, false);
                    Spr->ResolveLookups();
                }
            }
        }
    }
    Spr->ShowPanel(true);
    // Runs after Cancel too; by then ShowPanel has dropped the pending row.
    FGrid1->RefrechExecute();
}

void TfrmNSIGrd::btDelClick() {
    if (FGrid1->isEmpty())
        return;
    if (forms::Box(QStringLiteral("Удалить запись?"), QStringLiteral("Подтверждение"),
                   forms::BoxOkCancel | forms::BoxQuestion) != forms::AnswerOk)
        return;
    db::DataSet &rows = Spr->DataSet();
    // Read before the deletion, because the message about referring records needs the key. A book
    // without the key column in its query passes an empty value.
    const QVariant key =
        rows.fieldIndex(Spr->KeyColumn) >= 0 ? rows.value(Spr->KeyColumn) : QVariant();
    try {
        SprWork work(Spr);
        // These calls come before deleteCurrent, while the doomed record is still the current row,
        // and belong to the same piece of work as the deletion.
        Spr->Serialize(1);
        Spr->Replicate();
        Spr->ExportXml(1);
        rows.deleteCurrent();
        work.commit();
    } catch (const db::DbError &e) {
        // If a text about the referring records is found, it replaces the message while the code,
        // SQL and server text are kept; otherwise the original error is shown.
        const QString said = ReferredRecordText(rows.session(), e, Spr->TableName, key);
        if (said.isEmpty())
            forms::ShowError(e);
        else
            forms::ShowError(db::DbError(e.code(), said, e.sql(), e.serverText()));
    } catch (const std::exception &e) {
        forms::ShowError(e);
    }
}

void TfrmNSIGrd::done(int result) {
    // closed_ makes a repeated call skip the saving.
    if (!closed_ && setUp_) {
        closed_ = true;
        FGrid1->SaveLayout();
        FGrid1->SaveToolbars();
        SaveFormPlacement(this, LayoutKey());
    }
    QDialog::done(result);
}

bool TfrmNSIGrd::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::KeyPress) {
        auto *k = static_cast<QKeyEvent *>(event);
        // Enter on the numeric keypad carries KeypadModifier, so it is let through; combinations
        // such as Ctrl+Enter go on to the grid.
        if (k->modifiers() == Qt::NoModifier || k->modifiers() == Qt::KeypadModifier)
            if (keyPressed(k->key()))
                return true;
    }
    return QDialog::eventFilter(watched, event);
}

bool TfrmNSIGrd::keyPressed(int key) {
    switch (key) {
    case Qt::Key_Escape:
        reject();
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Called from event handlers, so errors are shown here instead of escaping into Qt's event
        // loop.
        try {
            if (ChooseMode)
                btEnterClick();
            else
                btOpenClick();
        } catch (const std::exception &e) {
            forms::ShowError(e);
        }
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------------------
// Entry points

void PSpr::ShowGrid() {
    if (!HasRight(ID_SRIGHT_READ)) {
        Release();
        return;
    }
    TfrmNSIGrd grid(this);
    grid.RunGuarded(0, {});
}

void ShowReferenceBook(int formId) {
    PSpr *spr = GetSpr(formId);
    if (!spr)
        return;
    // The loan spans the whole call. The right is tested here as well, so that ShowGrid does not
    // reach its own Release while the loan is held.
    const SprLoan loan{spr};
    if (HasRight(spr->ID_SRIGHT_READ))
        spr->ShowGrid();
}

bool ChooseSprRecord(const QVariant &value, PSpr *spr, const QString &keyNames) {
    return chooseRecord(spr, keyNames, value, [&](TfrmNSIGrd &grid) {
        // Without a value the list opens unpositioned. A value without key names raises an error,
        // which RunGuarded shows before returning false.
        if (!value.isValid())
            return;
        if (keyNames.isEmpty())
            throw AppError(QStringLiteral("Функционал не реализован"));
        searchRecord(grid, keyNames, value);
    });
}

bool ChooseSprRecordAt(const QString &keyNames, const QVariant &values, PSpr *spr) {
    return chooseRecord(spr, keyNames, values, [&](TfrmNSIGrd &grid) {
        // Unlike ChooseSprRecord, missing key names are accepted here and merely skip the search.
        if (!keyNames.isEmpty() && values.isValid())
            searchRecord(grid, keyNames, values);
    });
}
