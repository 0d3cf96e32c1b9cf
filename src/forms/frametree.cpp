// The tree frame: the rows of a hierarchical query (level and depth-first order) as a tree whose
// selection positions the data set.
#include "frametree.h"

#include "actingright.h"

#include "core/core.h"
#include "db/dataset.h"
#include "formsmsg.h"
#include "recdelete.h"

#include <QAbstractItemDelegate>
#include <QApplication>
#include <QBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QTreeWidget>

namespace {

// makeNode and build's helpers keep these two numbers as node data under Qt::UserRole + 1. A node
// starts with the leaf number and gets the folder number once it receives a child.
constexpr int LeafImage = 10;
constexpr int FolderImage = 11;
// Limits the recursion in HierarchyQuery: rows at levels 1 to 64 are returned and deeper ones are
// left out. It also ends the query when the parent links reached from a root form a loop, which
// "union all" would otherwise follow without end.
constexpr int MaxDepth = 64;

} // namespace

// The recursion carries the key, level and path of each row, and the outer select joins back to
// the table by key to fetch the requested columns. The names and conditions are pasted in as SQL
// text, not bound, so they must be valid SQL in which the table has the alias t.
QString HierarchyQuery(const QString &table, const QString &keyColumn, const QString &parentColumn,
                       const QString &columns, const QString &rootCondition,
                       const QString &siblingOrder) {
    // A given root condition replaces the "parent is null" test entirely and is used as it stands.
    // It affects the first select alone; children are still found through the parent column.
    const QString root =
        rootCondition.isEmpty() ? QStringLiteral("t.%1 is null").arg(parentColumn) : rootCondition;
    // The path holds each ancestor's order value and key padded to a fixed width, so that
    // ordering by it walks the tree depth first with siblings in their order.
    const QString padded = QStringLiteral("lpad(cast(%1 as varchar(20)), 20, '0')");
    // For key 42 this step yields 42 padded with zeros to twenty characters and then a slash. A
    // child's path begins with its parent's whole path, so the parent sorts first and its subtree
    // stays together. Without the padding, 10 would sort before 9 as text.
    QString step = padded.arg(QStringLiteral("t.") + keyColumn) + QStringLiteral(" || '/'");
    // The order value goes in front of the key, so siblings sort by it and the key settles ties.
    // With order 3 and key 42 the step is the padded 3, the padded 42 and the slash.
    if (!siblingOrder.isEmpty())
        step = padded.arg(QStringLiteral("COALESCE(t.%1, t.%2)").arg(siblingOrder, keyColumn)) +
               QStringLiteral(" || ") + step;
    // The call to arg with all values at once replaces the markers in a single pass, so a percent
    // sign inside a condition is not taken for another marker. A bare "*" becomes "t.*" because
    // the outer select also reads h, whose helper columns would otherwise join the result.
    return QStringLiteral("with recursive h (hkey, hlevel, hpath) as (\n"
                          "select t.%1, 1, %3 from %4 t where %5\n"
                          "union all\n"
                          "select t.%1, h.hlevel + 1, h.hpath || %3 from %4 t, h\n"
                          "where t.%2 = h.hkey and h.hlevel < %6)\n"
                          "select %7, h.hlevel as \"LEVEL\", h.hpath as PATH from %4 t, h\n"
                          "where t.%1 = h.hkey order by h.hpath")
        .arg(keyColumn, parentColumn, step, table, root, QString::number(MaxDepth),
             columns == QLatin1String("*") ? QStringLiteral("t.*") : columns);
}

