// Services of users, rights and menus to the other subsystems: the rights checks and the
// account's security identifier.
#pragma once

#include <QString>
#include <QVariant>
#include <functional>
#include <optional>

class QMenuBar;
struct ActingRight;

// Every check is asked of the server package QVT_FORM at the moment it is made; nothing is
// kept for a later check. A user holds a right granted to him (URIGHT) or to one of his roles
// (UROLERIGHT). Database errors reach the caller as db::DbError.

// The id of the right with SRIGHT.CODE = code; 0 when there is none.
int GetRightIdByCode(int code);
// Whether the named user (empty: the current user of the session) holds the right. With the
// own user registry and nobody logged in only the first administrator of an empty registry
// holds rights: every check answers true while USERS is empty and false once it has a row.
bool HasRightOfUser(int rightId, const QString &user);
// 1 when the current user holds the right, else 0.
int HasRight(int rightId);
// The current user's rights by their codes, read now in one call: the check answers for a code
// as HasRight(GetRightIdByCode(code)) answers at the moment of the reading, for the many rights
// one screen is built by.
std::function<bool(int code)> HeldRightsByCode();
// Why the current user may not act on a menu item now: "Нет права на пункт меню «name»" while he
// does not hold the item's right (ID_SRIGHT; null: none, which only a user holding every right
// has), empty while he does. Asked when the item acts, whichever way it was reached: a menu built
// before the right was taken away, a hot key, a kept choice.
QString MenuItemRefusal(const QVariant &rightId, const QString &itemName);
// The text of that refusal, for an item whose right is checked otherwise.
QString NoMenuItemRight(const QString &itemName);
// The right codes (SRIGHT.CODE) of the main window's fixed items.
namespace ItemRight {
enum Code : int {
    Background = 130,
    Settings = 140,
    SystemSettings = 141,
    CorrAccounts = 142,
    Gate = 143,
    BusinessRules = 144,
    MenuSettings = 145,
    SystemMenuKeys = 146,
    Steps = 147,
    ReceivedRecords = 148,
    DocumentForms = 149,
    ReferenceForms = 150,
    DayOpen = 160,
    DayClose = 170,
    Debugging = 180, // the macro debug mode and the database session trace
};
} // namespace ItemRight
// The right the windows a menu item opens act under: MenuItemRefusal, asked anew at each write.
ActingRight MenuItemRight(const QVariant &rightId, const QString &itemName);
// Whether the user may act on an item of a window's menu now: MenuItemRefusal said in a box;
// true while he holds the right.
bool MenuItemMayAct(const QVariant &rightId, const QString &itemName);
// A logged-in user whose only right is 10 (user administration).
bool IsOnlyUserAdmin();
// Whether the current user holds the administrator's powers, asked anew at every call as the
// rights are. With the own user registry: the administrator flag (SEEK) of his row as the
// registry holds it now (a deleted row holds none), unless right 10 is his only right (a user
// administrator of an older installation, whose flag only opened the user administration); while
// nobody is logged in, the first administrator of an empty registry. With a core-banking
// registry: the flag its login answered, under the same exception.
bool AdministratorPowers();
// Whether the current user administers the users of the own registry: he holds right 10 and is
// no administrator. Asked anew at every call.
bool IsUserAdministrator();
// Whether the current user may set or clear the administrator flag of the user (empty: a user
// being added): an administrator, for anybody but himself. A user administrator may not.
bool MaySetAdministratorFlag(const QString &login);
// The security identifier of the account running the process, in its S-1- text form: the SID
// the directory of a domain of the registry (DOMENS) keeps for the account's login (objectSid;
// "S-1-22-1-<uidNumber>" for a POSIX account there), else, for an account no such directory
// knows, the local account's "S-1-22-1-<uid>". Empty when the login cannot be read or a
// directory cannot be asked (the failure is logged).
QString CurrentUserSid();

