// The positioning screen: two lists of one state's payment documents, the cascade of the
// currency and scheme choices, placing and returning documents, the card and the user menu.
#include "frmainpoz.h"
#include "listwalk.h"
#include "steplist.h"

#include "db/dataset.h"
#include "db/query.h"
#include "db/sqltext.h"
#include "db/unitrule.h"
#include "documents/documents.h"

#include <QAbstractItemModel>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// Adds one condition to a clause that is either empty or already starts with "where". Starting
// from an empty string, adding A and then B gives "where A and B".
void appendCondition(QString &where, const QString &condition) {
    where += where.isEmpty() ? QStringLiteral("where ") : QStringLiteral(" and ");
    where += condition;
}

// A column name put into SQL text: only a plain identifier.
QString checkedIdentifier(const QString &name) {
    // Names cannot be bound as parameters, so they are checked before they go into the statement;
    // anything else stops the command with an exception.
    if (!db::detail::isIdentifier(name))
        throw AppError(QStringLiteral("Недопустимое имя поля: ") + name);
    return name;
}

// A document the screen could not read or change: an error box.
void showFailure(const QString &text) {
    forms::Box(text, QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxError);
}

} // namespace

// ---- placing ------------------------------------------------------------------------------

void TransferDocument(db::DataSet &list, TDoc *document, int corr, int scheme, int node,
                      int currency) {
    // The document's write is a unit of the list's window: it asks the list's right before
    // anything is written and again before it is kept.
    const db::ActingFor acting(&list);
    // Stays uncommitted when Save() fails or throws, so the change of route is kept only together
    // with a successful save.
    db::Transaction unit(DM->OSMain);
    db::DataSet &ds = *document->DataSet;
    // The document may already be in an edit state, for example after its card was shown; edit()
    // is called only when it is not.
    if (ds.state() != db::DataSet::State::Edit && ds.state() != db::DataSet::State::Insert)
        ds.edit();
    // The four columns describe one placing and are always written together. A caller returns a
    // document by passing four zeros.
    const std::pair<const char *, int> route[] = {{"ID_NKORROUTPUT", corr},
                                                  {"ID_NKSOUTPUT", scheme},
                                                  {"ID_NODEOUTPUT", node},
                                                  {"ID_SFIOUTPUT", currency}};
    // The document's field names carry the table name and an 8 in front: for PAYM the scheme is
    // written to PAYM8ID_NKSOUTPUT. A zero is stored as null, which the left list's condition
    // treats as not placed.
    for (const auto &[column, value] : route)
        ds.setValue(document->MainTable.toUpper() + QLatin1Char('8') + QLatin1String(column),
                    value != 0 ? QVariant(value) : QVariant());
    if (document->Save(true)) {
        unit.commit();
        // The row leaves the list only after the commit, so a failed save cannot make a document
        // vanish from the screen. The list's current row must be the document's row; the callers
        // set it beforehand.
        if (list.fetchedRows() > 0)
            list.deleteCurrent();
        // The row has already been removed here, so the caller need not read the whole list again.
        RefreshRequested = false;
        return;
    }
    LogMessage(QStringLiteral("Ошибка изменения документа ") + QString::number(document->DocId) +
               u' ' + document->LastError);
    showFailure(document->LastError);
    // Asks the caller to reload its list, as the row shown may no longer match the database.
    RefreshRequested = true;
}

