// The user administration window TfrmAdmin: the users of the installation and the rights,
// visa types and roles granted to the selected one.
#pragma once

#include <QDialog>
#include <QList>
#include <QString>

class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QRadioButton;
class QTableWidget;
class QTabWidget;
class QWidget;

// What a user of the own registry is, as the registry holds it at the moment of asking.
struct UserStanding {
    bool exists = false;             // the USERS row is there
    bool flag = false;               // SEEK
    bool userAdministration = false; // holds right 10, granted or through a role
    // The flag, unless right 10 is the user's only right.
    bool administrator = false;
    // Right 10 without being an administrator: adds, edits and deletes users.
    bool userAdministrator = false;
};
UserStanding StandingOf(const QString &login);
// Whether a user other than login is an administrator (role &UserStanding::administrator) or a
// user administrator (&UserStanding::userAdministrator) now.
bool AnotherUserIs(const QString &login, bool UserStanding::*role);
// Throws AppError with the Russian reason when a change of a user's flag or grants, made but not
// committed, altered his standing in a way nobody may: one's own, an administrator made by
// grants or a flag that makes none, the last administrator or user administrator lost.
void CheckStandingChange(const QString &login, const UserStanding &before,
                         const UserStanding &after);
// Locks every row of the user registry inside the caller's unit of work, in the order of the
// logins, until it ends: the change of a user's flag, grants or existence that follows is checked
// against the registry as it stands with the other administrators' changes committed or undone,
// so that two of them acting at once never leave the registry without an administrator or a user
// administrator. Every such change takes this lock first, so none of them waits for another in
// a circle.
void LockUserRegistry();
// The refusal of a change to a user whom another program deleted meanwhile.
QString UserDeletedMeanwhile(const QString &login);
// Writes what changed of the user's administrator flag, powers and right 10 to the operation log.
void LogStandingChange(const QString &login, const UserStanding &before, const UserStanding &after);

// One line of the rights list: the right and, on a per-currency line, the currency key.
struct TRightItem {
    qint64 right = 0;
    QString currency; // ID_SFI as text; empty on the right's plain line
};

// The find dialog of the user grid: a text and a direction, no case or whole-word options.
class TUserFindDialog : public QDialog {
    Q_OBJECT
public:
    explicit TUserFindDialog(QWidget *owner);
    QLineEdit *edText = nullptr;
    QRadioButton *rbUp = nullptr;
    QRadioButton *rbDown = nullptr;
    QPushButton *btFind = nullptr;
    bool down() const;
signals:
    void find();
};

class TfrmAdmin : public QDialog {
    Q_OBJECT
public:
    explicit TfrmAdmin(QWidget *owner);
    ~TfrmAdmin() override;

    // The window open in the process, for the user-list callback and the user editor.
    static TfrmAdmin *instance();

    void LoadLists();
    void LoadGrants(const QString &login);
    // Stores the ticks for the login; false when refused or failed (the ticks stay dirty).
    bool SaveGrants(const QString &login);
    void AddUserRow(const QString &login, const QString &name);
    bool EditUser(bool isNew);
    // Reads the users again, keeping the selected one when he is still there.
    void ReloadUsers();

    void btSaveClick();
    void btRestClick();
    void cbVisaClick();
    void btOpenClick();
    void btDelClick();
    void btAddClick();
    void sgUsrSelectCell(int newRow, int oldRow);
    void miFindClick();
    void fdUserFind();

    // The login of a grid row; empty for the caption row and for a blank row.
    QString loginAt(int row) const;
    QString currentLogin() const;
    int userCount() const { return count_; }
    bool dirty() const { return dirty_; }
    const QList<TRightItem> &rightItems() const { return rights_; }

    QTableWidget *sgUsr = nullptr;
    QTabWidget *pages = nullptr;
    QListWidget *cbRight = nullptr;
    QListWidget *cbVisa = nullptr;
    QListWidget *cbRole = nullptr;
    QWidget *grantSide = nullptr;
    QWidget *userButtons = nullptr;
    QPushButton *btOpen = nullptr;
    QPushButton *btAdd = nullptr;
    QPushButton *btDel = nullptr;
    QPushButton *btSave = nullptr;
    QPushButton *btRest = nullptr;
    TUserFindDialog *fdUser = nullptr;

protected:
    void done(int result) override;

private:
    void setDirty(bool dirty);
    void untickAll(QListWidget *list);
    void selectRow(int row);
    void fillCatalogues();
    void fillUsers();
    // Asks about unsaved ticks of the login and saves them on Yes.
    void askToSave(const QString &login);
    // Whether the current user may add, edit or delete users now; a refusal is said and logged
    // under the prefix.
    bool mayManageUsers(const QString &logPrefix);
    bool userGone_ = false; // the last save met a user deleted meanwhile

    int count_ = 0;
    int rowToSelect_ = 0;
    int searchRow_ = 0;
    bool administrator_ = false;     // the current user held the administrator's powers
    bool userAdministrator_ = false; // the current user administered users
    bool dirty_ = false;
    bool loading_ = false;
    bool closing_ = false;
    QList<TRightItem> rights_;
    QList<qint64> visas_;
    QList<qint64> roles_;
};
