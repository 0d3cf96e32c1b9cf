// The editor of one row of the own user registry: a new user with his first password, or the
// name and administrator flag of an existing one, stored with bound statements.
#include "freduser.h"

#include "admin.h"
#include "core/core.h"
#include "db/dberror.h"
#include "db/dialect.h"
#include "db/query.h"
#include "db/unitrule.h"
#include "forms/forms.h"
#include "fradmin.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int LoginMaxLength = 32;
constexpr int PasswordMaxLength = 64;
const QString ErrorCaption = QStringLiteral(" Ошибка ");
const QString AdministratorFlagRefusal =
    QStringLiteral("Признак «Администратор» ставит и снимает только администратор");
const QString OwnFlagRefusal = QStringLiteral("Свой признак «Администратор» изменить нельзя");

db::Session &shared() {
    return DM->OSMain;
}

} // namespace

QString LoginTakenText() {
    return QStringLiteral("Пользователь с таким логином уже есть");
}

TfrmEdUser::TfrmEdUser(QWidget *owner, bool isNew, const QString &login)
    : QDialog(owner), isNew_(isNew) {
    setObjectName(QStringLiteral("frmEdUser"));
    setWindowTitle(QStringLiteral("Ввод пользователя"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    edLogin = new QLineEdit(this);
    edLogin->setObjectName(QStringLiteral("edLogin"));
    edLogin->setMaxLength(LoginMaxLength);
    edName = new QLineEdit(this);
    edName->setObjectName(QStringLiteral("edName"));
    edName->setMaxLength(255);
    edName->setMinimumWidth(280);
    cbAdmin = new QCheckBox(QStringLiteral("Администратор"), this);
    cbAdmin->setObjectName(QStringLiteral("cbAdmin"));
    form->addRow(QStringLiteral("Логин"), edLogin);
    form->addRow(QStringLiteral("Имя"), edName);
    form->addRow(QString(), cbAdmin);
    layout->addLayout(form);
    auto *buttons = new QHBoxLayout;
    btOk = new QPushButton(QStringLiteral("OK"), this);
    btOk->setObjectName(QStringLiteral("btOk"));
    btOk->setDefault(true);
    btCancel = new QPushButton(QStringLiteral("Отмена"), this);
    btCancel->setObjectName(QStringLiteral("btCancel"));
    buttons->addStretch();
    buttons->addWidget(btOk);
    buttons->addWidget(btCancel);
    layout->addLayout(buttons);
    connect(btOk, &QPushButton::clicked, this, &TfrmEdUser::btSaveClick);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);

    if (!isNew_) {
        edLogin->setText(login);
        edLogin->setReadOnly(true);
        // If no row comes back, the name stays blank and the flag off; the editor still opens, and
        // store() finds out under the lock that the user is gone.
        db::Query q(shared(), QStringLiteral("select s.USERNAME, s.SEEK from ") +
                                  shared().schema() +
                                  QStringLiteral(".users s where s.UserNick = :USERNICK"));
        q.bind(QStringLiteral("USERNICK"), login);
        q.execute();
        if (q.next()) {
            edName->setText(q.field(0).toString());
            // Only 1 counts as administrator; a null SEEK becomes 0. The value is kept so that
            // store() can tell a changed flag from one left alone.
            storedAdmin_ = q.field(1).toInt() == 1;
            cbAdmin->setChecked(storedAdmin_);
        }
    }
    // A new user has no login yet and is asked about with an empty one, the same convention as
    // flagOf in store(). A disabled box keeps its stored state, so it does not count as a change.
    cbAdmin->setEnabled(MaySetAdministratorFlag(isNew_ ? QString() : login));
}

// Trimmed wherever it is used, so " ivan " is looked up, stored and logged as "ivan". The name, by
// contrast, is stored exactly as typed.
QString TfrmEdUser::login() const {
    return edLogin->text().trimmed();
}

QString TfrmEdUser::name() const {
    return edName->text();
}

// The editor closes through accept() only when store() returns true. On false the user has already
// been told or has cancelled the password, and an exception is shown here with the editor left
// open.
void TfrmEdUser::btSaveClick() {
    if (login().isEmpty()) {
        ShowFieldNotFilled(QStringLiteral("Логин"));
        return;
    }
    try {
        if (store())
            accept();
    } catch (const std::exception &e) {
        MessageOrLog(forms::RefusalText(e), ErrorCaption, MbIconError);
    }
}

// Everything that waits for the user comes first: the flag check, the login lookup and the
// password dialog. The transaction and the registry lock start after that, so the lock is not held
// while somebody types.
bool TfrmEdUser::store() {
    db::Session &s = shared();
    const QString users = s.schema() + QStringLiteral(".users");
    const QString flagOf = isNew_ ? QString() : login();
    // Returns false so that both checks can report and leave store() in one statement; the text
    // depends on whether the user is editing his own row.
    const auto flagRefused = [&] {
        MessageOrLog(!isNew_ && flagOf == CurrentUserId ? OwnFlagRefusal : AdministratorFlagRefusal,
                     ErrorCaption, MbIconError);
        return false;
    };
    // Asked before the password is, and again under the lock.
    if (cbAdmin->isChecked() != storedAdmin_ && !MaySetAdministratorFlag(flagOf))
        return flagRefused();
    QString digest;
    if (isNew_) {
        // This early lookup spares the user from typing a password for a login already taken. It
        // reserves nothing, so the insert below still handles a unique violation.
        db::Query taken(s, QStringLiteral("select count(*) from ") + users +
                               QStringLiteral(" where USERNICK = :USERNICK"));
        taken.bind(QStringLiteral("USERNICK"), login());
        taken.execute();
        if (taken.next() && taken.field(0).toLongLong() > 0) {
            MessageOrLog(LoginTakenText(), ErrorCaption, MbIconError);
            return false;
        }
        // A new user gets a password of his own: an empty one would let anybody in as him.
        const std::optional<QString> password = AskNewPassword(PasswordMaxLength);
        if (!password)
            return false;
        // AskNewPassword() compares the two entries but accepts blanks and characters that cannot
        // be encoded, so both are refused here.
        if (password->trimmed().isEmpty()) {
            MessageOrLog(QStringLiteral("Пароль не может быть пустым"), ErrorCaption, MbIconError);
            return false;
        }
        digest = PasswordDigest(*password);
        if (digest.isEmpty()) {
            MessageOrLog(QStringLiteral("Пароль содержит недопустимые символы"), ErrorCaption,
                         MbIconError);
            return false;
        }
    }
    // For a new user before keeps its initial value, and that is what the check and the log below
    // receive as the earlier standing.
    UserStanding before, after;
    {
        const db::ActingFor acting(this);
        db::Transaction unit(s);
        LockUserRegistry();
        // The officer's standing as the registry stands under the lock.
        const bool maySetFlag = MaySetAdministratorFlag(flagOf);
        // The first check may be out of date by now, as rights can change while the password
        // dialog is open. The rollback comes before the modal message so that the transaction does
        // not stay open behind it.
        if (cbAdmin->isChecked() != storedAdmin_ && !maySetFlag) {
            unit.rollback();
            return flagRefused();
        }
        if (!isNew_) {
            before = StandingOf(login());
            if (!before.exists) {
                unit.rollback();
                // reject() closes the editor, and userGone() then lets the caller tell this from
                // an ordinary cancel. The false result keeps btSaveClick() from accepting a dialog
                // already rejected.
                userGone_ = true;
                MessageOrLog(UserDeletedMeanwhile(login()), ErrorCaption, MbIconError);
                reject();
                return false;
            }
        }
        if (isNew_) {
            db::Query q(s, QStringLiteral("insert into ") + users +
                               QStringLiteral(" (ID_USERS, USERNICK, USERNAME, PAROL, SEEK) "
                                              "values (:ID, :USERNICK, :USERNAME, :PAROL, :SEEK)"));
            // The number is drawn after the checks, so a refused login or a cancelled password
            // uses none up.
            q.bind(QStringLiteral("ID"),
                   s.dialect().nextSequenceValue(s, QStringLiteral("SEQUENCE_USERS")));
            q.bind(QStringLiteral("USERNICK"), login());
            q.bind(QStringLiteral("USERNAME"), name());
            q.bind(QStringLiteral("PAROL"), digest);
            q.bind(QStringLiteral("SEEK"), cbAdmin->isChecked() ? 1 : 0);
            // Only a duplicate is turned into the message about the login; other errors go on to
            // btSaveClick(), which shows their text.
            try {
                q.execute();
            } catch (const db::DbError &e) {
                // Another program added the login since it was looked up.
                if (e.code() != db::DbError::UniqueViolation)
                    throw;
                unit.rollback();
                MessageOrLog(LoginTakenText(), ErrorCaption, MbIconError);
                return false;
            }
        } else {
            // Who may not set the flag leaves it as it stands now, whoever changed it meanwhile.
            db::Query q(s, QStringLiteral("update ") + users +
                               (maySetFlag ? QStringLiteral(" set USERNAME = :USERNAME, SEEK = "
                                                            ":SEEK where USERNICK = :USERNICK")
                                           : QStringLiteral(" set USERNAME = :USERNAME where "
                                                            "USERNICK = :USERNICK")));
            q.bind(QStringLiteral("USERNAME"), name());
            // The placeholder exists only in the longer statement, so the bind has to follow the
            // same condition as the choice of text.
            if (maySetFlag)
                q.bind(QStringLiteral("SEEK"), cbAdmin->isChecked() ? 1 : 0);
            q.bind(QStringLiteral("USERNICK"), login());
            q.execute();
        }
        // Read inside the same transaction, so it already reflects the row just written. The check
        // stands before the commit: an exception from it leaves the change uncommitted.
        after = StandingOf(login());
        CheckStandingChange(login(), before, after);
        unit.commit();
    }
    // Logged after the commit, so the log does not report a change that was not committed.
    LogStandingChange(login(), before, after);
    return true;
}