TFTree::TFTree(QWidget *parent) : QWidget(parent) {
    StatusBar1 = new QStatusBar(this);
    StatusBar1->setSizeGripEnabled(false);
    MMenu = new QMenuBar(this);
    MMenu->hide();
    TView = new QTreeWidget(this);
    TView->setObjectName(QStringLiteral("TView"));
    TView->setHeaderHidden(true);
    TView->setIndentation(19);
    // The view opens no editor on a click or key press; EditNode starts an edit by an explicit
    // call.
    TView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TView->setContextMenuPolicy(Qt::CustomContextMenu);

    Refrech = makeAction(QStringLiteral("&Обновить"), QStringLiteral("Обновить"), 0);
    NewFolder =
        makeAction(QStringLiteral("Добавить &раздел"), QStringLiteral("Добавить раздел"), 2);
    New =
        makeAction(QStringLiteral("&Добавить подраздел"), QStringLiteral("Добавить подраздел"), 1);
    Delette = makeAction(QStringLiteral("&Удалить"), QStringLiteral("Удалить запись"), 3);
    Edit = makeAction(QStringLiteral("&Редактировать"), QStringLiteral("Редактировать запись"), 4);
    OrderUp = makeAction(QStringLiteral("&Переместить вверх"),
                         QStringLiteral("Переместить запись вверх"), 5);
    OrderDown = makeAction(QStringLiteral("П&ереместить вниз"),
                           QStringLiteral("Переместить запись вниз"), 5);
    Search = makeAction(QStringLiteral("П&оиск"), QStringLiteral("Поиск"), 7);
    SearchNext =
        makeAction(QStringLiteral("Про&дожить поиск"), QStringLiteral("Продожить поиск"), 8);
    Filter = makeAction(QStringLiteral("&Фильтр"), QStringLiteral("Фильтр"), 9);
    // updateActions does not touch these five, so they stay disabled until some other code enables
    // them.
    for (QAction *a : {OrderUp, OrderDown, Search, SearchNext, Filter})
        a->setEnabled(false);
    // A refresh runs a query and may throw. The exception is shown here because it must not pass
    // out of a slot into Qt's event loop.
    connect(Refrech, &QAction::triggered, this, [this] {
        try {
            RefrechExecute();
        } catch (const std::exception &e) {
            forms::ShowError(e);
        }
    });
    connect(Delette, &QAction::triggered, this, &TFTree::DeletteExecute);

    CoolBar = new TCoolBar(this);
    CoolBar->setObjectName(QStringLiteral("CoolBar"));
    auto bar = [this](const char *name, QList<QAction *> actions) {
        auto *tb = new QToolBar(CoolBar);
        tb->setObjectName(QString::fromLatin1(name));
        tb->setIconSize(QSize(16, 16));
        tb->addActions(actions);
        CoolBar->addBand(tb);
        return tb;
    };
    TBRefr = bar("TBRefr", {Refrech});
    TBNewDel = bar("TBNewDel", {NewFolder, New, Delette, Edit});
    TBSearch = bar("TBSearch", {Search, SearchNext, Filter});
    TBOrder = bar("TBOrder", {OrderUp, OrderDown});
    // The order bar was added last, so it is the last band. The band is read as a copy, changed
    // and written back, so adding another bar after it would hide the wrong one.
    TCoolBar::Band order = CoolBar->band(CoolBar->bandCount() - 1);
    order.visible = false;
    CoolBar->setBand(CoolBar->bandCount() - 1, order);

    PMenu = new QMenu(this);
    PMenu->addAction(Refrech);
    PMenu->addSeparator();
    PMenu->addActions({NewFolder, New, Delette, Edit});
    PMenu->addSeparator();
    PMenu->addActions({Search, SearchNext, Filter});
    connect(TView, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &p) { PMenu->popup(TView->viewport()->mapToGlobal(p)); });
    // Moving the selection first positions the data set on the node's row and then recomputes the
    // actions, so handlers of ActionsUpdated already see the new row.
    connect(TView, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *node) {
        TViewChange(node);
        updateActions();
    });
    // The view has written the edited text into the node when its delegate commits.
    connect(TView->itemDelegate(), &QAbstractItemDelegate::commitData, this, [this](QWidget *) {
        if (QTreeWidgetItem *node = TView->currentItem())
            emit NodeEdited(node, node->text(0));
    });

    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    lay->addWidget(CoolBar);
    lay->addWidget(TView, 1);
    lay->addWidget(StatusBar1);
    updateActions();
}

TFTree::~TFTree() = default;

// An image number with no entry in the table gets the plain file icon. The action is owned by the
// frame and also added to it as a widget action.
QAction *TFTree::makeAction(const QString &caption, const QString &hint, int image) {
    static const QHash<int, QStyle::StandardPixmap> pixmaps = {
        {0, QStyle::SP_BrowserReload},
        {1, QStyle::SP_FileIcon},
        {2, QStyle::SP_DirIcon},
        {3, QStyle::SP_TrashIcon},
        {4, QStyle::SP_FileDialogDetailedView},
        {5, QStyle::SP_ArrowUp},
        {7, QStyle::SP_FileDialogContentsView},
        {8, QStyle::SP_ArrowForward},
        {9, QStyle::SP_FileDialogListView}};
    auto *a = new QAction(style()->standardIcon(pixmaps.value(image, QStyle::SP_FileIcon)), caption,
                          this);
    a->setToolTip(hint);
    a->setStatusTip(hint);
    addAction(a);
    return a;
}

