// The main-menu editor: groups and sub-groups of the main menu with their names and order, and
// the items of each group edited in the item editor.
#include "frmenu.h"

#include "admin.h"
#include "core/core.h"
#include "db/dataset.h"
#include "db/dictionary.h"
#include "db/query.h"
#include "db/session.h"
#include "db/textroom.h"
#include "db/unitrule.h"
#include "editmenu.h"
#include "forms/forms.h"
#include "scrusermenu.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QSplitter>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// The window's object name, its saved placement and the tree's tool bars share this one key, while
// the item grid keeps its columns under GridKey. Changing either string makes the window look for
// settings under a new name and pass over the ones already stored.
const QString LayoutKey = QStringLiteral("frMenuSettings");
const QString GridKey = QStringLiteral("frMenuSettings\\Fld");
const QString NewGroupName = QStringLiteral("Новая группа");

QString lit(const char *text) {
    return QString::fromUtf8(text);
}

// Used by both AddGroup and RenameGroup for a name clash: the caller gives the first line, and the
// second tells the user to rename or delete the existing group first.
void refuse(const QString &first) {
    MessageOrLog(first + QLatin1Char('\n') + lit("Сначала переименуйте её или удалите."),
                 lit("Ошибка"), MbIconError);
}

} // namespace

// The order matters, not just the names. The window's constructor stores the group ids in the same
// positions, and position 4, "Разное", serves as the anchor before which new top groups are
// placed. Inserting a name before it would shift the anchor.
const QStringList &SystemMenuGroupNames() {
    static const QStringList names = {lit("Операции"), lit("Настройки"), lit("Справочники"),
                                      lit("Администрирование"), lit("Разное")};
    return names;
}

// The parent condition is chosen as text because a comparison with NULL matches no row in SQL, so
// the top level needs "is null". Leaving out the group's own row lets a rename that only changes
// letter case through: "отчёты" to "Отчёты" finds no other row and is not taken.
bool MenuGroupNameTaken(db::Session &s, const QString &name, qint64 parentId, qint64 ownId) {
    db::Query q(s, QStringLiteral("select count(*) from %1.NMENUGROUP where upper(GROUPNAME) = "
                                  "upper(:EDITEDGROUPNAME) and GROUPNAME not like '-%' and "
                                  "ID_NMENUGROUP <> :OWN and %2")
                       .arg(s.schema(), parentId ? QStringLiteral("ID_NMENUPARENT = :PARENTGROUPID")
                                                 : QStringLiteral("ID_NMENUPARENT is null")));
    q.bind(QStringLiteral("EDITEDGROUPNAME"), name);
    q.bind(QStringLiteral("OWN"), ownId);
    // The parameter exists in the statement only when a parent was given, so it is bound under the
    // same condition that chose the text.
    if (parentId)
        q.bind(QStringLiteral("PARENTGROUPID"), parentId);
    q.execute();
    return q.next() && q.field(0).toLongLong() > 0;
}

