// The menu editor of lists, cards and reference books: the items of one context, form and owner
// item, with their order and the item editor.
#pragma once

#include "db/packages.h"

#include <QDialog>
#include <QTimer>

class QAction;
class QTableWidget;
class QToolButton;

// The title suffix of a menu context with or without a form.
QString MenuContextCaption(int context, int formId);

// Swaps the order of two menu rows of the table (NMENU or NMENUGROUP, by its key column): the
// moved row takes `moved`, its neighbour `neighbour`; both writes are one transaction committed
// alone.
void WriteMenuOrder(db::Session &s, const QString &table, qint64 movedId, qint64 moved,
                    qint64 neighbourId, qint64 neighbour);

// Fills the grid with the shown columns (field, caption) of the rows and answers the row whose
// ID_NMENU is selectId: the first row when none is, -1 for no rows.
int ShowMenuRows(QTableWidget *grid, const db::ResultSet &rows,
                 const QList<std::pair<QString, QString>> &shown, qint64 selectId);

// Deletes a menu item with its launch parameters in one transaction committed alone.
void DeleteMenuItem(db::Session &s, qint64 id);

class TscrUserMenu : public QDialog {
    Q_OBJECT
public:
    TscrUserMenu(int context, int formId, int ownerId);
    ~TscrUserMenu() override;

    void refresh(qint64 selectId = 0);
    const db::ResultSet &items() const { return items_; }
    int currentRow() const;
    void setCurrentRow(int row);
    qint64 currentId() const;
    QString sql() const { return sql_; }

    // The new item as the editor gets it (ID_NMENU drawn, TYPE, NUM, form and owner set).
    QVariantMap newItem();
    void AddExecute();
    void EditExecute();
    void DeleteExecute();
    void MoveUp();
    void MoveDown();
    QAction *upAction() const { return actUp; }
    QAction *downAction() const { return actDown; }
    QTableWidget *grid() const { return grid_; }
    // The editor is opened by this hook when set (tests), else shown modally.
    std::function<int(TscrUserMenu *, QVariantMap &, bool)> runEditor;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void move(int step);
    void updateMoves();
    int edit(QVariantMap &item, bool isNew);

    int context_, formId_, ownerId_;
    QString sql_;
    db::ResultSet items_;
    QTableWidget *grid_ = nullptr;
    QAction *actAdd, *actEdit, *actDelete, *actUp, *actDown;
    QToolButton *btUp = nullptr, *btDown = nullptr;
    QTimer repeat_;
    int repeatStep_ = 0;
};
