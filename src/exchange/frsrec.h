// The reception rules: the list of record letters with their reception class, and the editor of
// one rule with its fields enabled by the class.
#pragma once

#include "core/core.h"
#include "forms/forms.h"

#include <QDialog>

class QComboBox;
class QLineEdit;
class QPushButton;

namespace db {
class DataSet;
}

// One rule: bound to the list's current row, which stays in edit or insert mode until "&ОК".
class TFedit_nrec : public QDialog {
    Q_OBJECT
public:
    TFedit_nrec(db::DataSet *ds, QWidget *parent = nullptr);

    // Opens the reference lists once and enables the controls of the rule's class.
    void FormCreate();
    // Validates, trims the macro names and posts; false (with the field named to the user)
    // when a field is missing.
    bool Button1Click();
    // The name of the first field the rule lacks, empty when it may be saved; clears the
    // fields its class does not use.
    QString CheckReceptionRule();

    QLineEdit *edLetter, *edMacroFile, *edMacroProc;
    QComboBox *lcClass, *lcSignCheck, *lcSignPost, *lcFrom, *lcToOk, *lcToFoo;
    QPushButton *Button1, *Button2;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    int classCode() const;
    void fill(QComboBox *box, const QString &table);
    void loadControls();

    db::DataSet *ds_;
    bool loading_ = false;
    bool listsOpen_ = false;
};

// The list "Настройка Приема".
class TForm_srec : public QDialog {
    Q_OBJECT
public:
    explicit TForm_srec(QWidget *parent = nullptr);
    ~TForm_srec() override;
    void FormCreate();
    void FormClose();
    void Button2Click(); // new
    void Button1Click(); // edit
    bool edit(const QString &caption);

    TFGrid *FGrid;
    db::DataSet *Tp_nrec;

private:
    bool closed_ = false;
};
