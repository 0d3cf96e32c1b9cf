// The rights checks of the current user, each asked of QVT_FORM on the shared session at the
// moment it is needed, the account's security identifier, and the user administration window.
#include "fradmin.h"

#include "admin.h"
#include "core/core.h"
#include "db/dialect.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/unitrule.h"
#include "forms/forms.h"
#include "freduser.h"

#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScopedValueRollback>
#include <QSet>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <functional>
#include <unistd.h>

namespace {

// This is a value of the SRIGHT column CODE, not a row id. The rights functions take ids, so it
// goes through GetRightIdByCode first; onlyUserAdministration also compares it with the CODE
// column directly.
constexpr int UserAdminRightCode = 10;

// The queries and package calls below share this one session. A check made inside an open
// transaction therefore sees that transaction's own uncommitted rows, which SaveGrants relies on
// when it reads the standing after its writes.
db::Session &shared() {
    return DM->OSMain;
}

// A function of QVT_FORM under the working schema; a null answer counts as 0.
qint64 callFormFunction(const QString &function, const QVariantMap &args) {
    db::Session &s = shared();
    const db::PackageCall call =
        db::Packages::call(s, s.schema() + QStringLiteral(".QVT_FORM.") + function, args);
    // A null answer reads as "not held" for the yes/no functions and as id 0 for a code lookup.
    return call.result.isNull() ? 0 : call.result.toLongLong();
}

// Nobody is logged in to the own user registry: the first-administrator state,
// which holds only while the registry has no user at all.
bool firstAdministratorState() {
    // The table is counted at each call, so the state ends by itself once the first user has been
    // stored.
    db::Query q(shared());
    return q.scalar(QStringLiteral("select count(*) from ") + shared().schema() +
                    QStringLiteral(".USERS"))
               .toLongLong() == 0;
}

// Qt keeps override cursors on a stack, so each set needs its restore. Tying the pair to a scope
// restores the cursor on an early return or an exception as well.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

} // namespace

int GetRightIdByCode(int code) {
    return int(callFormFunction(QStringLiteral("GET_RIGHTID_BY_CODE"),
                                {{QStringLiteral("P_CODE"), code}}));
}

// An empty user is how HasRight asks about the current user. With the own registry and nobody
// logged in, the server is not asked: the answer is then the same for any right and depends only
// on whether the registry is empty.
bool HasRightOfUser(int rightId, const QString &user) {
    if (NOFERROWIN && CurrentUserId.isEmpty())
        return firstAdministratorState();
    // Any non-zero answer counts as holding the right.
    return callFormFunction(
               QStringLiteral("GET_RIGHT_BY_USER"),
               {{QStringLiteral("P_IDSRIGHT"), rightId}, {QStringLiteral("P_USER"), user}}) != 0;
}

int HasRight(int rightId) {
    return HasRightOfUser(rightId, QString()) ? 1 : 0;
}

// Gives an empty text when the item may be used and the refusal otherwise, so callers test for
// emptiness. A null right id is asked as right 0 and is not taken as "no right needed".
QString MenuItemRefusal(const QVariant &rightId, const QString &itemName) {
    if (HasRight(rightId.isNull() ? 0 : rightId.toInt()) != 0)
        return {};
    return NoMenuItemRight(itemName);
}

QString NoMenuItemRight(const QString &itemName) {
    return QStringLiteral("Нет права на пункт меню «%1»").arg(itemName);
}

// Hands over the check itself instead of its result. Right id and name are copied into the
// closure, so it does not depend on the caller's variables, and the right is asked again whenever
// the closure runs.
ActingRight MenuItemRight(const QVariant &rightId, const QString &itemName) {
    return {[rightId, itemName] { return MenuItemRefusal(rightId, itemName); }};
}

// The variant with a message box: a refusal is shown here, so the caller just stops on false.
bool MenuItemMayAct(const QVariant &rightId, const QString &itemName) {
    const QString refusal = MenuItemRefusal(rightId, itemName);
    if (refusal.isEmpty())
        return true;
    forms::Box(refusal, QStringLiteral("Сообщение"), forms::BoxOk | forms::BoxError);
    return false;
}

// Meant for testing many codes in a row: one server call fetches the held codes and the returned
// function answers from memory. The result is a snapshot, so a right granted or withdrawn
// afterwards shows only after a new call.
std::function<bool(int code)> HeldRightsByCode() {
    if (NOFERROWIN && CurrentUserId.isEmpty()) {
        // Counted once and captured, so that the returned function needs no query per code.
        const bool first = firstAdministratorState();
        return [first](int) { return first; };
    }
    db::Session &s = shared();
    const db::PackageCall call =
        db::Packages::call(s, s.schema() + QStringLiteral(".QVT_FORM.GET_RIGHT_CODES_BY_USER"),
                           {{QStringLiteral("P_USER"), QString()}});
    // A non-zero result stands for every code, and the cursor is not read in that case.
    if (call.result.toLongLong() != 0)
        return [](int) { return true; };
    // Holds codes, not right ids: the returned function must be asked with the CODE of a right. A
    // missing or empty cursor leaves the set empty, and every code is then refused.
    QSet<int> held;
    for (const QVector<QVariant> &row : call.cursors.value(QStringLiteral("CCODE")).rows)
        held.insert(row.value(0).toInt());
    return [held](int code) { return held.contains(code); };
}

namespace {

// Whether right 10 is the only right a user holds, each right asked through holds.
bool onlyUserAdministration(const std::function<bool(int)> &holds) {
    // Asked first because it settles most of the work cheaply: without right 10 the answer is
    // already no, and the other rights need not be read.
    if (!holds(GetRightIdByCode(UserAdminRightCode)))
        return false;
    // What follows may take one server call per remaining right.
    WaitCursor hourglass;
    db::Query q(shared(), QStringLiteral(" select r.id_sright from ") + shared().schema() +
                              QStringLiteral(".sright r where r.code != :CODE"));
    q.bind(QStringLiteral("CODE"), UserAdminRightCode);
    q.execute();
    // The ids are collected before any of them is checked, because holds makes further calls on
    // the same session and should not run in the middle of this result.
    QList<int> others;
    while (q.next())
        others << q.field(0).toInt();
    // The first other right found decides. If right 10 is the sole row of the table, the loop is
    // empty and the answer is yes.
    for (int id : others) {
        if (holds(id))
            return false;
    }
    return true;
}

// Whether the named user holds the right, as the server answers for him by name.
bool userHolds(const QString &login, int rightId) {
    // Asks the server directly, without the empty-registry shortcut of HasRightOfUser, because the
    // question is about a named user and not about who is logged in.
    return callFormFunction(
               QStringLiteral("GET_RIGHT_BY_USER"),
               {{QStringLiteral("P_IDSRIGHT"), rightId}, {QStringLiteral("P_USER"), login}}) != 0;
}

} // namespace

