// Who works with the program: user registration over the three user registries, the login
// dialog TfrmLogin and the workstation lock.
#pragma once

#include <QDialog>
#include <functional>

class QLineEdit;
class QPushButton;

namespace db {
class Session;
}

class TfrmLogin : public QDialog {
    Q_OBJECT
public:
    explicit TfrmLogin(db::Session &session, QWidget *parent = nullptr);

    // The check behind OK: accepts the dialog when the user proved his identity, otherwise
    // leaves it open.
    void btOkClick();

    QLineEdit *edUser = nullptr;
    QLineEdit *edPsw = nullptr;
    QPushButton *btOk = nullptr;
    QPushButton *btCancel = nullptr;

    // The first show makes the dialog wide enough for its whole title as it stands then.
    void setVisible(bool visible) override;

    // The lock's dialog: only this user (his name fixed in edUser) unlocks; the first
    // administrator's (no name) unlocks at OK while the registry is empty, then only for an
    // administrator of it.
    void lockFor(const QString &user);

private:
    bool mayUnlock() const;

    db::Session &s_;
    bool locked_ = false;
    bool titleKept_ = false;
    QString lockedUser_;
};

// Registers the user at start or on re-registration; true when a user is registered
// (CurrentUserId, CurrentUserIsAdmin and, through the foreign interface, BankDay are set).
bool LoginUser(db::Session &session);
// A batch sign-in (/B): the digest of its password against its user's in the own registry is
// worked out from the start-up's beginning while the start-up goes on, for LoginUser to take. The
// user's row is read on a session of its own to the installation's database, which then goes to
// OpenStartSession; a sign-in that turns out not to go by the own registry leaves the digest
// unused.
void PrepareBatchSignIn();
// Opens the start-up's shared session: takes over the session the batch sign-in read the user's
// row on when it was opened with these logon values (waiting for that reading to end), and opens
// one otherwise. A database path is taken from the current directory.
void OpenStartSession(db::Session &s, const QString &database, const QString &schema,
                      const QString &user, const QString &password);
// Waits for the batch sign-in's digest still being worked out and closes a session of it the
// start-up did not take: before the program ends, while the database layer is still there.
void DropBatchSignInPreparation();

// Makes a small dialog of the sign-on and the day wide enough for its whole title beside the
// window's icon and buttons (a window manager shortens a title that does not fit: "Откр…е
// дня"). Called after the title and the layout are set.
void KeepTitleWhole(QDialog *dialog);

// Blocks the program behind the login dialog until the user who locked it proves his identity
// again: his windows stay open for him alone, so no other user unlocks them.
void LockWorkstation(db::Session &session);

// Replaces the modal run of the login dialog (tests): gets the dialog and answers its result
// as exec() would.
using LoginDialogRunner = std::function<int(TfrmLogin &)>;
void SetLoginDialogRunner(LoginDialogRunner runner);
