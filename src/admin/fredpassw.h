// The password dialog TfrmEdPassw: a new password asked twice, and for the own password also
// the current one.
#pragma once

#include <QDialog>
#include <functional>

class QLineEdit;
class QPushButton;

class TfrmEdPassw : public QDialog {
    Q_OBJECT
public:
    // askCurrent adds the field "Текущий пароль" and refuses an empty new password.
    explicit TfrmEdPassw(QWidget *owner = nullptr, bool askCurrent = false);

    // Accepts the dialog when both entries agree exactly and store, when set, has stored them;
    // otherwise says so and stays open with what was typed.
    void btOkClick();

    // Stores the entries at OK: false after it told the user why not (the dialog stays open).
    std::function<bool()> store;

    QLineEdit *edOld = nullptr; // only with askCurrent
    QLineEdit *ed1 = nullptr;
    QLineEdit *ed2 = nullptr;
    QPushButton *btOk = nullptr;
    QPushButton *btNo = nullptr;
};
