// The main-menu editor: groups and sub-groups of the main menu with their names and order, and
// the items of each group edited in the item editor.
#include "frmenu.h"

#include "admin.h"
#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"
#include "db/session.h"
#include "editmenu.h"
#include "forms/forms.h"
#include "scrusermenu.h"

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QSplitter>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

const QString LayoutKey = QStringLiteral("frMenuSettings");
const QString GridKey = QStringLiteral("frMenuSettings\\Fld");
const QString NewGroupName = QStringLiteral("Новая группа");

QString lit(const char *text) {
    return QString::fromUtf8(text);
}

void refuse(const QString &first) {
    MessageOrLog(first + QLatin1Char('\n') + lit("Сначала переименуйте её или удалите."),
                 lit("Ошибка"), MbIconError);
}

} // namespace

const QStringList &SystemMenuGroupNames() {
    static const QStringList names = {lit("Операции"), lit("Настройки"), lit("Справочники"),
                                      lit("Администрирование"), lit("Разное")};
    return names;
}

bool MenuGroupNameTaken(db::Session &s, const QString &name, qint64 parentId, qint64 ownId) {
    db::Query q(s, QStringLiteral("select count(*) from %1.NMENUGROUP where upper(GROUPNAME) = "
                                  "upper(:EDITEDGROUPNAME) and GROUPNAME not like '-%' and "
                                  "ID_NMENUGROUP <> :OWN and %2")
                       .arg(s.schema(), parentId ? QStringLiteral("ID_NMENUPARENT = :PARENTGROUPID")
                                                 : QStringLiteral("ID_NMENUPARENT is null")));
    q.bind(QStringLiteral("EDITEDGROUPNAME"), name);
    q.bind(QStringLiteral("OWN"), ownId);
    if (parentId)
        q.bind(QStringLiteral("PARENTGROUPID"), parentId);
    q.execute();
    return q.next() && q.field(0).toLongLong() > 0;
}

TfrmMenu::TfrmMenu(QWidget *owner) : QDialog(owner) {
    setObjectName(LayoutKey);
    setWindowTitle(lit("Настройка главного меню"));
    auto *layout = new QVBoxLayout(this);
    auto *split = new QSplitter(this);
    layout->addWidget(split);

    auto *left = new QWidget;
    auto *ll = new QVBoxLayout(left);
    ll->addWidget(new QLabel(lit(" Группы")));
    auto *treeBar = new QToolBar;
    ll->addWidget(treeBar);
    tree_ = new QTreeWidget;
    tree_->setObjectName(QStringLiteral("TView"));
    tree_->setHeaderHidden(true);
    tree_->setContextMenuPolicy(Qt::ActionsContextMenu);
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ll->addWidget(tree_);
    split->addWidget(left);

    auto *right = new QWidget;
    auto *rl = new QVBoxLayout(right);
    rl->addWidget(new QLabel(lit("Пункты")));
    FGrid1 = new TFGrid;
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    rl->addWidget(FGrid1);
    split->addWidget(right);
    db::Session &s = DM->OSMain;
    ODSItems = new db::DataSet(s, this);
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

    auto action = [this](const char *text) { return new QAction(lit(text), this); };
    grRefresh = action("&Обновить");
    grAdd = action("Добавить &раздел");
    grAddSub = action("&Добавить подраздел");
    grEdit = action("&Редактировать");
    grDelete = action("&Удалить");
    grUp = action("&Переместить вверх");
    grDown = action("П&ереместить вниз");
    auto separator = [this] {
        auto *a = new QAction(this);
        a->setSeparator(true);
        return a;
    };
    for (QAction *a : {grRefresh, grAdd, grAddSub, grEdit, grDelete})
        treeBar->addAction(a);
    tree_->addActions({grRefresh, grAdd, grAddSub, grEdit, grDelete, separator(), grUp, grDown});
    FGrid1->PMenu()->addSeparator();
    FGrid1->PMenu()->addActions({FGrid1->OrderUp(), FGrid1->OrderDown()});
    btUp = FGrid1->TBOrder()->widgetForAction(FGrid1->OrderUp());
    btDown = FGrid1->TBOrder()->widgetForAction(FGrid1->OrderDown());

    connect(grRefresh, &QAction::triggered, this, [this] {
        rebuild();
        if (tree_->topLevelItemCount())
            tree_->setCurrentItem(tree_->topLevelItem(0));
    });
    connect(grAdd, &QAction::triggered, this, [this] { AddGroup(false); });
    connect(grAddSub, &QAction::triggered, this, [this] { AddGroup(true); });
    connect(grEdit, &QAction::triggered, this, [this] {
        if (QTreeWidgetItem *n = tree_->currentItem(); n && canRename()) {
            renaming_ = true;
            tree_->editItem(n);
        }
    });
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem *n) {
        if (canRename()) {
            renaming_ = true;
            tree_->editItem(n);
        }
    });
    connect(tree_, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem *n) {
        if (!renaming_)
            return;
        renaming_ = false;
        const qint64 id = n->data(0, Qt::UserRole).toLongLong();
        if (!RenameGroup(id, n->text(0))) {
            const Group *g = group(id);
            QSignalBlocker block(tree_);
            n->setText(0, g ? g->name : QString());
        }
    });
    connect(grDelete, &QAction::triggered, this, [this] { DeleteGroup(); });
    connect(grUp, &QAction::triggered, this, [this] { MoveGroup(-1); });
    connect(grDown, &QAction::triggered, this, [this] { MoveGroup(1); });
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this] {
        refreshItems();
        updateActions();
    });
    FGrid1->setHandler(FGrid1->Edit(), [this] { EditItem(); });
    FGrid1->setHandler(FGrid1->Delette(), [this] { DeleteItem(); });
    FGrid1->setHandler(FGrid1->Refrech(), [this] { refreshItems(itemId(currentItemRow())); });
    FGrid1->setHandler(FGrid1->OrderUp(), [this] { MoveItem(-1); });
    FGrid1->setHandler(FGrid1->OrderDown(), [this] { MoveItem(1); });
    connect(FGrid1->dbGrid()->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { updateActions(); });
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
    for (const QString &name : SystemMenuGroupNames()) {
        q.bind(QStringLiteral("SYSTEMGROUPNAME"), name);
        q.execute();
        system_ << (q.next() ? q.field(0).toLongLong() : 0);
    }
    rebuild();
    if (tree_->topLevelItemCount())
        tree_->setCurrentItem(tree_->topLevelItem(0));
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
    FGrid1->SaveLayout();
    FGrid1->SaveToolbars();
    SaveFormPlacement(this, LayoutKey);
}