// canModify depends on the target set here, so the actions are recomputed at once. DataSet is
// handed to both calls and has to be assigned before this one.
void TFTree::setUpdateTable(const QString &table, const QString &keyColumn,
                            const QString &versionColumn) {
    deleteTarget_.set(DataSet, table, keyColumn, versionColumn);
    ActOnBehalfOf(DataSet, this);
    updateActions();
}

bool TFTree::dataSetOpen() const {
    return DataSet && DataSet->isOpen();
}

// A null node gives 0, the same value that FindNode treats as "no key".
qint64 TFTree::nodeKey(const QTreeWidgetItem *node) {
    return node ? node->data(0, Qt::UserRole).toLongLong() : 0;
}

bool TFTree::CanEditNode() const {
    return DataSet && canModify() && DataSet->fetchedRows() > 0 && TView->currentItem();
}

// A new folder needs just a data set and a delete target, so it can be added to an empty tree,
// while a new child also needs fetched rows and a selected node. The signal comes last so that a
// host's own enabling is not overwritten.
void TFTree::updateActions() {
    const bool modifiable = DataSet && canModify();
    NewFolder->setEnabled(modifiable);
    New->setEnabled(modifiable && DataSet->fetchedRows() > 0 && TView->currentItem());
    Delette->setEnabled(CanEditNode());
    Edit->setEnabled(CanEditNode());
    emit ActionsUpdated();
}

void TFTree::EditNode(QTreeWidgetItem *node) {
    if (!node)
        return;
    // Tree items are not editable by default, and editItem would open no editor without this flag.
    if (!(node->flags() & Qt::ItemIsEditable))
        node->setFlags(node->flags() | Qt::ItemIsEditable);
    // Making the node current first moves the data set to its row, and NodeEdited later reports
    // the current item.
    TView->setCurrentItem(node);
    TView->editItem(node);
}

void TFTree::EndNodeEdit() {
    QWidget *editor = TView->indexWidget(TView->currentIndex());
    if (!editor)
        return;
    QAbstractItemDelegate *delegate = TView->itemDelegate();
    // The commit must come before the close: it makes the view store the text, after which
    // NodeEdited is sent. Closing alone would drop what was typed.
    emit delegate->commitData(editor);
    emit delegate->closeEditor(editor);
}

void TFTree::LoadToolbars(const QString &key) {
    settingsKey_ = key;
    LoadCoolBands(CoolBar, key + QStringLiteral("\\CoolBar"));
}

void TFTree::SaveToolbars() {
    // Without an earlier LoadToolbars, or with an empty key, nothing is stored.
    if (!settingsKey_.isEmpty())
        SaveCoolBands(CoolBar, settingsKey_ + QStringLiteral("\\CoolBar"));
}

// Builds the node from the data set's current row, so the caller positions the data set
// beforehand. A negative insertAt appends; otherwise the node goes in at that index among its
// siblings.
QTreeWidgetItem *TFTree::makeNode(QTreeWidgetItem *parent, int insertAt) {
    const int row = DataSet->currentRow();
    auto *node = new QTreeWidgetItem;
    node->setText(0, DataSet->value(row, DataSet->fieldIndex(TextField)).toString());
    node->setData(0, Qt::UserRole, DataSet->value(row, DataSet->fieldIndex(KeyField)).toLongLong());
    node->setIcon(0, style()->standardIcon(QStyle::SP_FileIcon));
    node->setData(0, Qt::UserRole + 1, LeafImage);
    if (parent) {
        if (insertAt >= 0)
            parent->insertChild(insertAt, node);
        else
            parent->addChild(node);
        parent->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
        parent->setData(0, Qt::UserRole + 1, FolderImage);
    } else if (insertAt >= 0) {
        TView->insertTopLevelItem(insertAt, node);
    } else {
        TView->addTopLevelItem(node);
    }
    return node;
}

QTreeWidgetItem *TFTree::AddNode() {
    return dataSetOpen() ? makeNode(CurrentParent) : nullptr;
}

QTreeWidgetItem *TFTree::AddChildNode(QTreeWidgetItem *parent) {
    return dataSetOpen() ? makeNode(parent) : nullptr;
}

