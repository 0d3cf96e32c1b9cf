// The drop-down reference of a form field: TfrmEdLkp, the editor of its NLKP row and of its
// field pairs (NLKPFL), and EditFormFieldLookup that opens it.
#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;
class QTabWidget;
class TDBEdit;
class TDBLookupCombo;
class TFGrid;

namespace db {
class DataSet;
class Session;
} // namespace db

class TfrmEdLkp : public QDialog {
    Q_OBJECT
public:
    // Asks about pending changes of the lookup row before closing.
    void reject() override;
    TfrmEdLkp(db::Session &s, qint64 formId, qint64 fieldId, const QString &refTable,
              const QString &refColumn, const QString &refField, QWidget *parent = nullptr);

    QTabWidget *PageControl1;
    TDBLookupCombo *cbTbl;
    TDBEdit *edFilter, *edOrder;
    TFGrid *FGrid1;
    QPushButton *btOk, *btExit, *btSave;
    db::DataSet *tbLkp, *tbLFld;

    // Reads the lookup row (creating it when the field has none) and its pairs. Throws AppError
    // when the referenced table of a foreign key has no reference book.
    void Prepare();
    // The lookup row may be saved: a reference book is chosen; otherwise the refusal is shown.
    bool CheckLookup();
    void SaveClick();
    void OkClick();
    void ExitClick();
    void NewPair();
    void EditPair();

    qint64 formId() const { return formId_; }
    qint64 fieldId() const { return fieldId_; }
    bool hasForeignKey() const { return !refTable_.isEmpty(); }
    const QString &refField() const { return refField_; }
    QVariant referenceBook() const;
    db::Session &session() const { return s_; }

protected:
    void keyPressEvent(QKeyEvent *e) override;

private:
    bool lookupPending() const;
    bool canDeletePair() const;
    db::Session &s_;
    qint64 formId_, fieldId_;
    QString refTable_, refColumn_, refField_;
};

// Opens the lookup editor of the field modally. refTable and refColumn: the field's foreign key
// as the field editor found it (empty when none). Errors reach the caller.
void EditFormFieldLookup(db::Session &s, qint64 formId, qint64 fieldId, const QString &refTable,
                         const QString &refColumn, const QString &refField);
