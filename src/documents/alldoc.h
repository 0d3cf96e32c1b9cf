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
    // only at that version, in one transaction that first locks the document's row and checks
    // that it still stands in this list and that the user still holds the list's right to
    // delete, the transaction acting for the list (its item's right asked inside it). False
    // (nothing deleted) on a refusal; the refusal of either right, the delete's naming the
    // document and why, goes to refusal.
    bool DeleteRow(int formId, qint64 id, qint64 version, QString *refusal = nullptr);
    // Prints the marked rows (or the current one) through their forms' print macros.
    void btPrintClick();
    // The list's own items of the menu tables (context 1 of the item), on the frame's menu
    // and user tool bar.
    void LoadUserMenu();
    // Runs one user menu item: a macro (10), a reference book (20), the linked list by key
    // (22), the main document's card (23) or the related documents (24).
    void UserMenuExecute(QAction *action);
    // Moves the marked rows before or after the current one, or the current row one up or
    // down, in the list's own order column.
    void FGrid1TBMoveClick(QAction *sender);
    // What the server's reorder reported as moved (tests may look).
    int LastUpdatedRows = 0;

    TFGrid *FGrid1;
    db::DataSet *tbPay;
    TDoc *CurrentDoc = nullptr;
    QString MainTable;
    QString KeyColumn;
    int FormId = 0;
    int MenuItemId = 0;
    qint64 LinkValue = 0;
    QString LinkKeyColumn, LinkTable, LinkSelectColumn, LinkWhereColumn;
    ParamList Params;
    TActionList *AListUser;
    TImageList IListBase, IListUser;

protected:
    void keyPressEvent(QKeyEvent *e) override;
    void closeEvent(QCloseEvent *e) override;

private:
    QString linkCondition() const;
    // Shows and refreshes the card of the borrowed document; gives it back in every case.
    void showCurrentDoc(qint64 id, qint64 version, qint64 locateId);
    // Hands the card's next (1) or back (2) to the step engine for the borrowed document.
    void handOffCardResult(int result);
    void rereadRow(qint64 id);
    void refreshAt(qint64 id);
    void syncActions();
    void orderSelectionChanged();
    // Borrows and opens the row's document for a user menu item; null after a failure shown.
    TDoc *openRowDocument(qint64 id, int formId);
    bool deleteGranted_ = false;
};
