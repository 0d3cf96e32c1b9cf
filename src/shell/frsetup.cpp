// The settings editor TfrmSetup over the settings tree SETUP. Every change is committed at once;
// the running program takes the settings when the window has closed.
#include "frsetup.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/dialect.h"
#include "entry.h"
#include "forms/forms.h"
#include "maincnt.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QStyle>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// FormDestroy saves the window placement and the panel width under this key and ShowSettingsEditor
// reads them back under it, so both must keep using the same text.
const QString LayoutKey = QStringLiteral("frmSetup");
const QString NewNodeCaption = QStringLiteral("Новая настройка");
// The recursion goes on only from rows with hlevel below this number, so level 64 is the deepest
// one the data set returns.
constexpr int MaxDepth = 64;

// The window has no session of its own: a commit made through here ends the transaction of the
// session the main module shares.
db::Session &shared() {
    return DM->OSMain;
}

// The settings tree in depth-first order, siblings by code, every row with its level.
QString setupQuery(const QString &schema) {
    // One path part per level: code and key, each padded to 20 digits, so that text order equals
    // number order. Codes 5 and 12 become …05 and …12, whereas unpadded "12" would sort before
    // "5". A null code counts as 0, and the key settles the order of siblings with equal codes.
    const QString step =
        QStringLiteral("lpad(cast(coalesce(s.CODE, 0) as varchar(20)), 20, '0') || "
                       "lpad(cast(s.ID_SETUP as varchar(20)), 20, '0') || '/'");
    // A child's hpath begins with its parent's whole path, so order by hpath puts each parent
    // directly before its subtree. The recursion carries only key, level and path; the other
    // columns come from the join back to SETUP. The three-argument arg() replaces all markers in
    // one pass, so a percent sign inside an inserted text is not expanded again.
    return QStringLiteral(
               "with recursive h (hkey, hlevel, hpath) as (\n"
               "select s.ID_SETUP, 1, %2 from %1.SETUP s where s.ID_SETUPOWN is null\n"
               "union all\n"
               "select s.ID_SETUP, h.hlevel + 1, h.hpath || %2 from %1.SETUP s, h\n"
               "where s.ID_SETUPOWN = h.hkey and h.hlevel < %3)\n"
               "select h.hlevel as \"LEVEL\", s.ID_SETUP, s.ID_SETUPOWN, s.CODE, s.NAME, "
               "s.VALUE, s.CMT, s.VERSIONREC from %1.SETUP s, h\n"
               "where s.ID_SETUP = h.hkey order by h.hpath")
        .arg(schema, step, QString::number(MaxDepth));
}

QLabel *headerPanel(const QString &caption, QWidget *parent) {
    auto *panel = new QLabel(caption, parent);
    // A label does not paint its Window colour by itself; without this the white caption would
    // stand on the parent's background.
    panel->setAutoFillBackground(true);
    QPalette p = panel->palette();
    p.setColor(QPalette::Window, QApplication::palette().color(QPalette::Dark));
    p.setColor(QPalette::WindowText, Qt::white);
    panel->setPalette(p);
    QFont f = panel->font();
    f.setBold(true);
    panel->setFont(f);
    panel->setMargin(3);
    return panel;
}

// The catch blocks of the slots end here, because Qt does not support an exception thrown out of a
// slot through its event loop.
void showError(const std::exception &e) {
    MessageOrLog(forms::RefusalText(e), QStringLiteral("Ошибка"), MbIconError);
}

} // namespace

