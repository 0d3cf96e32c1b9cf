// The sign-in dialog of a crypto plug-in.
#include "signinit.h"

#include "crypt_abi.h"

#include "core/core.h"
#include "db/dberror.h"
#include "db/query.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>

namespace {

constexpr int OneLineHeader = 16;

} // namespace

TfrmSignInit::TfrmSignInit(int cryptoSysId, QWidget *parent)
    : QDialog(parent), cryptoSysId_(cryptoSysId) {
    setWindowTitle(QStringLiteral("Инициализация криптосистемы"));
    setWindowFlags(windowFlags() | Qt::MSWindowsFixedSizeDialogHint);
    lbHeader = new QLabel(this);
    lbHeader->setGeometry(8, 8, 284, OneLineHeader);
    lbHeader->setWordWrap(true);
    QFont bold = lbHeader->font();
    bold.setBold(true);
    lbHeader->setFont(bold);
    // Stays hidden, with its text empty, until prepare supplies the description; placeBelowHeader
    // counts an empty header as one line.
    lbHeader->hide();
    lbUser = new QLabel(QStringLiteral("Пользователь"), this);
    lbUser->setGeometry(8, 36, 88, 16);
    edUser = new QLineEdit(this);
    edUser->setGeometry(100, 32, 192, 21);
    lbPassw = new QLabel(QStringLiteral("Пароль"), this);
    lbPassw->setGeometry(8, 68, 88, 16);
    edPassw = new QLineEdit(this);
    edPassw->setGeometry(100, 64, 192, 21);
    edPassw->setEchoMode(QLineEdit::Password);
    btOk = new QPushButton(QStringLiteral("&ОК"), this);
    btOk->setGeometry(132, 100, 75, 25);
    btOk->setDefault(true);
    btExit = new QPushButton(QStringLiteral("О&тмена"), this);
    btExit->setGeometry(216, 100, 75, 25);
    // The plug-in reads zero-terminated texts; the key id must fit its key-id buffer.
    edUser->setMaxLength(CRYPT_DEFAULT_KEYID_SIZE - 1);
    edPassw->setMaxLength(CRYPT_ERROR_TEXT_SIZE - 1);
    // The lambda drops the checked flag that clicked carries, which would otherwise land in the
    // batch argument.
    connect(btOk, &QPushButton::clicked, this, [this] { btOkClick(false); });
    connect(btExit, &QPushButton::clicked, this, &QDialog::reject);
    // Wide enough for the whole title: the fields and the header take the extra width, the
    // buttons stay at the right edge.
    const int extra = qMax(0, WholeTitleWidth(this) - 300);
    lbHeader->resize(lbHeader->width() + extra, lbHeader->height());
    edUser->resize(edUser->width() + extra, edUser->height());
    edPassw->resize(edPassw->width() + extra, edPassw->height());
    btOk->move(btOk->x() + extra, btOk->y());
    btExit->move(btExit->x() + extra, btExit->y());
    setFixedSize(300 + extra, 134);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->geometry().center() - rect().center());
}

void TfrmSignInit::prepare(const QString &info, int loginKind) {
    lbHeader->setText(info);
    lbHeader->show();
    // A single remaining field takes the lower row, next to the buttons; any other login kind
    // keeps both. These are places for a one-line header, so they are set before placeBelowHeader
    // adds its shift.
    if (loginKind == CRYPT_LOGIN_USER) {
        lbPassw->hide();
        edPassw->hide();
        lbUser->move(lbUser->x(), 68);
        edUser->move(edUser->x(), 64);
    } else if (loginKind == CRYPT_LOGIN_PASSWORD) {
        lbUser->hide();
        edUser->hide();
        lbPassw->move(lbPassw->x(), 68);
        edPassw->move(edPassw->x(), 64);
    }
    placeBelowHeader();
    // Comes after the fields have been hidden, because the proposal is made only when the key
    // field is in use.
    proposeUserKey();
}