// With nobody logged in the answer is no, and the server is not asked.
bool IsOnlyUserAdmin() {
    return !CurrentUserId.isEmpty() &&
           onlyUserAdministration([](int id) { return HasRight(id) != 0; });
}

// Works out a user's standing from his SEEK flag and his rights. With SEEK 1 and right 10 alone he
// is a user administrator; with SEEK 1, right 10 and one more right he is an administrator; with
// SEEK 0 and right 10 he is a user administrator. The two roles exclude each other. An empty or
// unknown login returns the untouched default.
UserStanding StandingOf(const QString &login) {
    UserStanding st;
    if (login.isEmpty())
        return st;
    db::Query q(shared(), QStringLiteral("select u.SEEK from ") + shared().schema() +
                              QStringLiteral(".users u where u.USERNICK = :USERNICK"));
    q.bind(QStringLiteral("USERNICK"), login);
    q.execute();
    if (!q.next())
        return st;
    st.exists = true;
    st.flag = q.field(0).toInt() != 0;
    st.userAdministration = userHolds(login, GetRightIdByCode(UserAdminRightCode));
    const auto holds = [&login](int id) { return userHolds(login, id); };
    // The costly walk over all other rights runs just for a user who has both the flag and right
    // 10; in the other cases the flag alone decides.
    st.administrator = st.flag && !(st.userAdministration && onlyUserAdministration(holds));
    st.userAdministrator = st.userAdministration && !st.administrator;
    return st;
}

// Tells whether a user other than login has the role, which is passed as a pointer to the
// UserStanding member. For administrators the select is narrowed to SEEK <> 0, since StandingOf
// gives that role to flagged users alone. A user administrator may have SEEK 0, so there the whole
// registry is walked.
bool AnotherUserIs(const QString &login, bool UserStanding::*role) {
    db::Query q(shared(),
                QStringLiteral("select u.USERNICK from ") + shared().schema() +
                    QStringLiteral(".users u where u.USERNICK <> :USERNICK") +
                    (role == &UserStanding::administrator ? QStringLiteral(" and u.SEEK <> 0")
                                                          : QString()) +
                    QStringLiteral(" order by u.USERNICK"));
    q.bind(QStringLiteral("USERNICK"), login);
    q.execute();
    // Names are read to the end first, because StandingOf runs its own queries on the same
    // session.
    QStringList others;
    while (q.next())
        others << q.field(0).toString();
    // Stops at the first match; each user tried costs several server calls.
    for (const QString &other : others) {
        if (StandingOf(other).*role)
            return true;
    }
    return false;
}

// Outside the own registry the login's administrator mark counts, unless right 10 is all the user
// holds. In the own registry the standing is read from the database at each call, so asking again
// under LockUserRegistry gives the state that holds there.
bool AdministratorPowers() {
    if (!NOFERROWIN)
        return CurrentUserIsAdmin && !IsOnlyUserAdmin();
    if (CurrentUserId.isEmpty())
        return firstAdministratorState();
    return StandingOf(CurrentUserId).administrator;
}

// Applies to the own registry alone. An empty current user gets the default standing, so callers
// that admit the first administrator test for the empty login themselves.
bool IsUserAdministrator() {
    return NOFERROWIN && StandingOf(CurrentUserId).userAdministrator;
}

// Nobody changes his own flag. The empty login is tested separately because for the first
// administrator CurrentUserId is empty too, and the comparison alone would refuse him.
bool MaySetAdministratorFlag(const QString &login) {
    return AdministratorPowers() && (login.isEmpty() || login != CurrentUserId);
}

// ---------------------------------------------------------------------------------------------
// User administration

namespace {

// Counted in QString characters: a login of 32 passes, one of 33 is refused on saving and shown
// without grants on loading.
constexpr int LoginMaxLength = 32;
const QString ErrorCaption = QStringLiteral(" Ошибка ");
// The window that receives rows from UserListCallback. LoadLists sets it and the destructor clears
// it; the pointer does not own the window.
TfrmAdmin *adminWindow = nullptr;

const QString NoUserAdministration = QStringLiteral("Нет права администрирования пользователей");
const QString NoAdministratorPowers = QStringLiteral("Нет полномочий администратора");
const QString OwnAccountDeletion = QStringLiteral("Свою учетную запись удалить нельзя");
const QString LastUserDeletion = QStringLiteral("Нельзя удалить последнего пользователя");
const QString LastAdministratorDeletion =
    QStringLiteral("Нельзя удалить последнего администратора");
const QString LastUserAdministratorDeletion =
    QStringLiteral("Нельзя удалить последнего администратора пользователей");
const QString OwnPowersChange = QStringLiteral(
    "Свои полномочия администратора и право администрирования пользователей изменить нельзя");
// Thrown by CheckStandingChange when changed grants alone, with the flag untouched, would turn a
// user into an administrator.
const QString GrantsMakeNoAdministrator =
    QStringLiteral("Права не сохранены: с ними пользователь стал бы администратором. "
                   "Администратора назначает признак «Администратор»");

// A refusal of the user administration: said and written to the operation log.
void refuse(const QString &logPrefix, const QString &text) {
    // The log line carries the prefix naming the operation; the message to the user has the bare
    // text.
    LogMessage(logPrefix + text);
    MessageOrLog(text, ErrorCaption, MbIconError);
}

QString bracketed(const QString &login) {
    return QLatin1Char('<') + LogEscaped(login) + QLatin1Char('>');
}

} // namespace

// Compares the standing before and after a change and throws AppError when the change is not
// allowed. It has to run after the writes but before the commit, with the registry locked, so that
// a throw skips the commit and the answers about other users still hold when it happens.
void CheckStandingChange(const QString &login, const UserStanding &before,
                         const UserStanding &after) {
    // The userAdministrator role needs no comparison of its own, as it follows from
    // userAdministration and administrator.
    if (before.flag == after.flag && before.userAdministration == after.userAdministration &&
        before.administrator == after.administrator)
        return;
    // Stands before the other rules, so a change to one's own powers is refused whichever way it
    // goes.
    if (login == CurrentUserId)
        throw AppError(OwnPowersChange);
    // Example: a user with the flag and right 10 alone is no administrator. Ticking a second
    // right, or unticking right 10, would make him one although nobody touched the flag.
    if (!before.administrator && after.administrator && before.flag == after.flag)
        throw AppError(GrantsMakeNoAdministrator);
    // The opposite case: the flag is newly set, but right 10 is still his only right, so the flag
    // would have no effect.
    if (!before.flag && after.flag && !after.administrator)
        throw AppError(QStringLiteral("Пользователь, чье единственное право — администрирование "
                                      "пользователей, администратором не становится"));
    // AnotherUserIs leaves this login out, so the rows already changed for him do not influence
    // the answer.
    if (before.administrator && !after.administrator &&
        !AnotherUserIs(login, &UserStanding::administrator))
        throw AppError(QStringLiteral("Нельзя лишить полномочий последнего администратора"));
    // Becoming a full administrator also ends the userAdministrator role, so this rule can stop a
    // promotion as well as the loss of right 10.
    if (before.userAdministrator && !after.userAdministrator &&
        !AnotherUserIs(login, &UserStanding::userAdministrator))
        throw AppError(QStringLiteral("Нельзя лишить права администрирования пользователей "
                                      "последнего администратора пользователей"));
}

