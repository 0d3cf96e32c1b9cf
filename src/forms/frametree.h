// The tree frame: the rows of a hierarchical query (level and depth-first order) as a tree whose
// selection positions the data set.
#pragma once

#include "recdelete.h"

#include <QWidget>

class QMenu;
class QMenuBar;
class QStatusBar;
class QToolBar;
class QTreeWidget;
class QTreeWidgetItem;
class TCoolBar;

namespace db {
class DataSet;
}

// The text of a hierarchical query over a table with a parent column: every row with its LEVEL
// (1 for a root) and PATH, ordered so that each row follows its parent's subtree. Roots are the
// rows whose parent is null (or equals rootParent when it is given); siblings come in the order
// of the key, or of siblingOrder (a number column; the key where it is null) when it is given.
QString HierarchyQuery(const QString &table, const QString &keyColumn, const QString &parentColumn,
                       const QString &columns = QStringLiteral("*"),
                       const QString &rootCondition = {}, const QString &siblingOrder = {});

class TFTree : public QWidget {
    Q_OBJECT
public:
    explicit TFTree(QWidget *parent = nullptr);
    ~TFTree() override;

    // Set by the host before the first build.
    db::DataSet *DataSet = nullptr;
    QString KeyField, ParentField, TextField, LevelField;

    QStatusBar *StatusBar1;
    TCoolBar *CoolBar;
    QToolBar *TBRefr, *TBNewDel, *TBSearch, *TBOrder;
    QTreeWidget *TView;
    QMenuBar *MMenu;
    QMenu *PMenu;
    QAction *Refrech, *NewFolder, *New, *Delette, *Edit, *OrderUp, *OrderDown, *Search, *SearchNext,
        *Filter;

    // The table and key the delete works on.
    void setUpdateTable(const QString &table, const QString &keyColumn,
                        const QString &versionColumn);
    bool canModify() const { return deleteTarget_.isSet(); }

    void RefrechExecute();
    QTreeWidgetItem *RebuildAndFind(qint64 key);
    QTreeWidgetItem *AddNode();
    QTreeWidgetItem *AddChildNode(QTreeWidgetItem *parent);
    QTreeWidgetItem *AddNodeSelecting(QTreeWidgetItem *parent, qint64 key, QTreeWidgetItem *&found);
    QTreeWidgetItem *FindNode(qint64 key) const;
    void TViewChange(QTreeWidgetItem *node);
    void DeletteExecute();
    // The delete without its question: the selected node's row and the node with its subtree;
    // a failure is logged and shown. For a host that asks its own question.
    void DeleteSelectedNode();
    bool CanEditNode() const;
    void updateActions();
    static qint64 nodeKey(const QTreeWidgetItem *node);

    // In-place editing of a node's text: the edit starts on the node (made editable), and a
    // running edit ends with its text taken; a taken text is announced by NodeEdited.
    void EditNode(QTreeWidgetItem *node);
    void EndNodeEdit();

    // The tool-bar bands, stored under the key followed by "\CoolBar"; the key is kept.
    void LoadToolbars(const QString &key);
    void SaveToolbars();

signals:
    void NodeEdited(QTreeWidgetItem *node, const QString &text);
    // The frame has set the enabling of its actions; a host applies its own rules after it.
    void ActionsUpdated();

private:
    QAction *makeAction(const QString &caption, const QString &hint, int image);
    QTreeWidgetItem *makeNode(QTreeWidgetItem *parent, int insertAt = -1);
    void build(qint64 key, QTreeWidgetItem **found);
    bool dataSetOpen() const;

    QList<QTreeWidgetItem *> ParentByLevel;
    QTreeWidgetItem *CurrentParent = nullptr;
    QTreeWidgetItem *lastAdded_ = nullptr;
    int CurrentLevel = 0;
    DeleteTarget deleteTarget_;
    QString settingsKey_;
};
