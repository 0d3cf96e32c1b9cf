// Who works with the program: user registration over the three user registries, the login
// dialog TfrmLogin and the workstation lock.
#include "frlogin.h"

#include "admin/admin.h"
#include "core/core.h"
#include "db/address.h"
#include "db/dberror.h"
#include "db/query.h"
#include "db/session.h"
#include "maincnt.h"
#include "mainlinks.h"

#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <future>
#include <memory>

namespace {

const QString ErrorCaption = QStringLiteral(" Ошибка ");

LoginDialogRunner &dialogRunner() {
    static LoginDialogRunner runner;
    return runner;
}

int runDialog(TfrmLogin &dialog) {
    if (dialogRunner())
        return dialogRunner()(dialog);
    if (Unattended() || ProgramEnding || !OnMainThread())
        return QDialog::Rejected;
    AskingCursor arrow;
    return dialog.exec();
}

void refuse(const QString &box, const QString &logLine) {
    MessageOrLog(box, ErrorCaption, MbIconError);
    LogMessage(logLine);
}

// The log line of a refused sign-on; a batch sign-on's also on the standard error of a run nobody
// watches, which ends on it.
void refuseBatch(const QString &logLine) {
    if (BatchSignIn)
        LogAndTellUnattended(logLine);
    else
        LogMessage(logLine);
}

// The box and the log line show the account after a blank, the log line with its control
// characters escaped.
void refuseMissing(const QString &text, const QString &account) {
    refuse(text + QLatin1Char(' ') + account, text + QLatin1Char(' ') + LogEscaped(account));
}

// One USERS row of the working schema by a column's value; false when there is none.
bool findUser(db::Query &q, const QString &column, const QString &value) {
    q.setSql(QStringLiteral("select u.* from ") + q.session().schema() +
             QStringLiteral(".users u where u.") + column + QStringLiteral(" = :VALUE"));
    q.bind(QStringLiteral("VALUE"), value);
    q.execute();
    return q.next();
}

// A session the batch sign-in's thread opened with the logon values the start-up opens its shared
// session with (the database as the path from the installation directory), handed to the start-up
// once the stored digest is read on it.
struct SignInSession {
    std::unique_ptr<db::Session> session;
    ConfigLogon logon;
    // The database refused the reading (out of reach, locked past its time-out): the start, which
    // would meet the same refusal after the same wait, fails with it at once.
    std::exception_ptr refused;
};

std::future<SignInSession> &handedSession() {
    static std::future<SignInSession> handed;
    return handed;
}

// The database of a logon as a session opened from the installation directory names it: a
// PostgreSQL address as it stands, else the file's path.
QString databaseFrom(const QString &installDir, const QString &database) {
    const QString given = database.trimmed();
    return db::isPostgresAddress(given) ? given : QDir(installDir).absoluteFilePath(given);
}

// The stored digest of a user of the installation's registry, read on a session of its own opened
// with the logon values the start-up opens the shared session with; empty when the database is
// not there (a SQLite file that is not there is left for the start-up to make). The session goes
// to handed once the digest is read.
QString storedDigest(const QString &installDir, const QString &login,
                     std::promise<SignInSession> &handed) {
    SignInSession read{std::make_unique<db::Session>(), ReadConfigLogon(installDir), {}};
    ConfigLogon &logon = read.logon;
    if (logon.UserName.isEmpty())
        return {};
    LoadStoredPassword(logon.Password);
    const bool postgres = db::isPostgresAddress(logon.Database.trimmed());
    if (!postgres && logon.Database.trimmed().isEmpty())
        return {};
    logon.Database = databaseFrom(installDir, logon.Database);
    if (!postgres && !QFileInfo(logon.Database).isFile())
        return {};
    QString stored;
    try {
        read.session->open(logon.Database, logon.Schema, logon.UserName, logon.Password);
        db::Query q(*read.session);
        if (findUser(q, QStringLiteral("usernick"), login))
            stored = q.field(QStringLiteral("PAROL")).toString();
    } catch (const db::DbError &) {
        read.refused = std::current_exception();
        read.session->close();
        handed.set_value(std::move(read));
        throw;
    }
    handed.set_value(std::move(read));
    return stored;
}

bool isAdminRow(const db::Query &q) {
    return q.field(QStringLiteral("SEEK")).toInt() != 0;
}

// A row still holding an older digest gets the current form of the password just proved. A
// failure leaves the row as it was and the log-on goes on.
void rewriteOldDigest(db::Session &s, qint64 userId, const QString &stored,
                      const QString &password) {
    if (PasswordDigestIsCurrent(stored))
        return;
    try {
        db::Transaction unit(s);
        db::Query q(s, QStringLiteral("update ") + s.schema() +
                           QStringLiteral(".users set PAROL = :NEW where ID_USERS = :ID and "
                                          "PAROL = :OLD"));
        q.bind(QStringLiteral("NEW"), PasswordDigest(password));
        q.bind(QStringLiteral("ID"), userId);
        q.bind(QStringLiteral("OLD"), stored);
        q.execute();
        unit.commit();
    } catch (const std::exception &e) {
        LogMessage(QStringLiteral("Не удалось обновить хэш пароля пользователя: ") +
                   ExceptionText(e));
    }
}

// SYSINPUT 1: the account running the process, no password.
bool systemLoginByName(db::Session &s) {
    db::Query q(s);
    if (!findUser(q, QStringLiteral("usernick"), WindowsUserName)) {
        refuseMissing(QStringLiteral("Системный вход. Не найден пользователь"), WindowsUserName);
        return false;
    }
    CurrentUserIsAdmin = isAdminRow(q);
    CurrentUserId = WindowsUserName;
    LogMessage(QStringLiteral("Системный вход. Пользователь ") + LogEscaped(WindowsUserName));
    return true;
}

// SYSINPUT 2: the account's SID, proved by the digest of the row's id and the SID.
bool systemLoginBySid(db::Session &s) {
    const QString sid = CurrentUserSid();
    if (sid.isEmpty()) {
        const QString text = QStringLiteral("Системный вход. Ошибка получения SID пользователя");
        refuse(text, text);
        return false;
    }
    db::Query q(s);
    if (!findUser(q, QStringLiteral("domenssid"), sid)) {
        refuseMissing(QStringLiteral("Системный вход. Не найден пользователь c SID"), sid);
        return false;
    }
    CurrentUserIsAdmin = isAdminRow(q);
    CurrentUserId = q.field(QStringLiteral("USERNICK")).toString();
    const QString who = CurrentUserId + QStringLiteral(" c SID ") + sid;
    if (DomainPasswordDigest(q.field(QStringLiteral("ID_USERS")).toLongLong(), sid) !=
        q.field(QStringLiteral("DOMENSPAROL")).toString()) {
        refuse(QStringLiteral("Системный вход.\r\n Пароль неверен для пользователя ") + who,
               QStringLiteral("Системный вход. Пароль неверен для пользователя ") + who);
        return false;
    }
    LogMessage(QStringLiteral("Системный вход. Пользователь ") + who);
    SYSINPUT = 0;
    return true;
}

bool registryIsEmpty(db::Session &s) {
    db::Query q(s, QStringLiteral("select count(*) as c from ") + s.schema() +
                       QStringLiteral(".users"));
    q.execute();
    return !q.next() || q.field(0).toInt() == 0;
}

// The user of the own registry proves himself with his password.
bool ownRegistrySignIn(db::Session &s, const QString &login, const QString &password) {
    const QString name = login.trimmed();
    db::Query q(s);
    if (!findUser(q, QStringLiteral("usernick"), name)) {
        if (!BatchSignIn)
            MessageOrLog(QStringLiteral("Не найден пользователь ") + name + QStringLiteral("!"),
                         ErrorCaption, MbIconError);
        refuseBatch(QStringLiteral("Не найден пользователь ") + LogEscaped(login));
        return false;
    }
    const QString stored = q.field(QStringLiteral("PAROL")).toString();
    if (!PasswordMatches(password, stored)) {
        if (!BatchSignIn)
            MessageOrLog(QStringLiteral("Неверный пароль пользователя!"), ErrorCaption,
                         MbIconError);
        refuseBatch(QStringLiteral("Неверный пароль пользователя ") + LogEscaped(login));
        return false;
    }
    // The flag follows the user who proved himself, also when he unlocks another's session.
    CurrentUserIsAdmin = isAdminRow(q);
    CurrentUserId = name;
    rewriteOldDigest(s, q.field(QStringLiteral("ID_USERS")).toLongLong(), stored, password);
    return true;
}

// The user of the posting engine's registry, by his number, proves himself with his password.
bool postingEngineSignIn(const QString &login, const QString &password) {
    bool isNumber = false;
    const int user = login.trimmed().toInt(&isNumber);
    if (!isNumber) {
        if (BatchSignIn)
            refuseBatch(QStringLiteral("Неверный номер пользователя ") + LogEscaped(login));
        else
            MessageOrLog(QStringLiteral("Неверный номер пользователя!"),
                         QStringLiteral("Tarvoltine"), 0);
        return false;
    }
    bool admin = false;
    QString error;
    if (!PostingEngineLogin(user, password, admin, error)) {
        refuseBatch(error);
        if (!BatchSignIn)
            MessageOrLog(error, QStringLiteral("Tarvoltine"), 0);
        return false;
    }
    CurrentUserId = QString::number(user);
    CurrentUserIsAdmin = admin;
    return true;
}

// The sign-on of the dialog; a batch sign-on (/B) checks its user and password without one.
bool loginByDialog(db::Session &s) {
    if (BatchSignIn)
        return NOFERROWIN ? ownRegistrySignIn(s, BatchLogin, BatchPassword)
                          : postingEngineSignIn(BatchLogin, BatchPassword);
    TfrmLogin dialog(s);
    dialog.edPsw->clear();
    return runDialog(dialog) == QDialog::Accepted;
}

} // namespace

