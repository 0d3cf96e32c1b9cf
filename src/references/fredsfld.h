// TfrmEdSFld, the editor of the FIELD row of one column of a reference book's storage table, and
// EditReferenceField that prepares and opens it.
#pragma once

#include <QDialog>

class QGroupBox;
class QLineEdit;
class QPushButton;
class TDBCheckBox;
class TDBEdit;
class TDBLookupCombo;

namespace db {
class DataSet;
class Session;
} // namespace db

// One row of the definition editor's columns grid: the column as the dictionary gives it.
struct ReferenceColumn {
    QString Column_Name;
    QString Constraint_Type; // "R" for a column of a foreign key
    QString DATA_TYPE;
    int DATA_LENGTH = 0, DATA_PRECISION = 0, DATA_SCALE = 0;
    QString lkptable_name, lkpcolumn_name;
};

// The STYPEFIELD id of the column's type. Throws AppError "Тип данных X не поддерживается" or,
// for a code without a STYPEFIELD row, "Нет типа поля с кодом N".
qint64 ReferenceColumnTypeId(db::Session &s, const ReferenceColumn &column);

class TfrmEdSFld : public QDialog {
    Q_OBJECT
public:
    // form: the reference book's FORM row (its id and panel look).
    TfrmEdSFld(db::Session &s, db::DataSet &form, const ReferenceColumn &column,
               QWidget *parent = nullptr);

    db::DataSet *ODSet;
    TDBEdit *edName, *edOrder, *edText, *edTop, *edLeft, *edHeight, *edWidth, *edMask;
    TDBLookupCombo *cbType;
    TDBCheckBox *cbGrid, *cbRepl, *cbPanel, *cbLkp, *cbLkpOnly;
    QGroupBox *pnEx;
    QLineEdit *edEx;
    QPushButton *btFont, *btColor, *btLkp, *btOk, *btCancel;

    // Reads the column's FIELD row (upper-cased NAME), storing a new one or the derived type and
    // the foreign key's flags before the dialog shows. Errors reach the caller.
    void Prepare();
    void PanelRule();
    void LookupRule();
    void OkClick();
    void LookupClick();
    void reject() override;

    bool isForeignKey() const { return column_.Constraint_Type == QLatin1String("R"); }

private:
    db::Session &s_;
    int formId_;
    ReferenceColumn column_;
};

// Prepares the editor for the column of the book's FORM row and shows it modally.
void EditReferenceField(db::Session &s, db::DataSet &form, const ReferenceColumn &column);
