// The window of the database sessions working in the installation, with their disconnection.
#pragma once

#include <QDialog>

class QAction;
class TFGrid;

namespace db {
class DataSet;
}

class TFrmWorkUsers : public QDialog {
    Q_OBJECT
public:
    // Reads the list; a database error reaches the caller and no window is left.
    explicit TFrmWorkUsers(QWidget *owner);
    ~TFrmWorkUsers() override;

    TFGrid *grid() const { return FGrid1; }
    // Wide enough for every column of the sessions (a new window opens so, where the screen has
    // room): the machine and the process are what the administrator picks a session by.
    QSize sizeHint() const override;
    db::DataSet *dataSet() const { return ODSet; }
    // Reads the list again (the frame's refresh command).
    void refresh();
    // The disconnect command over the marked rows, or the current row when none is marked.
    void FGrid1KillUserExecute();
    void FGrid1KillUserUpdate();

private:
    // Disconnects the session of the data set's row; a failure is logged and, over marked
    // rows, also shown.
    void KillOneUser(int row, bool marked);
    bool isOwnRow(int row) const;

    TFGrid *FGrid1 = nullptr;
    db::DataSet *ODSet = nullptr;
};