// The order of the steps counts. Frames and data sets are wired first, then the system group ids
// are read, and only then is the tree built, because rebuild takes its anchor from system_ and the
// rules for the group actions ask isSystem.
TfrmMenu::TfrmMenu(QWidget *owner) : QDialog(owner) {
    setObjectName(LayoutKey);
    setWindowTitle(lit("Настройка главного меню"));
    auto *layout = new QVBoxLayout(this);
    auto *split = new QSplitter(this);
    layout->addWidget(split);
    db::Session &s = DM->OSMain;

    auto *left = new QWidget;
    auto *ll = new QVBoxLayout(left);
    ll->addWidget(new QLabel(lit(" Группы")));
    FTree1 = new TFTree;
    FTree1->setObjectName(QStringLiteral("FTree1"));
    ll->addWidget(FTree1);
    split->addWidget(left);
    ODSGroups = new db::DataSet(s, this);
    // Rows come as a hierarchy with siblings ordered by NUM, which is the column MoveGroup
    // exchanges between two neighbours.
    ODSGroups->setSql(HierarchyQuery(
        s.schema() + QStringLiteral(".NMENUGROUP"), QStringLiteral("ID_NMENUGROUP"),
        QStringLiteral("ID_NMENUPARENT"), QStringLiteral("*"), {}, QStringLiteral("NUM")));
    FTree1->DataSet = ODSGroups;
    FTree1->KeyField = QStringLiteral("ID_NMENUGROUP");
    FTree1->ParentField = QStringLiteral("ID_NMENUPARENT");
    FTree1->TextField = QStringLiteral("GROUPNAME");
    FTree1->LevelField = QStringLiteral("LEVEL");
    FTree1->setUpdateTable(QStringLiteral("NMENUGROUP"), QStringLiteral("ID_NMENUGROUP"),
                           VersionColumnName());

    auto *right = new QWidget;
    auto *rl = new QVBoxLayout(right);
    rl->addWidget(new QLabel(lit("Пункты")));
    FGrid1 = new TFGrid;
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    rl->addWidget(FGrid1);
    split->addWidget(right);
    // A wider window widens the items, whose columns would otherwise stay clipped.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    ODSItems = new db::DataSet(s, this);
    // The inner joins list only items that have both an action and a right, while the left join
    // keeps items without a hot key. ID_NMENU as the second sort column gives items with equal NUM
    // a fixed order, so that "the neighbour" in MoveItem means the same row after each reading.
    ODSItems->setSql(
        QStringLiteral("select M.*, SM.TEXT as SM8TEXT, R.TEXT as R8TEXT, K.TEXT as K8TEXT from "
                       "%1.NMENU M join %1.SMENU SM on M.ID_SMENU = SM.ID_SMENU join %1.SRIGHT R "
                       "on M.ID_SRIGHT = R.ID_SRIGHT left join %1.SKEY K on M.ID_SKEY = "
                       "K.ID_SKEY where M.TYPE = 0 and M.ID_NMENUGROUP = :NMENUGROUP\n")
            .arg(s.schema()) +
        FilterSlotLine() +
        QStringLiteral("order by /*STARTORDERHINT*//*FINISHORDERHINT*/ M.NUM, M.ID_NMENU"));
    ODSItems->setUpdateTable(QStringLiteral("NMENU"), QStringLiteral("ID_NMENU"));
    FGrid1->setDataSet(ODSItems);
    FGrid1->setUpdateTable(QStringLiteral("NMENU"), QStringLiteral("ID_NMENU"));
    FGrid1->showBand(FGrid1->TBOrder());

    // The tree frame's refresh and delete give way to this window's, which keep "Разное" last
    // and the system groups in place.
    disconnect(FTree1->Refrech, &QAction::triggered, FTree1, nullptr);
    disconnect(FTree1->Delette, &QAction::triggered, FTree1, nullptr);
    FTree1->PMenu->addSeparator();
    FTree1->PMenu->addActions({FTree1->OrderUp, FTree1->OrderDown});
    FGrid1->PMenu()->addSeparator();
    FGrid1->PMenu()->addActions({FGrid1->OrderUp(), FGrid1->OrderDown()});
    // The tool buttons themselves are needed, not just their actions: repeating while the mouse is
    // held depends on press and release events, which a QAction does not report. widgetForAction
    // gives null when the bar has no widget for the action, hence the check before the event
    // filter is installed.
    btUp = FGrid1->TBOrder()->widgetForAction(FGrid1->OrderUp());
    btDown = FGrid1->TBOrder()->widgetForAction(FGrid1->OrderDown());

    connect(FTree1->Refrech, &QAction::triggered, this, [this] {
        rebuild();
        if (FTree1->TView->topLevelItemCount())
            FTree1->TView->setCurrentItem(FTree1->TView->topLevelItem(0));
    });
    connect(FTree1->NewFolder, &QAction::triggered, this, [this] { AddGroup(false); });
    connect(FTree1->New, &QAction::triggered, this, [this] { AddGroup(true); });
    connect(FTree1->Edit, &QAction::triggered, this,
            [this] { startRename(FTree1->TView->currentItem()); });
    connect(FTree1->TView, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem *n) { startRename(n); });
    connect(FTree1, &TFTree::NodeEdited, this, &TfrmMenu::nodeEdited);
    connect(FTree1->Delette, &QAction::triggered, this, [this] { DeleteGroup(); });
    connect(FTree1->OrderUp, &QAction::triggered, this, [this] { MoveGroup(-1); });
    connect(FTree1->OrderDown, &QAction::triggered, this, [this] { MoveGroup(1); });
    connect(FTree1, &TFTree::ActionsUpdated, this, &TfrmMenu::applyGroupRules);
    // The frame has positioned the group rows on the node; the items follow.
    connect(FTree1->TView, &QTreeWidget::currentItemChanged, this, [this] { refreshItems(); });
    // New gets no handler here. updateActions sets and removes it as the selected group changes,
    // because not every group may take items.
    FGrid1->setHandler(FGrid1->Edit(), [this] { EditItem(); });
    FGrid1->setHandler(FGrid1->Delette(), [this] { DeleteItem(); });
    FGrid1->setHandler(FGrid1->Refrech(), [this] { refreshItems(itemId(currentItemRow())); });
    FGrid1->setHandler(FGrid1->OrderUp(), [this] { MoveItem(-1); });
    FGrid1->setHandler(FGrid1->OrderDown(), [this] { MoveItem(1); });
    connect(FGrid1->dbGrid()->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { updateActions(); });
    // A held button moves the item first after 200 ms and then about five times a second. A
    // shorter click never reaches the timer and makes only the ordinary move of the triggered
    // action.
    repeat_.setInterval(200);
    connect(&repeat_, &QTimer::timeout, this, [this] { MoveItem(repeatStep_); });
    for (QWidget *b : {btUp, btDown})
        if (b)
            b->installEventFilter(this);

    LoadFormPlacement(this, LayoutKey);
    db::Query q(DM->OSMain, QStringLiteral("select ID_NMENUGROUP from %1.NMENUGROUP where "
                                           "GROUPNAME = :SYSTEMGROUPNAME and ID_NMENUPARENT is "
                                           "null order by ID_NMENUGROUP")
                                .arg(DM->OSMain.schema()));
    // One statement is run again for each name. A name that is not found adds 0 instead of being
    // skipped, so later ids keep their positions; if only "Справочники" is absent, "Разное" is
    // still at index 4. With several top groups of one name, the smallest id is taken.
    for (const QString &name : SystemMenuGroupNames()) {
        q.bind(QStringLiteral("SYSTEMGROUPNAME"), name);
        q.execute();
        system_ << (q.next() ? q.field(0).toLongLong() : 0);
    }
    ODSGroups->open();
    rebuild();
    // Making the first node current fires currentItemChanged, which loads that group's items. In
    // an empty tree nothing becomes current, and the item list keeps what rebuild loaded for group
    // 0.
    if (FTree1->TView->topLevelItemCount())
        FTree1->TView->setCurrentItem(FTree1->TView->topLevelItem(0));
    FTree1->LoadToolbars(LayoutKey);
    // ODSItems is already open here, since rebuild without an id ends in refreshItems. The four
    // captioned columns are the starting view, and the stored layout is loaded after them so that
    // the user's own settings have the last word.
    FGrid1->HideAllFields();
    for (const auto &[name, caption] : {std::pair{"MENUNAME", "Пункт меню"},
                                        {"SM8TEXT", "Действие"},
                                        {"R8TEXT", "Полномочие"},
                                        {"K8TEXT", "Горячая клавиша"}})
        FGrid1->ShowField(QLatin1String(name), lit(caption));
    FGrid1->LoadLayout(GridKey);
    FGrid1->LoadToolbars();
}