// Used by build in place of AddNode when a key is sought. The caller's found pointer carries the
// match from row to row and starts as null.
QTreeWidgetItem *TFTree::AddNodeSelecting(QTreeWidgetItem *parent, qint64 key,
                                          QTreeWidgetItem *&found) {
    if (!dataSetOpen())
        return nullptr;
    if (!parent && found)
        return makeNode(nullptr, TView->indexOfTopLevelItem(found));
    QTreeWidgetItem *node = makeNode(parent);
    if (nodeKey(node) == key)
        found = node;
    return node;
}

void TFTree::build(qint64 key, QTreeWidgetItem **found) {
    if (!dataSetOpen())
        return;
    DataSet->refresh();
    DataSet->fetchAll();
    QApplication::setOverrideCursor(Qt::WaitCursor);
    TView->setUpdatesEnabled(false);
    // Clearing and filling the tree would otherwise fire currentItemChanged and move the data set
    // while the loop is walking its rows. Since the handler stays silent, build calls
    // updateActions itself at the end.
    const QSignalBlocker block(TView);
    TView->clear();
    CurrentParent = nullptr;
    lastAdded_ = nullptr;
    CurrentLevel = 0;
    if (found)
        *found = nullptr;
    const int levelColumn = DataSet->fieldIndex(LevelField);
    for (int row = 0; row < DataSet->fetchedRows(); ++row) {
        DataSet->setCurrentRow(row);
        const int level = DataSet->value(row, levelColumn).toInt();
        // For levels 1, 2, 3, 2 the nodes A, B, C, D come out as follows: going down to B stores
        // null as entry 1, going down to C stores A as entry 2, and D reads entry 2 and lands
        // under A. Levels must deepen by one at a time. Entries left from an earlier build are
        // overwritten on the way down before they are read.
        if (level > CurrentLevel) {
            if (ParentByLevel.size() < level)
                ParentByLevel.append(CurrentParent);
            else
                ParentByLevel[level - 1] = CurrentParent;
            CurrentParent = lastAdded_;
        } else if (level < CurrentLevel) {
            // Entry L holds the parent of the nodes of level L.
            CurrentParent = ParentByLevel.value(level);
        }
        CurrentLevel = level;
        lastAdded_ = found ? AddNodeSelecting(CurrentParent, key, *found) : AddNode();
    }
    TView->setUpdatesEnabled(true);
    QApplication::restoreOverrideCursor();
    updateActions();
}

void TFTree::RefrechExecute() {
    build(0, nullptr);
}

QTreeWidgetItem *TFTree::RebuildAndFind(qint64 key) {
    QTreeWidgetItem *found = nullptr;
    build(key, &found);
    return found;
}

QTreeWidgetItem *TFTree::FindNode(qint64 key) const {
    if (key == 0)
        return nullptr;
    QList<QTreeWidgetItem *> all;
    for (QTreeWidgetItemIterator it(TView); *it; ++it)
        all.append(*it);
    // Searching from the end returns the last node in tree order when several share the key.
    for (auto it = all.crbegin(); it != all.crend(); ++it)
        if (nodeKey(*it) == key)
            return *it;
    return nullptr;
}

void TFTree::TViewChange(QTreeWidgetItem *node) {
    // The node is null when the tree loses its current item, and then the data set stays where it
    // is.
    if (!dataSetOpen() || !node)
        return;
    DataSet->locate(KeyField, nodeKey(node));
}

void TFTree::DeletteExecute() {
    if (!CanEditNode())
        return;
    if (forms::Box(QStringLiteral("Удалить запись?"), QStringLiteral("Подтверждение"),
                   forms::BoxOkCancel | forms::BoxQuestion) != forms::AnswerOk)
        return;
    DeleteSelectedNode();
}

void TFTree::DeleteSelectedNode() {
    if (!CanEditNode())
        return;
    try {
        QTreeWidgetItem *node = TView->currentItem();
        // DeleteCurrentRecord receives the data set but no key, so the data set is positioned by
        // the node's key first.
        DataSet->locate(KeyField, nodeKey(node));
        DeleteCurrentRecord(*DataSet, deleteTarget_);
        // Reached only if the record's delete did not throw, so a refused delete leaves the node
        // in place. Deleting the item also removes its children from the tree.
        delete node;
    } catch (const std::exception &e) {
        const QString message = forms::RefusalText(e);
        LogMessage(QStringLiteral("Удаление записи: ") + message);
        forms::ShowError(message);
    }
    updateActions();
}
