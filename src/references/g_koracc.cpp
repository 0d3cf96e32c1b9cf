// The correspondent accounts window and the editors of a counterparty, a scheme and an account.
#include "g_koracc.h"
#include "netedit.h"
#include "references.h"

#include "db/dataset.h"
#include "db/query.h"
#include "forms/forms.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QVBoxLayout>

using namespace netedit;

namespace {

// Shows three linked lists, counterparties (NKORR), the schemes of the current one (NKS) and the
// accounts of the current scheme (NKSA), and runs a modal editor for a row of each. A detail query
// takes its master's key as a parameter; signals of the master data set lead to followMaster,
// which reloads the detail when that key has changed. The New and Edit handlers put a data set on
// a row and hand it to an editor, which posts it on OK. ShowCorrAccounts runs the window and then
// has FormClose store the layout.
const QString Key = QStringLiteral("frKorAcc");
const QString Panel1Key = QStringLiteral("frKorAcc\\Panel1");
const QString Panel3Key = QStringLiteral("frKorAcc\\Panel3");
const QString Panel4Key = QStringLiteral("frKorAcc\\Panel4");
const QString Panel5Key = QStringLiteral("frKorAcc\\Panel5");

QString schemaDot() {
    return DM->OSMain.schema() + QLatin1Char('.');
}

// The two markers stand side by side with nothing between them; the queries below put this pair in
// front of their fixed sort columns.
QString orderSlot() {
    return QString::fromUtf16(OrderStartMarker) + QString::fromUtf16(OrderFinishMarker);
}

// A list block: a title bar in white bold letters over the grid frame.
QWidget *block(QWidget *parent, const QString &name, const QString &title, TFGrid *&grid) {
    auto *panel = new QWidget(parent);
    panel->setObjectName(name);
    auto *layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto *bar = new QLabel(title, panel);
    QFont f = bar->font();
    f.setBold(true);
    bar->setFont(f);
    bar->setStyleSheet(QStringLiteral("background-color: #000080; color: white; padding: 2px;"));
    layout->addWidget(bar);
    // The new grid goes back to the caller through the reference, while the panel owns it and
    // deletes it.
    grid = new TFGrid(panel);
    layout->addWidget(grid);
    return panel;
}

// Hands back both buttons through the references and leaves connecting them to the caller. The row
// starts with a stretch, so a button inserted at position 0 lands at the far left. The returned
// layout has no parent until the caller adds it to its own.
QHBoxLayout *okCancel(QWidget *parent, QPushButton *&ok, QPushButton *&cancel) {
    ok = new QPushButton(QStringLiteral("&ОК"), parent);
    ok->setDefault(true);
    cancel = new QPushButton(QStringLiteral("О&тмена"), parent);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    return buttons;
}

// The row's key, or a NULL typed as a number (no row).
void bindKey(db::DataSet &ds, const QString &name, const QVariant &key) {
    // A comparison with NULL matches no row, so a master without a current row gives an empty
    // detail list.
    if (key.isNull())
        ds.params().bindNull(name, QMetaType::LongLong);
    else
        ds.params().bind(name, key);
}

// Re-reads the detail list for the key of the master's current row (none when the master is
// empty) when it differs from the key shown; true when it did. A row being inserted has no key
// yet and changes nothing.
bool followMaster(db::DataSet &master, const QString &key, db::DataSet &detail, QVariant &shown,
                  bool &open) {
    if (master.state() == db::DataSet::State::Insert)
        return false;
    const QVariant current =
        master.fetchedRows() > 0 && master.currentRow() >= 0 ? master.value(key) : QVariant();
    // The open flag has to be tested as well: before the first load the remembered key is null,
    // and an empty master also gives null, so comparing keys alone would leave the detail query
    // unopened. Later, a move from key 5 to key 8 reloads, while a signal that finds key 5 again
    // stops here.
    if (open && current == shown)
        return false;
    shown = current;
    bindKey(detail, key, current);
    if (open) {
        detail.refresh();
    } else {
        // The first load opens the query and later ones refresh it with the newly bound key. The
        // flag is set after open returns, so if open throws, the next call tries to open again.
        detail.open();
        open = true;
    }
    return true;
}

// Shows the editor of the data set's current row, its caption followed by the suffix.
template <typename Editor> void runEditor(QWidget *owner, db::DataSet &ds, const QString &suffix) {
    // The caller must already have inserted a row or made the wanted one current, because the
    // editor's controls are built from the data set as it stands. An editor class used here needs
    // a constructor taking the owner and the data set.
    Editor editor(owner, ds);
    editor.setWindowTitle(editor.windowTitle() + suffix);
    editor.exec();
}

const QString Adding = QStringLiteral(" (Добавление)");
const QString Editing = QStringLiteral(" (Редактирование)");

} // namespace