TfrmMenu::~TfrmMenu() {
    // A running edit of a group's name ends here, its text taken as a close takes it, while
    // the window is whole: hiding it later would commit the edit into a window half gone.
    FTree1->EndNodeEdit();
    // The frames are child widgets and still exist in this body; Qt deletes them later, in the
    // base class destructor. Saving has to happen here and not after it.
    FGrid1->SaveLayout();
    FGrid1->SaveToolbars();
    FTree1->SaveToolbars();
    SaveFormPlacement(this, LayoutKey);
}

// The test for 0 is needed because system_ holds 0 for a system group that was not found. Without
// it "no group selected", also 0, would count as a system group.
bool TfrmMenu::isSystem(qint64 id) const {
    return id != 0 && system_.contains(id);
}

// anchorNode_ is taken anew at each rebuild, because AddGroup later passes it to the tree as the
// place for a new top group. When the wanted node is found, selecting it brings the items along
// through currentItemChanged; otherwise they are loaded directly.
void TfrmMenu::rebuild(qint64 selectId) {
    anchorNode_ = FTree1->RebuildAndFind(system_.value(4));
    FTree1->TView->expandAll();
    if (QTreeWidgetItem *n = selectId ? FTree1->FindNode(selectId) : nullptr) {
        FTree1->TView->setCurrentItem(n);
        return;
    }
    refreshItems();
}

