// The sign-in dialog of a crypto plug-in: the key user and the password, checked against the
// key permissions when NEEDCHKKEY is set.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

class TfrmSignInit : public QDialog {
    Q_OBJECT
public:
    explicit TfrmSignInit(int cryptoSysId, QWidget *parent = nullptr);

    // Shows the plug-in's description as the header and only the fields its login kind asks;
    // the key field proposes the one key the key permissions give the signed-on user.
    void prepare(const QString &info, int loginKind);
    // The OK handler; in batch it runs without the dialog being shown and reports to the log.
    void btOkClick(bool batch = false);

    QLabel *lbHeader;
    QLabel *lbUser;
    QLineEdit *edUser;
    QLabel *lbPassw;
    QLineEdit *edPassw;
    QPushButton *btOk;
    QPushButton *btExit;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeBelowHeader();
    void proposeUserKey();

    int cryptoSysId_;
    int shift_ = 0; // how far the controls stand below their places for a one-line header
};
