// The picker of the form a menu item opens, over the item editor's chooser rows.
#pragma once

#include <QDialog>
#include <QStringList>

class QTableWidget;
class TfrmEditMenu;

class TfrmLnkFrm : public QDialog {
    Q_OBJECT
public:
    // The columns and caption follow the action code; the current row is the chooser's.
    TfrmLnkFrm(TfrmEditMenu *editor, int code);
    ~TfrmLnkFrm() override;
    QStringList shownColumns() const { return shown_; }
    QTableWidget *grid() const { return grid_; }

private:
    TfrmEditMenu *editor_;
    QTableWidget *grid_;
    QStringList shown_;
};