// Order matters here: the data set is opened before the frame builds its nodes from it, the nodes
// exist before they are made editable, and the handlers are connected before the first node is
// chosen, so that this choice already runs through them.
TfrmSetup::TfrmSetup(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmSetup"));
    setWindowTitle(QStringLiteral("Настройки"));
    setWindowFlags(windowFlags() | Qt::WindowMinMaxButtonsHint);
    resize(800, 500);

    Splitter1 = new QSplitter(Qt::Horizontal, this);
    Splitter1->setObjectName(QStringLiteral("Splitter1"));
    Splitter1->setOpaqueResize(true);
    Splitter1->setChildrenCollapsible(false);

    PanelSetup = new QWidget(Splitter1);
    PanelSetup->setObjectName(QStringLiteral("PanelSetup"));
    auto *left = new QVBoxLayout(PanelSetup);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(0);
    Panel1 = headerPanel(QStringLiteral(" Настройки"), PanelSetup);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    FTree1 = new TFTree(PanelSetup);
    FTree1->setObjectName(QStringLiteral("FTree1"));
    left->addWidget(Panel1);
    left->addWidget(FTree1, 1);

    PanelValue = new QWidget(Splitter1);
    PanelValue->setObjectName(QStringLiteral("PanelValue"));
    auto *right = new QVBoxLayout(PanelValue);
    right->setContentsMargins(0, 0, 0, 0);
    Panel2 = headerPanel(QStringLiteral("Значения"), PanelValue);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    right->addWidget(Panel2);
    auto *fields = new QGridLayout;
    fields->setContentsMargins(6, 6, 6, 6);
    DBMemoName = new QPlainTextEdit(PanelValue);
    DBMemoName->setObjectName(QStringLiteral("DBMemoName"));
    // The name is changed by editing the node in the tree, not here. DBMemoValueExit reads it from
    // this field to know which setting it checks.
    DBMemoName->setReadOnly(true);
    QPalette grey = DBMemoName->palette();
    grey.setColor(QPalette::Base, QColor(192, 192, 192));
    DBMemoName->setPalette(grey);
    DBMemoName->setMaximumHeight(48);
    DBEditCode = new QLineEdit(PanelValue);
    DBEditCode->setObjectName(QStringLiteral("DBEditCode"));
    DBMemoValue = new QPlainTextEdit(PanelValue);
    DBMemoValue->setObjectName(QStringLiteral("DBMemoValue"));
    DBMemoValue->setTabChangesFocus(true); // a tab character in a setting is never wanted
    DBMemoComment = new QPlainTextEdit(PanelValue);
    DBMemoComment->setObjectName(QStringLiteral("DBMemoComment"));
    fields->addWidget(new QLabel(QStringLiteral("Настройка"), PanelValue), 0, 0, Qt::AlignTop);
    fields->addWidget(DBMemoName, 0, 1);
    fields->addWidget(new QLabel(QStringLiteral("Код"), PanelValue), 1, 0);
    fields->addWidget(DBEditCode, 1, 1);
    fields->addWidget(new QLabel(QStringLiteral("Значение"), PanelValue), 2, 0, Qt::AlignTop);
    fields->addWidget(DBMemoValue, 2, 1);
    fields->addWidget(new QLabel(QStringLiteral("Комментарий"), PanelValue), 3, 0, Qt::AlignTop);
    fields->addWidget(DBMemoComment, 3, 1);
    right->addLayout(fields, 1);
    Splitter1->addWidget(PanelSetup);
    Splitter1->addWidget(PanelValue);
    // The widths add up to the initial 800 of the window. ShowSettingsEditor applies the saved
    // panel width after construction, over this default.
    Splitter1->setSizes({300, 500});

    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(Splitter1);

    // The data set over the tree, its rows written back to SETUP.
    ODSSetup = new db::DataSet(shared(), this);
    ODSSetup->setSql(setupQuery(shared().schema()));
    ODSSetup->setUpdateTable(shared().schema() + QStringLiteral(".SETUP"),
                             QStringLiteral("ID_SETUP"), VersionColumnName());
    ODSSetup->setFieldCaption(QStringLiteral("NAME"), QStringLiteral("Настройка"));
    ODSSetup->setFieldCaption(QStringLiteral("VALUE"), QStringLiteral("Значение"));
    ODSSetup->setFieldCaption(QStringLiteral("CMT"), QStringLiteral("Комментарий"));
    ODSSetup->open();

    // The frame finds its columns by these names, so they must match what setupQuery returns;
    // LEVEL is the alias given there to the recursion depth.
    FTree1->DataSet = ODSSetup;
    FTree1->KeyField = QStringLiteral("ID_SETUP");
    FTree1->ParentField = QStringLiteral("ID_SETUPOWN");
    FTree1->TextField = QStringLiteral("NAME");
    FTree1->LevelField = QStringLiteral("LEVEL");
    FTree1->setUpdateTable(shared().schema() + QStringLiteral(".SETUP"), QStringLiteral("ID_SETUP"),
                           VersionColumnName());
    FTree1->RefrechExecute();
    FTree1->NewFolder->setToolTip(QStringLiteral("Добавить раздел"));
    FTree1->New->setToolTip(QStringLiteral("Добавить подраздел"));
    connect(FTree1->NewFolder, &QAction::triggered, this, &TfrmSetup::FTree1NewFolderExecute);
    connect(FTree1->New, &QAction::triggered, this, &TfrmSetup::FTree1NewExecute);
    // FTree1EditUpdate: the frame's edit action stays disabled in this window.
    FTree1->Edit->setEnabled(false);
    connect(FTree1->Edit, &QAction::changed, this, [this] {
        // Disabling the action emits changed again; the second call finds it disabled and stops,
        // which ends the recursion.
        if (FTree1->Edit->isEnabled())
            FTree1->Edit->setEnabled(false);
    });

    // Node texts are edited in place; a committed edit renames the row.
    QTreeWidget *view = FTree1->TView;
    view->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    // The frame's own refresh is cut off so that refreshTree runs in its place: it stores pending
    // edits before the rebuild and highlights the same setting afterwards.
    disconnect(FTree1->Refrech, &QAction::triggered, FTree1, nullptr);
    connect(FTree1->Refrech, &QAction::triggered, this, &TfrmSetup::refreshTree);
    // Tree items are not editable by default, and a rebuild creates new ones, so refreshTree
    // repeats this loop.
    for (QTreeWidgetItemIterator it(view); *it; ++it)
        (*it)->setFlags((*it)->flags() | Qt::ItemIsEditable);
    connect(FTree1, &TFTree::NodeEdited, this, &TfrmSetup::FTree1TViewEdited);
    // The frame moves the data set to the chosen node's row only when the row left may be left:
    // a typed value that its check refuses keeps the selection on its node.
    disconnect(view, &QTreeWidget::currentItemChanged, FTree1, nullptr);
    // Slots run in the order they were connected: this handler stores the old row and moves the
    // data set, and the second currentItemChanged handler below then shows the new row. Connecting
    // them the other way round would fill the fields from the row being left.
    connect(view, &QTreeWidget::currentItemChanged, this,
            [this, view](QTreeWidgetItem *node, QTreeWidgetItem *previous) {
                if (previous && node != previous && !rowMayBeLeft()) {
                    // Going back to the old node would emit currentItemChanged again and re-enter
                    // this handler; the blocker keeps it silent.
                    const QSignalBlocker block(view);
                    view->setCurrentItem(previous);
                    return;
                }
                // The edits of the row left are stored before the frame moves the data set,
                // which would post them unchecked; a refused store keeps them on their node.
                try {
                    postAndCommit();
                } catch (const std::exception &e) {
                    showError(e);
                    const QSignalBlocker block(view);
                    view->setCurrentItem(previous);
                    return;
                }
                FTree1->TViewChange(node);
                FTree1->updateActions();
            });
    // A click on another node while the value typed is refused moves nothing: neither the
    // highlight nor the row the fields show and the commands act on.
    treeViewport_ = view->viewport();
    // Mouse events of an item view arrive at its viewport, so a filter on the view itself would
    // not see the clicks.
    treeViewport_->installEventFilter(this);
    // The delete names the setting it deletes, the one highlighted and shown.
    disconnect(FTree1->Delette, &QAction::triggered, FTree1, nullptr);
    connect(FTree1->Delette, &QAction::triggered, this, &TfrmSetup::FTree1DeletteExecute);
    connect(view, &QTreeWidget::currentItemChanged, this, [this] {
        if (editing())
            return; // the frame kept the row: its value was refused
        // The frame has moved the data set, posting the edits of the row left.
        try {
            // postAndCommit has already committed what it stored; this ends a transaction still
            // open after the frame has moved the data set.
            if (shared().inTransaction())
                shared().commit();
        } catch (const std::exception &e) {
            showError(e);
        }
        showRow();
    });

    bindFields();
    // The query sorts a parent before its children, so row 0 is a top-level setting, matching the
    // first top-level node chosen next.
    if (ODSSetup->fetchedRows() > 0)
        ODSSetup->setCurrentRow(0);
    if (QTreeWidgetItem *first = view->topLevelItem(0))
        view->setCurrentItem(first);
    // With an empty table no node is chosen and no handler runs; this call then leaves the fields
    // empty and read-only.
    showRow();
}