QStringList TfrmMenu::topNames() const {
    QStringList names;
    for (int i = 0; i < FTree1->TView->topLevelItemCount(); ++i)
        names << FTree1->TView->topLevelItem(i)->text(0);
    return names;
}

// Looks only through rows already fetched, so a caller that has just refreshed ODSGroups must
// fetch the rest before relying on it. Gives -1 for id 0 and for an id not among those rows.
int TfrmMenu::groupRow(qint64 id) const {
    const int key = ODSGroups->fieldIndex(QStringLiteral("ID_NMENUGROUP"));
    for (int row = 0; id != 0 && row < ODSGroups->fetchedRows(); ++row)
        if (ODSGroups->value(row, key).toLongLong() == id)
            return row;
    return -1;
}

// An unknown group gives an invalid QVariant, which parentOf reads as 0 and nameOf as an empty
// string, so neither needs a check of its own.
QVariant TfrmMenu::groupValue(qint64 id, const QString &column) const {
    const int row = groupRow(id);
    return row < 0 ? QVariant() : ODSGroups->value(row, ODSGroups->fieldIndex(column));
}

// 0 stands both for a top group, whose parent column is NULL, and for a group that is not found.
// Callers that must tell them apart ask groupRow first, as RenameGroup does.
qint64 TfrmMenu::parentOf(qint64 id) const {
    return groupValue(id, QStringLiteral("ID_NMENUPARENT")).toLongLong();
}

QString TfrmMenu::nameOf(qint64 id) const {
    return groupValue(id, QStringLiteral("GROUPNAME")).toString();
}

void TfrmMenu::selectGroup(qint64 id) {
    FTree1->TView->setCurrentItem(FTree1->FindNode(id));
}

qint64 TfrmMenu::currentGroup() const {
    return TFTree::nodeKey(FTree1->TView->currentItem());
}

// Neighbours are taken from the tree as shown, not from NUM, because the tree keeps "Разное" last
// whatever its number. The search stays under one parent: for the first of three children, step -1
// gives position -1 and so 0, and step 1 gives the second child.
qint64 TfrmMenu::siblingOf(qint64 id, int step) const {
    QTreeWidgetItem *n = FTree1->FindNode(id);
    if (!n)
        return 0;
    QTreeWidget *view = FTree1->TView;
    QTreeWidgetItem *parent = n->parent();
    const int at = parent ? parent->indexOfChild(n) : view->indexOfTopLevelItem(n);
    const int count = parent ? parent->childCount() : view->topLevelItemCount();
    const int other = at + step;
    if (other < 0 || other >= count)
        return 0;
    return TFTree::nodeKey(parent ? parent->child(other) : view->topLevelItem(other));
}

// Only a top-level node may get a sub-group, which keeps groups added here to two levels.
bool TfrmMenu::canAddSubGroup() const {
    const QTreeWidgetItem *n = FTree1->TView->currentItem();
    return n && !n->parent();
}

