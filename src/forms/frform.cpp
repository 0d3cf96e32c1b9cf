// TfrmForm, the form designer: the tree of document forms, the field grid of the selected form
// and the tree of its card's containers, with the editors behind them.
#include "frform.h"

#include "formsmsg.h"
#include "framegrid.h"
#include "frametree.h"
#include "fredfld.h"
#include "fredfldcalc.h"
#include "fredfrm.h"
#include "fredgroup.h"
#include "queryslots.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/dialect.h"
#include "db/session.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QSplitter>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

// Drives three linked views over one session: the tree of forms (ODSForm), the fields of the
// selected form (ODSet) and its containers (ODSGroup). Selecting a form rebinds the other two
// queries to its key and re-runs them. Editors work directly on the current row of these data
// sets, so a row is inserted and filled with its keys before its editor is built, and what the
// editor leaves pending in a tree's data set is cancelled. Changes are followed by dropping the
// document pool through the hooks in formDesignerLinks(). Field order is changed by MoveField,
// either once or repeatedly from a timer while an order button is held.
TfrmForm *frmForm = nullptr;

namespace {

// The path step of one row: its sibling-order values and key, each padded to a fixed width.
QString pathStep(const QStringList &columns) {
    // Text sorts like numbers only at equal width. The value 7 becomes 1000000007 and then
    // 00000000001000000007; -5 becomes 999999995 and then 00000000000999999995, which sorts before
    // it. Null counts as 0. The offset keeps negative values down to -1000000000 free of a minus
    // sign, which would break the order.
    QStringList parts;
    for (const QString &c : columns)
        parts << QStringLiteral("lpad(cast(coalesce(%1, 0) + 1000000000 as varchar(20)), 20, '0')")
                     .arg(c);
    return parts.join(QStringLiteral(" || ")) + QStringLiteral(" || '/'");
}

QWidget *titled(const QString &title, QWidget *body, QWidget *parent) {
    auto *pane = new QWidget(parent);
    auto *lay = new QVBoxLayout(pane);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    auto *strip = new QLabel(title, pane);
    QFont f = strip->font();
    f.setBold(true);
    strip->setFont(f);
    // A label doesn't paint its background by default, so the window colour set below would not
    // show without this.
    strip->setAutoFillBackground(true);
    QPalette p = strip->palette();
    p.setColor(QPalette::Window, QColor(128, 128, 128)); // the application-workspace colour
    p.setColor(QPalette::WindowText, Qt::white);
    strip->setPalette(p);
    lay->addWidget(strip);
    lay->addWidget(body, 1);
    return pane;
}

// The document pool is dropped after every change of the metadata.
void releaseDocs() {
    // The hook is optional: the designer also works when nobody has set it.
    if (formDesignerLinks().releaseAllDocs)
        formDesignerLinks().releaseAllDocs();
}

} // namespace

FormDesignerLinks &formDesignerLinks() {
    // One instance for the whole program, created at first use. It is returned by reference so
    // that other code can fill in the hooks.
    static FormDesignerLinks links;
    return links;
}

// Does nothing unless the row is being edited or inserted, so callers may use it without testing
// the state. If post() throws, commit() is not reached and the error goes to the caller.
void PostAndCommit(db::DataSet &ds) {
    if (ds.state() != db::DataSet::State::Edit && ds.state() != db::DataSet::State::Insert)
        return;
    db::Transaction tr(ds.session());
    ds.post();
    tr.commit();
}