QString UserDeletedMeanwhile(const QString &login) {
    return QStringLiteral("Пользователь ") + login + QStringLiteral(" удален другим пользователем");
}

// Locks the rows of all users, so that checks such as "is there another administrator" stay true
// until the caller commits. It must be called inside a transaction, before the standings are read.
// The fixed order by USERNICK makes concurrent callers take the rows in the same sequence and so
// wait for one another instead of deadlocking.
void LockUserRegistry() {
    db::Session &s = shared();
    db::Query q(s, QStringLiteral("select u.USERNICK from ") + s.schema() +
                       QStringLiteral(".users u order by u.USERNICK") +
                       s.dialect().forUpdate(false));
    q.execute();
    // The rows are fetched to the end for the sake of the lock alone, since a database may lock a
    // row only when it is read.
    while (q.next()) {
    }
}

// To be called after the commit, so that the log does not report a change that was rolled back.
void LogStandingChange(const QString &login, const UserStanding &before,
                       const UserStanding &after) {
    if (before.flag != after.flag)
        LogMessage(after.flag ? QStringLiteral("Пользователю ") + bracketed(login) +
                                    QStringLiteral(" установлен признак «Администратор»")
                              : QStringLiteral("У пользователя ") + bracketed(login) +
                                    QStringLiteral(" снят признак «Администратор»"));
    if (before.userAdministration != after.userAdministration)
        LogMessage(after.userAdministration
                       ? QStringLiteral("Пользователю ") + bracketed(login) +
                             QStringLiteral(" дано право администрирования пользователей")
                       : QStringLiteral("У пользователя ") + bracketed(login) +
                             QStringLiteral(" отнято право администрирования пользователей"));
    // Covers a loss of powers through grants alone. Example: a flagged user with right 10 and one
    // other right loses the other one; right 10 is then all he has. When the flag itself changed,
    // the first message has already told it.
    if (before.administrator && !after.administrator && before.flag == after.flag)
        LogMessage(QStringLiteral("Пользователь ") + bracketed(login) +
                   QStringLiteral(" лишен полномочий администратора"));
}

namespace {

QString table(const char *name) {
    return shared().schema() + QLatin1Char('.') + QLatin1String(name);
}

// A login the grant tables cannot hold whole: refused instead of cut to a prefix another user
// may share.
bool loginTooLong(const QString &login) {
    // Tells the user itself, so the caller just returns.
    if (login.size() <= LoginMaxLength)
        return false;
    MessageOrLog(QStringLiteral("Логин длиннее 32 символов"), ErrorCaption, MbIconError);
    return true;
}

// The user lists of the core-banking libraries call back without any context.
void UserListCallback(const char *login, const char *name) {
    // The callback has no parameter for the receiver, hence the file-wide pointer. Without a
    // window the row is dropped.
    if (!adminWindow)
        return;
    // A null name or login from the library becomes empty text.
    QByteArray ansiName(name ? name : "");
    // Only the list of PostingEngineListUsers arrives here with both flags off, and of its two
    // texts just the name is converted from OEM.
    if (!NOFERROWIN && !FRNABS)
        ansiName = OemToAnsi(ansiName);
    adminWindow->AddUserRow(AnsiToText(QByteArray(login ? login : "")), AnsiToText(ansiName));
}

// Creating the item with the list as parent appends it. Setting the check state emits itemChanged,
// so callers keep loading_ set while they add lines, or the window would count the lines as edits.
QListWidgetItem *checkLine(QListWidget *list, const QString &text) {
    auto *item = new QListWidgetItem(text, list);
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
    item->setCheckState(Qt::Unchecked);
    return item;
}

bool ticked(const QListWidget *list, int line) {
    return list->item(line)->checkState() == Qt::Checked;
}

QListWidget *checkList(QWidget *parent, const char *name) {
    auto *list = new QListWidget(parent);
    list->setObjectName(QLatin1String(name));
    return list;
}

// Runs one statement with named binds in the caller's transaction; it does not commit.
void runBound(const QString &sql, const QVariantMap &binds) {
    db::Query q(shared(), sql);
    for (auto it = binds.begin(); it != binds.end(); ++it) {
        // Null values take a separate call. A plain grant, stored without a currency, arrives here
        // with a null FIID.
        if (it.value().isNull())
            q.bindNull(it.key());
        else
            q.bind(it.key(), it.value());
    }
    q.execute();
}

} // namespace

// The dialog only collects the sample and the direction and emits find; the search itself is done
// by TfrmAdmin::fdUserFind. It stays open after a search, so the button can be pressed repeatedly.
TUserFindDialog::TUserFindDialog(QWidget *owner) : QDialog(owner) {
    setObjectName(QStringLiteral("fdUser"));
    setWindowTitle(QStringLiteral("Найти"));
    auto *layout = new QHBoxLayout(this);
    auto *left = new QVBoxLayout;
    auto *line = new QHBoxLayout;
    line->addWidget(new QLabel(QStringLiteral("Образец:"), this));
    edText = new QLineEdit(this);
    edText->setObjectName(QStringLiteral("edText"));
    line->addWidget(edText);
    left->addLayout(line);
    auto *direction = new QGroupBox(QStringLiteral("Направление"), this);
    auto *dl = new QHBoxLayout(direction);
    rbUp = new QRadioButton(QStringLiteral("Вверх"), direction);
    rbDown = new QRadioButton(QStringLiteral("Вниз"), direction);
    rbDown->setChecked(true);
    dl->addWidget(rbUp);
    dl->addWidget(rbDown);
    left->addWidget(direction);
    layout->addLayout(left);
    auto *right = new QVBoxLayout;
    btFind = new QPushButton(QStringLiteral("Найти далее"), this);
    // As the default button it also answers Enter in the sample field.
    btFind->setDefault(true);
    auto *btClose = new QPushButton(QStringLiteral("Отмена"), this);
    right->addWidget(btFind);
    right->addWidget(btClose);
    right->addStretch();
    layout->addLayout(right);
    connect(btFind, &QPushButton::clicked, this, &TUserFindDialog::find);
    connect(btClose, &QPushButton::clicked, this, &QDialog::reject);
}