bool TfrmMenu::AddGroup(bool subGroup) {
    // Ending a running edit first lets its text be taken before the name check below. A fresh
    // "Новая группа" still being renamed then no longer stands in the way of the next one.
    FTree1->EndNodeEdit();
    if (subGroup && !canAddSubGroup())
        return false;
    db::Session &s = DM->OSMain;
    const qint64 parent = subGroup ? currentGroup() : 0;
    // Each new group starts with the same fixed name, so one parent can hold just one that has not
    // been renamed yet. The top level counts as a parent of its own.
    db::Query q(s, QStringLiteral("select count(*) from %1.NMENUGROUP where GROUPNAME = :NAME and "
                                  "%2")
                       .arg(s.schema(), parent ? QStringLiteral("ID_NMENUPARENT = :PARENTGROUPID")
                                               : QStringLiteral("ID_NMENUPARENT is null")));
    q.bind(QStringLiteral("NAME"), NewGroupName);
    if (parent)
        q.bind(QStringLiteral("PARENTGROUPID"), parent);
    q.execute();
    if (q.next() && q.field(0).toLongLong() > 0) {
        refuse(lit("Группа с именем \"Новая группа\" уже есть."));
        return false;
    }
    qint64 id = 0;
    try {
        const db::ActingFor acting(this);
        // The key is taken and the row inserted in the same unit of work, and id is captured by
        // reference because the node is looked up by it afterwards. The id also serves as NUM:
        // group 57 starts with number 57, distinct from the starting number of any other group
        // added here.
        CommitAlone(s, [&](db::Session &on) {
            id = NextMenuKey(on, QStringLiteral("NMENUGROUP"));
            db::Query ins(on, QStringLiteral("insert into %1.NMENUGROUP (ID_NMENUGROUP, "
                                             "ID_NMENUPARENT, GROUPNAME, NUM) values (:ID, :P, "
                                             ":NAME, :ID)")
                                  .arg(on.schema()));
            ins.bind(QStringLiteral("ID"), id);
            // A top group stores a NULL parent, the form that the "is null" conditions of this
            // window look for. The type is named because a null carries none of its own.
            if (parent)
                ins.bind(QStringLiteral("P"), parent);
            else
                ins.bindNull(QStringLiteral("P"), QMetaType::LongLong);
            ins.bind(QStringLiteral("NAME"), NewGroupName);
            ins.execute();
        });
        // The new row, read with the others, gets its node under its parent or, at the top,
        // just before "Разное".
        ODSGroups->refresh();
        // The data set must stand on the new row before the tree is asked to add its node. If the
        // row cannot be found, no node is made.
        if (!ODSGroups->locate(QStringLiteral("ID_NMENUGROUP"), id))
            return false;
    } catch (const std::exception &e) {
        MessageOrLog(forms::RefusalText(e), lit("Ошибка"), MbIconError);
        return false;
    }
    QTreeWidgetItem *parentNode = parent ? FTree1->FindNode(parent) : nullptr;
    QTreeWidgetItem *n = FTree1->AddNodeSelecting(parentNode, system_.value(4), anchorNode_);
    if (!n)
        return false;
    if (parentNode)
        parentNode->setExpanded(true);
    FTree1->TView->setCurrentItem(n);
    // The name editor opens only in a shown window, so a call on a hidden one adds the group and
    // leaves it with the default name.
    if (isVisible())
        startRename(n);
    return true;
}

// canRename judges the current group, not the node passed in, so the two must be the same for its
// answer to apply. Double click, the Edit action and AddGroup all come through here, which keeps
// system groups from being edited.
void TfrmMenu::startRename(QTreeWidgetItem *node) {
    if (node && node == FTree1->TView->currentItem() && canRename())
        FTree1->EditNode(node);
}