// Roots are forms whose parent is null or doesn't exist, so an orphan shows at the top level and
// isn't lost. Children are matched through the parent's CODE, not its key: if forms 10 and 12
// share a CODE, a child of 10 appears under both. Each path begins with the parent's path, so
// sorting by it puts a parent directly before its subtree. The limit of 64 levels ends the
// recursion even if parents form a cycle.
QString FormTreeQuery(const QString &schema) {
    const QString nform = schema + QStringLiteral(".NFORM");
    const QString step = pathStep({QStringLiteral("t.ID_NFORM")});
    return QStringLiteral(
               "with recursive h (hkey, hlevel, hpath) as (\n"
               "select t.ID_NFORM, 1, %2 from %1 t left join %1 p on p.ID_NFORM = "
               "t.ID_NFORM_PARENT where p.ID_NFORM is null\n"
               "union all\n"
               "select t.ID_NFORM, h.hlevel + 1, h.hpath || %2 from %1 t, %1 p, %1 hc, h\n"
               "where p.ID_NFORM = t.ID_NFORM_PARENT and hc.ID_NFORM = h.hkey and p.CODE = hc.CODE "
               "and h.hlevel < 64)\n"
               "select t.*, h.hlevel as \"LEVEL\", h.hpath as PATH from %1 t, h\n"
               "where t.ID_NFORM = h.hkey order by h.hpath")
        .arg(nform, step);
}

// Siblings are ordered as they lie on the card, by TOP, then LEFT, then key: a container at top
// 10, left 200 comes before one at top 30, left 5. Only rows with a null parent start a branch.
// The shown TEXT is built from name and kind, so NAME "A" of kind "B" reads "A (B)"; it changes
// only when the query runs again.
QString GroupTreeQuery(const QString &schema) {
    const QString groups = schema + QStringLiteral(".NGROUPITEM");
    const QString step = pathStep(
        {QStringLiteral("g.TOP"), QStringLiteral("g.\"LEFT\""), QStringLiteral("g.ID_NGROUPITEM")});
    return QStringLiteral(
               "with recursive h (hkey, hlevel, hpath) as (\n"
               "select g.ID_NGROUPITEM, 1, %3 from %1 g where g.ID_NFORM = :VAR and "
               "g.ID_NGROUPITEM_PARENT is null\n"
               "union all\n"
               "select g.ID_NGROUPITEM, h.hlevel + 1, h.hpath || %3 from %1 g, h\n"
               "where g.ID_NGROUPITEM_PARENT = h.hkey and h.hlevel < 64)\n"
               "select h.hlevel as \"LEVEL\", g.*, coalesce(g.NAME, '') || ' (' || "
               "coalesce(s.TEXT, '') || ')' as TEXT, s.CODE as KINDCODE, h.hpath as PATH\n"
               "from %1 g join h on g.ID_NGROUPITEM = h.hkey\n"
               "left join %2 s on s.ID_SGROUPITEM = g.ID_SGROUPITEM order by h.hpath")
        .arg(groups, schema + QStringLiteral(".SGROUPITEM"), step);
}

// The table's NAME and the type's TEXT get aliases because t.* already brings columns of these
// names. The filter line has to stand between the where condition and the order by. ID_NFIELD as
// the last sort key gives fields with equal ORDERFIELD a fixed sequence, so the neighbour that
// MoveField sees is a definite one.
QString FieldListQuery(const QString &schema) {
    return QStringLiteral("select t.NAME as T8NAME, t.TEXT as T8TEXT, t.*, tb.NAME as TB8NAME, "
                          "tf.TEXT as TF8TEXT from %1.NFIELD t\n"
                          "left join %1.NTABLE tb on t.ID_NTABLE = tb.ID_NTABLE\n"
                          "left join %1.STYPEFIELD tf on t.ID_STYPEFIELD = tf.ID_STYPEFIELD\n"
                          "where t.ID_NFORM = :VAR1\n")
               .arg(schema) +
           FilterSlotLine() +
           QStringLiteral(
               "order by /*STARTORDERHINT*//*FINISHORDERHINT*/ t.ORDERFIELD, t.ID_NFIELD");
}