void TransferGroup(const QString &keyColumn, TFGrid *source, TFGrid *target, int corr, int scheme,
                   int node, int currency) {
    db::DataSet &ds = *source->dataSet();
    // Serves both directions: the source is the list the documents leave, and the route values are
    // zeros when they are returned. Marked rows are moved by direct updates, and without marks the
    // current row goes through its document object.
    if (source->isEmpty())
        return;
    const QString versionColumn = VersionColumnName();
    const int keyCol = ds.fieldIndex(keyColumn);
    const int versionCol = ds.fieldIndex(versionColumn);
    const int formCol = ds.fieldIndex(QStringLiteral("ID_NFORM"));
    // Checked before the first write: without the key the row cannot be addressed, and without the
    // version a change by another user could not be noticed. The form column is optional.
    if (keyCol < 0 || versionCol < 0)
        throw AppError(QStringLiteral("В списке нет поля ") +
                       (keyCol < 0 ? keyColumn : versionColumn));
    const QVector<int> marked = source->dbGrid()->markedRows();
    qint64 lastKey = 0;
    BusyGuard busy;
    if (marked.isEmpty()) {
        const int row = source->currentRow();
        ds.setCurrentRow(row);
        lastKey = ds.value(row, keyCol).toLongLong();
        TDoc *doc = AcquireDoc(formCol >= 0 ? ds.value(row, formCol).toInt() : 0, 0, 0);
        // Frees the document object on every way out, including an exception from opening or
        // saving.
        struct Release {
            TDoc *d;
            ~Release() { d->InUse = false; }
        } release{doc};
        // The version shown in the list goes along with the key; when the document cannot be
        // opened, the error is shown and a reload is requested.
        if (doc->Open(lastKey, ds.value(row, versionCol).toLongLong())) {
            TransferDocument(ds, doc, corr, scheme, node, currency);
        } else {
            LogMessage(QStringLiteral("Ошибка получения из БД документа ") +
                       QString::number(lastKey) + u' ' + doc->LastError);
            showFailure(doc->LastError);
            RefreshRequested = true;
        }
    } else {
        struct Row {
            qint64 key, version;
        };
        // Keys and versions are copied before the loop, because each moved document is deleted
        // from the list and the row numbers in the marks shift with it.
        QVector<Row> rows;
        for (int r : marked)
            rows.append({ds.value(r, keyCol).toLongLong(), ds.value(r, versionCol).toLongLong()});
        ControlsOff off(source->dbGrid());
        StepProgressOpen(int(rows.size()), {}, QStringLiteral("Перенос группы документов"));
        // Closes the progress window and clears the marks even when an update throws. Marks left
        // behind would point at row numbers that now belong to other documents.
        struct Cleanup {
            TFGrid *g;
            ~Cleanup() {
                StepProgressClose();
                g->dbGrid()->clearMarks();
            }
        } cleanup{source};
        // The version moves on, so an open card or list of the document sees the change.
        db::Query q(DM->OSMain, QStringLiteral("update %1.paym set\n"
                                               "ID_NKORROUTPUT=:ID_NKORROUTPUT\n"
                                               ", ID_NKSOUTPUT=:ID_NKSOUTPUT\n"
                                               ", ID_NODEOUTPUT=:ID_NODEOUTPUT\n"
                                               ", ID_SFIOUTPUT=:ID_SFIOUTPUT\n"
                                               ", %3=%3 + 1\n"
                                               "where %2=:ID\n"
                                               "and   %3=:VERSIONREC")
                                    .arg(DM->OSMain.schema(), checkedIdentifier(keyColumn),
                                         checkedIdentifier(versionColumn)));
        const std::pair<const char *, int> route[] = {{"ID_NKORROUTPUT", corr},
                                                      {"ID_NKSOUTPUT", scheme},
                                                      {"ID_NODEOUTPUT", node},
                                                      {"ID_SFIOUTPUT", currency}};
        // Each pass binds the whole set of parameters again and executes the one prepared
        // statement, so no value of the previous document remains.
        for (int i = 0; i < rows.size(); ++i) {
            StepProgressSetPosition(i);
            lastKey = rows[i].key;
            for (const auto &[name, value] : route) {
                // Zero becomes null here just as in TransferDocument(), so both ways of moving
                // leave the same values in the row.
                if (value != 0)
                    q.bind(QLatin1String(name), value);
                else
                    q.bind(QLatin1String(name), QVariant());
            }
            q.bind(QStringLiteral("ID"), rows[i].key);
            q.bind(QStringLiteral("VERSIONREC"), rows[i].version);
            // Each document in a unit of its own, while the list's user holds its right.
            bool moved = false;
            {
                const db::ActingFor acting(source);
                db::Transaction unit(DM->OSMain);
                q.execute();
                // The version in the where clause decides the result. If the list shows version 5
                // and the row still has 5, one row is updated and gets 6; if someone else has
                // already made it 6, no row matches and moved stays false.
                moved = q.rowsAffected() == 1;
                unit.commit();
            }
            if (moved) {
                // The list is searched by key, since earlier deletions have moved the rows. This
                // happens after the commit, so the screen follows the database and not the other
                // way round.
                if (ds.locate(keyColumn, rows[i].key))
                    ds.deleteCurrent();
            } else {
                // One document changed elsewhere does not stop the group: the message is shown and
                // the loop goes on with the next.
                LogMessage(QStringLiteral("Документ был изменен другим пользователем, Id = ") +
                           QString::number(rows[i].key));
                showFailure(QStringLiteral("Документ был изменен другим пользователем"));
                RefreshRequested = true;
            }
        }
    }
    if (RefreshRequested) {
        ControlsOff off(source->dbGrid());
        // The source is read again only after a failure, positioned at the last document handled.
        // Rows that were moved without trouble have already been taken out one by one.
        refreshAt(ds, keyColumn, lastKey);
        RefreshRequested = false;
    }
    // The moved documents appear in the other list only by reading it again. A target that is
    // absent or not open is passed over.
    if (target && target->dataSet() && target->dataSet()->isOpen())
        target->dataSet()->refresh();
}

// ---- the screen ---------------------------------------------------------------------------