// ---------------------------------------------------------------------------------------
// The window

TFormG_KorAcc::TFormG_KorAcc(QWidget *owner) : TModalForm(owner) {
    setObjectName(QStringLiteral("FormG_KorAcc"));
    setWindowTitle(QStringLiteral("Настройка Корсчетов"));
    resize(820, 620);
    outer_ = new QSplitter(Qt::Vertical, this);
    Panel5 = block(outer_, QStringLiteral("Panel5"), QStringLiteral(" Контрагенты"), FGrid1);
    inner_ = new QSplitter(Qt::Vertical, outer_);
    // Panel1 is the inner splitter itself, holding the scheme and account blocks, so storing its
    // size keeps the division between the counterparties and the two lists below them.
    Panel1 = inner_;
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel4 = block(inner_, QStringLiteral("Panel4"), QStringLiteral(" Корсхемы"), FGrid2);
    Panel3 = block(inner_, QStringLiteral("Panel3"), QStringLiteral(" Счета "), FGrid3);
    // The order of these calls sets the order on screen: counterparties on top, then schemes, then
    // accounts.
    outer_->addWidget(Panel5);
    outer_->addWidget(inner_);
    inner_->addWidget(Panel4);
    inner_->addWidget(Panel3);
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    FGrid2->setObjectName(QStringLiteral("FGrid2"));
    FGrid3->setObjectName(QStringLiteral("FGrid3"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(outer_);
    Tp_nKorr = new db::DataSet(DM->OSMain, this);
    Tp_nKS = new db::DataSet(DM->OSMain, this);
    Tp_nKSA = new db::DataSet(DM->OSMain, this);
    Tp_nKorr->setObjectName(QStringLiteral("Tp_nKorr"));
    Tp_nKS->setObjectName(QStringLiteral("Tp_nKS"));
    Tp_nKSA->setObjectName(QStringLiteral("Tp_nKSA"));
    FGrid1->setDataSet(Tp_nKorr);
    FGrid2->setDataSet(Tp_nKS);
    FGrid3->setDataSet(Tp_nKSA);
    FGrid1->setHandler(FGrid1->New(), [this] { NewKor(); });
    FGrid1->setHandler(FGrid1->Edit(), [this] { EdKor(); });
    FGrid2->setHandler(FGrid2->New(), [this] { NewKS(); });
    FGrid2->setHandler(FGrid2->Edit(), [this] { EdKS(); });
    FGrid3->setHandler(FGrid3->New(), [this] { NewKSA(); });
    FGrid3->setHandler(FGrid3->Edit(), [this] { EdKSA(); });
    // Counterparties and schemes can have dependent rows, so their delete action goes through a
    // check first. A counterparty is looked for in both its schemes and the routing map. No such
    // handler is set for accounts, the last level of the window.
    FGrid1->setHandler(FGrid1->Delette(), [this] {
        deleteUnlessUsed(FGrid1, {QStringLiteral("NKS"), QStringLiteral("NROUTE")},
                         QStringLiteral("ID_NKORR"));
    });
    FGrid2->setHandler(FGrid2->Delette(), [this] {
        deleteUnlessUsed(FGrid2, {QStringLiteral("NKSA")}, QStringLiteral("ID_NKS"));
    });
    // Runs last because it uses the grids, data sets and splitters made above.
    FormCreate();
}

void TFormG_KorAcc::FormCreate() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The destructor puts the cursor back on every way out of the method, including an exception
    // from opening a query.
    struct Restore {
        ~Restore() { QApplication::restoreOverrideCursor(); }
    } restore;
    const QString S = schemaDot();
    // CODE exists in both joined tables, so the columns shown get aliases of their own, such as
    // T8CODE for the counterparty and G8CODE for its node. The left join keeps counterparties that
    // have no node.
    Tp_nKorr->setSql(QStringLiteral("select t.code as t8code, t.text as t8text, t.*, g.code as "
                                    "g8code from\n") +
                     S + QStringLiteral("nkorr t\nleft join ") + S +
                     QStringLiteral("node g on t.ID_NODE = g.ID_NODE\nwhere 1 = 1\n") +
                     FilterSlotLine() + QStringLiteral("order by ") + orderSlot() +
                     QStringLiteral(" t.code"));
    Tp_nKorr->setUpdateTable(S + QStringLiteral("NKORR"), QStringLiteral("ID_NKORR"));
    FGrid1->setUpdateTable(S + QStringLiteral("NKORR"), QStringLiteral("ID_NKORR"));
    // ID_NKORR is bound by followMaster, not here, so this query must not be opened before the
    // first follow. The inner join drops a scheme whose currency is not in sfi, which fits the
    // editor's rule that a currency is required. Schemes are sorted by currency code, then by
    // their own number.
    Tp_nKS->setSql(
        QStringLiteral("select k.code as k8code, k.text as k8text, k.isloro as k8isloro, "
                       "k.amount as k8amount, k.*, f.code as f8code from\n") +
        S + QStringLiteral("nks k\njoin ") + S +
        QStringLiteral("sfi f on k.ID_SFI = f.ID_SFI\nwhere k.ID_NKORR = :ID_NKORR\n") +
        FilterSlotLine() + QStringLiteral("order by ") + orderSlot() +
        QStringLiteral(" f.code, k.code"));
    Tp_nKS->setUpdateTable(S + QStringLiteral("NKS"), QStringLiteral("ID_NKS"));
    FGrid2->setUpdateTable(S + QStringLiteral("NKS"), QStringLiteral("ID_NKS"));
    // Built like the scheme list, one level down: ID_NKS comes from the current scheme, and the
    // inner join needs an account type found in sacc.
    Tp_nKSA->setSql(QStringLiteral("select k.*, f.text as f8text from\n") + S +
                    QStringLiteral("nksa k\njoin ") + S +
                    QStringLiteral("sacc f on k.ID_SACC = f.ID_SACC\nwhere k.ID_NKS = :ID_NKS\n") +
                    FilterSlotLine() + QStringLiteral("order by ") + orderSlot() +
                    QStringLiteral(" f.code"));
    Tp_nKSA->setUpdateTable(S + QStringLiteral("NKSA"), QStringLiteral("ID_NKSA"));
    FGrid3->setUpdateTable(S + QStringLiteral("NKSA"), QStringLiteral("ID_NKSA"));

    Tp_nKorr->open();
    // The first call is made by hand because no signal is connected yet. It opens the schemes and,
    // through followScheme, the accounts, so all three queries are open before the grids' columns
    // are set up below.
    followCounterparty();
    // The current key can change in three ways: another row becomes current, the list is read
    // anew, or the row itself changes, for instance when a new one is stored and has a key.
    // Several signals for one action cost little, since followMaster stops when the key is already
    // the one shown.
    connect(Tp_nKorr, &db::DataSet::currentRowChanged, this, [this] { followCounterparty(); });
    connect(Tp_nKorr, &db::DataSet::modelReset, this, [this] { followCounterparty(); });
    connect(Tp_nKorr, &db::DataSet::rowChanged, this, [this] { followCounterparty(); });
    connect(Tp_nKS, &db::DataSet::currentRowChanged, this, [this] { followScheme(); });
    connect(Tp_nKS, &db::DataSet::modelReset, this, [this] { followScheme(); });
    connect(Tp_nKS, &db::DataSet::rowChanged, this, [this] { followScheme(); });

    FGrid1->HideAllFields();
    FGrid1->ShowField(QStringLiteral("T8CODE"), QStringLiteral("Номер"));
    FGrid1->ShowField(QStringLiteral("T8TEXT"), QStringLiteral("Наименование"));
    FGrid1->ShowField(QStringLiteral("G8CODE"), QStringLiteral("Узел"));
    FGrid2->HideAllFields();
    FGrid2->ShowField(QStringLiteral("K8CODE"), QStringLiteral("Номер"));
    FGrid2->ShowField(QStringLiteral("K8TEXT"), QStringLiteral("Наименование"));
    FGrid2->ShowField(QStringLiteral("K8ISLORO"), QStringLiteral("Лоро"));
    FGrid2->ShowField(QStringLiteral("K8AMOUNT"), QStringLiteral("Остаток"));
    FGrid2->ShowField(QStringLiteral("TIMEFROM"), QStringLiteral("Время с"));
    FGrid2->ShowField(QStringLiteral("TIMETO"), QStringLiteral("Время до"));
    FGrid2->ShowField(QStringLiteral("F8CODE"), QStringLiteral("Валюта"));
    FGrid2->SetShortTimeFormat(QStringLiteral("TIMEFROM"));
    FGrid2->SetShortTimeFormat(QStringLiteral("TIMETO"));
    FGrid3->HideAllFields();
    FGrid3->ShowField(QStringLiteral("ACCNUM"), QStringLiteral("Номер"));
    FGrid3->ShowField(QStringLiteral("ACCFRN"), QStringLiteral("Номер во внешней системе"));
    FGrid3->ShowField(QStringLiteral("F8TEXT"), QStringLiteral("Тип"));

    // Widths are fitted before the stored layouts are loaded, so that a layout the user left
    // behind has the last word over the fitted widths.
    for (TFGrid *g : {FGrid1, FGrid2, FGrid3})
        g->FitColumns();
    LoadFormPlacement(this, Key);
    LoadPanelSize(Panel1, Panel1Key);
    LoadPanelSize(Panel3, Panel3Key);
    // A grid's layout is kept under the key of the panel it stands in: FGrid3 under Panel3, FGrid2
    // under Panel4 and FGrid1 under Panel5.
    FGrid3->LoadLayout(Panel3Key);
    FGrid2->LoadLayout(Panel4Key);
    FGrid1->LoadLayout(Panel5Key);
    for (TFGrid *g : {FGrid1, FGrid2, FGrid3}) {
        g->LoadToolbars();
        g->updateActions();
    }
}

// Stores what FormCreate loaded: the placement, two panel sizes, and the grids' layouts and
// toolbars. It is an ordinary method that ShowCorrAccounts calls after exec, while the grids still
// exist; closing the window does not call it from here.
void TFormG_KorAcc::FormClose() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    struct Restore {
        ~Restore() { QApplication::restoreOverrideCursor(); }
    } restore;
    SaveFormPlacement(this, Key);
    SavePanelSize(Panel1, Panel1Key);
    SavePanelSize(Panel3, Panel3Key);
    FGrid3->SaveLayout();
    FGrid2->SaveLayout();
    FGrid1->SaveLayout();
    for (TFGrid *g : {FGrid1, FGrid2, FGrid3})
        g->SaveToolbars();
}