// The forms are opened first, because the other two queries are bound to the current form's key.
// The tree and grid handlers are connected after that, so the first filling does not run
// formSelected() or the editors.
TfrmForm::TfrmForm(db::Session &s, QWidget *parent) : QDialog(parent), s_(s) {
    frmForm = this;
    setObjectName(QStringLiteral("frmForm"));
    setWindowTitle(QStringLiteral("Формы документов"));
    resize(1062, 538);
    ODSForm = new db::DataSet(s_, this);
    ODSet = new db::DataSet(s_, this);
    ODSGroup = new db::DataSet(s_, this);
    ODSForm->setReadOnlyQuery(false);
    ODSGroup->setReadOnlyQuery(false);

    auto *split = new QSplitter(Qt::Horizontal, this);
    FTree1 = new TFTree(split);
    FTree1->setObjectName(QStringLiteral("FTree1"));
    FGrid1 = new TFGrid(split);
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    FTree2 = new TFTree(split);
    FTree2->setObjectName(QStringLiteral("FTree2"));
    QWidget *left = titled(QStringLiteral(" Формы"), FTree1, split);
    QWidget *centre = titled(QStringLiteral("Поля формы"), FGrid1, split);
    Panel1 = titled(QStringLiteral(" Группировочные элементы"), FTree2, split);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    split->addWidget(left);
    split->addWidget(centre);
    split->addWidget(Panel1);
    // The side panes get 281 each and the middle one 1062 - 562 = 500. With the stretch factor
    // below, extra width goes to the field grid.
    split->setSizes({281, 1062 - 2 * 281, 281});
    split->setStretchFactor(1, 1);
    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(split);

    TimerOrder = new QTimer(this);
    // A held order button repeats the move at most five times a second.
    TimerOrder->setInterval(200);
    connect(TimerOrder, &QTimer::timeout, this, &TfrmForm::tick);

    // The order band and the order items of the field grid's pop-up menu.
    FGrid1->showBand(FGrid1->TBOrder());
    FGrid1->PMenu()->addSeparator();
    FGrid1->PMenu()->addAction(FGrid1->OrderUp());
    FGrid1->PMenu()->addAction(FGrid1->OrderDown());
    for (QAction *a : {FGrid1->OrderUp(), FGrid1->OrderDown()}) {
        // An action reports only its triggering, not how long the button is held, so the tool
        // button itself is watched for press and release. There may be no widget for the action,
        // hence the test.
        if (QWidget *w = FGrid1->TBOrder()->widgetForAction(a))
            w->installEventFilter(this);
    }

    openForms();
    openGroups();
    openFields();

    // Form tree actions.
    connect(FTree1->NewFolder, &QAction::triggered, this, [this] { AddForm(false); });
    connect(FTree1->New, &QAction::triggered, this, [this] { AddForm(true); });
    connect(FTree1->Edit, &QAction::triggered, this, [this] { EditForm(); });
    connect(FTree1->TView, &QTreeWidget::itemDoubleClicked, this, [this] { EditForm(); });
    connect(FTree1->TView, &QTreeWidget::currentItemChanged, this, [this] { formSelected(); });
    // After a refresh the preview does nothing until a form is selected again, which clears the
    // flag in formSelected().
    connect(FTree1->Refrech, &QAction::triggered, this, [this] { formsAtEnd_ = true; });
    auto *show = new QAction(QStringLiteral("Показать"), FTree1);
    show->setObjectName(QStringLiteral("Show"));
    connect(show, &QAction::triggered, this, [this] { ShowingErrors([this] { ShowClick(); }); });
    FTree1->PMenu->addSeparator();
    FTree1->PMenu->addAction(show);

    // Container tree actions.
    connect(FTree2->NewFolder, &QAction::triggered, this, [this] { AddGroup(false); });
    connect(FTree2->New, &QAction::triggered, this, [this] { AddGroup(true); });
    connect(FTree2->Edit, &QAction::triggered, this, [this] { EditGroup(); });
    connect(FTree2->TView, &QTreeWidget::itemDoubleClicked, this, [this] { EditGroup(); });

    // Field grid actions.
    FGrid1->New()->setText(QStringLiteral("&Добавить "));
    FGrid1->New()->setToolTip(QStringLiteral("Добавить вычислимое поле"));
    FGrid1->setHandler(FGrid1->New(), [this] { NewCalcField(); });
    FGrid1->setHandler(FGrid1->Edit(), [this] { EditField(); });
    // Only calculated fields may be deleted here. The test repeats the one in
    // updateFieldActions(), so it does not depend on the action's enabled state.
    FGrid1->setHandler(FGrid1->Delette(), [this] {
        if (ODSet->value(QStringLiteral("ISCALC")).toInt() != 0) {
            FGrid1->DeletteExecute();
            releaseDocs();
        }
    });
    FGrid1->setHandler(FGrid1->OrderUp(), [this] { MoveField(true); });
    FGrid1->setHandler(FGrid1->OrderDown(), [this] { MoveField(false); });
    FGrid1->setHandler(FGrid1->Refrech(), [this] { FGrid1->RefrechExecute(); });
    FGrid1->setHandler(FGrid1->Filter(), [this] { FGrid1->filter()->execute(); });
    for (auto signal : {&db::DataSet::currentRowChanged, &db::DataSet::rowChanged})
        connect(ODSet, signal, this, &TfrmForm::updateFieldActions);
    connect(ODSet, &db::DataSet::modelReset, this, &TfrmForm::updateFieldActions);
    // The "add" action of the field grid depends on there being any form at all, so a reload of
    // the forms must update it too.
    connect(ODSForm, &db::DataSet::modelReset, this, &TfrmForm::updateFieldActions);
    updateFieldActions();
}

