// The password dialog and the change of the logged-in user's own password in USERS.PAROL.
#include "fredpassw.h"

#include "admin.h"
#include "core/core.h"
#include "db/query.h"
#include "forms/forms.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

const QString ErrorCaption = QStringLiteral(" Ошибка ");

QLineEdit *passwordField(QWidget *parent, const char *name) {
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(QLatin1String(name));
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}

} // namespace

// edOld stays null unless askCurrent is set, and btOkClick() uses that pointer to tell the two
// modes apart.
TfrmEdPassw::TfrmEdPassw(QWidget *owner, bool askCurrent) : QDialog(owner) {
    setObjectName(QStringLiteral("frmEdPassw"));
    setWindowTitle(QStringLiteral("Смена пароля"));
    // CustomizeWindowHint drops the default title bar buttons, which leaves a caption without a
    // close button; Escape still rejects.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    auto *layout = new QVBoxLayout(this);
    auto *grid = new QGridLayout;
    // Counts the grid rows actually used: the new password and its confirmation take rows 1 and 2
    // below the current one, or 0 and 1 without it.
    int row = 0;
    if (askCurrent) {
        edOld = passwordField(this, "edOld");
        grid->addWidget(new QLabel(QStringLiteral("Текущий пароль"), this), row, 0);
        grid->addWidget(edOld, row++, 1);
    }
    ed1 = passwordField(this, "ed1");
    ed2 = passwordField(this, "ed2");
    grid->addWidget(new QLabel(QStringLiteral("Новый пароль"), this), row, 0);
    grid->addWidget(ed1, row++, 1);
    grid->addWidget(new QLabel(QStringLiteral("Подтверждение"), this), row, 0);
    grid->addWidget(ed2, row++, 1);
    layout->addLayout(grid);
    auto *buttons = new QHBoxLayout;
    btOk = new QPushButton(QStringLiteral("OK"), this);
    btOk->setObjectName(QStringLiteral("btOk"));
    btOk->setDefault(true);
    btNo = new QPushButton(QStringLiteral("Отмена"), this);
    btNo->setObjectName(QStringLiteral("btNo"));
    buttons->addStretch();
    buttons->addWidget(btOk);
    buttons->addWidget(btNo);
    layout->addLayout(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    connect(btOk, &QPushButton::clicked, this, &TfrmEdPassw::btOkClick);
    connect(btNo, &QPushButton::clicked, this, &QDialog::reject);
    // The final size is needed before centring. On a free area of 1920 by 1040 at the origin, a
    // dialog of 300 by 120 moves to (959 - 149, 519 - 59), that is (810, 460).
    adjustSize();
    if (const QScreen *screen = QApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TfrmEdPassw::btOkClick() {
    // An exact comparison: case and surrounding spaces count, so "abc" and "abc " are refused.
    if (ed1->text() != ed2->text()) {
        MessageOrLog(QStringLiteral("Введенные значения не совпадают"), ErrorCaption, MbIconError);
        return;
    }
    // Blanks alone count as empty, though an accepted password is passed on untrimmed. Without
    // edOld this check and the next are left to the caller, as TfrmEdUser::store() does for a new
    // user.
    if (edOld && ed1->text().trimmed().isEmpty()) {
        MessageOrLog(QStringLiteral("Пароль не может быть пустым"), ErrorCaption, MbIconError);
        return;
    }
    // An empty digest is taken as the sign that the password cannot be encoded, so it is refused
    // before store can write it.
    if (edOld && PasswordDigest(ed1->text()).isEmpty()) {
        MessageOrLog(QStringLiteral("Пароль содержит недопустимые символы"), ErrorCaption,
                     MbIconError);
        return;
    }
    // Without a store function the dialog merely collects the password: it accepts at once and the
    // caller reads ed1.
    if (store) {
        bool stored = false;
        try {
            stored = store();
        } catch (const std::exception &e) {
            MessageOrLog(forms::RefusalText(e), ErrorCaption, MbIconError);
            return;
        }
        if (!stored) {
            // The current password was refused: it is typed again, the new one stays.
            if (edOld) {
                edOld->setFocus();
                edOld->selectAll();
            }
            return;
        }
    }
    accept();
}

namespace {

// The new password of the logged-in user in place of the current one; false after "Неверный
// пароль пользователя!" when the current one is not his.
bool storeOwnPassword(const QString &current, const QString &password) {
    db::Session &s = DM->OSMain;
    const QString users = s.schema() + QStringLiteral(".USERS");
    db::Query read(s, QStringLiteral("select PAROL from ") + users +
                          QStringLiteral(" where USERNICK = :NICK"));
    read.bind(QStringLiteral("NICK"), CurrentUserId);
    read.execute();
    // A missing row and a null PAROL both come out as an empty text here, and PasswordMatches()
    // decides on it.
    const QString stored = read.next() ? read.field(0).toString() : QString();
    if (!PasswordMatches(current, stored)) {
        MessageOrLog(QStringLiteral("Неверный пароль пользователя!"), ErrorCaption, MbIconError);
        return false;
    }
    const QString newDigest = PasswordDigest(password);
    db::Transaction unit(s);
    // The row the current password was checked against: a change made meanwhile wins.
    db::Query q(s, QStringLiteral("update ") + users +
                       QStringLiteral(" set PAROL = :NEW where USERNICK = :NICK and "
                                      "PAROL = :OLD"));
    q.bind(QStringLiteral("NEW"), newDigest);
    q.bind(QStringLiteral("NICK"), CurrentUserId);
    q.bind(QStringLiteral("OLD"), stored);
    q.execute();
    // No row changed means that PAROL no longer equals the digest read above or that the user is
    // gone. The transaction is ended before the message waits for an answer.
    if (q.rowsAffected() == 0) {
        unit.rollback();
        MessageOrLog(QStringLiteral("Неверный пароль пользователя!"), ErrorCaption, MbIconError);
        return false;
    }
    unit.commit();
    return true;
}

} // namespace

// Does nothing, without a message, unless NOFERROWIN is true and CurrentUserId is known.
void ChangeOwnPassword() {
    if (!NOFERROWIN || CurrentUserId.isEmpty())
        return;
    TfrmEdPassw dialog(QApplication::activeWindow(), true);
    // Capturing the dialog by reference works because exec() returns before it leaves scope. The
    // fields are read at each OK, so a retyped current password is the one checked.
    dialog.store = [&dialog] { return storeOwnPassword(dialog.edOld->text(), dialog.ed1->text()); };
    dialog.exec();
}

// A null result means cancelled. The text may be empty or impossible to encode, since the dialog
// runs here without the current-password field and skips those checks.
std::optional<QString> AskNewPassword(int maxLength) {
    TfrmEdPassw dialog(QApplication::activeWindow());
    // Both fields need the same limit, or a long password would be cut in one of them and the two
    // entries would not agree.
    dialog.ed1->setMaxLength(maxLength);
    dialog.ed2->setMaxLength(maxLength);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.ed1->text();
}
