// The main-menu editor "Настройка главного меню": the tree of menu groups with the five system
// groups kept in name and place, and the items of the selected group.
#pragma once

#include "db/packages.h"

#include <QDialog>
#include <QTimer>
#include <QVector>
#include <functional>

class QTreeWidgetItem;
class TFGrid;
class TFTree;

namespace db {
class DataSet;
}

// The names of the system groups, in their order.
const QStringList &SystemMenuGroupNames();

// Whether a group of that name (in any letter case, names beginning with "-" left out) other
// than the group itself stands under the parent (0: at the top).
bool MenuGroupNameTaken(db::Session &s, const QString &name, qint64 parentId, qint64 ownId);

class TfrmMenu : public QDialog {
    Q_OBJECT
public:
    explicit TfrmMenu(QWidget *owner);
    ~TfrmMenu() override;

    QVector<qint64> systemGroups() const { return system_; }
    bool isSystem(qint64 id) const;

    // Rebuilds the tree from the group rows, "Разное" last among the top groups, and selects
    // the group of that id when it is given.
    void rebuild(qint64 selectId = 0);
    void selectGroup(qint64 id);
    qint64 currentGroup() const;
    TFTree *tree() const { return FTree1; }
    TFGrid *grid() const { return FGrid1; }
    // The top-level groups in the order the tree shows them.
    QStringList topNames() const;

    // Groups: each answers whether it changed anything; refusals show their message.
    bool AddGroup(bool subGroup);
    bool RenameGroup(qint64 id, const QString &name);
    bool canRename() const;
    bool canDeleteGroup() const;
    bool DeleteGroup();
    bool canMoveGroup(int step) const;
    bool MoveGroup(int step);
    bool canAddSubGroup() const;

    // Items of the selected group.
    db::DataSet *items() const { return ODSItems; }
    void refreshItems(qint64 selectId = 0);
    bool canAddItem() const;
    void AddItem();
    void EditItem();
    void DeleteItem();
    int currentItemRow() const;
    void setCurrentItemRow(int row);
    void MoveItem(int step);
    // The editor is opened by this hook when set (tests), else shown modally with "Пункт
    // главного меню" closed.
    std::function<int(TfrmMenu *, QVariantMap &, bool)> runEditor;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    int groupRow(qint64 id) const;
    QVariant groupValue(qint64 id, const QString &column) const;
    qint64 parentOf(qint64 id) const;
    QString nameOf(qint64 id) const;
    qint64 siblingOf(qint64 id, int step) const;
    void startRename(QTreeWidgetItem *node);
    void nodeEdited(QTreeWidgetItem *node, const QString &text);
    void applyGroupRules();
    int edit(QVariantMap &item, bool isNew);
    void updateActions();
    qint64 itemId(int row) const;
    int itemCount() const;

    QVector<qint64> system_;
    TFTree *FTree1 = nullptr;
    db::DataSet *ODSGroups = nullptr;
    // The node of "Разное", before which new top groups are placed.
    QTreeWidgetItem *anchorNode_ = nullptr;
    TFGrid *FGrid1 = nullptr;
    db::DataSet *ODSItems = nullptr;
    QWidget *btUp = nullptr, *btDown = nullptr;
    int groupNameRoom_ = -1; // characters of a group's name; read at the first rename
    QTimer repeat_;
    int repeatStep_ = 0;
};
