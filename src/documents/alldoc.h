// The document list window: the documents of one form that a menu item selects, over the grid
// frame.
#pragma once

#include "core/core.h"
#include "forms/forms.h"

#include <QWidget>

namespace db {
class DataSet;
}

class TfrmAllDoc : public QWidget {
    Q_OBJECT
public:
    explicit TfrmAllDoc(QWidget *parent = nullptr);

    // Builds and opens the list query from the form's metadata and the item's parameters, and
    // sets up the step, order and refresh commands they call for. Throws AppError for an item
    // without parameters; database errors pass.
    void Prepare();
    // The key the window and grid layout are stored under.
    QString LayoutKey() const;

    TFGrid *FGrid1;
    db::DataSet *tbPay;
    QString MainTable;
    QString KeyColumn;
    int FormId = 0;
    int MenuItemId = 0;
    int LinkValue = 0;
    QString LinkKeyColumn, LinkTable, LinkSelectColumn, LinkWhereColumn;
    ParamList Params;

protected:
    void keyPressEvent(QKeyEvent *e) override;
    void closeEvent(QCloseEvent *e) override;

private:
    QString linkCondition() const;
};