// A reload of the schemes may change the current scheme, so the accounts are followed in the same
// step. During FormCreate this direct call is the only link between the two lists; later a signal
// may have done the work already, and then followScheme finds the same key and does nothing.
void TFormG_KorAcc::followCounterparty() {
    if (followMaster(*Tp_nKorr, QStringLiteral("ID_NKORR"), *Tp_nKS, shownKorr_, schemesOpen_)) {
        FGrid2->updateActions();
        followScheme();
    }
}

void TFormG_KorAcc::followScheme() {
    if (followMaster(*Tp_nKS, QStringLiteral("ID_NKS"), *Tp_nKSA, shownKs_, accountsOpen_))
        FGrid3->updateActions();
}

// Deletes the grid's current row only when none of the child tables refers to it. The key column
// must have the same name in the child tables as in the row's own table, since one name serves for
// reading the value and for the condition.
void TFormG_KorAcc::deleteUnlessUsed(TFGrid *grid, const QStringList &childTables,
                                     const QString &key) {
    if (grid->isEmpty())
        return;
    db::DataSet *ds = grid->dataSet();
    ds->setCurrentRow(grid->currentRow());
    const QVariant id = ds->value(key);
    // The first table with a match ends the search. A counterparty with no schemes but two routing
    // entries passes NKS with a count of 0, stops at NROUTE with 2, and the message is logged and
    // shown with nothing deleted.
    for (const QString &table : childTables) {
        db::Query q(DM->OSMain, QStringLiteral("select count(*) from ") + schemaDot() + table +
                                    QStringLiteral(" where ") + key + QStringLiteral(" = :ID"));
        q.setReadOnly(true);
        q.bind(QStringLiteral("ID"), id);
        if (q.scalar(q.sql()).toLongLong() > 0) {
            const QString message =
                QStringLiteral("Запись используется: сначала удалите подчинённые записи");
            LogMessage(QStringLiteral("Удаление записи: ") + message);
            forms::Box(message, QStringLiteral("Ошибка"), forms::BoxOk | forms::BoxError);
            return;
        }
    }
    // Reached only when all counts were zero; the deletion itself is left to the grid.
    grid->DeletteExecute();
}