// The key the key permissions give the signed-on user, when they give him exactly one: his key
// id carries a tag he need not remember.
void TfrmSignInit::proposeUserKey() {
    // isVisibleTo asks whether the field would show with the dialog, which itself may not be on
    // screen yet. A key already entered is not replaced.
    if (!edUser->isVisibleTo(this) || !edUser->text().isEmpty() || CurrentUserId.isEmpty() || !DM ||
        !DM->OSMain.isOpen())
        return;
    QStringList keys;
    try {
        db::Query q(DM->OSMain, QStringLiteral("select KEYID from ") + DM->OSMain.schema() +
                                    QStringLiteral(".nsign t where t.ID_SCRYPTOSYS = "
                                                   ":ID_SCRYPTOSYS and t.USERNICK = :USERNICK"));
        q.bind(QStringLiteral("ID_SCRYPTOSYS"), cryptoSysId_);
        q.bind(QStringLiteral("USERNICK"), CurrentUserId);
        q.execute();
        // Two keys are enough to know that the choice is not unique, so reading stops there.
        while (q.next() && keys.size() < 2)
            keys << q.field(0).toString();
    } catch (const db::DbError &) {
        return; // the user types his key; the check on OK reports a failing table
    }
    if (keys.size() != 1)
        return;
    edUser->setText(keys.first());
    edPassw->setFocus();
}

// A new width can wrap the header differently, so the shift is worked out again.
void TfrmSignInit::resizeEvent(QResizeEvent *event) {
    QDialog::resizeEvent(event);
    placeBelowHeader();
}

// A header of several lines pushes the fields and buttons down by its extra height.
void TfrmSignInit::placeBelowHeader() {
    // A header 48 high gives shift 32, and the controls go down by 32. If it later needs only 32,
    // shift is 16 and delta is -16, which brings them back up by the difference.
    const int headerHeight =
        lbHeader->text().isEmpty() ? OneLineHeader : lbHeader->heightForWidth(lbHeader->width());
    const int shift = qMax(0, headerHeight - OneLineHeader);
    const int delta = shift - shift_;
    if (delta == 0)
        return;
    // Stored before setFixedSize, whose resize event calls this method again; that call then finds
    // delta 0 and stops.
    shift_ = shift;
    lbHeader->resize(lbHeader->width(), OneLineHeader + shift);
    for (QWidget *w : {static_cast<QWidget *>(lbUser), static_cast<QWidget *>(lbPassw),
                       static_cast<QWidget *>(edPassw), static_cast<QWidget *>(edUser),
                       static_cast<QWidget *>(btExit), static_cast<QWidget *>(btOk)})
        w->move(w->x(), w->y() + delta);
    setFixedSize(width(), height() + delta);
}

void TfrmSignInit::btOkClick(bool batch) {
    // Without the key check whatever was typed is accepted here.
    if (!NEEDCHKKEY) {
        accept();
        return;
    }
    try {
        // The key must be granted for this very crypto system and to the signed-on user; one
        // matching row is enough.
        db::Query q(DM->OSMain, QStringLiteral("select * from ") + DM->OSMain.schema() +
                                    QStringLiteral(".nsign t where t.KEYID  = :KEYID and "
                                                   "t.ID_SCRYPTOSYS = :ID_SCRYPTOSYS and "
                                                   "t.USERNICK = :USERNICK"));
        q.bind(QStringLiteral("KEYID"), edUser->text());
        q.bind(QStringLiteral("ID_SCRYPTOSYS"), cryptoSysId_);
        q.bind(QStringLiteral("USERNICK"), CurrentUserId);
        q.execute();
        if (q.next()) {
            accept();
            return;
        }
    } catch (const db::DbError &e) {
        // A failing query is not taken as permission: the dialog is left unaccepted and the reason
        // goes to the log, in batch or not.
        LogMessage(QStringLiteral("Проверка таблицы разрешений ошибка: ") + e.message());
        return;
    }
    // A batch run must not stop at a message box, so the refusal is only logged. The method
    // returns nothing; success shows in the dialog's result, which accept sets.
    if (batch)
        LogMessage(QStringLiteral("Инициализация криптоплагина: Недопустимый идентификатор ключа "
                                  "СКЗИ! "));
    else
        MessageOrLog(QStringLiteral("Недопустимый идентификатор ключа СКЗИ!"),
                     QStringLiteral("Ошибка"), MbIconError);
}