TfrmSetup::~TfrmSetup() {
    // A running edit of a node's name ends while the window is whole (see TfrmMenu).
    FTree1->EndNodeEdit();
    // The child widgets are deleted by the base class after this body, so the tree, the fields and
    // the panel can still be read here.
    FormDestroy();
}

// QLineEdit::textEdited reports typing only, but QPlainTextEdit::textChanged also fires when
// showRow fills the memos. The loading_ flag tested in fieldEdited keeps that filling from
// counting as an edit.
void TfrmSetup::bindFields() {
    connect(DBEditCode, &QLineEdit::textEdited, this,
            [this](const QString &text) { fieldEdited(QStringLiteral("CODE"), text); });
    connect(DBMemoValue, &QPlainTextEdit::textChanged, this,
            [this] { fieldEdited(QStringLiteral("VALUE"), DBMemoValue->toPlainText()); });
    connect(DBMemoComment, &QPlainTextEdit::textChanged, this,
            [this] { fieldEdited(QStringLiteral("CMT"), DBMemoComment->toPlainText()); });
    DBMemoValue->installEventFilter(this);
}

// True only when the highlighted node and the data set's current row have the same key. The fields
// are filled and typing is accepted on this condition, so text cannot land in a row other than the
// highlighted one.
bool TfrmSetup::rowShown() const {
    const QTreeWidgetItem *node = FTree1->TView->currentItem();
    return node && ODSSetup->isOpen() && ODSSetup->currentRow() >= 0 &&
           ODSSetup->value(QStringLiteral("ID_SETUP")).toLongLong() == TFTree::nodeKey(node);
}