// The body runs while the child widgets still exist, so their layout and sizes can be read and
// saved here. An exception leaving a destructor would end the program, so errors of the hooks are
// logged and the saving goes on.
TfrmForm::~TfrmForm() {
    TimerOrder->stop();
    try {
        releaseDocs();
        if (formDesignerLinks().clearExchangeCaches)
            formDesignerLinks().clearExchangeCaches();
    } catch (const std::exception &e) {
        LogMessage(ExceptionText(e));
    }
    FGrid1->SaveLayout();
    FGrid1->SaveToolbars();
    SavePanelSize(Panel1, QStringLiteral("frmForm\\Panel"));
    SaveFormPlacement(this, QStringLiteral("frForm"));
    // The global is cleared only if it still points to this designer; a designer created later has
    // put its own address there.
    if (frmForm == this)
        frmForm = nullptr;
}

void TfrmForm::openForms() {
    ODSForm->setSql(FormTreeQuery(s_.schema()));
    ODSForm->setUpdateTable(QStringLiteral("NFORM"), QStringLiteral("ID_NFORM"));
    ODSForm->open();
    FTree1->DataSet = ODSForm;
    FTree1->KeyField = QStringLiteral("ID_NFORM");
    FTree1->ParentField = QStringLiteral("ID_NFORM_PARENT");
    FTree1->TextField = QStringLiteral("TEXT");
    FTree1->LevelField = QStringLiteral("LEVEL");
    FTree1->setUpdateTable(QStringLiteral("NFORM"), QStringLiteral("ID_NFORM"),
                           QStringLiteral("VERSIONREC"));
    FTree1->RefrechExecute();
    ODSForm->setCurrentRow(0);
    if (QTreeWidgetItem *first = FTree1->TView->topLevelItem(0)) {
        {
            // Listeners are not told of this selection, so the tree's actions are brought up to
            // date by hand below.
            const QSignalBlocker block(FTree1->TView);
            FTree1->TView->setCurrentItem(first);
        }
        // The first form chosen may be deleted or edited at once.
        FTree1->updateActions();
    }
}

void TfrmForm::openGroups() {
    ODSGroup->setSql(GroupTreeQuery(s_.schema()));
    ODSGroup->setUpdateTable(QStringLiteral("NGROUPITEM"), QStringLiteral("ID_NGROUPITEM"));
    // The key is 0 when there is no current form. The parameter must be bound before the query is
    // opened.
    ODSGroup->params().bind(QStringLiteral("VAR"), currentFormId());
    ODSGroup->open();
    FTree2->DataSet = ODSGroup;
    FTree2->KeyField = QStringLiteral("ID_NGROUPITEM");
    FTree2->ParentField = QStringLiteral("ID_NGROUPITEM_PARENT");
    FTree2->TextField = QStringLiteral("TEXT");
    FTree2->LevelField = QStringLiteral("LEVEL");
    FTree2->setUpdateTable(QStringLiteral("NGROUPITEM"), QStringLiteral("ID_NGROUPITEM"),
                           QStringLiteral("VERSIONREC"));
    FTree2->RefrechExecute();
    ODSGroup->setCurrentRow(0);
}