// The tree already shows the typed text when this runs. If RenameGroup refuses it, the stored name
// is put back, with the view's signals blocked so that the correction is not reported as another
// change.
void TfrmMenu::nodeEdited(QTreeWidgetItem *node, const QString &text) {
    const qint64 id = TFTree::nodeKey(node);
    const QString old = nameOf(id);
    if (text == old || RenameGroup(id, text))
        return;
    const QSignalBlocker block(FTree1->TView);
    node->setText(0, old);
}

bool TfrmMenu::canRename() const {
    const qint64 id = currentGroup();
    return id != 0 && !isSystem(id);
}

// The checks run from the local ones to those that query the database, and the first refusal ends
// the call with nothing written. An unknown or system group is refused without a message; the
// others tell the user why.
bool TfrmMenu::RenameGroup(qint64 id, const QString &name) {
    if (groupRow(id) < 0 || isSystem(id))
        return false;
    if (name.isEmpty()) {
        MessageOrLog(lit("Имя группы не может быть пустым"), lit("Ошибка"), MbIconError);
        return false;
    }
    db::Session &s = DM->OSMain;
    // -1 means not read yet. The 0 is set before the search so that the dictionary is asked only
    // once per window, even when it does not list the column.
    if (groupNameRoom_ < 0) {
        groupNameRoom_ = 0;
        for (const db::ColumnInfo &c : db::Dictionary(s).columns(QStringLiteral("NMENUGROUP")))
            if (c.name == QLatin1String("GROUPNAME"))
                groupNameRoom_ = c.length;
    }
    if (const QString refusal = db::tooLongText(lit("Имя группы"), name, groupNameRoom_);
        !refusal.isEmpty()) {
        MessageOrLog(refusal, lit("Ошибка"), MbIconError);
        return false;
    }
    if (MenuGroupNameTaken(s, name, parentOf(id), id)) {
        refuse(lit("Группа с таким именем уже есть."));
        return false;
    }
    try {
        const db::ActingFor acting(this);
        CommitAlone(s, [&](db::Session &on) {
            db::Query q(on, QStringLiteral("update %1.NMENUGROUP set GROUPNAME = :NAME where "
                                           "ID_NMENUGROUP = :ID")
                                .arg(on.schema()));
            q.bind(QStringLiteral("NAME"), name);
            q.bind(QStringLiteral("ID"), id);
            q.execute();
        });
        // Refreshing alone may leave later rows unfetched, and nameOf, parentOf and groupRow see
        // only fetched ones. Fetching all keeps them right for the next rename or move.
        ODSGroups->refresh();
        ODSGroups->fetchAll();
    } catch (const std::exception &e) {
        MessageOrLog(forms::RefusalText(e), lit("Ошибка"), MbIconError);
        return false;
    }
    // The node's text is set here as well, since RenameGroup can be called without the tree's
    // editor. Blocked signals keep this from looking like a user's edit.
    if (QTreeWidgetItem *n = FTree1->FindNode(id)) {
        const QSignalBlocker block(FTree1->TView);
        n->setText(0, name);
    }
    updateActions();
    return true;
}

// itemCount counts the rows of ODSItems, which follow the selected group, so the answer holds for
// the current node only. A group that still has items cannot be deleted.
bool TfrmMenu::canDeleteGroup() const {
    const qint64 id = currentGroup();
    return id != 0 && !isSystem(id) && itemCount() == 0;
}

bool TfrmMenu::DeleteGroup() {
    FTree1->EndNodeEdit();
    if (!canDeleteGroup())
        return false;
    // The id is kept because the current node may be another one after the deletion. Success is
    // then read from the tree: if the node is still there, nothing was deleted and the result is
    // false.
    const qint64 id = currentGroup();
    FTree1->DeletteExecute();
    const bool gone = FTree1->FindNode(id) == nullptr;
    refreshItems();
    return gone;
}

// The neighbour is checked too, as a move is an exchange and would otherwise shift a system group
// out of its place. A group directly above "Разное", for instance, cannot move down.
bool TfrmMenu::canMoveGroup(int step) const {
    const qint64 id = currentGroup();
    const qint64 other = siblingOf(id, step);
    return id != 0 && other != 0 && !isSystem(id) && !isSystem(other);
}

