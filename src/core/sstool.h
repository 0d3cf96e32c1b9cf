// Small shared pieces of user interface: the modal editor base TModalForm, the refusal of an
// empty required field and the rejection-reason dialog.
#pragma once

#include <QDialog>
#include <QString>

class QPlainTextEdit;
class QPushButton;

// The base of the small modal record editors and lists: minimising one minimises the whole
// application instead of the window alone.
class TModalForm : public QDialog {
    Q_OBJECT
public:
    explicit TModalForm(QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override; // WMSysCommand
};

// "Не заполнено поле \"caption\"" with the title " Ошибка ", the error icon and OK.
void ShowFieldNotFilled(const QString &caption);

// The dialog that asks why a document is sent back.
class TscrMessage : public QDialog {
    Q_OBJECT
public:
    explicit TscrMessage(QWidget *parent = nullptr);
    QPlainTextEdit *memText = nullptr;
    QPushButton *btYes = nullptr;
    QPushButton *btNo = nullptr;
    // Every line of the memo followed by one blank.
    QString ReasonText() const;
};

// Asks the reason of a rejection. True when the user confirmed; reason then holds the text,
// otherwise it is emptied. A reason other than "0" is shown first.
bool AskRejectReason(QString &reason);
