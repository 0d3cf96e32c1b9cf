// TfrmEdFld, the field editor of the designer: caption, type, flags, place, look, letter case,
// mask, editing rule, drop-down reference and macros of one storage field, with its enabling
// rules.
#pragma once

#include <QDialog>
#include <QList>
#include <QPair>
#include <QVariant>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QWidget;
class TfrmForm;
class TDBCheckBox;
class TDBEdit;
class TDBLookupCombo;
class TDBRadioGroup;

namespace db {
class Session;
}

// The containers of a form offered to its fields: those of the given kinds, in tree order, each
// as NAME (kind) indented by two blanks per level.
QList<QPair<QVariant, QString>> ContainerChoices(db::Session &s, qint64 formId,
                                                 const QList<int> &kinds);
// The columns of a table (in capitals) as choices: the name, and the name with its comment.
QList<QPair<QVariant, QString>> ColumnChoices(db::Session &s, const QString &table);
// The foreign key of a field's column: the referenced table and column, empty when none (also
// for an unregistered table or a vanished column).
QPair<QString, QString> FieldForeignKey(db::Session &s, const QVariant &tableId,
                                        const QString &column);

class TfrmEdFld : public QDialog {
    Q_OBJECT
public:
    // Closing in any way cancels the row's pending changes.
    void reject() override;
    explicit TfrmEdFld(TfrmForm &designer, QWidget *parent = nullptr);

    TDBEdit *edNum, *edName, *edText, *edLen, *edTop, *edLeft, *edHeight, *edWidth, *edSym,
        *edcFile, *edcProc, *edlFile, *edlProc;
    TDBLookupCombo *DBLookupComboBox1, *DBLookupComboBox2, *DBLookupComboBox3, *DBLCBEdit;
    TDBCheckBox *cbGrid, *cbSend, *cbSign, *cbVis, *cbTextUp, *cbIsReq, *cbLkp, *cbLkpOnly;
    TDBRadioGroup *DBRGReg, *DBRGEdit;
    QWidget *pnEx;
    QLineEdit *edEx;
    QPushButton *btFont, *btColor, *btLkp, *Button1, *Button2, *Button3, *Button4;

    bool hasForeignKey() const { return !refTable_.isEmpty(); }
    const QString &refTable() const { return refTable_; }
    const QString &refColumn() const { return refColumn_; }

    // The enabling rules, run when their control changes.
    void VisibilityRule();
    void LookupRule();
    void EditRule();
    void TypeRule();

    void OkClick();
    void ApplyClick();

protected:
    void showEvent(QShowEvent *e) override;

private:
    TfrmForm &designer_;
    QString refTable_, refColumn_;
};