bool TUserFindDialog::down() const {
    return rbDown->isChecked();
}

// Builds the widgets and connects them but reads no data. LoadLists has to be called before the
// window is shown, and it decides which side and which buttons are visible.
TfrmAdmin::TfrmAdmin(QWidget *owner) : QDialog(owner) {
    setObjectName(QStringLiteral("frmAdmin"));
    setWindowTitle(QStringLiteral("Пользователи системы"));
    auto *layout = new QHBoxLayout(this);

    auto *left = new QVBoxLayout;
    sgUsr = new QTableWidget(this);
    sgUsr->setObjectName(QStringLiteral("sgUsr"));
    sgUsr->setColumnCount(2);
    // Row 0 serves as the heading, since the real header is hidden, and row 1 is the first user or
    // a blank line. User n therefore sits in row n.
    sgUsr->setRowCount(2);
    sgUsr->horizontalHeader()->hide();
    sgUsr->verticalHeader()->hide();
    sgUsr->horizontalHeader()->setStretchLastSection(true);
    sgUsr->setEditTriggers(QAbstractItemView::NoEditTriggers);
    sgUsr->setSelectionBehavior(QAbstractItemView::SelectRows);
    sgUsr->setSelectionMode(QAbstractItemView::SingleSelection);
    sgUsr->setContextMenuPolicy(Qt::CustomContextMenu);
    auto *popup = new QMenu(this);
    QAction *miFind = popup->addAction(QStringLiteral("&Найти"));
    miFind->setObjectName(QStringLiteral("miFind"));
    miFind->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    // Adding the action to the dialog too makes Ctrl+F work while the popup menu is closed.
    addAction(miFind);
    connect(miFind, &QAction::triggered, this, &TfrmAdmin::miFindClick);
    connect(sgUsr, &QWidget::customContextMenuRequested, this,
            [this, popup](const QPoint &at) { popup->popup(sgUsr->viewport()->mapToGlobal(at)); });
    // The previous row is passed along because unsaved ticks belong to the user being left.
    connect(sgUsr, &QTableWidget::currentCellChanged, this,
            [this](int row, int, int previous, int) { sgUsrSelectCell(row, previous); });
    connect(sgUsr, &QTableWidget::cellDoubleClicked, this, [this] { btOpenClick(); });
    left->addWidget(sgUsr);
    userButtons = new QWidget(this);
    auto *ub = new QHBoxLayout(userButtons);
    ub->setContentsMargins(0, 0, 0, 0);
    btOpen = new QPushButton(QStringLiteral("Открыть"), userButtons);
    btAdd = new QPushButton(QStringLiteral("Добавить"), userButtons);
    btDel = new QPushButton(QStringLiteral("Удалить"), userButtons);
    for (auto [button, name] : {std::pair{btOpen, "btOpen"}, {btAdd, "btAdd"}, {btDel, "btDel"}}) {
        button->setObjectName(QLatin1String(name));
        ub->addWidget(button);
    }
    left->addWidget(userButtons);
    layout->addLayout(left, 1);

    grantSide = new QWidget(this);
    auto *right = new QVBoxLayout(grantSide);
    right->setContentsMargins(0, 0, 0, 0);
    pages = new QTabWidget(grantSide);
    cbRight = checkList(pages, "cbRight");
    cbVisa = checkList(pages, "cbVisa");
    cbRole = checkList(pages, "cbRole");
    pages->addTab(cbRight, QStringLiteral("Полномочия"));
    pages->addTab(cbVisa, QStringLiteral("Визы"));
    pages->addTab(cbRole, QStringLiteral("Роли"));
    right->addWidget(pages);
    auto *gb = new QHBoxLayout;
    btSave = new QPushButton(QStringLiteral("Сохранить"), grantSide);
    btSave->setObjectName(QStringLiteral("btSave"));
    btRest = new QPushButton(QStringLiteral("Восстановить"), grantSide);
    btRest->setObjectName(QStringLiteral("btRest"));
    gb->addStretch();
    gb->addWidget(btSave);
    gb->addWidget(btRest);
    right->addLayout(gb);
    layout->addWidget(grantSide, 1);

    for (QListWidget *list : {cbRight, cbVisa, cbRole})
        connect(list, &QListWidget::itemChanged, this, [this] {
            // Ticks set by the program while lists or grants load are not edits of the user and
            // must not enable the save button.
            if (!loading_)
                cbVisaClick();
        });
    connect(btSave, &QPushButton::clicked, this, &TfrmAdmin::btSaveClick);
    connect(btRest, &QPushButton::clicked, this, &TfrmAdmin::btRestClick);
    connect(btOpen, &QPushButton::clicked, this, &TfrmAdmin::btOpenClick);
    connect(btAdd, &QPushButton::clicked, this, &TfrmAdmin::btAddClick);
    connect(btDel, &QPushButton::clicked, this, &TfrmAdmin::btDelClick);

    // A child of this window, so Qt deletes it together with the window.
    fdUser = new TUserFindDialog(this);
    connect(fdUser, &TUserFindDialog::find, this, &TfrmAdmin::fdUserFind);
    resize(760, 480);
}

TfrmAdmin::~TfrmAdmin() {
    // A newer window may have taken the pointer over by now; in that case it is left alone.
    if (adminWindow == this)
        adminWindow = nullptr;
}

TfrmAdmin *TfrmAdmin::instance() {
    return adminWindow;
}

// Valid rows run from 1 to count_. With count_ 3, rows -1, 0 and 4 give an empty login, and so
// does the blank row 1 of an empty list, where count_ is 0. Callers take the empty login to mean
// "no user".
QString TfrmAdmin::loginAt(int row) const {
    if (row < 1 || row > count_)
        return {};
    const QTableWidgetItem *item = sgUsr->item(row, 0);
    return item ? item->text() : QString();
}

QString TfrmAdmin::currentLogin() const {
    return loginAt(sgUsr->currentRow());
}

// Keeps the flag and both buttons in step, so dirty_ should be changed through here.
void TfrmAdmin::setDirty(bool dirty) {
    dirty_ = dirty;
    btSave->setEnabled(dirty);
    btRest->setEnabled(dirty);
}

// Each state that changes emits itemChanged, so the caller sets loading_ around the call.
void TfrmAdmin::untickAll(QListWidget *list) {
    for (int i = 0; i < list->count(); ++i)
        list->item(i)->setCheckState(Qt::Unchecked);
}