void TFormG_KorAcc::NewKor() {
    Tp_nKorr->insert();
    // Set before the editor is built, so its check box starts from a definite 0.
    Tp_nKorr->setValue(QStringLiteral("AUTOROUTE"), 0);
    runEditor<TFormE_nKorr>(this, *Tp_nKorr, Adding);
    // While the row was being inserted followMaster ignored the master. Once the editor has
    // closed, by OK or not, this call brings the schemes and accounts in line with the row that is
    // now current.
    followCounterparty();
}

void TFormG_KorAcc::EdKor() {
    if (FGrid1->isEmpty())
        return;
    // The editor works on the data set's current row, so that row is matched to the grid's
    // selection first. The editor offers no control for the key, and so no follow call is made
    // afterwards.
    Tp_nKorr->setCurrentRow(FGrid1->currentRow());
    runEditor<TFormE_nKorr>(this, *Tp_nKorr, Editing);
}

void TFormG_KorAcc::NewKS() {
    if (FGrid1->isEmpty())
        return;
    // A scheme belongs to a counterparty, so with no counterparty there is nothing to add to. The
    // parent's key is written into the new row by hand: the query's parameter only selects rows
    // and fills no column.
    const QVariant korr = Tp_nKorr->value(QStringLiteral("ID_NKORR"));
    Tp_nKS->insert();
    Tp_nKS->setValue(QStringLiteral("ID_NKORR"), korr);
    // The four flags start at 0 rather than null. For ISLORO this also decides how the editor
    // opens: 0 selects the Nostro button, while null would leave both buttons unselected.
    for (const char *c : {"ISBLK", "ISLORO", "ISPOZ", "ISCOUNT"})
        Tp_nKS->setValue(QLatin1String(c), 0);
    runEditor<TFormE_nKS>(this, *Tp_nKS, Adding);
    followScheme();
}