// Fills the fields from the data set's current row, including values set but not yet posted, or
// empties and locks them when rowShown says no. Call it after anything that moves, cancels or
// inserts a row while the tree's signals are blocked or silent.
void TfrmSetup::showRow() {
    loading_ = true;
    const bool has = rowShown();
    auto text = [this, has](const char *column) {
        return has ? ODSSetup->value(QLatin1String(column)).toString() : QString();
    };
    DBMemoName->setPlainText(text("NAME"));
    DBEditCode->setText(text("CODE"));
    DBMemoValue->setPlainText(text("VALUE"));
    DBMemoComment->setPlainText(text("CMT"));
    DBEditCode->setReadOnly(!has);
    DBMemoValue->setReadOnly(!has);
    DBMemoComment->setReadOnly(!has);
    loading_ = false;
    // The value just shown counts as checked, so rowMayBeLeft runs no check until fieldEdited sees
    // typing in VALUE.
    valueChecked_ = true;
    valueValid_ = true;
}

void TfrmSetup::refreshTree() {
    try {
        FTree1->EndNodeEdit();
        if (!postAndCommit())
            return; // the refused value stays for correction
        // The key is remembered instead of the node, because the rebuild replaces the nodes and a
        // kept pointer would dangle.
        const qint64 key = rowShown() ? TFTree::nodeKey(FTree1->TView->currentItem()) : 0;
        FTree1->RefrechExecute();
        for (QTreeWidgetItemIterator it(FTree1->TView); *it; ++it)
            (*it)->setFlags((*it)->flags() | Qt::ItemIsEditable);
        // The build leaves no node highlighted: the setting shown before is highlighted
        // again, which moves the data set to its row.
        if (QTreeWidgetItem *node = FTree1->FindNode(key))
            FTree1->TView->setCurrentItem(node);
    } catch (const std::exception &e) {
        showError(e);
    }
    // Also reached after an error. The early return above skips it, since filling the fields again
    // would clear the marks of a refused value.
    showRow();
}