// Fills the window in a fixed order: rights of the current user, heading, catalogues, users, then
// the grants of the selected user. The catalogues must come before the grants, because a tick is
// placed by its line number in them.
void TfrmAdmin::LoadLists() {
    LogFormat("%s", "Вход в меню Полномочия пользователей");
    // Must be set before fillUsers, whose library callbacks find the window through it.
    adminWindow = this;
    // Both sides start hidden and are shown by role, so a user without either role sees the list
    // alone.
    grantSide->hide();
    userButtons->hide();
    // A user administrator adds, edits and deletes users; an administrator grants rights and
    // opens a user to set or clear his administrator flag.
    const bool loggedIn = !CurrentUserId.isEmpty();
    // These two members shape the window and are a snapshot. The operations ask again when they
    // run, because rights may change while the window is open.
    administrator_ = loggedIn && AdministratorPowers();
    userAdministrator_ = loggedIn && !administrator_ && IsUserAdministrator();
    btAdd->setVisible(!administrator_);
    btDel->setVisible(!administrator_);
    if (userAdministrator_) {
        userButtons->show();
    } else if (administrator_) {
        grantSide->show();
        userButtons->show();
    }
    // Users can be edited in the own registry alone; lists from the other two sources are
    // read-only here.
    if (!NOFERROWIN || FRNABS)
        userButtons->hide();

    setDirty(false);
    count_ = 0;
    loading_ = true;
    sgUsr->setRowCount(2);
    sgUsr->setItem(0, 0, new QTableWidgetItem(QStringLiteral("Логин")));
    sgUsr->setItem(0, 1, new QTableWidgetItem(QStringLiteral("Имя")));
    for (int c = 0; c < 2; ++c) {
        sgUsr->item(0, c)->setFlags(Qt::ItemIsEnabled);
        sgUsr->item(0, c)->setBackground(palette().button());
    }
    loading_ = false;
    rowToSelect_ = 0;

    fillCatalogues();
    {
        // AddUserRow moves the current cell for each user. Without the guard every move would load
        // that user's grants. The rollback object resets the flag even if fillUsers throws.
        const QScopedValueRollback<bool> loading(loading_, true);
        fillUsers();
    }

    // selectRow keeps the table's signals blocked, so the grants have to be loaded explicitly.
    // When the current user is not listed, the row is 0: nothing is selected and LoadGrants just
    // clears the ticks.
    selectRow(rowToSelect_);
    LoadGrants(loginAt(rowToSelect_));
}

// Takes the users from one of three sources, with FRNABS tested first. The library sources deliver
// their rows through UserListCallback; the own registry is read by a query. All of them end in
// AddUserRow.
void TfrmAdmin::fillUsers() {
    if (FRNABS) {
        // The library may not provide this function; the list then stays empty.
        if (FrnAbsFunctions.FrnABSGetUsers)
            FrnAbsFunctions.FrnABSGetUsers(UserListCallback);
    } else if (NOFERROWIN) {
        // Nobody logged in: only the first administrator of an empty registry manages it.
        const bool firstAdministrator = CurrentUserId.isEmpty() && firstAdministratorState();
        db::Query q(shared(), QStringLiteral("select t.* from ") + table("users") +
                                  QStringLiteral(" t order by t.usernick"));
        q.execute();
        QList<std::pair<QString, QString>> users;
        while (q.next())
            users.append({q.field(QStringLiteral("USERNICK")).toString(),
                          q.field(QStringLiteral("USERNAME")).toString()});
        for (const auto &[login, name] : users)
            AddUserRow(login, name);
        // LoadLists grants both roles to logged-in users only, so it has left these panels hidden
        // for the first administrator.
        if (firstAdministrator) {
            grantSide->show();
            userButtons->show();
        }
    } else {
        PostingEngineListUsers(UserListCallback);
    }
}

// Builds the three check lists together with rights_, visas_ and roles_. Line i of a list belongs
// to element i of its vector, and both loading and saving rely on that, so a line and its element
// must be added together.
void TfrmAdmin::fillCatalogues() {
    loading_ = true;
    cbRight->clear();
    cbVisa->clear();
    cbRole->clear();
    rights_.clear();
    visas_.clear();
    roles_.clear();
    // Read once in advance, because the same currency lines are repeated under each right that is
    // divided by currency.
    QList<std::pair<qint64, QString>> currencies;
    {
        db::Query q(shared(), QStringLiteral("select t.* from ") + table("sfi") +
                                  QStringLiteral(" t order by t.code"));
        q.execute();
        while (q.next())
            currencies.append({q.field(QStringLiteral("ID_SFI")).toLongLong(),
                               q.field(QStringLiteral("CODE")).toString()});
    }
    db::Query q(shared(), QStringLiteral("select t.* from ") + table("sright") +
                              QStringLiteral(" t order by t.code"));
    q.execute();
    while (q.next()) {
        const qint64 right = q.field(QStringLiteral("ID_SRIGHT")).toLongLong();
        // The plain line of the right has an empty currency. Example: right 7 with a non-zero RAZR
        // and currencies 1 and 2 takes three lines: (7, ""), (7, "1") and (7, "2").
        rights_.append({right, QString()});
        checkLine(cbRight, q.field(QStringLiteral("TEXT")).toString());
        if (q.field(QStringLiteral("RAZR")).toInt() == 0)
            continue;
        for (const auto &[id, code] : currencies) {
            rights_.append({right, QString::number(id)});
            checkLine(cbRight, QStringLiteral("  ") + code);
        }
    }
    db::Query v(shared(), QStringLiteral("select t.* from ") + table("nvtyp") +
                              QStringLiteral(" t order by t.ID_NVTYP"));
    v.execute();
    while (v.next()) {
        visas_.append(v.field(QStringLiteral("ID_NVTYP")).toLongLong());
        checkLine(cbVisa, v.field(QStringLiteral("TEXT")).toString());
    }
    db::Query r(shared(), QStringLiteral("select t.* from ") + table("urole") +
                              QStringLiteral(" t order by t.code"));
    r.execute();
    while (r.next()) {
        roles_.append(r.field(QStringLiteral("ID_UROLE")).toLongLong());
        checkLine(cbRole, r.field(QStringLiteral("TEXT")).toString());
    }
    loading_ = false;
}