bool TfrmMenu::isSystem(qint64 id) const {
    return id != 0 && system_.contains(id);
}

void TfrmMenu::loadGroups() {
    db::Session &s = DM->OSMain;
    const QString path = QStringLiteral(
        "lpad(cast(COALESCE(p.NUM, p.ID_NMENUGROUP) as varchar(12)), 12, '0') || '/'");
    db::Query q(s, QStringLiteral("with recursive g (ID_NMENUGROUP, ID_NMENUPARENT, GROUPNAME, "
                                  "NUM, LVL, PATH) as (select p.ID_NMENUGROUP, p.ID_NMENUPARENT, "
                                  "p.GROUPNAME, p.NUM, 1, %2 from %1.NMENUGROUP p where "
                                  "p.ID_NMENUPARENT is null union all select p.ID_NMENUGROUP, "
                                  "p.ID_NMENUPARENT, p.GROUPNAME, p.NUM, g.LVL + 1, g.PATH || %2 "
                                  "from %1.NMENUGROUP p join g on p.ID_NMENUPARENT = "
                                  "g.ID_NMENUGROUP) select ID_NMENUGROUP, ID_NMENUPARENT, "
                                  "GROUPNAME, NUM, LVL from g order by PATH")
                       .arg(s.schema(), path));
    q.execute();
    groups_.clear();
    while (q.next())
        groups_.append(Group{q.field(0).toLongLong(), q.field(1).toLongLong(),
                             q.field(3).toLongLong(), q.field(2).toString(), q.field(4).toInt()});
}

void TfrmMenu::rebuild(qint64 selectId) {
    loadGroups();
    QSignalBlocker block(tree_);
    tree_->clear();
    const qint64 anchor = system_.value(4);
    QTreeWidgetItem *anchorNode = nullptr;
    QHash<qint64, QTreeWidgetItem *> nodes;
    for (const Group &g : groups_) {
        auto *n = new QTreeWidgetItem(QStringList{g.name});
        n->setData(0, Qt::UserRole, g.id);
        n->setFlags(n->flags() | Qt::ItemIsEditable);
        if (QTreeWidgetItem *parent = nodes.value(g.parent)) {
            parent->addChild(n);
        } else if (anchorNode) {
            // Top groups after the anchor are shown before it: it stays the last.
            tree_->insertTopLevelItem(tree_->indexOfTopLevelItem(anchorNode), n);
        } else {
            tree_->addTopLevelItem(n);
        }
        if (g.id == anchor && !g.parent)
            anchorNode = n;
        nodes.insert(g.id, n);
    }
    tree_->expandAll();
    if (selectId)
        tree_->setCurrentItem(nodes.value(selectId));
    block.unblock();
    refreshItems();
    updateActions();
}