void TFormG_KorAcc::EdKS() {
    if (FGrid1->isEmpty() || FGrid2->isEmpty())
        return;
    Tp_nKS->setCurrentRow(FGrid2->currentRow());
    runEditor<TFormE_nKS>(this, *Tp_nKS, Editing);
}

void TFormG_KorAcc::NewKSA() {
    if (FGrid2->isEmpty())
        return;
    const QVariant ks = Tp_nKS->value(QStringLiteral("ID_NKS"));
    Tp_nKSA->insert();
    Tp_nKSA->setValue(QStringLiteral("ID_NKS"), ks);
    Tp_nKSA->setValue(QStringLiteral("ISCOUNT"), 0);
    // Accounts are the lowest list with nothing depending on them, so unlike NewKor and NewKS no
    // follow call comes after the editor.
    runEditor<TFormE_nKSA>(this, *Tp_nKSA, Adding);
}

void TFormG_KorAcc::EdKSA() {
    if (FGrid2->isEmpty() || FGrid3->isEmpty())
        return;
    Tp_nKSA->setCurrentRow(FGrid3->currentRow());
    runEditor<TFormE_nKSA>(this, *Tp_nKSA, Editing);
}

// The form's constructor already opens the queries, so it stands inside the try: an error there is
// shown and the window does not appear. FormClose has to run before the form goes out of scope.
void ShowCorrAccounts() {
    try {
        TFormG_KorAcc form(QApplication::activeWindow());
        form.exec();
        form.FormClose();
    } catch (const std::exception &e) {
        forms::ShowError(e);
    }
}

// ---------------------------------------------------------------------------------------
// The counterparty

