// The categories of one counterparty: every category as a tickable line, OK replacing the
// counterparty's links by the ticked ones.
#pragma once

#include <QDialog>
#include <QList>

class QListWidget;
class QPushButton;

class TKorrCatLnk : public QDialog {
    Q_OBJECT
public:
    explicit TKorrCatLnk(QWidget *parent = nullptr);

    // Fills the lines by category code and ticks the counterparty's links; true.
    bool LoadLinks(qint64 idNkorr);
    // Replaces the counterparty's links by the ticked lines; false (window kept, error shown)
    // when the database refused.
    bool btSaveClick();
    bool changed() const { return changed_; }

    QListWidget *clInp;
    QPushButton *btSave, *btCancel;

protected:
    void done(int result) override;

private:
    // Asks about unsaved ticks; false keeps the window open.
    bool mayClose();
    qint64 idNkorr_ = 0;
    QList<qint64> keys_;
    bool changed_ = false;
    bool closing_ = false;
    bool loading_ = false;
};