bool TfrmMenu::MoveGroup(int step) {
    if (!canMoveGroup(step))
        return false;
    const qint64 id = currentGroup();
    const qint64 other = siblingOf(id, step);
    const QString num = QStringLiteral("NUM");
    try {
        const db::ActingFor acting(this);
        // The two groups exchange their numbers: with 12 for the moved group and 15 for its
        // neighbour, the moved one is written 15 and the neighbour 12. The tree is then rebuilt
        // from the rows with the moved group selected again.
        WriteMenuOrder(DM->OSMain, QStringLiteral("NMENUGROUP"), id,
                       groupValue(other, num).toLongLong(), other,
                       groupValue(id, num).toLongLong());
    } catch (const std::exception &e) {
        MessageOrLog(forms::RefusalText(e), lit("Ошибка"), MbIconError);
        return false;
    }
    rebuild(id);
    return true;
}

// The group is bound before the query runs, and the first call opens the data set while later ones
// refresh it. The row to stand on is the item asked for if it is in the list, else the first one,
// and none in an empty list. The actions are updated last, because they depend on that row.
void TfrmMenu::refreshItems(qint64 selectId) {
    ODSItems->params().bind(QStringLiteral("NMENUGROUP"), currentGroup());
    if (ODSItems->isOpen())
        ODSItems->refresh();
    else
        ODSItems->open();
    int row = itemCount() > 0 ? 0 : -1;
    if (selectId != 0 && ODSItems->locate(QStringLiteral("ID_NMENU"), selectId))
        row = ODSItems->currentRow();
    if (row >= 0)
        FGrid1->setCurrentRow(row);
    updateActions();
}

// All rows are fetched first, so that the number is the full size of the list and not just the
// part read so far. Deleting a group and the bounds of MoveItem both rest on it.
int TfrmMenu::itemCount() const {
    if (!ODSItems->isOpen())
        return 0;
    ODSItems->fetchAll();
    return ODSItems->fetchedRows();
}

qint64 TfrmMenu::itemId(int row) const {
    if (row < 0 || row >= itemCount())
        return 0;
    return ODSItems->value(row, ODSItems->fieldIndex(QStringLiteral("ID_NMENU"))).toLongLong();
}

// A group whose name begins with "-" takes no items; MenuGroupNameTaken passes over the same
// groups. The row check comes first because an unknown id would give an empty name, which does not
// begin with "-".
bool TfrmMenu::canAddItem() const {
    const qint64 id = currentGroup();
    return groupRow(id) >= 0 && !nameOf(id).startsWith(QLatin1Char('-'));
}

int TfrmMenu::edit(QVariantMap &item, bool isNew) {
    if (runEditor)
        return runEditor(this, item, isNew);
    TfrmEditMenu editor(this, item, isNew, 0, MenuMain);
    editor.setMainNameFixed(true);
    return editor.exec();
}

void TfrmMenu::AddItem() {
    if (!canAddItem())
        return;
    try {
        const qint64 group = currentGroup();
        const qint64 top = parentOf(group);
        // The key is needed before the editor opens, as the new item carries it both as its id and
        // as its starting NUM. MAINNAME is the name of the top group: the parent's for a
        // sub-group, the group's own at the top level.
        const qint64 id = NextMenuKey(DM->OSMain, QStringLiteral("NMENU"));
        QVariantMap item{{QStringLiteral("ID_NMENU"), id},
                         {QStringLiteral("ID_NMENUGROUP"), group},
                         {QStringLiteral("TYPE"), 0},
                         {QStringLiteral("NUM"), id},
                         {QStringLiteral("MAINNAME"), nameOf(top ? top : group)}};
        if (edit(item, true) == QDialog::Accepted)
            refreshItems(id);
    } catch (const std::exception &e) {
        MessageOrLog(forms::RefusalText(e), lit("Ошибка"), MbIconError);
    }
}

int TfrmMenu::currentItemRow() const {
    return FGrid1->currentRow();
}

void TfrmMenu::setCurrentItemRow(int row) {
    FGrid1->setCurrentRow(row);
    updateActions();
}

