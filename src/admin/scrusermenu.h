// The menu editor of lists, cards and reference books: the items of one context, form and owner
// item, with their order and the item editor.
#pragma once

#include "db/packages.h"

#include <QDialog>
#include <QTimer>

class QAction;
class TFGrid;

namespace db {
class DataSet;
}

// The title suffix of a menu context with or without a form.
QString MenuContextCaption(int context, int formId);

// Swaps the order of two menu rows of the table (NMENU or NMENUGROUP, by its key column): the
// moved row takes `moved`, its neighbour `neighbour`; both writes are one transaction committed
// alone.
void WriteMenuOrder(db::Session &s, const QString &table, qint64 movedId, qint64 moved,
                    qint64 neighbourId, qint64 neighbour);

class TscrUserMenu : public QDialog {
    Q_OBJECT
public:
    TscrUserMenu(int context, int formId, int ownerId);
    ~TscrUserMenu() override;

    // Reads the list again and stands on the item selectId (the first row when it is gone).
    void refresh(qint64 selectId = 0);
    db::DataSet *dataSet() const { return ODSet; }
    int currentRow() const;
    void setCurrentRow(int row);
    qint64 currentId() const;

    // The new item as the editor gets it (ID_NMENU drawn, TYPE, NUM, form and owner set).
    QVariantMap newItem();
    void AddExecute();
    void EditExecute();
    void MoveUp();
    void MoveDown();
    QAction *upAction() const { return actUp; }
    QAction *downAction() const { return actDown; }
    TFGrid *grid() const { return FGrid1; }
    // The editor is opened by this hook when set (tests), else shown modally.
    std::function<int(TscrUserMenu *, QVariantMap &, bool)> runEditor;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void move(int step);
    void updateMoves();
    int edit(QVariantMap &item, bool isNew);
    bool atEnd(int row) const;

    int context_, formId_, ownerId_;
    TFGrid *FGrid1 = nullptr;
    db::DataSet *ODSet = nullptr;
    QAction *actUp, *actDown;
    QWidget *btUp = nullptr, *btDown = nullptr;
    QTimer repeat_;
    int repeatStep_ = 0;
};
