// The small editor of one row of the own user registry TfrmEdUser: login, name and the
// administrator flag (changed only by whoever may set it); a new user's first password is asked
// on OK.
#pragma once

#include <QDialog>
#include <QString>

class QCheckBox;
class QLineEdit;
class QPushButton;

class TfrmEdUser : public QDialog {
    Q_OBJECT
public:
    // isNew: a new user, the login editable; otherwise the user with the login, whose login
    // stays read-only. A database error of the reading reaches the caller.
    TfrmEdUser(QWidget *owner, bool isNew, const QString &login);

    // Checks and stores the row and commits; closes with OK once it is stored.
    void btSaveClick();

    QString login() const;
    QString name() const;
    // Whether OK met the user deleted by another program meanwhile (the editor closed then).
    bool userGone() const { return userGone_; }

    QLineEdit *edLogin = nullptr;
    QLineEdit *edName = nullptr;
    QCheckBox *cbAdmin = nullptr;
    QPushButton *btOk = nullptr;
    QPushButton *btCancel = nullptr;

private:
    bool store();
    bool isNew_;
    bool storedAdmin_ = false; // the flag as the row held it when the editor opened
    bool userGone_ = false;
};