// The digest of a user's password as USERS.PAROL keeps it: salted PBKDF2-HMAC-SHA256, and the
// check of a typed password against a kept digest, old unsalted MD5 digests included.
//
// The iteration count of new digests, and the least a kept digest may have to count as current:
// the default, which costs about 50 ms on a current machine. It is fixed when the program is
// linked (passworditerations.cpp, a file of its own); nothing at run time changes it. Only a test
// program, linking its own definition of PasswordIterations ahead of the library's, makes and
// takes digests at a test's pace.
inline constexpr int PasswordIterationsDefault = 100000;
int PasswordIterations();
// The one function every place that sets or checks a password of the user registry goes
// through. The password is the trimmed text in code page 1251; empty result when it holds a
// character 1251 lacks.
// - stored empty: a new digest "pbkdf2-sha256$N$salt$hash" with a fresh random salt (salt and
//   hash in lower-case hexadecimal);
// - stored a digest of that form: the digest of the password with the stored salt and count,
//   equal to stored exactly when the password is right;
// - stored anything else (an old MD5 digest): the old MD5 form.
// A stored digest that cannot be read gives an empty result.
QString PasswordDigest(const QString &password, const QString &stored = {});
// Whether the password is the one whose digest is stored (compared in constant time).
bool PasswordMatches(const QString &password, const QString &stored);
// Starts working out the digest of a password against a stored digest on a thread of its own,
// for a check known to come (a batch sign-in's); the next PasswordMatches takes it when it asks
// for the same two texts, and works its own out otherwise.
void PreparePasswordCheck(const QString &password, const QString &stored);
// The same with the stored digest read on that thread by readStored (a failure of it, or no
// digest, leaves nothing prepared), so that the check can be prepared before the caller has read
// the digest itself. readStored is let go on that thread once the digest is handed over, so that
// what it holds (a session it read with) is closed there after the digest, not before it.
void PreparePasswordCheck(const QString &password, std::function<QString()> readStored);
// Waits for a digest still being worked out ahead, or for its thread still letting go of its
// reading, and forgets it: the program calls it before it ends, while what that thread reads
// with (the database layer's connections) is still there.
void DropPreparedPasswordCheck();
// Whether the stored digest is of the current form with at least PasswordIterations rounds; an
// older or weaker one (a digest written with a lowered count) is rewritten when its user next
// proves his password.
bool PasswordDigestIsCurrent(const QString &stored);

// The logged-in user of the own user registry changes his password: the current one and the
// new one twice; a wrong current password changes nothing and says so.
void ChangeOwnPassword();
// The modal list of the programs at work on the installation; with right 90 chosen programs are
// asked to end. A database error of the list reaches the caller.
void ShowWorkUsers();
// This program's row among the programs at work on the installation (WORKUSERS), which the
// list of ShowWorkUsers reads: a thread of its own, on a session of its own, keeps it alive with
// the signed-on user (SetWorkBeatUser) and reads whether another program asked this one to end.
// StopWorkBeat ends the thread and takes the row away.
void StartWorkBeat(const QString &database, const QString &schema, const QString &user,
                   const QString &password);
void SetWorkBeatUser(const QString &userId);
// Called on the beat's thread, once, when another program's request to end is read (within about
// a second of being written), with its reason.
void SetWorkEndHook(std::function<void(const QString &)> hook);
void StopWorkBeat();
// A new password typed twice in the password dialog, without the current one, each entry at
// most maxLength characters; nothing when cancelled.
std::optional<QString> AskNewPassword(int maxLength);
// The modal window of the users of the installation and the rights, visa types and roles
// granted to each; with the own user registry also the users themselves.
void ShowUserAdministration();
// Reads the members of the directory group DOMENSGROUP.ID_DOMENSGROUP = groupId, gives every
// new member a USERS row and makes the group's memberships equal to the members read; commits
// when it succeeds, else undoes its own work. The protocol of what it did is also logged.
bool SyncDomainGroup(int groupId, QString &protocol);
// The refusal of a login another user holds: "Пользователь с таким логином уже есть".
QString LoginTakenText();
// USERS.DOMENSPAROL of a directory user: MD5 of the decimal id followed by the SID, which the
// login by SID computes again.
QString DomainPasswordDigest(qint64 userId, const QString &sid);

// The menu editor of one context (1 to 6; 0 the main menu's items), form (an NFORM id for 1 to
// 4, a FORM id for 5 and 6; 0 the general menus) and owner item (0: all owners); modal.
void ShowMenuItemsEditor(int context, int formId, int ownerId);
// The editor of the main menu's groups and items; modal.
void ShowMainMenuEditor();
// The tree of the fixed items of the main window's menu bar with their hot keys; modal.
void ShowBuiltInHotKeys(QMenuBar *mainMenu);
// Edits the NMKEY row of a window's fixed item: the SKEY text of the chosen key, "NONE" when
// saved without a key, empty when cancelled.
QString EditBuiltInMenuKey(int windowCode, const QString &itemName);