TFormE_nKorr::TFormE_nKorr(QWidget *owner, db::DataSet &ds) : TNetEditor(owner, ds) {
    setObjectName(QStringLiteral("FormE_nKorr"));
    setWindowTitle(QStringLiteral("Контрагент"));
    const QString S = schemaDot();
    DBE_Num = boundEdit(this, ds, QStringLiteral("CODE"), QStringLiteral("DBE_Num"), Kind::Integer);
    DBE_Name = boundEdit(this, ds, QStringLiteral("TEXT"), QStringLiteral("DBE_Name"));
    DBE_Name->setMaxLength(255);
    DBCBoxRoute =
        boundCheck(this, ds, QStringLiteral("AUTOROUTE"), QStringLiteral("Авт. маршрутизировать"),
                   QStringLiteral("DBCBoxRoute"));
    DBLCBoxNode = boundLookup(
        this, ds, QStringLiteral("ID_NODE"),
        QStringLiteral("select t.*  from ") + S + QStringLiteral("node t order by t.code"),
        QStringLiteral("TEXT"), QStringLiteral("ID_NODE"), QStringLiteral("DBLCBoxNode"), 20, true);
    DBLCBoxCrypto = boundLookup(this, ds, QStringLiteral("ID_SCRYPTOSYS"),
                                QStringLiteral("select t.*  from ") + S +
                                    QStringLiteral("scryptosys t order by t.code"),
                                QStringLiteral("TEXT"), QStringLiteral("ID_SCRYPTOSYS"),
                                QStringLiteral("DBLCBoxCrypto"), 20, true);
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Номер"), DBE_Num);
    form->addRow(QStringLiteral("Название"), DBE_Name);
    form->addRow(QString(), DBCBoxRoute);
    form->addRow(QStringLiteral("Узел"), DBLCBoxNode);
    form->addRow(QStringLiteral("Криптосистема"), DBLCBoxCrypto);
    BtRoute = new QPushButton(QStringLiteral("Маршрутизация..."), this);
    BtRoute->setObjectName(QStringLiteral("BtRoute"));
    BtCat = new QPushButton(QStringLiteral("Категории..."), this);
    BtCat->setObjectName(QStringLiteral("BtCat"));
    auto *buttons = okCancel(this, BtOk, BtCancel);
    BtOk->setObjectName(QStringLiteral("BtOk"));
    BtCancel->setObjectName(QStringLiteral("BtCancel"));
    // Both go in at position 0, so the second ends up in front of the first. The row reads
    // BtRoute, BtCat, the stretch, OK, Cancel.
    buttons->insertWidget(0, BtCat);
    buttons->insertWidget(0, BtRoute);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    connect(BtOk, &QPushButton::clicked, this, &TFormE_nKorr::BtOkClick);
    connect(BtCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(BtRoute, &QPushButton::clicked, this, &TFormE_nKorr::BtRouteClick);
    connect(BtCat, &QPushButton::clicked, this, &TFormE_nKorr::BtCatClick);
}

// The data set may have nothing pending, for instance when postNew has stored the new row and
// nothing was changed since; then OK just closes. A failed post keeps the editor open.
void TFormE_nKorr::BtOkClick() {
    if (!editing(ds_) || postShown())
        accept();
}

// Makes sure the counterparty is stored before a window that works by its key is opened. Only a
// row still being inserted is posted; an existing one has its key already, so its unsaved edits
// stay pending. False means the post failed and the caller must not go on.
bool TFormE_nKorr::postNew() {
    return ds_.state() != db::DataSet::State::Insert || postShown();
}

void TFormE_nKorr::BtRouteClick() {
    // The key serves as the map's mode: counterparty 15 opens the map with only its own entries,
    // and entries added there get ID_NKORR 15.
    if (postNew())
        ShowRouteMap(ds_.value(QStringLiteral("ID_NKORR")).toLongLong());
}

void TFormE_nKorr::BtCatClick() {
    // Categories need a stored key just as the routes do, so a failed post ends the click here.
    if (!postNew())
        return;
    try {
        ShowCounterpartyCategories(ds_.value(QStringLiteral("ID_NKORR")).toLongLong());
    } catch (const std::exception &e) {
        forms::ShowError(e);
    }
}

// ---------------------------------------------------------------------------------------
// The scheme

TFormE_nKS::TFormE_nKS(QWidget *owner, db::DataSet &ds) : TNetEditor(owner, ds) {
    setObjectName(QStringLiteral("FormE_nKS"));
    setWindowTitle(QStringLiteral("Корсхема"));
    const QString S = schemaDot();
    DBE_Num = boundEdit(this, ds, QStringLiteral("CODE"), QStringLiteral("DBE_Num"), Kind::Integer);
    DBLCB_FIID = boundLookup(
        this, ds, QStringLiteral("ID_SFI"),
        QStringLiteral("select t.*  from ") + S + QStringLiteral("sfi t order by t.code"),
        QStringLiteral("CODE"), QStringLiteral("ID_SFI"), QStringLiteral("DBLCB_FIID"), 20);
    DBE_Name = boundEdit(this, ds, QStringLiteral("TEXT"), QStringLiteral("DBE_Name"));
    DBE_Name->setMaxLength(255);
    DBE_FrnSys = boundEdit(this, ds, QStringLiteral("FRNSYS"), QStringLiteral("DBE_FrnSys"));
    DBE_FrnSys->setMaxLength(64);
    auto *type = new QGroupBox(QStringLiteral("Тип"), this);
    type->setObjectName(QStringLiteral("DBRGroupISLORO"));
    rbNostro = new QRadioButton(QStringLiteral("Ностро"), type);
    rbLoro = new QRadioButton(QStringLiteral("Лоро"), type);
    auto *types = new QHBoxLayout(type);
    types->addWidget(rbNostro);
    types->addWidget(rbLoro);
    // toInt turns null into 0, which would look like Nostro, so null is tested separately and
    // leaves both buttons unselected. Of the other values, 1 selects Loro and the rest select
    // Nostro.
    const int loro = ds.value(QStringLiteral("ISLORO")).toInt();
    if (!ds.value(QStringLiteral("ISLORO")).isNull())
        (loro == 1 ? rbLoro : rbNostro)->setChecked(true);
    // clicked comes from the user's action and not from setChecked, so selecting the initial
    // button above writes nothing to the row. The two buttons exclude each other because they
    // share the group box as parent.
    connect(rbNostro, &QRadioButton::clicked, this,
            [this] { write(ds_, QStringLiteral("ISLORO"), 0); });
    connect(rbLoro, &QRadioButton::clicked, this,
            [this] { write(ds_, QStringLiteral("ISLORO"), 1); });
    DBCBoxISBLK = boundCheck(this, ds, QStringLiteral("ISBLK"), QStringLiteral("Блокирована"),
                             QStringLiteral("DBCBoxISBLK"));
    DBCBoxISPOZ =
        boundCheck(this, ds, QStringLiteral("ISPOZ"),
                   QStringLiteral("Участвует в позиционировании"), QStringLiteral("DBCBoxISPOZ"));
    DBE_Prio =
        boundEdit(this, ds, QStringLiteral("PRIO"), QStringLiteral("DBE_Prio"), Kind::Integer);
    DBCheckBox3 = boundCheck(this, ds, QStringLiteral("ISCOUNT"), QStringLiteral("Ведется позиция"),
                             QStringLiteral("DBCheckBox3"));
    DBE_Amount =
        boundEdit(this, ds, QStringLiteral("AMOUNT"), QStringLiteral("DBE_Amount"), Kind::Number);
    DBE_AmountFrn = boundEdit(this, ds, QStringLiteral("AMOUNTFRN"),
                              QStringLiteral("DBE_AmountFrn"), Kind::Number);
    // The counterparty's own balance is displayed here but cannot be typed in.
    paintEnabled(DBE_AmountFrn, false);
    DBE_AmountSent = boundEdit(this, ds, QStringLiteral("AMOUNTSENT"),
                               QStringLiteral("DBE_AmountSent"), Kind::Number);
    DBE_AmountRec = boundEdit(this, ds, QStringLiteral("AMOUNTREC"),
                              QStringLiteral("DBE_AmountRec"), Kind::Number);
    DBEdit1 = boundTime(this, ds, QStringLiteral("TIMEFROM"), QStringLiteral("DBEdit1"));
    DBEdit2 = boundTime(this, ds, QStringLiteral("TIMETO"), QStringLiteral("DBEdit2"));
    lbDiff = new QLabel(this);
    lbDiff->setObjectName(QStringLiteral("lbDiff"));
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Номер"), DBE_Num);
    form->addRow(QStringLiteral("Валюта"), DBLCB_FIID);
    form->addRow(QStringLiteral("Название"), DBE_Name);
    form->addRow(QStringLiteral("Идентификатор шлюза"), DBE_FrnSys);
    form->addRow(type);
    form->addRow(QString(), DBCBoxISBLK);
    form->addRow(QString(), DBCBoxISPOZ);
    form->addRow(QStringLiteral("Очередность"), DBE_Prio);
    form->addRow(QString(), DBCheckBox3);
    form->addRow(QStringLiteral("Сумма (позиция)"), DBE_Amount);
    form->addRow(QStringLiteral("Остаток у контрагента"), DBE_AmountFrn);
    auto *sent = new QHBoxLayout;
    sent->addWidget(DBE_AmountSent);
    sent->addWidget(lbDiff);
    form->addRow(QStringLiteral("Планируемый остаток"), sent);
    form->addRow(QStringLiteral("Овердрафт/несн.остаток"), DBE_AmountRec);
    auto *times = new QHBoxLayout;
    times->addWidget(DBEdit1);
    times->addWidget(new QLabel(QStringLiteral("по"), this));
    times->addWidget(DBEdit2);
    form->addRow(QStringLiteral("Время с "), times);
    auto *buttons = okCancel(this, Button1, Button2);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button2->setObjectName(QStringLiteral("Button2"));
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    connect(Button1, &QPushButton::clicked, this, &TFormE_nKS::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
    // An existing scheme keeps its currency.
    if (ds.value(QStringLiteral("CODE")).toLongLong() != 0)
        paintEnabled(DBLCB_FIID, false);
}

// Stops at the first missing field, puts the focus there and names it in a message. The values
// come from the data set, not from the controls, so the test covers what is about to be posted. A
// null number reads as 0, so a scheme number of 0 is refused just like an empty one.
bool TFormE_nKS::CheckSchemeFields() {
    if (ds_.value(QStringLiteral("CODE")).toLongLong() == 0) {
        DBE_Num->setFocus();
        ShowFieldNotFilled(QStringLiteral("Номер"));
        return false;
    }
    if (ds_.value(QStringLiteral("ID_SFI")).toLongLong() == 0) {
        DBLCB_FIID->setFocus();
        ShowFieldNotFilled(QStringLiteral("Валюта"));
        return false;
    }
    // A name made up only of spaces counts as empty.
    if (ds_.value(QStringLiteral("TEXT")).toString().trimmed().isEmpty()) {
        DBE_Name->setFocus();
        ShowFieldNotFilled(QStringLiteral("Название"));
        return false;
    }
    return true;
}

// An untouched scheme closes without the checks, even if a required field is empty. Otherwise the
// checks come first, and the row is posted only when they pass; a failure in either keeps the
// editor open.
void TFormE_nKS::Button1Click() {
    if (!editing(ds_)) {
        accept();
        return;
    }
    if (CheckSchemeFields() && postShown(QStringLiteral("ID_NKS")))
        accept();
}

// ---------------------------------------------------------------------------------------
// The account

TFormE_nKSA::TFormE_nKSA(QWidget *owner, db::DataSet &ds) : TNetEditor(owner, ds) {
    setObjectName(QStringLiteral("FormE_nKSA"));
    setWindowTitle(QStringLiteral("Счета"));
    DBE_AccNum = boundEdit(this, ds, QStringLiteral("ACCNUM"), QStringLiteral("DBE_AccNum"));
    DBE_AccNum->setMaxLength(25);
    DBE_AccFrn = boundEdit(this, ds, QStringLiteral("ACCFRN"), QStringLiteral("DBE_AccFrn"));
    DBE_AccFrn->setMaxLength(35);
    DBLCB_AccKind = boundLookup(this, ds, QStringLiteral("ID_SACC"),
                                QStringLiteral("select t.*  from ") + schemaDot() +
                                    QStringLiteral("sacc t order by t.code"),
                                QStringLiteral("TEXT"), QStringLiteral("ID_SACC"),
                                QStringLiteral("DBLCB_AccKind"), 8);
    DBCBoxISCOUNT =
        boundCheck(this, ds, QStringLiteral("ISCOUNT"), QStringLiteral("Участвует в позиции"),
                   QStringLiteral("DBCBoxISCOUNT"));
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Номер счета"), DBE_AccNum);
    form->addRow(QStringLiteral("Номер у контрагента"), DBE_AccFrn);
    form->addRow(QStringLiteral("Тип счета"), DBLCB_AccKind);
    form->addRow(QString(), DBCBoxISCOUNT);
    auto *buttons = okCancel(this, Button1, Button2);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button2->setObjectName(QStringLiteral("Button2"));
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    connect(Button1, &QPushButton::clicked, this, &TFormE_nKSA::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
}

// Requires the account number and the account type, and reports the first one missing. The number
// at the counterparty, ACCFRN, may stay empty.
bool TFormE_nKSA::CheckAccountFields() {
    if (ds_.value(QStringLiteral("ACCNUM")).toString().trimmed().isEmpty()) {
        DBE_AccNum->setFocus();
        ShowFieldNotFilled(QStringLiteral("Номер Счета"));
        return false;
    }
    // An account type that was never chosen is null, which toLongLong turns into 0.
    if (ds_.value(QStringLiteral("ID_SACC")).toLongLong() == 0) {
        DBLCB_AccKind->setFocus();
        ShowFieldNotFilled(QStringLiteral("Тип Счета"));
        return false;
    }
    return true;
}

void TFormE_nKSA::Button1Click() {
    if (!editing(ds_)) {
        accept();
        return;
    }
    if (!CheckAccountFields())
        return;
    // Outer spaces are removed after the checks and before the post, so the stored numbers carry
    // none: " 301 " is saved as "301". A column is written only when trimming changes it, and a
    // null stays null.
    for (const QString &column : {QStringLiteral("ACCNUM"), QStringLiteral("ACCFRN")}) {
        const QVariant v = ds_.value(column);
        if (!v.isNull() && v.toString().trimmed() != v.toString())
            ds_.setValue(column, v.toString().trimmed());
    }
    // The row is posted with the trimmed values; if that fails, the editor stays open with them.
    if (postShown(QStringLiteral("ID_NKSA")))
        accept();
}