void TfrmMenu::EditItem() {
    const qint64 id = itemId(currentItemRow());
    if (id == 0)
        return;
    try {
        // The item is read anew from the database instead of being taken from the grid's row. An
        // empty result opens no editor, and the list is reloaded only when the editor was
        // accepted.
        QVariantMap item = ReadMenuItem(DM->OSMain, id);
        if (!item.isEmpty() && edit(item, false) == QDialog::Accepted)
            refreshItems(id);
    } catch (const std::exception &e) {
        MessageOrLog(forms::RefusalText(e), lit("Ошибка"), MbIconError);
    }
}

void TfrmMenu::DeleteItem() {
    FGrid1->DeletteExecute();
    updateActions();
}

// Serves both the order actions and the repeat timer. At either end of the list it writes nothing
// and stops the timer, so a button held down comes to rest on the first or last item.
void TfrmMenu::MoveItem(int step) {
    const int row = currentItemRow();
    const int other = row + step;
    if (row < 0 || other < 0 || other >= itemCount()) {
        repeat_.stop();
        return updateActions();
    }
    const int numCol = ODSItems->fieldIndex(QStringLiteral("NUM"));
    const qint64 x = ODSItems->value(row, numCol).toLongLong();
    const qint64 y = ODSItems->value(other, numCol).toLongLong();
    const qint64 id = itemId(row);
    // The neighbour takes x; the moved item y, or one past it when both were equal.
    const qint64 moved = x == y ? y + step : y;
    try {
        const db::ActingFor acting(this);
        WriteMenuOrder(DM->OSMain, QStringLiteral("NMENU"), id, moved, itemId(other), x);
    } catch (const std::exception &e) {
        repeat_.stop();
        MessageOrLog(forms::RefusalText(e), lit("Ошибка"), MbIconError);
    }
    // Reloaded after a refusal too, so the list shows what is stored. Standing on the same id
    // again lets the next tick of a held button carry on with the same item.
    refreshItems(id);
}

// Connected to the tree's ActionsUpdated, so that this window's rules for system groups, filled
// groups and levels are put on top of the frame's own.
void TfrmMenu::applyGroupRules() {
    FTree1->New->setEnabled(canAddSubGroup());
    FTree1->Edit->setEnabled(canRename());
    FTree1->Delette->setEnabled(canDeleteGroup());
    FTree1->OrderUp->setEnabled(canMoveGroup(-1));
    FTree1->OrderDown->setEnabled(canMoveGroup(1));
}

void TfrmMenu::updateActions() {
    FTree1->updateActions();
    // New is offered only where items may stand; the frame rules the rest.
    if (canAddItem() != FGrid1->hasHandler(FGrid1->New()))
        FGrid1->setHandler(FGrid1->New(), canAddItem()
                                              ? std::function<void()>([this] { AddItem(); })
                                              : std::function<void()>());
    FGrid1->updateActions();
    // Once the action of the held direction is disabled, the repeat ends here without waiting for
    // the button's release. The opposite direction does not matter: at the top of the list only a
    // repeat upwards is stopped.
    if ((repeatStep_ < 0 && !FGrid1->OrderUp()->isEnabled()) ||
        (repeatStep_ > 0 && !FGrid1->OrderDown()->isEnabled())) {
        repeat_.stop();
        repeatStep_ = 0;
    }
}

// Press sets the direction and starts the timer, release stops it. The event is passed on in both
// cases, so the button still works as a normal button and triggers its action on a click.
bool TfrmMenu::eventFilter(QObject *watched, QEvent *event) {
    if (watched == btUp || watched == btDown) {
        if (event->type() == QEvent::MouseButtonPress) {
            repeatStep_ = watched == btUp ? -1 : 1;
            repeat_.start();
        } else if (event->type() == QEvent::MouseButtonRelease) {
            repeat_.stop();
            repeatStep_ = 0;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void ShowMainMenuEditor() {
    TfrmMenu window(nullptr);
    window.exec();
}