// Appends a user and makes him current. During a fill loading_ suppresses the selection handler;
// after a user has been added by hand it runs, offers to save the previous user's ticks and loads
// the new user's grants.
void TfrmAdmin::AddUserRow(const QString &login, const QString &name) {
    // Counted first, so count_ is also the new row's number: the third user goes into row 3 of a
    // table of 4 rows.
    ++count_;
    sgUsr->setRowCount(count_ + 1);
    sgUsr->setItem(count_, 0, new QTableWidgetItem(login));
    sgUsr->setItem(count_, 1, new QTableWidgetItem(name));
    sgUsr->setCurrentCell(count_, 0);
    // Remembers the row of the logged-in user as the one to select after the fill.
    if (login == CurrentUserId)
        rowToSelect_ = count_;
}

void TfrmAdmin::ReloadUsers() {
    // The login is kept instead of the row number, because rows shift when users were added or
    // deleted elsewhere.
    const QString selected = currentLogin();
    {
        const QScopedValueRollback<bool> loading(loading_, true);
        count_ = 0;
        rowToSelect_ = 0;
        sgUsr->setRowCount(2);
        // Blanks the first user row, so that an emptied registry does not leave an old name on
        // display.
        sgUsr->setItem(1, 0, new QTableWidgetItem);
        sgUsr->setItem(1, 1, new QTableWidgetItem);
        fillUsers();
    }
    // If the remembered user is gone, the current user's row is taken, or no row at all when he is
    // not listed either.
    int row = rowToSelect_;
    for (int r = 1; r <= count_; ++r)
        if (loginAt(r) == selected)
            row = r;
    selectRow(row);
    setDirty(false);
    LoadGrants(loginAt(row));
}

void TfrmAdmin::selectRow(int row) {
    // The move must not reach sgUsrSelectCell, which would ask about saving and load grants; the
    // callers load them on their own.
    const QSignalBlocker block(sgUsr);
    if (row >= 1) {
        sgUsr->setCurrentCell(row, 0);
        sgUsr->scrollToItem(sgUsr->item(row, 0), QAbstractItemView::PositionAtTop);
    } else {
        sgUsr->setCurrentCell(-1, -1);
        sgUsr->clearSelection();
    }
}

// Shows the stored grants of a user as ticks. The old ticks are cleared first, so an empty list or
// an empty login ends with nothing ticked and the buttons off.
void TfrmAdmin::LoadGrants(const QString &login) {
    loading_ = true;
    untickAll(cbRight);
    untickAll(cbVisa);
    untickAll(cbRole);
    loading_ = false;
    setDirty(false);
    // A login the grant tables cannot hold has no grants: a prefix may be another user's.
    if (count_ == 0 || login.isEmpty() || login.size() > LoginMaxLength)
        return;
    db::Session &s = shared();
    const QString package = s.schema() + QStringLiteral(".QVT_FORM.");
    loading_ = true;
    try {
        const db::PackageCall rights =
            db::Packages::call(s, package + QStringLiteral("GET_RIGHTS_BY_USER"),
                               {{QStringLiteral("USERNICK"), login}});
        // Columns are found by name, so their order in the cursor does not matter.
        const db::ResultSet &cr = rights.cursors.value(QStringLiteral("CRIGHT"));
        const int idColumn = cr.column(QStringLiteral("ID_SRIGHT"));
        const int razrColumn = cr.column(QStringLiteral("RAZR"));
        for (const auto &row : cr.rows) {
            const qint64 right = row.value(idColumn).toLongLong();
            const QString currency = row.value(razrColumn).toString();
            for (int i = 0; i < rights_.size(); ++i) {
                // Right and currency must both match. A plain grant has no RAZR, which reads as
                // empty text and so meets the plain line. A grant without a line in the catalogue
                // is passed over here, and SaveGrants, which walks the same lines, leaves it alone
                // too.
                if (rights_[i].right == right && rights_[i].currency == currency) {
                    cbRight->item(i)->setCheckState(Qt::Checked);
                    break;
                }
            }
        }
        const db::PackageCall visas =
            db::Packages::call(s, package + QStringLiteral("GET_VISAS_BY_USER"),
                               {{QStringLiteral("USERNICK"), login}});
        const db::ResultSet &cv = visas.cursors.value(QStringLiteral("CVISA"));
        const int visaColumn = cv.column(QStringLiteral("ID_NVTYP"));
        for (const auto &row : cv.rows) {
            const int line = visas_.indexOf(row.value(visaColumn).toLongLong());
            if (line >= 0)
                cbVisa->item(line)->setCheckState(Qt::Checked);
        }
        db::Query q(s, QStringLiteral("select t.* from ") + table("USERROLE") +
                           QStringLiteral(" t where t.usernick = :USR"));
        q.bind(QStringLiteral("USR"), login);
        q.execute();
        while (q.next()) {
            const int line = roles_.indexOf(q.field(QStringLiteral("ID_UROLE")).toLongLong());
            if (line >= 0)
                cbRole->item(line)->setCheckState(Qt::Checked);
        }
    } catch (...) {
        // If the flag stayed set after a failure, later ticks and row changes would be ignored.
        loading_ = false;
        throw;
    }
    loading_ = false;
    setDirty(false);
}

