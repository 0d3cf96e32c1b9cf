// The tree of the main window's fixed menu items with their hot keys, each edited in its NMKEY
// row.
#pragma once

#include <QDialog>
#include <QStringList>
#include <functional>

class QAction;
class QMenuBar;
class QTreeWidget;
class QTreeWidgetItem;

class TfrmMKey : public QDialog {
    Q_OBJECT
public:
    TfrmMKey(QWidget *owner, QMenuBar *mainMenu);

    QTreeWidget *tree() const { return tree_; }
    const QStringList &names() const { return names_; }
    const QStringList &captions() const { return captions_; }
    QAction *editAction() const { return actEdit; }
    // Edits the selected node's item (not a root).
    void EditExecute();
    // The row editor is called through this hook when set (tests), else EditBuiltInMenuKey.
    std::function<QString(int, const QString &)> editKey;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    int absoluteIndex(QTreeWidgetItem *node) const;
    QString keyText(const QString &name) const;

    QTreeWidget *tree_ = nullptr;
    QAction *actEdit = nullptr;
    QStringList names_, captions_;
};