QStringList TfrmMenu::topNames() const {
    QStringList names;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i)
        names << tree_->topLevelItem(i)->text(0);
    return names;
}

const TfrmMenu::Group *TfrmMenu::group(qint64 id) const {
    for (const Group &g : groups_)
        if (g.id == id)
            return &g;
    return nullptr;
}

QTreeWidgetItem *TfrmMenu::node(qint64 id) const {
    QTreeWidgetItemIterator it(tree_);
    for (; *it; ++it)
        if ((*it)->data(0, Qt::UserRole).toLongLong() == id)
            return *it;
    return nullptr;
}

void TfrmMenu::selectGroup(qint64 id) {
    tree_->setCurrentItem(node(id));
}

qint64 TfrmMenu::currentGroup() const {
    const QTreeWidgetItem *n = tree_->currentItem();
    return n ? n->data(0, Qt::UserRole).toLongLong() : 0;
}

qint64 TfrmMenu::siblingOf(qint64 id, int step) const {
    QTreeWidgetItem *n = node(id);
    if (!n)
        return 0;
    QTreeWidgetItem *parent = n->parent();
    const int at = parent ? parent->indexOfChild(n) : tree_->indexOfTopLevelItem(n);
    const int count = parent ? parent->childCount() : tree_->topLevelItemCount();
    const int other = at + step;
    if (other < 0 || other >= count)
        return 0;
    QTreeWidgetItem *s = parent ? parent->child(other) : tree_->topLevelItem(other);
    return s->data(0, Qt::UserRole).toLongLong();
}

bool TfrmMenu::canAddSubGroup() const {
    const QTreeWidgetItem *n = tree_->currentItem();
    return n && !n->parent();
}

bool TfrmMenu::AddGroup(bool subGroup) {
    if (subGroup && !canAddSubGroup())
        return false;
    db::Session &s = DM->OSMain;
    const qint64 parent = subGroup ? currentGroup() : 0;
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
        CommitAlone(s, [&](db::Session &on) {
            id = NextMenuKey(on, QStringLiteral("NMENUGROUP"));
            db::Query ins(on, QStringLiteral("insert into %1.NMENUGROUP (ID_NMENUGROUP, "
                                             "ID_NMENUPARENT, GROUPNAME, NUM) values (:ID, :P, "
                                             ":NAME, :ID)")
                                  .arg(on.schema()));
            ins.bind(QStringLiteral("ID"), id);
            if (parent)
                ins.bind(QStringLiteral("P"), parent);
            else
                ins.bindNull(QStringLiteral("P"), QMetaType::LongLong);
            ins.bind(QStringLiteral("NAME"), NewGroupName);
            ins.execute();
        });
    } catch (const std::exception &e) {
        MessageOrLog(ExceptionText(e), lit("Ошибка"), MbIconError);
        return false;
    }
    rebuild(id);
    if (QTreeWidgetItem *n = node(id); n && isVisible()) {
        renaming_ = true;
        tree_->editItem(n);
    }
    return true;
}

bool TfrmMenu::canRename() const {
    const qint64 id = currentGroup();
    return id != 0 && !isSystem(id);
}

bool TfrmMenu::RenameGroup(qint64 id, const QString &name) {
    const Group *g = group(id);
    if (!g || isSystem(id))
        return false;
    if (name.isEmpty()) {
        MessageOrLog(lit("Имя группы не может быть пустым"), lit("Ошибка"), MbIconError);
        return false;
    }
    db::Session &s = DM->OSMain;
    if (MenuGroupNameTaken(s, name, g->parent, id)) {
        refuse(lit("Группа с таким именем уже есть."));
        return false;
    }
    try {
        CommitAlone(s, [&](db::Session &on) {
            db::Query q(on, QStringLiteral("update %1.NMENUGROUP set GROUPNAME = :NAME where "
                                           "ID_NMENUGROUP = :ID")
                                .arg(on.schema()));
            q.bind(QStringLiteral("NAME"), name);
            q.bind(QStringLiteral("ID"), id);
            q.execute();
        });
    } catch (const std::exception &e) {
        MessageOrLog(ExceptionText(e), lit("Ошибка"), MbIconError);
        return false;
    }
    rebuild(id);
    return true;
}