void TfrmForm::openFields() {
    ODSet->setSql(FieldListQuery(s_.schema()));
    ODSet->params().bind(QStringLiteral("VAR1"), currentFormId());
    FGrid1->setDataSet(ODSet);
    FGrid1->setUpdateTable(QStringLiteral("NFIELD"), QStringLiteral("ID_NFIELD"));
    ODSet->setReadOnlyQuery(false);
    ODSet->open();
    // The query returns every NFIELD column through t.*, so all are hidden and the chosen ones
    // shown again by name. The names must match columns or aliases of FieldListQuery().
    FGrid1->HideAllFields();
    static const std::pair<const char *, const char *> shown[] = {{"T8NAME", "Имя"},
                                                                  {"ORDERFIELD", "Порядок"},
                                                                  {"T8TEXT", "Название"},
                                                                  {"TB8NAME", "Таблица хранения"},
                                                                  {"ISGRID", "Отобр. в списке"},
                                                                  {"ISVISIBLE", "Отобр. на панели"},
                                                                  {"ISSEND", "Отпр."},
                                                                  {"ISSIGN", "Подп."},
                                                                  {"TF8TEXT", "Тип данных"},
                                                                  {"LEN", "Длина"},
                                                                  {"ISCALC", "Вычисл."}};
    for (const auto &[name, caption] : shown)
        FGrid1->ShowField(QLatin1String(name), QString::fromUtf8(caption));
    // Loaded after the columns have been chosen and captioned, so the saved layout is applied to
    // the final set.
    FGrid1->LoadLayout(QStringLiteral("frForm\\Fld"));
    FGrid1->LoadToolbars();
}

qint64 TfrmForm::currentFormId() const {
    if (ODSForm->currentRow() < 0)
        return 0;
    return ODSForm->value(QStringLiteral("ID_NFORM")).toLongLong();
}

void TfrmForm::formSelected() {
    formsAtEnd_ = false;
    if (ODSForm->fetchedRows() == 0)
        return;
    const qint64 form = currentFormId();
    // Fields are reloaded through the data set, while the containers go through the tree's own
    // refresh, because its nodes have to be rebuilt as well.
    if (ODSet->isOpen()) {
        ODSet->params().bind(QStringLiteral("VAR1"), form);
        ODSet->refresh();
    }
    if (ODSGroup->isOpen()) {
        ODSGroup->params().bind(QStringLiteral("VAR"), form);
        FTree2->RefrechExecute();
    }
    updateFieldActions();
}

// Must run after anything that changes the current field, the number of rows or the form list.
// Adding needs a form, editing needs a current field, and deleting also needs the grid's
// permission and a calculated field.
void TfrmForm::updateFieldActions() {
    const bool forms = ODSForm->fetchedRows() > 0;
    FGrid1->New()->setEnabled(forms);
    const bool fields = ODSet->isOpen() && ODSet->fetchedRows() > 0 && ODSet->currentRow() >= 0;
    FGrid1->Delette()->setEnabled(fields && FGrid1->canModify() &&
                                  ODSet->value(QStringLiteral("ISCALC")).toInt() != 0);
    FGrid1->Edit()->setEnabled(fields);
    if (!fields) {
        FGrid1->OrderUp()->setEnabled(false);
        FGrid1->OrderDown()->setEnabled(false);
    } else {
        const int row = ODSet->currentRow();
        FGrid1->OrderUp()->setEnabled(row > 0);
        // The last fetched row isn't necessarily the last field: on row 49 of 50 fetched rows,
        // moving down stays possible while more rows wait in the database. MoveField fetches them
        // when needed.
        FGrid1->OrderDown()->setEnabled(row < ODSet->fetchedRows() - 1 || !ODSet->allFetched());
    }
    // Reaching the end of the list in the held direction stops the repetition, so a button kept
    // pressed does not go on calling MoveField.
    if ((OrderDirection == 1 && !FGrid1->OrderUp()->isEnabled()) ||
        (OrderDirection == 2 && !FGrid1->OrderDown()->isEnabled()))
        TimerOrder->stop();
}

