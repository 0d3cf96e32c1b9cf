// The picker of the form a menu item opens, over the item editor's chooser rows.
#pragma once

#include <QDialog>
#include <QStringList>

class TFGrid;
class TfrmEditMenu;

namespace db {
class DataSet;
}

class TfrmLnkFrm : public QDialog {
    Q_OBJECT
public:
    // The columns and caption follow the action code; the list stands on the chooser's row and
    // moving in the list moves the chooser's row.
    TfrmLnkFrm(TfrmEditMenu *editor, int code);
    ~TfrmLnkFrm() override;
    QStringList shownColumns() const { return shown_; }
    TFGrid *grid() const { return FGrid1; }

private:
    // The chooser's row becomes the one the list stands on.
    void takeRow();

    TfrmEditMenu *editor_;
    TFGrid *FGrid1;
    db::DataSet *ODSet;
    QStringList shown_;
};
