// TfrmSprLnk, the replication links of a reference book: the nodes it is received from and the
// nodes it is sent to, stored as LINK rows.
#pragma once

#include <QDialog>
#include <QList>

class QListWidget;
class QPushButton;
class QTabWidget;

namespace db {
class Session;
}

class TfrmSprLnk : public QDialog {
    Q_OBJECT
public:
    TfrmSprLnk(db::Session &s, int formId, QWidget *parent = nullptr);

    QTabWidget *PageControl1;
    QListWidget *clInp, *clOut;
    QPushButton *btOk, *btCancel;
    bool Changed = false;

    // Reads the nodes and ticks those of the book's IO 1 and IO 2 rows.
    void Prepare();
    // Replaces the book's IO 1 and IO 2 rows by the ticked items in one transaction; an error
    // rolls back, is shown and answers false.
    bool Save();
    void OkClick();
    // Closing asks "Внесены изменения, сохранить?" while changes are pending.
    void reject() override;
    void done(int r) override;

private:
    db::Session &s_;
    int formId_;
    QList<qint64> nodes_;
};

// Shows the links of the reference book (mode 0) modally on the session.
void ShowReplicationLinks(db::Session &s, int mode, int formId);
