// TfrmEdLkFl, the editor of one field pair of a drop-down reference: the form field, the
// reference book's column and the key flag.
#pragma once

#include <QDialog>

class QPushButton;
class TDBCheckBox;
class TDBLookupCombo;
class TfrmEdLkp;

class TfrmEdLkFl : public QDialog {
    Q_OBJECT
public:
    // Asks about pending changes of the pair before closing.
    void reject() override;
    explicit TfrmEdLkFl(TfrmEdLkp &lookup, QWidget *parent = nullptr);

    TDBLookupCombo *cbDField, *cbSField;
    TDBCheckBox *cbKey;
    QPushButton *btSave, *btExit;

    // The reference book's column of that NAME, null when there is none.
    QVariant columnByName(const QString &name) const;
    void SaveClick();
    void ExitClick();

private:
    TfrmEdLkp &lookup_;
    QList<QPair<QVariant, QString>> columnNames_;
};
