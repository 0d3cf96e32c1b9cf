// The document list window: the documents of one form that a menu item selects, over the grid
// frame.
#pragma once

#include "core/core.h"
#include "forms/forms.h"

#include <QWidget>

class TDoc;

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
    // Gives New and Delette their handlers when the item allows them and the user holds the
    // rights.
    void GrantCommands();

    // Opens the current row's document in its own form in the card.
    void btOpenClick();
    // Enters a new document of the list's form; a linked list's new document is born linked.
    void NewExecute();
    // Deletes the marked rows (or the current one) after a question, each document whole in
    // its own transaction; stops at the first refusal.
    void DeleteExecute();
    // Deletes one document: the rows of every table of its form chain, the main row last and
    // only at that version, in one transaction. False (nothing deleted) on a refusal.
    bool DeleteRow(int formId, qint64 id, qint64 version);

    TFGrid *FGrid1;
    db::DataSet *tbPay;
    TDoc *CurrentDoc = nullptr;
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
    // Shows and refreshes the card of the borrowed document; gives it back in every case.
    void showCurrentDoc(qint64 id, qint64 version, qint64 locateId);
    void refreshAt(qint64 id);
    void syncActions();
    bool deleteGranted_ = false;
};