// Each change goes into the data set's row at once but is not posted here; postAndCommit writes it
// later. Only VALUE has a check, so only its change withdraws valueChecked_.
void TfrmSetup::fieldEdited(const QString &column, const QString &text) {
    if (loading_ || !rowShown())
        return;
    if (column == QLatin1String("VALUE"))
        valueChecked_ = false;
    try {
        ODSSetup->edit();
        ODSSetup->setValue(column, text);
    } catch (const std::exception &e) {
        showError(e);
    }
}

bool TfrmSetup::editing() const {
    const auto state = ODSSetup->state();
    return state == db::DataSet::State::Edit || state == db::DataSet::State::Insert;
}

// Tells whether the current row can be given up, checking the value at most once per change. After
// typing, valueChecked_ is false and DBMemoValueExit runs; if it refuses, a second attempt finds
// the value checked but invalid and just returns the focus to it.
bool TfrmSetup::rowMayBeLeft() {
    if (!editing())
        return true;
    if (!valueChecked_)
        DBMemoValueExit();
    if (!valueValid_)
        DBMemoValue->setFocus();
    return valueValid_;
}

// True means nothing is left pending, also when there was nothing to store; false means the value
// was refused and the row is still being edited. A database failure leaves as an exception, so
// callers need their own catch.
bool TfrmSetup::postAndCommit() {
    if (!editing())
        return true;
    if (!rowMayBeLeft())
        return false;
    ODSSetup->post();
    shared().commit();
    return true;
}

void TfrmSetup::insertRow(const QVariant &owner) {
    ODSSetup->insert();
    // The key is drawn before the row is stored, because AddNewNode needs it for the tree node
    // while the row exists only in the data set.
    ODSSetup->setValue(QStringLiteral("ID_SETUP"), shared().dialect().nextSequenceValue(
                                                       shared(), QStringLiteral("SEQUENCE_SETUP")));
    // Without an owner ID_SETUPOWN is left unset, and the row belongs to the top level, where
    // setupQuery starts.
    if (!owner.isNull())
        ODSSetup->setValue(QStringLiteral("ID_SETUPOWN"), owner);
}

// Adds a sibling of the highlighted node: with B under A highlighted, the new setting goes under
// A. For a top-level node, or none, the owner stays null and the setting becomes top-level.
// Pending edits are stored first, and a refused value stops the insertion.
void TfrmSetup::FTree1NewFolderExecute() {
    try {
        FTree1->EndNodeEdit();
        if (!postAndCommit())
            return;
        QVariant owner;
        if (QTreeWidgetItem *node = FTree1->TView->currentItem(); node && node->parent())
            owner = TFTree::nodeKey(node->parent());
        insertRow(owner);
        AddNewNode(NewNodeCaption);
    } catch (const std::exception &e) {
        showError(e);
    }
}

// Adds a child of the highlighted node: with B under A highlighted, the new setting goes under B.
// With no node highlighted it becomes top-level.
void TfrmSetup::FTree1NewExecute() {
    try {
        FTree1->EndNodeEdit();
        if (!postAndCommit())
            return;
        QVariant owner;
        if (QTreeWidgetItem *node = FTree1->TView->currentItem())
            owner = TFTree::nodeKey(node);
        insertRow(owner);
        AddNewNode(NewNodeCaption);
    } catch (const std::exception &e) {
        showError(e);
    }
}