// Brings the stored grants of a user in line with the ticks, in one transaction: lock the
// registry, check the acting user, read the standing, write the differences, check the new
// standing, commit. Returns false when it was refused or failed, after telling the user; having no
// user to save counts as success.
bool TfrmAdmin::SaveGrants(const QString &login) {
    if (count_ == 0 || login.isEmpty())
        return true;
    // Written before the checks, so a refused attempt appears in the log as well.
    LogMessage(QStringLiteral("Изменение полномочий пользователя: <") + LogEscaped(login) +
               QLatin1Char('>'));
    if (loginTooLong(login))
        return false;
    const QString failure = QStringLiteral("Изменение полномочий пользователей: ");
    db::Session &s = shared();
    UserStanding before, after;
    try {
        const db::ActingFor acting(this);
        db::Transaction unit(s);
        // Comes before every reading that the decision rests on; a standing read earlier could be
        // changed by another session before the commit.
        LockUserRegistry();
        // His own standing as the registry stands under the lock.
        if (!CurrentUserId.isEmpty() && !AdministratorPowers())
            throw AppError(NoAdministratorPowers);
        before = StandingOf(login);
        if (!before.exists) {
            // Lets btSaveClick distinguish this failure from the others and reload the list.
            userGone_ = true;
            throw AppError(UserDeletedMeanwhile(login));
        }
        const QVariantMap user{{QStringLiteral("USERNICK"), login}};
        // The stored grants, read once: right and currency key ("" for a plain grant).
        QSet<std::pair<qint64, QString>> storedRights;
        {
            db::Query q(s, QStringLiteral("select t.ID_SRIGHT, t.RAZR from ") + table("uright") +
                               QStringLiteral(" t where t.USERNICK = :USERNICK"));
            q.bind(QStringLiteral("USERNICK"), login);
            q.execute();
            while (q.next())
                storedRights.insert({q.field(0).toLongLong(), q.field(1).toString()});
        }
        // Only differences are written: ticked but not stored is inserted, stored but not ticked
        // is deleted, and a line where both agree causes no statement.
        for (int i = 0; i < rights_.size(); ++i) {
            const TRightItem &item = rights_[i];
            const bool stored = storedRights.contains({item.right, item.currency});
            QVariantMap binds = user;
            binds.insert(QStringLiteral("RIGHT"), item.right);
            if (ticked(cbRight, i) && !stored) {
                binds.insert(QStringLiteral("FIID"),
                             item.currency.isEmpty() ? QVariant() : QVariant(item.currency));
                runBound(QStringLiteral("INSERT INTO ") + table("uright") +
                             QStringLiteral(" (USERNICK, ID_SRIGHT, RAZR) VALUES "
                                            "(:USERNICK,:RIGHT,:FIID)"),
                         binds);
            } else if (!ticked(cbRight, i) && stored) {
                // A plain line is the grant without a currency, never the currency grants.
                QString sql = QStringLiteral("delete from ") + table("uright") +
                              QStringLiteral(" where USERNICK = :USERNICK and ID_SRIGHT = :RIGHT");
                // "No currency" may be stored as null or as empty text. Oracle treats the two as
                // the same and never matches RAZR = '', while other databases keep them apart, so
                // both forms are tested.
                if (item.currency.isEmpty()) {
                    sql += QStringLiteral(" and (RAZR is null or RAZR = '')");
                } else {
                    sql += QStringLiteral(" and RAZR = :FIID");
                    binds.insert(QStringLiteral("FIID"), item.currency);
                }
                runBound(sql, binds);
            }
        }

        QSet<qint64> storedVisas;
        {
            // Reading, inserting and deleting are all confined to KIND 0; visa rows of another
            // kind remain as they are.
            db::Query q(s, QStringLiteral("select t.ID_NVTYP from ") + table("uvisa") +
                               QStringLiteral(" t where t.USERNICK = :USERNICK and t.KIND = 0"));
            q.bind(QStringLiteral("USERNICK"), login);
            q.execute();
            while (q.next())
                storedVisas.insert(q.field(0).toLongLong());
        }
        for (int i = 0; i < visas_.size(); ++i) {
            const bool stored = storedVisas.contains(visas_[i]);
            QVariantMap binds = user;
            binds.insert(QStringLiteral("VISA"), visas_[i]);
            binds.insert(QStringLiteral("KIND"), 0);
            if (ticked(cbVisa, i) && !stored)
                runBound(QStringLiteral("INSERT INTO ") + table("uvisa") +
                             QStringLiteral(" (USERNICK, ID_NVTYP, KIND) VALUES (:USERNICK, "
                                            ":VISA, :KIND)"),
                         binds);
            else if (!ticked(cbVisa, i) && stored)
                runBound(QStringLiteral("delete from ") + table("uvisa") +
                             QStringLiteral(" where USERNICK = :USERNICK and ID_NVTYP = :VISA "
                                            "and KIND = :KIND"),
                         binds);
        }

        QSet<qint64> storedRoles;
        {
            db::Query q(s, QStringLiteral("select t.ID_UROLE from ") + table("userrole") +
                               QStringLiteral(" t where t.USERNICK = :USERNICK"));
            q.bind(QStringLiteral("USERNICK"), login);
            q.execute();
            while (q.next())
                storedRoles.insert(q.field(0).toLongLong());
        }
        for (int i = 0; i < roles_.size(); ++i) {
            const bool stored = storedRoles.contains(roles_[i]);
            QVariantMap binds = user;
            binds.insert(QStringLiteral("ROLE"), roles_[i]);
            if (ticked(cbRole, i) && !stored)
                runBound(QStringLiteral("INSERT INTO ") + table("userrole") +
                             QStringLiteral(" (USERNICK, ID_UROLE) VALUES (:USERNICK, :ROLE)"),
                         binds);
            else if (!ticked(cbRole, i) && stored)
                runBound(QStringLiteral("delete from ") + table("userrole") +
                             QStringLiteral(" where USERNICK = :USERNICK and ID_UROLE = :ROLE"),
                         binds);
        }
        // Read back on the same session, so it includes the rows just written, although they are
        // not yet committed.
        after = StandingOf(login);
        CheckStandingChange(login, before, after);
        unit.commit();
    } catch (const std::exception &e) {
        // By the time the handler runs, unit has gone out of scope, so the message does not wait
        // for the user inside the transaction.
        refuse(failure, forms::RefusalText(e));
        return false;
    }
    LogStandingChange(login, before, after);
    setDirty(false);
    return true;
}

// Serves all three lists, not just the visas. Any click marks the grants as changed, even one that
// restores the stored state.
void TfrmAdmin::cbVisaClick() {
    if (count_ > 0 && !currentLogin().isEmpty())
        setDirty(true);
}

void TfrmAdmin::btSaveClick() {
    // Cleared first, because the flag may still be set from an earlier attempt.
    userGone_ = false;
    if (!SaveGrants(currentLogin()) && userGone_)
        ReloadUsers();
}

void TfrmAdmin::btRestClick() {
    // Reading the grants again from the database discards the unsaved ticks and switches the
    // buttons off.
    LoadGrants(currentLogin());
}

// The login is a parameter because, when the selection changes, the table already points at the
// new user while the ticks are still those of the old one.
void TfrmAdmin::askToSave(const QString &login) {
    if (dirty_ && !login.isEmpty() && ConfirmYesNo(QStringLiteral("Сохранить изменения?")))
        SaveGrants(login);
}

void TfrmAdmin::sgUsrSelectCell(int newRow, int oldRow) {
    // Equal rows mean that only the column changed, so the user is the same.
    if (loading_ || newRow == oldRow)
        return;
    // Must come before LoadGrants, which overwrites the ticks that are to be saved.
    askToSave(loginAt(oldRow));
    if (cbRight->count() + cbVisa->count() + cbRole->count() > 0)
        LoadGrants(loginAt(newRow));
    else
        setDirty(false);
}

// Asks for the right at the moment of the operation and reports a refusal under the given log
// prefix. The role members set by LoadLists are deliberately not used.
bool TfrmAdmin::mayManageUsers(const QString &logPrefix) {
    // The first administrator of an empty registry keeps the buttons he was given.
    if (CurrentUserId.isEmpty() || IsUserAdministrator())
        return true;
    refuse(logPrefix, NoUserAdministration);
    return false;
}

