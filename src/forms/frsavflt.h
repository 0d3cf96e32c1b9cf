// The dialog that stores a filter of a list under a name for the user (table NFLT).
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace db {
class Session;
}

class TfrmSavFlt : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSavFlt(db::Session &s, QWidget *parent = nullptr);

    // filterId: the stored filter being renamed (isNew false), 0 for a new one.
    void Prepare(const QString &userId, const QString &listKey, qint64 filterId, bool isNew,
                 const QString &name, const QString &filterXml);
    // Stores the filter; the dialog closes with OK only when it was stored.
    void BtOkClick();

    QLabel *LableFlt;
    QLineEdit *edFlt;
    QPushButton *BtOk, *BtCancel;
    QString FilterName; // the proposed name; after a save, the saved one

private:
    db::Session &s_;
    QString userId_, listKey_, xml_;
    qint64 filterId_ = 0;
    bool isNew_ = true;
};