// Expects the data set to stand on the row insertRow has just begun. The node is added by hand,
// since a rebuild reads stored rows and this one is not posted until its name is committed or
// another action stores it.
void TfrmSetup::AddNewNode(const QString &caption) {
    const QVariant owner = ODSSetup->value(QStringLiteral("ID_SETUPOWN"));
    QTreeWidgetItem *parent = owner.isNull() ? nullptr : FTree1->FindNode(owner.toLongLong());
    auto *node = new QTreeWidgetItem;
    node->setData(0, Qt::UserRole, ODSSetup->value(QStringLiteral("ID_SETUP")).toLongLong());
    node->setIcon(0, style()->standardIcon(QStyle::SP_FileIcon));
    node->setData(0, Qt::UserRole + 1, 10);
    node->setFlags(node->flags() | Qt::ItemIsEditable);
    node->setText(0, caption);
    ODSSetup->setValue(QStringLiteral("NAME"), caption);
    QTreeWidget *view = FTree1->TView;
    {
        // With signals on, choosing the node would run the currentItemChanged handler, which would
        // find the data set editing and post the new row before the user has named it.
        const QSignalBlocker block(view);
        if (parent) {
            // A parent that had no children until now changes to the folder look: icon and number
            // are set together, 11 here against 10 for the new node.
            parent->addChild(node);
            parent->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
            parent->setData(0, Qt::UserRole + 1, 11);
            parent->setExpanded(true);
        } else {
            view->addTopLevelItem(node);
        }
        view->setCurrentItem(node);
    }
    // The blocked signals also kept the usual handler from filling the fields, so it is done here.
    showRow();
    FTree1->updateActions();
    view->editItem(node, 0);
}

// Stores a name typed in the tree. The post takes the whole row, so other fields typed but not yet
// stored go with it, and for a new row this is its first store.
void TfrmSetup::FTree1TViewEdited(QTreeWidgetItem *node, const QString &text) {
    try {
        // The data set moves only when it stands on another row; a row still being inserted is
        // thus renamed in place.
        if (ODSSetup->value(QStringLiteral("ID_SETUP")).toLongLong() != TFTree::nodeKey(node))
            ODSSetup->locate(QStringLiteral("ID_SETUP"), TFTree::nodeKey(node));
        ODSSetup->edit();
        ODSSetup->setValue(QStringLiteral("NAME"), text);
        postAndCommit();
        showRow();
    } catch (const std::exception &e) {
        showError(e);
    }
}

// Runs the check on the texts shown and records the outcome for rowMayBeLeft. If a focus change
// calls it again while ValidateSetting is still running, the inner call answers true at once and
// leaves the marks to the outer one.
bool TfrmSetup::DBMemoValueExit() {
    if (validating_)
        return true;
    validating_ = true;
    const bool ok = ValidateSetting(DBMemoName->toPlainText(), DBMemoValue->toPlainText());
    validating_ = false;
    valueChecked_ = true;
    valueValid_ = ok;
    if (!ok)
        DBMemoValue->setFocus();
    return ok;
}

void TfrmSetup::FTree1DeletteExecute() {
    QTreeWidget *view = FTree1->TView;
    QTreeWidgetItem *node = view->currentItem();
    if (!node || !FTree1->CanEditNode())
        return;
    try {
        const qint64 key = TFTree::nodeKey(node);
        if (ODSSetup->value(QStringLiteral("ID_SETUP")).toLongLong() != key) {
            if (editing())
                return; // the row shown is always the highlighted one; nothing else is deleted
            ODSSetup->locate(QStringLiteral("ID_SETUP"), key);
            showRow();
        }
        const QString name = ODSSetup->value(QStringLiteral("NAME")).toString();
        if (forms::Box(QStringLiteral("Удалить настройку «%1»?").arg(name),
                       QStringLiteral("Подтверждение"),
                       forms::BoxOkCancel | forms::BoxQuestion) != forms::AnswerOk)
            return;
        // The row's edits, refused or not, go with it.
        if (ODSSetup->state() == db::DataSet::State::Insert) {
            ODSSetup->cancel(); // never stored: only its node is left to remove
            // Deleting the node moves the highlight and runs the handlers; as the insert is
            // already cancelled, they find nothing to post. The node has no children, because
            // adding one would have stored this row first.
            delete node;
            FTree1->updateActions();
            showRow();
            return;
        }
        if (editing())
            ODSSetup->cancel();
        FTree1->DeleteSelectedNode();
        showRow();
    } catch (const std::exception &e) {
        showError(e);
    }
}

