// TfrmEdFldCalc, the calculated-field editor of the designer: source table, column, aliases,
// join condition, type, caption, flags, place and look of a field brought in from another table.
#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;
class QWidget;
class TfrmForm;
class TDBCheckBox;
class TDBEdit;
class TDBLookupCombo;
class TDBRadioGroup;

class TfrmEdFldCalc : public QDialog {
    Q_OBJECT
public:
    // Closing in any way cancels the row's pending changes.
    void reject() override;
    explicit TfrmEdFldCalc(TfrmForm &designer, QWidget *parent = nullptr);

    TDBLookupCombo *DBLCBTable, *DBLCBField, *DBLookupComboBox1, *DBLookupComboBox3;
    TDBEdit *DBEdit1, *DBEdit2, *DBEdit3, *edText, *edTop, *edLeft, *edHeight, *edWidth, *edSym;
    TDBCheckBox *cbGrid, *cbVis;
    TDBRadioGroup *DBRGReg, *DBRadioGroup1;
    QWidget *pnEx;
    QLineEdit *edEx;
    QPushButton *btFont, *btColor, *Button1, *Button2, *Button3, *Button4;

    void VisibilityRule();
    // A table was chosen: the column is emptied and the column list read for the new table.
    void TableChosen();
    // A column was chosen: caption from its comment, type from its column type.
    void FieldChosen();
    void OkClick();
    void ApplyClick();

private:
    void readColumns();
    TfrmForm &designer_;
};
