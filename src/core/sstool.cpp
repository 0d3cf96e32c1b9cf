// The modal editor base, the refusal of an empty required field and the rejection-reason
// dialog.
#include "sstool.h"

#include "messages.h"

#include <QApplication>
#include <QEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QWindowStateChangeEvent>

// Gives modal editors a shared base that turns minimising one window into minimising the
// application, and supplies two prompts: the empty-field message and the rejection-reason dialog.
// AskRejectReason runs that dialog from start to finish: it fills the memo, waits for a button and
// takes the text through ReasonText.
TModalForm::TModalForm(QWidget *parent) : QDialog(parent) {}

void TModalForm::changeEvent(QEvent *event) {
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) {
        // The window stays as it was; the application's windows go down together.
        setWindowState(windowState() & ~Qt::WindowMinimized);
        for (QWidget *w : QApplication::topLevelWidgets()) {
            // Windows with a parent are skipped; only visible parentless ones are minimised here.
            if (w != this && w->isVisible() && !w->parentWidget())
                w->showMinimized();
        }
        event->accept();
        return;
    }
    QDialog::changeEvent(event);
}

void ShowFieldNotFilled(const QString &caption) {
    MessageOrLog(QStringLiteral("Не заполнено поле \"") + caption + QLatin1Char('"'),
                 QStringLiteral(" Ошибка "), MbIconError);
}

TscrMessage::TscrMessage(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("scrMessage"));
    setWindowTitle(QStringLiteral("Причина отказа документа"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    // The size must be set before the centring below, which uses rect().
    setFixedSize(357, 169);
    memText = new QPlainTextEdit(this);
    memText->setObjectName(QStringLiteral("memText"));
    memText->setGeometry(0, 0, 357, 130);
    btYes = new QPushButton(QStringLiteral("&ОК"), this);
    btYes->setObjectName(QStringLiteral("btYes"));
    btYes->setGeometry(168, 136, 75, 25);
    btNo = new QPushButton(QStringLiteral("О&тмена"), this);
    btNo->setObjectName(QStringLiteral("btNo"));
    btNo->setGeometry(264, 136, 75, 25);
    connect(btYes, &QPushButton::clicked, this, &QDialog::accept);
    connect(btNo, &QPushButton::clicked, this, &QDialog::reject);
    // QDialog places itself over a parent; without one the dialog is centred on the primary
    // screen.
    if (parentWidget() == nullptr)
        move(QApplication::primaryScreen()->availableGeometry().center() - rect().center());
}

QString TscrMessage::ReasonText() const {
    const QString text = memText->toPlainText();
    if (text.isEmpty())
        return {};
    // "a\nb\n" splits into "a", "b" and an empty piece that is dropped, giving "a b ". A lone line
    // break leaves one empty line and so gives a single blank.
    QStringList lines = text.split(QLatin1Char('\n'));
    // A line break at the end opens no further line.
    if (lines.last().isEmpty())
        lines.removeLast();
    QString reason;
    for (const QString &line : lines)
        reason += line + QLatin1Char(' ');
    return reason;
}

bool AskRejectReason(QString &reason) {
    TscrMessage dialog(QApplication::activeWindow());
    // "0" stands for no reason yet, so the memo stays empty.
    if (reason != QLatin1String("0"))
        dialog.memText->setPlainText(reason);
    const bool ok = dialog.exec() == QDialog::Accepted;
    // Cancelling also clears the text the caller passed in; a caller that needs it must keep a
    // copy.
    reason = ok ? dialog.ReasonText() : QString();
    return ok;
}