void TfrmForm::ShowClick() {
    if (formsAtEnd_ || ODSForm->fetchedRows() == 0 || ODSForm->currentRow() < 0)
        return;
    // Pooled documents are dropped before the preview opens, so that it does not take one built
    // from earlier metadata.
    releaseDocs();
    if (formDesignerLinks().previewForm)
        formDesignerLinks().previewForm(currentFormId());
}

int TfrmForm::runEditor(QDialog *editor, const char *suffix) {
    editor->setWindowTitle(editor->windowTitle() + QString::fromUtf8(suffix));
    return editor->exec();
}

// A subsection goes below the selected node, otherwise the new node becomes its sibling. Null
// means the top level: nothing is selected, or the selected node has no parent itself.
QTreeWidgetItem *TfrmForm::parentNode(TFTree *tree, bool subsection) const {
    QTreeWidgetItem *selected = tree->TView->currentItem();
    if (subsection || !selected)
        return selected;
    return selected->parent();
}

void TfrmForm::AddForm(bool subsection) {
    ShowingErrors([&] {
        // The parent is determined before insert(), while the tree's selection and the data set
        // still stand on the old row.
        QTreeWidgetItem *under = parentNode(FTree1, subsection);
        ODSForm->insert();
        ODSForm->setValue(QStringLiteral("ID_NFORM"),
                          s_.dialect().nextSequenceValue(s_, QStringLiteral("SEQUENCE_NFORM")));
        if (under)
            ODSForm->setValue(QStringLiteral("ID_NFORM_PARENT"), TFTree::nodeKey(under));
        TfrmEdFrm editor(*this);
        runNodeEditor(FTree1, &editor, under, true);
        // runNodeEditor() selects the new node with the tree's signals blocked, so the fields and
        // containers have to be switched to the new form by hand.
        formSelected();
    });
}

void TfrmForm::EditForm() {
    ShowingErrors([&] {
        if (ODSForm->currentRow() < 0)
            return;
        TfrmEdFrm editor(*this);
        runNodeEditor(FTree1, &editor, nullptr, false);
        // Closing the form editor can synchronise the form's fields, so they are read again
        // whatever the dialog's result.
        ODSet->refresh();
    });
}

void TfrmForm::AddGroup(bool subsection) {
    ShowingErrors([&] {
        // A container always belongs to a form; without one there would be no ID_NFORM to give it.
        if (ODSForm->fetchedRows() == 0)
            return;
        QTreeWidgetItem *under = parentNode(FTree2, subsection);
        ODSGroup->insert();
        ODSGroup->setValue(
            QStringLiteral("ID_NGROUPITEM"),
            s_.dialect().nextSequenceValue(s_, QStringLiteral("SEQUENCE_NGROUPITEM")));
        if (under)
            ODSGroup->setValue(QStringLiteral("ID_NGROUPITEM_PARENT"), TFTree::nodeKey(under));
        ODSGroup->setValue(QStringLiteral("ID_NFORM"), currentFormId());
        TfrmEdGroup editor(*this);
        runNodeEditor(FTree2, &editor, under, true);
    });
}

void TfrmForm::EditGroup() {
    ShowingErrors([&] {
        if (ODSGroup->currentRow() < 0)
            return;
        TfrmEdGroup editor(*this);
        runNodeEditor(FTree2, &editor, nullptr, false);
    });
}

