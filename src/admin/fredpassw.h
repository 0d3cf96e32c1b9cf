// The password dialog TfrmEdPassw: a new password asked twice, and for the own password also
// the current one.
#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

class TfrmEdPassw : public QDialog {
    Q_OBJECT
public:
    // askCurrent adds the field "Текущий пароль" and refuses an empty new password.
    explicit TfrmEdPassw(QWidget *owner = nullptr, bool askCurrent = false);

    // Accepts the dialog when both entries agree exactly; otherwise says so and stays open.
    void btOkClick();

    QLineEdit *edOld = nullptr; // only with askCurrent
    QLineEdit *ed1 = nullptr;
    QLineEdit *ed2 = nullptr;
    QPushButton *btOk = nullptr;
    QPushButton *btNo = nullptr;
};
