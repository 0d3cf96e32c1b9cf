// The drop-down reference of a form field: TfrmEdLkp, the editor of its NLKP row and of its
// field pairs (NLKPFL), and EditFormFieldLookup that opens it.
#pragma once

#include <QDialog>
#include <functional>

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

// The commands of a drop-down reference's editor over its lookup row, shared by the editors of
// form fields and of reference-book columns; check says whether the row names a reference book.
struct LookupRowCommands {
    db::DataSet *row = nullptr;
    QPushButton *apply = nullptr;
    std::function<bool()> check;
    bool pending() const;
    // "&Применить": posts a pending row the check allows, then the button goes off.
    void Apply() const;
    // "&ОК": closes at once without a pending row, else after the check and a successful post.
    void Ok(QDialog *dialog) const;
    // "О&тмена": "Запись изменена, сохранить?" for a pending row; closes unless the user stays,
    // the check refuses or the post fails.
    void Cancel(QDialog *dialog) const;
};
// "Не указан справочник!" in a box of the flags, then the first page and the box of the book.
void ShowNoLookupBook(QTabWidget *pages, QWidget *bookBox, const QString &caption, int flags);
// The pair grid of a lookup editor shows the own field, the looked-up field and both flags.
void ShowLookupPairColumns(TFGrid *grid);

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
    LookupRowCommands commands_;
    bool canDeletePair() const;
    db::Session &s_;
    qint64 formId_, fieldId_;
    QString refTable_, refColumn_, refField_;
};

// Opens the lookup editor of the field modally. refTable and refColumn: the field's foreign key
// as the field editor found it (empty when none). Errors reach the caller.
void EditFormFieldLookup(db::Session &s, qint64 formId, qint64 fieldId, const QString &refTable,
                         const QString &refColumn, const QString &refField);