// Common course of the tree editors: on Accepted the tree is adjusted in place without a reload,
// otherwise the pending row is cancelled. For an added row, under is the parent node, or null at
// the top level; for an edited one it is unused.
void TfrmForm::runNodeEditor(TFTree *tree, QDialog *editor, QTreeWidgetItem *under, bool adding) {
    db::DataSet *ds = tree->DataSet;
    if (runEditor(editor, adding ? AddedSuffix : EditedSuffix) == QDialog::Accepted) {
        // Setting the current item would otherwise run the selection handlers, which reload the
        // data sets while the new node is still being set up.
        const QSignalBlocker block(tree->TView);
        if (adding) {
            if (QTreeWidgetItem *node = tree->AddChildNode(under))
                tree->TView->setCurrentItem(node);
        } else if (QTreeWidgetItem *node = tree->TView->currentItem()) {
            // Relies on the data set standing on the edited row with a fresh TEXT. For containers
            // TEXT is computed by the query, and TfrmEdGroup::Store() has refreshed and located
            // the row by then.
            node->setText(0, ds->value(QStringLiteral("TEXT")).toString());
        }
    } else {
        CancelPending(*ds);
    }
    // Done even after a cancelled editor, because "Применить" in the container editor may already
    // have committed a change.
    releaseDocs();
}

void TfrmForm::EditField() {
    ShowingErrors([&] {
        if (ODSet->currentRow() < 0)
            return;
        // The two editors share only the QDialog base, so the choice is made on the row's ISCALC:
        // 1 opens the editor of calculated fields, anything else the ordinary one.
        std::unique_ptr<QDialog> editor;
        if (ODSet->value(QStringLiteral("ISCALC")).toInt() == 1)
            editor.reset(new TfrmEdFldCalc(*this));
        else
            editor.reset(new TfrmEdFld(*this));
        runEditor(editor.get(), EditedSuffix);
        editor.reset();
        releaseDocs();
    });
}

void TfrmForm::NewCalcField() {
    if (ODSForm->fetchedRows() == 0)
        return;
    ShowingErrors([&] {
        ODSet->insert();
        const qint64 id = s_.dialect().nextSequenceValue(s_, QStringLiteral("SEQUENCE_NFIELD"));
        ODSet->setValue(QStringLiteral("ID_NFIELD"), id);
        ODSet->setValue(QStringLiteral("ISCALC"), 1);
        // The key also serves as the first order value, so a field added later gets a larger one
        // as the sequence grows. MoveField can change it afterwards.
        ODSet->setValue(QStringLiteral("ORDERFIELD"), id);
        ODSet->setValue(QStringLiteral("ID_NFORM"), currentFormId());
        // The flags start at 0 instead of null, so the row holds a definite value for each even if
        // the user doesn't touch them.
        for (const char *flag : {"ISSEND", "ISSIGN", "ISGRID", "ISVISIBLE", "ISTEXTUP"})
            ODSet->setValue(QLatin1String(flag), 0);
        std::unique_ptr<TfrmEdFldCalc> editor(new TfrmEdFldCalc(*this));
        runEditor(editor.get(), AddedSuffix);
        editor.reset();
        releaseDocs();
    });
}