void PrepareBatchSignIn() {
    if (!BatchSignIn)
        return;
    // The session the digest is read on goes to the start-up before the digest is worked out. A
    // reading that fails or finds no database hands nothing: the promise is let go unkept.
    auto handed = std::make_shared<std::promise<SignInSession>>();
    handedSession() = handed->get_future();
    PreparePasswordCheck(BatchPassword,
                         [installDir = ProgramDirectory(), login = BatchLogin.trimmed(), handed] {
                             return storedDigest(installDir, login, *handed);
                         });
}

void OpenStartSession(db::Session &s, const QString &database, const QString &schema,
                      const QString &user, const QString &password) {
    std::future<SignInSession> handed = std::move(handedSession());
    if (handed.valid()) {
        try {
            SignInSession read = handed.get();
            const ConfigLogon &logon = read.logon;
            const bool same = logon.Database == databaseFrom(QDir::currentPath(), database) &&
                              logon.Schema == schema && logon.UserName == user &&
                              logon.Password == password;
            if (same && read.refused)
                std::rethrow_exception(read.refused);
            if (same && read.session->isOpen()) {
                s.takeOver(*read.session);
                return;
            }
        } catch (const std::future_error &) {
            // nothing was handed
        }
    }
    s.open(database, schema, user, password);
}