void TfrmAdmin::btOpenClick() {
    // A double click arrives here even when the button is hidden, so the conditions for showing it
    // are tested again.
    if (!NOFERROWIN || count_ == 0 || !(userAdministrator_ || administrator_) ||
        currentLogin().isEmpty())
        return;
    // Administrators pass on the first test; mayManageUsers, which reports a refusal, is asked
    // only for the others.
    if (!AdministratorPowers() && !mayManageUsers(QStringLiteral("Изменение пользователя: ")))
        return;
    if (EditUser(false))
        LoadGrants(currentLogin());
}

void TfrmAdmin::btAddClick() {
    if (mayManageUsers(QStringLiteral("Добавление пользователя: ")))
        EditUser(true);
}

// Runs the editor for a new or the selected user and carries its result into the table without
// reloading the list. True means the dialog was accepted.
bool TfrmAdmin::EditUser(bool isNew) {
    TfrmEdUser editor(this, isNew, isNew ? QString() : currentLogin());
    if (editor.exec() != QDialog::Accepted) {
        // The editor found the user missing, so the displayed list is out of date.
        if (editor.userGone())
            ReloadUsers();
        return false;
    }
    if (isNew) {
        // This also selects the new user, and the selection handler then loads his grants.
        AddUserRow(editor.login(), editor.name());
    } else {
        const int row = sgUsr->currentRow();
        sgUsr->item(row, 0)->setText(editor.login());
        sgUsr->item(row, 1)->setText(editor.name());
    }
    return true;
}

// Deletes the selected user with his dependent rows. The cheap refusals come before the question;
// everything that depends on the state of the registry is checked after it, under the lock.
void TfrmAdmin::btDelClick() {
    const int row = sgUsr->currentRow();
    const QString login = loginAt(row);
    if (!NOFERROWIN || count_ == 0 || login.isEmpty())
        return;
    const QString failure = QStringLiteral("Удаление пользователя: ");
    if (!mayManageUsers(failure))
        return;
    if (login == CurrentUserId) {
        refuse(failure, OwnAccountDeletion);
        return;
    }
    if (!ConfirmYesNo(QStringLiteral("Удалить пользователя?")))
        return;
    db::Session &s = shared();
    try {
        const db::ActingFor acting(this);
        db::Transaction unit(s);
        LockUserRegistry();
        // His right to manage users as it stands under the lock, whatever was taken at the
        // question.
        if (!CurrentUserId.isEmpty() && !IsUserAdministrator())
            throw AppError(NoUserAdministration);
        // The registry keeps a user, an administrator and a user administrator: it is never
        // emptied from here, and nobody is left without a way to manage it.
        db::Query others(s, QStringLiteral("select count(*) from ") + table("users") +
                                QStringLiteral(" where USERNICK <> :USERNICK"));
        others.bind(QStringLiteral("USERNICK"), login);
        others.execute();
        // At least one other user has to remain. An empty registry would bring back the
        // first-administrator state, in which anybody not logged in may manage it.
        if (!others.next() || others.field(0).toLongLong() == 0)
            throw AppError(LastUserDeletion);
        // A user has at most one of the two roles, so at most one of the following tests looks for
        // a successor.
        const UserStanding standing = StandingOf(login);
        if (standing.administrator && !AnotherUserIs(login, &UserStanding::administrator))
            throw AppError(LastAdministratorDeletion);
        if (standing.userAdministrator && !AnotherUserIs(login, &UserStanding::userAdministrator))
            throw AppError(LastUserAdministratorDeletion);
        // His key permissions, saved filters and watched items go with him: a later user of the
        // same login is neither offered his key nor given his settings.
        for (const char *name : {"uright", "uvisa", "userrole", "nsign", "nflt", "setupu", "users"})
            runBound(QStringLiteral("DELETE FROM ") + table(name) +
                         QStringLiteral(" where USERNICK = :USERNICK"),
                     {{QStringLiteral("USERNICK"), login}});
        unit.commit();
    } catch (const std::exception &e) {
        refuse(failure, forms::RefusalText(e));
        return;
    }

    // Removing the row may move the current cell, which must not start the save question for a
    // user who no longer exists.
    loading_ = true;
    // Moves the following users up by one. With count_ 4 and row 2 deleted, rows 3 and 4 are
    // copied to 2 and 3.
    for (int r = row; r < count_; ++r)
        for (int c = 0; c < 2; ++c)
            sgUsr->setItem(r, c, new QTableWidgetItem(sgUsr->item(r + 1, c)->text()));
    // The table keeps its heading and one blank row, so the last entry is emptied instead of
    // removed.
    if (count_ == 1) {
        sgUsr->setItem(1, 0, new QTableWidgetItem);
        sgUsr->setItem(1, 1, new QTableWidgetItem);
    } else {
        // The count before the decrement is exactly the heading plus the remaining users: 4 rows
        // for 3 users, which cuts off the duplicate last row.
        sgUsr->setRowCount(count_);
    }
    --count_;
    loading_ = false;
    setDirty(false);
    // The selection handler was suppressed, so the grants of the user now current are loaded here.
    LoadGrants(currentLogin());
}

void TfrmAdmin::miFindClick() {
    searchRow_ = 0;
    // The text of the current cell, login or name, is offered as the sample.
    if (const QTableWidgetItem *item = sgUsr->currentItem())
        fdUser->edText->setText(item->text());
    fdUser->show();
}

void TfrmAdmin::fdUserFind() {
    const QString text = fdUser->edText->text();
    const bool down = fdUser->down();
    const int last = count_;
    for (int r = searchRow_; down ? r <= last : r >= 0; r += down ? 1 : -1) {
        for (int c = 0; c < 2; ++c) {
            const QTableWidgetItem *item = sgUsr->item(r, c);
            // The whole cell must equal the sample, ignoring case; part of a login or name does
            // not match.
            if (item && item->text().compare(text, Qt::CaseInsensitive) == 0) {
                searchRow_ = r;
                // Signals are not blocked here, so leaving a user with unsaved ticks asks the same
                // question as a click on another row.
                sgUsr->setCurrentCell(r, 0);
                sgUsr->scrollToItem(sgUsr->item(r, 0), QAbstractItemView::PositionAtTop);
                return;
            }
        }
    }
}

void TfrmAdmin::done(int result) {
    // Unsaved ticks are not dropped silently.
    if (!closing_) {
        // Set before the question is asked, so that a second call while it is open does not ask or
        // log again.
        closing_ = true;
        askToSave(currentLogin());
        LogFormat("%s", "Выход из меню Полномочия пользователей");
    }
    QDialog::done(result);
}

void ShowUserAdministration() {
    // The window lives for this call only. The lists are loaded before exec, which returns when
    // the window is closed.
    TfrmAdmin form(QApplication::activeWindow());
    form.LoadLists();
    form.exec();
}