// The moved field takes the neighbour's order value v, and the neighbour steps one aside. Moving B
// (20) up past A (10) gives A 11 and B 10; moving A (10) down past B (20) gives B 19 and A 20. At
// either end of the list nothing is changed.
void TfrmForm::MoveField(bool up) {
    // A change still pending in the current row is stored first, as the steps below move between
    // rows and start edits of their own.
    if (ODSet->state() != db::DataSet::State::Browse)
        PostAndCommit(*ODSet);
    const int row = ODSet->currentRow();
    if (row < 0)
        return;
    const int neighbour = up ? row - 1 : row + 1;
    if (neighbour < 0)
        return;
    // The neighbour may exist in the database without having been fetched. If there is still no
    // such row after fetching more, the field is the last one.
    if (neighbour >= ODSet->fetchedRows()) {
        ODSet->fetchMore();
        if (neighbour >= ODSet->fetchedRows())
            return;
    }
    // Keeps the grid from painting the intermediate states; each way out from here must switch
    // painting on again.
    FGrid1->dbGrid()->setUpdatesEnabled(false);
    // The refresh sorts the rows anew, so the moved field is found again by its key, not by its
    // row number.
    const qint64 moved = ODSet->value(QStringLiteral("ID_NFIELD")).toLongLong();
    try {
        const qint64 v =
            ODSet->value(neighbour, ODSet->fieldIndex(QStringLiteral("ORDERFIELD"))).toLongLong();
        {
            // Both order values are stored in one transaction, so a failure on the second row
            // doesn't leave the neighbour changed alone. The block ends the transaction before the
            // list is read again.
            db::Transaction tr(s_);
            ODSet->setCurrentRow(neighbour);
            ODSet->edit();
            ODSet->setValue(QStringLiteral("ORDERFIELD"), up ? v + 1 : v - 1);
            ODSet->setCurrentRow(row); // posts the neighbour
            ODSet->edit();
            ODSet->setValue(QStringLiteral("ORDERFIELD"), v);
            ODSet->post();
            tr.commit();
        }
        ODSet->refresh();
        ODSet->locate(QStringLiteral("ID_NFIELD"), moved);
    } catch (...) {
        // The rows as stored come back; the grid's display resumes on every path.
        if (ODSet->state() != db::DataSet::State::Browse)
            ODSet->cancel();
        // A second failure while restoring the list is swallowed, so that the throw below passes
        // on the original error.
        try {
            ODSet->refresh();
            ODSet->locate(QStringLiteral("ID_NFIELD"), moved);
        } catch (...) {
        }
        FGrid1->dbGrid()->setUpdatesEnabled(true);
        // Without this a held button would repeat the failing move, and its error box, at every
        // tick.
        TimerOrder->stop();
        releaseDocs();
        throw;
    }
    FGrid1->dbGrid()->setUpdatesEnabled(true);
    releaseDocs();
    FGrid1->updateActions();
    updateFieldActions();
}

void TfrmForm::tick() {
    if (OrderDirection == 0) {
        TimerOrder->stop();
        return;
    }
    // MoveField rethrows its errors, and an exception must not escape into Qt's event loop from a
    // timer slot, so it is shown here.
    ShowingErrors([this] { MoveField(OrderDirection == 1); });
}

// Pressing the left button starts the repetition and releasing it stops it. The first tick comes
// after 200 ms, so a short click is left to the action alone and moves the field by one step.
bool TfrmForm::eventFilter(QObject *watched, QEvent *event) {
    const bool press = event->type() == QEvent::MouseButtonPress;
    const bool release = event->type() == QEvent::MouseButtonRelease;
    if ((press || release) && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        // The filter is installed on the two order buttons only, so a watched widget that isn't
        // the "up" button is the "down" one.
        const bool isUp = watched == FGrid1->TBOrder()->widgetForAction(FGrid1->OrderUp());
        if (press) {
            OrderDirection = isUp ? 1 : 2;
            TimerOrder->start();
        } else {
            OrderDirection = 0;
            TimerOrder->stop();
        }
    }
    return QDialog::eventFilter(watched, event);
}

void OpenFormDesigner() {
    if (!DM)
        throw AppError(QStringLiteral("Нет соединения с базой данных"));
    // The designer works on a session of its own, opened on the same database and schema with a
    // copy of the main context, so its transactions stay apart from the main session's. It is
    // declared before the designer and so destroyed after it, which the data sets and the
    // destructor's hooks rely on.
    db::Session own;
    own.open(DM->OSMain.database(), DM->OSMain.schema());
    own.context() = DM->OSMain.context();
    TfrmForm designer(own, QApplication::activeWindow());
    // Placement and panel size are stored by the destructor under the same keys, so both places
    // must be changed together.
    LoadFormPlacement(&designer, QStringLiteral("frForm"));
    LoadPanelSize(designer.Panel1, QStringLiteral("frmForm\\Panel"));
    designer.exec();
}