TfrmPoz::TfrmPoz(QWidget *parent) : QWidget(parent) {
    // The window is created without an owner by OpenPositioning(), so closing it must also delete
    // it.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("frmPoz"));
    setWindowTitle(QStringLiteral("Позиционирование"));
    MM = new QMenuBar(this);
    auto *help = MM->addMenu(QStringLiteral("Справки"));
    SprKorr = help->addAction(QStringLiteral("Справка по корсхемам"));
    SprKorr->setObjectName(QStringLiteral("SprKorr"));
    connect(SprKorr, &QAction::triggered, this, [this] {
        // The slot runs inside Qt's event delivery, which exceptions must not cross, so errors end
        // in a box here.
        try {
            SprKorrExecute();
        } catch (const std::exception &e) {
            forms::ShowError(e);
        }
    });
    ToolBarUser = new QToolBar(this);
    ToolBarUser->setObjectName(QStringLiteral("ToolBarUser"));
    // Hidden until LoadUserMenu() finds that the menu has put actions on it.
    ToolBarUser->hide();
    userActions_ = new TActionList(this);

    DBLCBCur = new QComboBox(this);
    DBLCBCur->setObjectName(QStringLiteral("DBLCBCur"));
    DBLCBCurOut = new QComboBox(this);
    DBLCBCurOut->setObjectName(QStringLiteral("DBLCBCurOut"));
    DBLCBKS = new QComboBox(this);
    DBLCBKS->setObjectName(QStringLiteral("DBLCBKS"));
    for (QComboBox *b : {DBLCBCur, DBLCBCurOut, DBLCBKS}) {
        b->setMaxVisibleItems(30);
        b->view()->setMinimumWidth(300);
    }
    Label2 = new QLabel(this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label4 = new QLabel(this);
    Label4->setObjectName(QStringLiteral("Label4"));

    auto *split = new QSplitter(Qt::Horizontal, this);
    Panel1 = new QWidget(split);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    auto *right = new QWidget(split);
    auto *leftLayout = new QGridLayout(Panel1);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->addWidget(DBLCBCur, 0, 0);
    leftLayout->addWidget(Label2, 0, 1);
    FGrid1 = new TFGrid(Panel1);
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    FGrid1->setPool(&DM->WorkerPool());
    leftLayout->addWidget(FGrid1, 1, 0, 1, 2);
    auto *rightLayout = new QGridLayout(right);
    rightLayout->setContentsMargins(0, 0, 0, 0);
    rightLayout->addWidget(DBLCBCurOut, 0, 0);
    rightLayout->addWidget(Label4, 0, 1);
    rightLayout->addWidget(DBLCBKS, 0, 2);
    FGrid2 = new TFGrid(right);
    FGrid2->setObjectName(QStringLiteral("FGrid2"));
    FGrid2->setPool(&DM->WorkerPool());
    rightLayout->addWidget(FGrid2, 1, 0, 1, 3);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setMenuBar(MM);
    layout->addWidget(ToolBarUser);
    layout->addWidget(split);
    resize(900, 560);

    ODSPaymB = new db::DataSet(DM->OSMain, this);
    ODSPaymE = new db::DataSet(DM->OSMain, this);
    // Both lists are set up alike: the left one shows documents not yet placed, the right one
    // those placed on the chosen scheme.
    for (auto [grid, ds] : {std::pair{FGrid1, ODSPaymB}, std::pair{FGrid2, ODSPaymE}}) {
        // Placing and the steps remove rows from the screen only; nothing is written through it.
        ds->setApplyHook([](db::DataSet::ApplyAction) {});
        grid->setDataSet(ds);
        grid->dbGrid()->setMultiSelect(true);
        grid->AddSelectionItems();
        grid->dbGrid()->setItemDelegate(NewErrorRowDelegate(ds, grid->dbGrid()));
        // Edit follows the rows shown.
        auto sync = [grid = grid] {
            const bool want = grid->hasHandler(grid->Edit()) && !grid->isEmpty();
            // The comparison ends a loop: setEnabled() emits changed, which runs this function
            // again, and the second run finds the state as wanted.
            if (grid->Edit()->isEnabled() != want)
                grid->Edit()->setEnabled(want);
        };
        auto *model = grid->gridModel();
        connect(model, &QAbstractItemModel::modelReset, this, sync);
        connect(model, &QAbstractItemModel::rowsInserted, this, sync);
        connect(model, &QAbstractItemModel::rowsRemoved, this, sync);
        // Something else may switch Edit on or off; watching the action itself puts it back to
        // what the rows and the handler allow.
        connect(grid->Edit(), &QAction::changed, this, sync);
    }
    FGrid1->setHandler(FGrid1->Edit(), [this] { FGrid1EditExecute(); });
    FGrid2->setHandler(FGrid2->Edit(), [this] { FGrid2EditExecute(); });
    FGrid1->setHandler(FGrid1->Print(), [this] { FGrid1PrintExecute(); });
    FGrid2->setHandler(FGrid2->Print(), [this] { FGrid2PrintExecute(); });

    // activated is emitted only for a choice made by the user. DSTempDataChange() can therefore
    // set the current index of the same boxes without starting the cascade again.
    connect(DBLCBCur, &QComboBox::activated, this,
            [this] { SetChoice(Choice::Currency, DBLCBCur->currentData().toLongLong()); });
    connect(DBLCBCurOut, &QComboBox::activated, this,
            [this] { SetChoice(Choice::CurrencyOut, DBLCBCurOut->currentData().toLongLong()); });
    connect(DBLCBKS, &QComboBox::activated, this,
            [this] { SetChoice(Choice::Scheme, DBLCBKS->currentData().toLongLong()); });
}

TfrmPoz::~TfrmPoz() {
    // Covers a window destroyed while a card is open; editExecute() normally frees the document
    // and sets the pointer to null.
    if (CurrentDoc)
        CurrentDoc->InUse = false;
}

QString TfrmPoz::LayoutKey() const {
    // Each menu item keeps its own layout: item 12 saves under "frMainPoz_12".
    return QStringLiteral("frMainPoz_%1").arg(MenuItemId);
}

void TfrmPoz::InitLists() {
    // MenuItemId must be set before this method runs, since the parameters, the state and the
    // filter are read for it. The order inside matters too: the SQL texts and the state are set
    // first, and the first choice of currency then opens both lists.
    FormId = FormIdByTableName(DM->OSMain, QStringLiteral("PAYM"), false);
    FGrid1->AttachFetchPrompt();
    FGrid2->AttachFetchPrompt();
    QString select, from, where, title;
    QVector<FieldList> fields;
    BuildFormQuery(DM->OSMain, FormId, MainTable, KeyField, title, fields, select, from, where);
    if (!title.isEmpty())
        setWindowTitle(title);
    QString order;
    ReadMenuParams(MenuItemId, Params);
    if (!Params.ORDERFIELDS.isEmpty())
        order = QStringLiteral("Order by ") + Params.ORDERFIELDS;
    // Only a PAYM list with a state set in the menu is limited to that state and gets the step and
    // transfer buttons.
    const bool stateList = MainTable == QLatin1String("PAYM") && Params.ID_SSTATE != 0;
    if (stateList) {
        appendCondition(where, MainTable + QStringLiteral(".ID_SSTATE = :State"));
        // The priority order is a default; an order given in the menu parameters takes precedence.
        if (order.isEmpty())
            order = QStringLiteral("Order by ") + MainTable +
                    QStringLiteral(".PRIORITY nulls last, ") + MainTable +
                    QStringLiteral(".CURRSTATEDATE");
        const bool hasNext = Params.ID_SSTATENEXT != 0;
        // A step back is possible to one fixed state, or through the pair of old and new states,
        // which counts only when both are set.
        const bool hasBack =
            Params.ID_SSTATEBACK != 0 || (Params.ID_SSTATEOLD != 0 && Params.ID_SSTATENEW != 0);
        if (hasNext || hasBack) {
            FGrid1->showBand(FGrid1->TBStep());
            FGrid2->showBand(FGrid2->TBStep());
            // The outer buttons change the state: Next on the right list sends placed documents
            // on, and Back on the left list sends unplaced ones back. Each exists only when its
            // state is configured.
            if (hasNext) {
                FGrid2->setHandler(FGrid2->Next(), [this] { FGrid2NextExecute(); });
                if (!Params.TEXTNEXT.isEmpty())
                    FGrid2->Next()->setText(Params.TEXTNEXT);
            }
            if (hasBack) {
                FGrid1->setHandler(FGrid1->Back(), [this] { FGrid1BackExecute(); });
                if (!Params.TEXTBACK.isEmpty())
                    FGrid1->Back()->setText(Params.TEXTBACK);
            }
            // The inner buttons move documents between the two lists without a change of state.
            // They appear as soon as at least one of the outer steps is configured.
            FGrid1->setHandler(FGrid1->Next(), [this] { FGrid1NextExecute(); });
            FGrid1->Next()->setText(QStringLiteral("Перенести"));
            FGrid2->setHandler(FGrid2->Back(), [this] { FGrid2BackExecute(); });
            FGrid2->Back()->setText(QStringLiteral("Вернуть"));
        }
    }
    // Bracketed, so that an "or" in the filter cannot widen the state condition.
    if (!Params.FILTR.isEmpty())
        appendCondition(where, QLatin1Char('(') + Params.FILTR + QLatin1Char(')'));
    if (!Params.SPECFLD.isEmpty())
        select += QStringLiteral(", ") + Params.SPECFLD;
    if (!Params.NAMELIST.isEmpty())
        setWindowTitle(Params.NAMELIST);

    // Both lists share the columns, filter and order and differ in one condition. It is added to a
    // copy of the where clause, so the condition of the first list does not reach the second.
    auto listSql = [&](const QString &condition) {
        QString w = where;
        appendCondition(w, condition);
        return select + QLatin1Char('\n') + from + QLatin1Char('\n') + w + QLatin1Char('\n') +
               FilterSlotLine() + order;
    };
    // A document counts as not placed when its scheme is null or 0. The left list shows those of
    // the chosen currency, the right one those of a single scheme.
    ODSPaymB->setSql(
        listSql(QStringLiteral("PAYM.ID_SFI = :ID_SFI and coalesce(PAYM.ID_NKSOUTPUT,0)= 0")));
    ODSPaymE->setSql(listSql(QStringLiteral("PAYM.ID_NKSOUTPUT = :ID_NKS")));
    // The parameter exists in the SQL only for a state list, so it is bound under the same
    // condition.
    if (stateList) {
        ODSPaymB->params().bind(QStringLiteral("State"), Params.ID_SSTATE);
        ODSPaymE->params().bind(QStringLiteral("State"), Params.ID_SSTATE);
    }

    db::Query q(DM->OSMain);
    q.setReadOnly(true);
    q.execute(QStringLiteral("select * from %1.sfi order by code").arg(DM->OSMain.schema()));
    ODSCur.clear();
    while (q.next())
        ODSCur.append({q.field(QStringLiteral("ID_SFI")).toLongLong(),
                       q.field(QStringLiteral("CODE")).toString(),
                       q.field(QStringLiteral("TEXT")).toString()});
    for (QComboBox *b : {DBLCBCur, DBLCBCurOut}) {
        // Both boxes hold the same currencies with ID_SFI as item data; the cascade finds its
        // entries by that value and not by position.
        b->clear();
        for (const Currency &c : ODSCur)
            b->addItem(c.CODE + QStringLiteral("  ") + c.TEXT, c.ID_SFI);
    }
    // The first currency starts the cascade, which fills the output currency and the schemes and
    // opens both lists. With no currencies the value is 0 and the boxes show no selection.
    SetChoice(Choice::Currency, ODSCur.isEmpty() ? 0 : ODSCur.first().ID_SFI);

    for (TFGrid *g : {FGrid1, FGrid2}) {
        g->ApplyFieldList(fields);
        // The key, form and version columns are hidden but stay in the data, because editing and
        // transferring read them from the row.
        g->HideField(KeyField);
        g->HideField(QStringLiteral("ID_NFORM"));
        g->HideField(VersionColumnName());
        g->DetectRowColors();
        g->AutoRefr()->setEnabled(Params.TIMEREFRESH != 0);
    }
}

// Called after a parameter has been bound: the first call opens the list, later ones run its query
// again with the new value.
void TfrmPoz::reopen(db::DataSet *ds) {
    if (ds->isOpen())
        ds->refresh();
    else
        ds->open();
}

// The single way to change a choice: the value is stored first, then DSTempDataChange() brings the
// controls and lists into line. Setting ODSTemp directly would leave them showing the old choice.
void TfrmPoz::SetChoice(Choice which, qint64 value) {
    switch (which) {
    case Choice::Currency:
        ODSTemp.ID_SFI = value;
        break;
    case Choice::CurrencyOut:
        ODSTemp.ID_SFIOUT = value;
        break;
    case Choice::Scheme:
        ODSTemp.ID_NKS = value;
        break;
    }
    DSTempDataChange(which);
}

void TfrmPoz::DSTempDataChange(Choice which) {
    auto currencyText = [this](qint64 id) {
        for (const Currency &c : ODSCur)
            if (c.ID_SFI == id)
                return c.TEXT;
        return QString();
    };
    // The cases call each other downwards through SetChoice(): a currency sets the output
    // currency, which sets the scheme, and the scheme ends the chain. A change at one level
    // therefore replaces the choices below it.
    switch (which) {
    case Choice::Currency: {
        // findData() gives -1 for a value that is not in the box, and index -1 shows the box
        // without a selection.
        DBLCBCur->setCurrentIndex(DBLCBCur->findData(ODSTemp.ID_SFI));
        Label2->setText(currencyText(ODSTemp.ID_SFI));
        ODSPaymB->params().bind(QStringLiteral("ID_SFI"), ODSTemp.ID_SFI);
        // Marks are row numbers of the old contents and would select other documents after the
        // reload.
        FGrid1->dbGrid()->clearMarks();
        reopen(ODSPaymB);
        // The output currency starts out equal to the incoming one; the user may then choose
        // another without changing the left list.
        SetChoice(Choice::CurrencyOut, ODSTemp.ID_SFI);
        break;
    }
    case Choice::CurrencyOut: {
        DBLCBCurOut->setCurrentIndex(DBLCBCurOut->findData(ODSTemp.ID_SFIOUT));
        Label4->setText(currencyText(ODSTemp.ID_SFIOUT));
        const QString S = DM->OSMain.schema();
        db::Query q(DM->OSMain);
        q.setReadOnly(true);
        // Offers schemes of the output currency that are not blocked and have ispoz set to 1, with
        // a null counting as 0 in both. The join brings the node of the scheme's correspondent
        // record, which a transfer writes with the scheme.
        q.setSql(QStringLiteral("select t.Id_NKS, t.TEXT, t.ID_NKORR, t.ID_SFI, k.ID_NODE from "
                                "%1.nks t ,%1.nkorr k where t.id_sfi = :FI and "
                                "coalesce(t.isblk,0)= 0 and coalesce(t.ispoz,0)= 1 and "
                                "k.ID_NKORR = t.ID_NKORR order by t.prio, t.Id_NKS")
                     .arg(S));
        q.bind(QStringLiteral("FI"), ODSTemp.ID_SFIOUT);
        q.execute();
        ODSKS.clear();
        while (q.next())
            ODSKS.append({q.field(0).toLongLong(), q.field(1).toString(), q.field(2).toLongLong(),
                          q.field(3).toLongLong(), q.field(4).toLongLong()});
        DBLCBKS->clear();
        for (const Scheme &k : ODSKS)
            DBLCBKS->addItem(k.TEXT, k.Id_NKS);
        // The schemes come sorted by prio, so the first is the default. Without any scheme the
        // choice becomes 0, which still runs the last step and replaces the rows of the previous
        // scheme.
        SetChoice(Choice::Scheme, ODSKS.isEmpty() ? 0 : ODSKS.first().Id_NKS);
        break;
    }
    case Choice::Scheme:
        DBLCBKS->setCurrentIndex(DBLCBKS->findData(ODSTemp.ID_NKS));
        ODSPaymE->params().bind(QStringLiteral("ID_NKS"), ODSTemp.ID_NKS);
        FGrid2->dbGrid()->clearMarks();
        reopen(ODSPaymE);
        break;
    }
}

TfrmPoz::Scheme TfrmPoz::CurrentScheme() const {
    // Looks the choice up in the loaded schemes and returns a copy, so the values stay fixed while
    // a transfer runs.
    for (const Scheme &k : ODSKS)
        if (k.Id_NKS == ODSTemp.ID_NKS)
            return k;
    return {};
}

void TfrmPoz::FGrid1NextExecute() {
    const Scheme k = CurrentScheme();
    // The whole route comes from the chosen scheme, including the currency, which is the scheme's
    // own.
    TransferGroup(KeyField, FGrid1, FGrid2, int(k.ID_NKORR), int(k.Id_NKS), int(k.ID_NODE),
                  int(k.ID_SFI));
}

void TfrmPoz::FGrid2BackExecute() {
    // Four zeros clear the route, so the documents meet the left list's condition again. They show
    // there only if their currency is the one chosen on the left.
    TransferGroup(KeyField, FGrid2, FGrid1, 0, 0, 0, 0);
}

void TfrmPoz::FGrid1BackExecute() {
    StepBackGroup(*this, KeyField, *ODSPaymB, FGrid1->dbGrid(), Params);
}

void TfrmPoz::FGrid2NextExecute() {
    StepNextGroup(*this, KeyField, *ODSPaymE, FGrid2->dbGrid(), FGrid2->Next()->text(), Params);
}

void TfrmPoz::FGrid1EditExecute() {
    editExecute(true);
}

void TfrmPoz::FGrid2EditExecute() {
    editExecute(false);
}

// Opens the card of the current document and acts on the button it was closed with. The left and
// right lists share all of this except what the two results mean.
void TfrmPoz::editExecute(bool left) {
    TFGrid *grid = left ? FGrid1 : FGrid2;
    db::DataSet *ds = grid->dataSet();
    if (grid->isEmpty())
        return;
    // Clears a request left by an earlier command, so the check at the end reacts only to this
    // one.
    RefreshRequested = false;
    ds->setCurrentRow(grid->currentRow());
    // The key is kept apart from the row, because the row may be gone when the list is positioned
    // again at the end.
    const qint64 key = ds->value(KeyField).toLongLong();
    const qint64 version = ds->value(VersionColumnName()).toLongLong();
    const int form = ds->fieldIndex(QStringLiteral("ID_NFORM")) >= 0
                         ? ds->value(QStringLiteral("ID_NFORM")).toInt()
                         : FormId;
    BusyGuard busy;
    CurrentDoc = AcquireDoc(form != 0 ? form : FormId, 0, MenuItemId);
    // Holds a reference to the member itself, so CurrentDoc is both freed and set to null on every
    // way out. The destructor then has nothing left to free.
    struct Release {
        TDoc *&doc;
        ~Release() {
            if (doc)
                doc->InUse = false;
            doc = nullptr;
        }
    } release{CurrentDoc};
    if (!CurrentDoc->Open(key, version)) {
        LogMessage(QStringLiteral("Ошибка получения из БД документа с ИД %1 ИД формы %2  %3")
                       .arg(key)
                       .arg(CurrentDoc->FormId)
                       .arg(CurrentDoc->LastError));
        showFailure(CurrentDoc->LastError);
        RefreshRequested = true;
    } else {
        CurrentDoc->EditRightId = Params.ID_SRIGHT;
        // The card gets the captions of the list's own buttons. A button without a handler gives
        // an empty caption, so the card's steps match those of the list.
        const QString next = grid->hasHandler(grid->Next()) ? grid->Next()->text() : QString();
        const QString back = grid->hasHandler(grid->Back()) ? grid->Back()->text() : QString();
        const int result = CurrentDoc->ShowCard(Params.ISEDIT, next, Params.MODALMODE != 0,
                                                Params.ID_SRIGHT, back);
        // Result 1 means forward and 2 means back. On the left, 1 places the document and 2 steps
        // its state back; on the right, 1 steps the state on and 2 returns the document to the
        // left. Other results move nothing.
        if (left && result == 1) {
            const Scheme k = CurrentScheme();
            TransferDocument(*ODSPaymB, CurrentDoc, int(k.ID_NKORR), int(k.Id_NKS), int(k.ID_NODE),
                             int(k.ID_SFI));
            // The document has arrived in the opposite list, which shows it only after a refresh;
            // its own list lost the row in TransferDocument().
            ODSPaymE->refresh();
        } else if (left && result == 2) {
            StepCardResult(*this, result, CurrentDoc, ODSPaymB, Params);
        } else if (!left && result == 1) {
            StepCardResult(*this, result, CurrentDoc, ODSPaymE, Params);
        } else if (!left && result == 2) {
            TransferDocument(*ODSPaymE, CurrentDoc, 0, 0, 0, 0);
            ODSPaymB->refresh();
        }
    }
    if (RefreshRequested) {
        ControlsOff off(grid->dbGrid());
        // Runs after a failed opening, or when a transfer or step asked for it, and returns to the
        // same document if it is still listed.
        refreshAt(*ds, KeyField, key);
    }
}

void TfrmPoz::printExecute(TFGrid *grid) {
    db::DataSet *ds = grid->dataSet();
    if (grid->isEmpty())
        return;
    ControlsOff off(grid->dbGrid());
    QVector<int> rows = grid->dbGrid()->markedRows();
    // Remembered before the current row is added, so the print routine can tell marked rows from a
    // single unmarked one.
    const bool selection = !rows.isEmpty();
    if (rows.isEmpty())
        rows.append(grid->currentRow());
    const int keyCol = ds->fieldIndex(KeyField);
    const int formCol = ds->fieldIndex(QStringLiteral("ID_NFORM"));
    QList<PrintRow> print;
    // The form and key of each row are collected before printing starts, so the list handed over
    // does not depend on later changes in the grid. Without a form column the screen's own form is
    // used.
    for (int r : rows)
        print.append({formCol >= 0 ? ds->value(r, formCol).toInt() : FormId,
                      ds->value(r, keyCol).toLongLong()});
    if (const auto &printDocuments = documentMacroLinks().printDocuments) {
        // What the print macros move or visas, they do for this window's command.
        const db::ActingFor acting(this);
        printDocuments(print, selection,
                       [](const PrintRow &r) { PrintDocumentRow(r.formId, r.documentId); });
    }
}

void TfrmPoz::FGrid1PrintExecute() {
    printExecute(FGrid1);
}

void TfrmPoz::FGrid2PrintExecute() {
    printExecute(FGrid2);
}

void TfrmPoz::SprKorrExecute() {
    qint64 currency = 0, currencyOut = 0, scheme = 0;
    if (!PickCorrSchemeSummary(Params.ID_SSTATE, currency, currencyOut, scheme))
        return;
    // The order follows the cascade, since each choice resets those below it. Picking currency 3,
    // output 5 and scheme 9 first gives output 3 with its first scheme; then 5 differs from 3 and
    // is set, and finally 9 is set unless it is already the first scheme of 5.
    if (currency != 0)
        SetChoice(Choice::Currency, currency);
    if (currencyOut != 0 && currencyOut != ODSTemp.ID_SFIOUT)
        SetChoice(Choice::CurrencyOut, currencyOut);
    if (scheme != 0 && scheme != ODSTemp.ID_NKS)
        SetChoice(Choice::Scheme, scheme);
}

void TfrmPoz::LoadLayouts() {
    const QString key = LayoutKey();
    LoadFormPlacement(this, key);
    LoadPanelSize(Panel1, key);
    // The grids save under separate names below the window's key, so their columns do not
    // overwrite each other.
    FGrid1->LoadLayout(key + QStringLiteral("\\dbgAll"));
    FGrid2->LoadLayout(key + QStringLiteral("\\dbgPoz"));
    for (TFGrid *g : {FGrid1, FGrid2}) {
        g->LoadToolbars();
        g->LoadAutoRefresh();
    }
}

void TfrmPoz::LoadUserMenu() {
    // A window opened without a menu item has no user menu to read.
    if (MenuItemId == 0)
        return;
    LoadMenu(
        MM, userActions_, true,
        [this](QAction *a) {
            // The menu command runs from a signal, so its exceptions are shown here and not passed
            // on through Qt.
            try {
                UserMenuItemExecute(MenuTag(a));
            } catch (const std::exception &e) {
                forms::ShowError(e);
            }
        },
        MenuItemId, 0, 1, ToolBarUser, nullptr, &images_);
    ToolBarUser->setVisible(!ToolBarUser->actions().isEmpty());
}

void TfrmPoz::UserMenuItemExecute(int menuItemId) {
    const QString S = DM->OSMain.schema();
    db::Query q(DM->OSMain);
    q.setReadOnly(true);
    q.setSql(QStringLiteral("select m.*, s.code from %1.NMENU m, %1.SMENU s "
                            "where m.ID_NMENU = :id_nmenu  AND s.ID_SMENU = m.ID_SMENU")
                 .arg(S));
    q.bind(QStringLiteral("id_nmenu"), menuItemId);
    q.execute();
    // The item may have no row or no matching kind; then the command does nothing.
    if (!q.next())
        return;
    const int code = q.field(QStringLiteral("CODE")).toInt();
    // Two kinds are handled: code 10 runs a macro and code 20 opens a reference book. Other codes
    // are ignored.
    if (code == 10) {
        const QString file = q.field(QStringLiteral("MACROFILE")).toString();
        const QString proc = q.field(QStringLiteral("MACROPROC")).toString();
        BusyGuard busy;
        // The macro reaches the lists through these shared variables: the left list is the first,
        // the right one the second. They are set only while it runs, and the guard below clears
        // them even when it throws, so none points at a closed window.
        MacroListGrid = FGrid1->dbGrid();
        MacroListDataSet = ODSPaymB;
        MacroSecondListGrid = FGrid2->dbGrid();
        MacroSecondListDataSet = ODSPaymE;
        struct Unregister {
            ~Unregister() {
                MacroListGrid = nullptr;
                MacroListDataSet = nullptr;
                MacroSecondListGrid = nullptr;
                MacroSecondListDataSet = nullptr;
            }
        } unregister;
        // Both flags are cleared first, so that only requests made by this macro are acted on
        // afterwards.
        RefreshRequested = false;
        ExitRequested = false;
        {
            // The inner block ends before the flags are examined, so both grids have their
            // controls back when the window closes or the lists are refreshed.
            ControlsOff offLeft(FGrid1->dbGrid());
            ControlsOff offRight(FGrid2->dbGrid());
            // The macro's steps (StepNext, StepBack) are the screen's commands.
            const db::ActingFor acting(this);
            if (const auto &run = documentMacroLinks().runMacroInt)
                run(file, proc, MenuItemId);
            // A document that the macro left current is freed here, or it would stay marked as in
            // use.
            if (CurrentDocument) {
                CurrentDocument->InUse = false;
                CurrentDocument = nullptr;
            }
        }
        // Closing takes precedence over refreshing, as the lists of a closing window need no new
        // data. The flag is cleared before close(), so the request is not seen again elsewhere.
        if (ExitRequested) {
            ExitRequested = false;
            close();
        } else if (RefreshRequested) {
            FGrid1->execute(FGrid1->Refrech());
            FGrid2->execute(FGrid2->Refrech());
        }
    } else if (code == 20) {
        const int book = q.field(QStringLiteral("ID_FORMSPR")).toInt();
        BusyGuard busy;
        if (const auto &show = documentMacroLinks().showReferenceBook)
            show(book);
    }
}

void TfrmPoz::keyPressEvent(QKeyEvent *e) {
    // The screen is a plain QWidget, which, unlike QDialog, does not close on Escape by itself.
    if (e->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QWidget::keyPressEvent(e);
}

void TfrmPoz::closeEvent(QCloseEvent *e) {
    // A close event can arrive more than once. The flag makes the saving happen once, while the
    // lists are still open; a second pass would save grids whose data sets are already closed.
    if (!closed_) {
        closed_ = true;
        const QString key = LayoutKey();
        FGrid1->SaveLayout();
        FGrid1->SaveToolbars();
        FGrid2->SaveLayout();
        FGrid2->SaveToolbars();
        SavePanelSize(Panel1, key);
        SaveFormPlacement(this, key);
        FGrid1->SaveAutoRefresh();
        FGrid2->SaveAutoRefresh();
        ODSPaymB->close();
        ODSPaymE->close();
    }
    QWidget::closeEvent(e);
}

void OpenPositioning(int menuItemId) {
    auto *w = new TfrmPoz;
    try {
        // Must come first, because the parameters, the layout key and the user menu all depend on
        // it.
        w->MenuItemId = menuItemId;
        w->InitLists();
        w->LoadLayouts();
        w->LoadUserMenu();
    } catch (...) {
        // The window has not been shown yet, so no close will delete it; it is removed here and
        // the error goes on to the caller. Once shown, the window deletes itself on closing.
        delete w;
        throw;
    }
    w->show();
}
