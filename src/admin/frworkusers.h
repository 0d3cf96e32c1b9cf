// The window of the database sessions working in the installation, with their disconnection.
#pragma once

#include "db/dialect.h"

#include <QDialog>
#include <QList>

class QAction;
class QMenu;
class QTableWidget;

class TFrmWorkUsers : public QDialog {
    Q_OBJECT
public:
    // Reads the list; a database error reaches the caller and no window is left.
    explicit TFrmWorkUsers(QWidget *owner);

    QTableWidget *grid() const { return FGrid1; }
    QAction *killUser() const { return KillUser; }
    QMenu *popup() const { return Popup; }
    const QList<db::SessionInfo> &sessions() const { return rows; }
    // Reads the list again.
    void refresh();
    // The disconnect command over the marked rows, or the current row when none is marked.
    void FGrid1KillUserExecute();
    void FGrid1KillUserUpdate();

private:
    // Disconnects one session; a failure is logged and, over marked rows, also shown.
    void KillOneUser(const db::SessionInfo &row, bool marked);

    QTableWidget *FGrid1 = nullptr;
    QAction *KillUser = nullptr;
    QMenu *Popup = nullptr;
    QList<db::SessionInfo> rows;
};