void DropBatchSignInPreparation() {
    DropPreparedPasswordCheck();
    handedSession() = {};
}

void KeepTitleWhole(QDialog *dialog) {
    const int width = WholeTitleWidth(dialog);
    if (auto *box = qobject_cast<QBoxLayout *>(dialog->layout()))
        box->addSpacerItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Fixed));
    else
        dialog->setMinimumWidth(std::max(dialog->minimumWidth(), width));
}

void SetLoginDialogRunner(LoginDialogRunner runner) {
    dialogRunner() = std::move(runner);
}

TfrmLogin::TfrmLogin(db::Session &session, QWidget *parent) : QDialog(parent), s_(session) {
    setObjectName(QStringLiteral("frmLogin"));
    setWindowTitle(QStringLiteral("Авторизация в системе"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    auto *layout = new QVBoxLayout(this);
    auto *fields = new QGridLayout;
    edUser = new QLineEdit(this);
    edUser->setObjectName(QStringLiteral("edUser"));
    edPsw = new QLineEdit(this);
    edPsw->setObjectName(QStringLiteral("edPsw"));
    edPsw->setEchoMode(QLineEdit::Password);
    fields->addWidget(new QLabel(QStringLiteral("Пользователь"), this), 0, 0);
    fields->addWidget(edUser, 0, 1);
    fields->addWidget(new QLabel(QStringLiteral("Пароль"), this), 1, 0);
    fields->addWidget(edPsw, 1, 1);
    layout->addLayout(fields);

    auto *buttons = new QHBoxLayout;
    btOk = new QPushButton(QStringLiteral("&ОК"), this);
    btOk->setObjectName(QStringLiteral("btOk"));
    btOk->setDefault(true);
    btCancel = new QPushButton(QStringLiteral("О&тмена"), this);
    btCancel->setObjectName(QStringLiteral("btCancel"));
    buttons->addStretch();
    buttons->addWidget(btOk);
    buttons->addWidget(btCancel);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(btOk, &QPushButton::clicked, this, &TfrmLogin::btOkClick);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    setTabOrder(edUser, edPsw);
    setTabOrder(edPsw, btOk);
    setTabOrder(btOk, btCancel);
}

void TfrmLogin::setVisible(bool visible) {
    if (visible && !titleKept_) {
        titleKept_ = true;
        KeepTitleWhole(this);
    }
    QDialog::setVisible(visible);
}

void TfrmLogin::lockFor(const QString &user) {
    locked_ = true;
    lockedUser_ = user;
    edUser->setText(user);
    // The first administrator of an empty registry has no name: an administrator types his.
    edUser->setReadOnly(!user.isEmpty());
}

void TfrmLogin::btOkClick() {
    // The first administrator of a registry still empty has no password to prove, and anybody
    // starting the program now would be him.
    if (locked_ && lockedUser_.isEmpty() && NOFERROWIN && registryIsEmpty(s_)) {
        accept();
        return;
    }
    const QString previousUser = CurrentUserId;
    const bool previousAdmin = CurrentUserIsAdmin;
    const bool ok = NOFERROWIN ? ownRegistrySignIn(s_, edUser->text(), edPsw->text())
                               : postingEngineSignIn(edUser->text(), edPsw->text());
    if (ok && locked_ && !mayUnlock()) {
        CurrentUserId = previousUser;
        CurrentUserIsAdmin = previousAdmin;
        edUser->setText(lockedUser_);
        MessageOrLog(lockedUser_.isEmpty()
                         ? QStringLiteral("Рабочее место заблокировано первым администратором: "
                                          "разблокировать его может только администратор")
                         : QStringLiteral("Рабочее место заблокировано пользователем ") +
                               lockedUser_ + QStringLiteral(": разблокировать его может только он"),
                     ErrorCaption, MbIconError);
        return;
    }
    if (ok)
        accept();
}

// Whether the user who just proved himself may take over the locked windows: the user who locked
// them; those of the first administrator, once the registry has users, an administrator of it.
bool TfrmLogin::mayUnlock() const {
    return lockedUser_.isEmpty() ? AdministratorPowers() : CurrentUserId == lockedUser_;
}

namespace {

bool signIn(db::Session &s) {
    CurrentUserIsAdmin = false;
    if (NOFERROWIN) {
        if (SYSINPUT == 1)
            return systemLoginByName(s);
        if (SYSINPUT == 2)
            return systemLoginBySid(s);
        if (registryIsEmpty(s)) {
            CurrentUserIsAdmin = true;
            CurrentUserId.clear();
            return true;
        }
        return loginByDialog(s);
    }
    if (FRNABS)
        return mainlinks::frnAbsLogin();
    return loginByDialog(s);
}

} // namespace

bool LoginUser(db::Session &s) {
    // A refused or cancelled sign-in leaves the signed-in user as he was.
    const QString previousUser = CurrentUserId;
    const bool previousAdmin = CurrentUserIsAdmin;
    if (signIn(s))
        return true;
    CurrentUserId = previousUser;
    CurrentUserIsAdmin = previousAdmin;
    return false;
}

void LockWorkstation(db::Session &s) {
    const QString previousUser = CurrentUserId;
    const bool previousAdmin = CurrentUserIsAdmin;
    TfrmLogin dialog(s);
    dialog.setWindowTitle(QStringLiteral("Работа блокирована"));
    dialog.btCancel->setEnabled(false);
    dialog.lockFor(CurrentUserId);
    // The password field takes the focus.
    QWidget::setTabOrder(dialog.edPsw, dialog.btOk);
    QWidget::setTabOrder(dialog.btOk, dialog.edUser);
    dialog.edPsw->setFocus();
    // The lock holds until its user proves himself, or until the program ends: a dialog refused
    // by the end (the program asked to end, a termination signal) is not shown again.
    while (runDialog(dialog) != QDialog::Accepted) {
        if (Unattended() || ProgramEnding)
            return;
    }
    if (CurrentUserId != previousUser || CurrentUserIsAdmin != previousAdmin)
        SetUserContext();
}
