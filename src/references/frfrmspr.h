// TfrmFrmSpr, the list of reference-book definitions (FORM rows) with their opening, adding and
// deleting, and OpenReferenceFormList that shows it.
#pragma once

#include <QDialog>

class TFGrid;

namespace db {
class DataSet;
class Session;
} // namespace db

class TfrmFrmSpr : public QDialog {
    Q_OBJECT
public:
    explicit TfrmFrmSpr(db::Session &s, QWidget *parent = nullptr);
    ~TfrmFrmSpr() override; // stores placement, layout and tool bars

    db::DataSet *ODSSpr;
    TFGrid *FGrid1;
    db::Session &session() const { return s_; }

    // The editor for the current row, then the engine forgets every loaded book.
    void OpenClick();
    void NewClick();
    // Deletes the current definition with its columns, lookups, links and menus in one
    // transaction; refused while another book's lookup or a menu item names it.
    void DeleteClick();
    // Whether another definition's lookup or a menu item names the book.
    bool IsReferenceBookUsed(int formId);

protected:
    void keyPressEvent(QKeyEvent *e) override;

private:
    db::Session &s_;
};

// Shows the list modally on a session of its own to the data module's database.
void OpenReferenceFormList();
