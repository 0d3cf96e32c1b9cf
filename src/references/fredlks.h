// TfrmEdLkS, the drop-down reference of a reference book's column: its LKP row (the looked-up
// book, filter) and its column pairs (LKPFL); and EditReferenceFieldLookup that opens it.
#pragma once

#include "forms/forms.h"

#include <QDialog>

class QLineEdit;

class TfrmEdLkS : public QDialog {
    Q_OBJECT
public:
    // constraintType "R": the column is part of a foreign key to refTable.refColumn.
    TfrmEdLkS(db::Session &s, int formId, qint64 fieldId, const QString &constraintType,
              const QString &refTable, const QString &refColumn, QWidget *parent = nullptr);

    QTabWidget *PageControl1;
    TDBLookupCombo *cbSpr;
    TDBEdit *edFilter;
    QLineEdit *edIndex;
    TFGrid *FGrid1;
    QPushButton *btOk, *btCancel, *btApply;
    db::DataSet *ODSLkp, *ODSLkpFl;

    // Reads the LKP row (storing a new one when the column has none) and its pairs. Throws
    // AppError when the referenced table of a foreign key belongs to no reference book.
    void Prepare();
    // True when the LKP row names a reference book; otherwise "Не указан справочник!".
    bool CheckLookupReferenceChosen();
    void ApplyClick();
    void OkClick();
    void CancelClick();
    void NewPair();
    void EditPair();

    int formId() const { return formId_; }
    qint64 fieldId() const { return fieldId_; }
    bool isForeignKey() const { return foreignKey_; }
    // The book under "Выпадающий справочник" (0 while none).
    int lookedUpForm() const;
    // The current pair joins the foreign-key column to itself: it stays.
    bool isKeyPair() const;
    db::Session &session() const { return s_; }

    void reject() override;

protected:
    void keyPressEvent(QKeyEvent *e) override;
    void closeEvent(QCloseEvent *e) override;

private:
    void pairRules();
    LookupRowCommands commands_;
    db::Session &s_;
    int formId_;
    qint64 fieldId_;
    bool foreignKey_;
    QString refTable_, refColumn_;
};

// Shows the lookup editor of the column modally; errors of its preparation reach the caller.
void EditReferenceFieldLookup(db::Session &s, int formId, qint64 fieldId,
                              const QString &constraintType, const QString &refTable,
                              const QString &refColumn);
