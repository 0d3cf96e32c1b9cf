// TfrmEdLkFS, one column pair of a reference book's drop-down reference: the own column, the
// looked-up column and the key flag.
#pragma once

#include <QDialog>

class QPushButton;
class TDBCheckBox;
class TDBLookupCombo;
class TfrmEdLkS;

class TfrmEdLkFS : public QDialog {
    Q_OBJECT
public:
    explicit TfrmEdLkFS(TfrmEdLkS &lookup, QWidget *parent = nullptr);

    TDBLookupCombo *cbMain, *cbChild;
    TDBCheckBox *cbKey;
    QPushButton *btOk, *btCancel;

    void OkClick();
    // "Запись изменена, сохранить?" for a pending pair; stays on Cancel.
    void reject() override;

private:
    TfrmEdLkS &lookup_;
};