bool TfrmSetup::eventFilter(QObject *watched, QEvent *event) {
    // A box or a menu opened over the window takes the focus from the window, not from the
    // field: the value is checked when the focus moves on inside the window.
    if (watched == DBMemoValue && event->type() == QEvent::FocusOut && !validating_) {
        // Only the check runs here; the event still goes on to the memo, which needs it to finish
        // losing the focus.
        const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            DBMemoValueExit();
    }
    if (treeViewport_ && watched == treeViewport_) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            const QPoint at = static_cast<QMouseEvent *>(event)->position().toPoint();
            QTreeWidgetItem *target = FTree1->TView->itemAt(at);
            // The check runs only for a press on a node other than the current one; a press on
            // empty space or on the same node passes. On refusal the press is swallowed, the moves
            // that follow are too while refusedClick_ stays true, and the release is swallowed
            // last and clears it, so the tree never sees part of a click.
            refusedClick_ = target && target != FTree1->TView->currentItem() && !rowMayBeLeft();
            if (refusedClick_)
                return true;
            break;
        }
        case QEvent::MouseMove:
        case QEvent::MouseButtonRelease:
            if (refusedClick_) {
                refusedClick_ = event->type() == QEvent::MouseMove;
                return true;
            }
            break;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void TfrmSetup::closeEvent(QCloseEvent *event) {
    // The check takes the text as shown, whether or not it was edited, and a refusal keeps the
    // window open.
    if (!DBMemoValueExit()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void TfrmSetup::reject() {
    // Esc over edits not yet stored undoes them: the row shows its stored values again.
    if (editing() && ODSSetup->state() == db::DataSet::State::Edit) {
        ODSSetup->cancel();
        showRow();
        return;
    }
    // A new row, being in state Insert, is not undone above: it passes the check here, and
    // FormDestroy stores it when the window is destroyed.
    if (DBMemoValueExit())
        QDialog::reject();
}

// Storing comes before LoadSettings so that the program takes over the last edit as well. The two
// steps have separate catches: a failed store is reported, yet the placement is still saved and
// the settings are still loaded. destroyed_ is set before the work, so a second call does nothing.
void TfrmSetup::FormDestroy() {
    if (destroyed_)
        return;
    destroyed_ = true;
    try {
        postAndCommit();
    } catch (const std::exception &e) {
        showError(e);
    }
    SaveFormPlacement(this, LayoutKey);
    SavePanelSize(PanelSetup, LayoutKey);
    try {
        if (!LoadSettings())
            MessageOrLog(SettingsRefusal(), QStringLiteral("Сообщение. Настройки системы"),
                         MbIconWarning);
    } catch (const std::exception &e) {
        showError(e);
    }
    if (Form1)
        Form1->UpdateCaption();
}

// The form lives on the stack, so its destructor, and with it FormDestroy, runs before this
// function returns: the caller goes on with the settings already reloaded. The saved placement is
// applied after construction because the constructor sets its own default sizes.
void ShowSettingsEditor() {
    TfrmSetup form(QApplication::activeWindow());
    LoadFormPlacement(&form, LayoutKey);
    LoadPanelSize(form.PanelSetup, LayoutKey);
    form.exec();
}