bool TfrmMenu::canDeleteGroup() const {
    const qint64 id = currentGroup();
    return id != 0 && !isSystem(id) && itemCount() == 0;
}

bool TfrmMenu::DeleteGroup() {
    if (!canDeleteGroup() || !ConfirmYesNo(lit("Удалить запись?")))
        return false;
    const qint64 id = currentGroup();
    try {
        CommitAlone(DM->OSMain, [&](db::Session &on) {
            db::Query q(on, QStringLiteral("delete from %1.NMENUGROUP where ID_NMENUGROUP = :ID")
                                .arg(on.schema()));
            q.bind(QStringLiteral("ID"), id);
            q.execute();
        });
    } catch (const std::exception &e) {
        MessageOrLog(ExceptionText(e), lit("Ошибка"), MbIconError);
        return false;
    }
    rebuild();
    return true;
}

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
    try {
        WriteMenuOrder(DM->OSMain, QStringLiteral("NMENUGROUP"), id, group(other)->num, other,
                       group(id)->num);
    } catch (const std::exception &e) {
        MessageOrLog(ExceptionText(e), lit("Ошибка"), MbIconError);
        return false;
    }
    rebuild(id);
    return true;
}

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

int TfrmMenu::itemCount() const {
    ODSItems->fetchAll();
    return ODSItems->fetchedRows();
}

qint64 TfrmMenu::itemId(int row) const {
    if (row < 0 || row >= itemCount())
        return 0;
    return ODSItems->value(row, ODSItems->fieldIndex(QStringLiteral("ID_NMENU"))).toLongLong();
}

bool TfrmMenu::canAddItem() const {
    const Group *g = group(currentGroup());
    return g && !g->name.startsWith(QLatin1Char('-'));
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
        const Group *g = group(currentGroup());
        const Group *top = g->parent ? group(g->parent) : g;
        const qint64 id = NextMenuKey(DM->OSMain, QStringLiteral("NMENU"));
        QVariantMap item{{QStringLiteral("ID_NMENU"), id},
                         {QStringLiteral("ID_NMENUGROUP"), g->id},
                         {QStringLiteral("TYPE"), 0},
                         {QStringLiteral("NUM"), id},
                         {QStringLiteral("MAINNAME"), top ? top->name : g->name}};
        if (edit(item, true) == QDialog::Accepted)
            refreshItems(id);
    } catch (const std::exception &e) {
        MessageOrLog(ExceptionText(e), lit("Ошибка"), MbIconError);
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
        QVariantMap item = ReadMenuItem(DM->OSMain, id);
        if (!item.isEmpty() && edit(item, false) == QDialog::Accepted)
            refreshItems(id);
    } catch (const std::exception &e) {
        MessageOrLog(ExceptionText(e), lit("Ошибка"), MbIconError);
    }
}

void TfrmMenu::DeleteItem() {
    const qint64 id = itemId(currentItemRow());
    if (id == 0 || !ConfirmYesNo(lit("Удалить запись?")))
        return;
    try {
        DeleteMenuItem(DM->OSMain, id);
    } catch (const std::exception &e) {
        MessageOrLog(ExceptionText(e), lit("Ошибка"), MbIconError);
    }
    refreshItems();
}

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
        WriteMenuOrder(DM->OSMain, QStringLiteral("NMENU"), id, moved, itemId(other), x);
    } catch (const std::exception &e) {
        repeat_.stop();
        MessageOrLog(ExceptionText(e), lit("Ошибка"), MbIconError);
    }
    refreshItems(id);
}

void TfrmMenu::updateActions() {
    const qint64 id = currentGroup();
    grEdit->setEnabled(canRename());
    grAddSub->setEnabled(canAddSubGroup());
    grDelete->setEnabled(canDeleteGroup());
    grUp->setEnabled(id && canMoveGroup(-1));
    grDown->setEnabled(id && canMoveGroup(1));
    // New is offered only where items may stand; the frame rules the rest.
    if (canAddItem() != FGrid1->hasHandler(FGrid1->New()))
        FGrid1->setHandler(FGrid1->New(), canAddItem()
                                              ? std::function<void()>([this] { AddItem(); })
                                              : std::function<void()>());
    FGrid1->updateActions();
    if ((repeatStep_ < 0 && !FGrid1->OrderUp()->isEnabled()) ||
        (repeatStep_ > 0 && !FGrid1->OrderDown()->isEnabled())) {
        repeat_.stop();
        repeatStep_ = 0;
    }
}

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
