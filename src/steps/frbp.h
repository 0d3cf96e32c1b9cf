// The business rules screen: visa types with the rules of the current type, and the two
// dialogs that edit one visa type and one rule.
#pragma once

#include "core/core.h"
#include "forms/forms.h"

#include <QDialog>

class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace db {
class DataSet;
}

// Keeps a multi-line editor's text within a number of characters, as typed or pasted.
void LimitPlainText(QPlainTextEdit *edit, int maxLength);

// One visa type: kind (visa or prohibition), name, blocked mark and comment of the current row
// of the visa type list. OK writes the values into the row, posts and commits it; a failure is
// shown and the dialog stays open with what was typed.
class TfrmEdVTp : public QDialog {
    Q_OBJECT
public:
    TfrmEdVTp(db::DataSet *ds, QWidget *parent = nullptr);
    void accept() override;

    QRadioButton *rbVisa, *rbBan;
    QButtonGroup *rgTyp;
    QLineEdit *edText;
    QCheckBox *cbBlk;
    QPlainTextEdit *memComment;
    QPushButton *btOk, *btCancel;

private:
    db::DataSet *ds_;
};

// One rule of a visa type: name, blocked mark and the rule's condition, which must parse.
class TfrmEdVRl : public QDialog {
    Q_OBJECT
public:
    TfrmEdVRl(db::DataSet *ds, QWidget *parent = nullptr);
    void accept() override;

    QLineEdit *edText;
    QCheckBox *cbBlk;
    QPlainTextEdit *memRules;
    QPushButton *btOk, *btCancel;

private:
    db::DataSet *ds_;
};

class TfrmBP : public QDialog {
    Q_OBJECT
public:
    explicit TfrmBP(QWidget *parent = nullptr);
    ~TfrmBP() override;

    // Opens both lists and loads the grids' layouts.
    void FormCreate();
    // Saves the layouts and the placement and closes the lists.
    void FormDestroy();
    // The rules follow the current visa type.
    void tbVTpAfterScroll();
    void btVAddClick();
    void btVEditClick();
    void btRAddClick();
    void btREditClick();
    // The dialogs on the current rows; true when they ended with OK. A row still being
    // inserted or edited when the dialog ends is cancelled.
    bool EditVisaType();
    bool EditVisaRule();

    db::DataSet *tbVTp, *tbVRl;
    TFGrid *FGrid2; // visa types
    TFGrid *FGrid1; // rules of the current visa type

private:
    qint64 currentType() const;
    bool destroyed_ = false;
};
