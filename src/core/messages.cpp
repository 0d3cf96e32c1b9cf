// Message boxes and yes/no questions of the core, which become log lines in the headless run.
#include "messages.h"

#include "frlog.h"
#include "globals.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMessageBox>
#include <QThread>
#include <cstdio>

namespace {

// Routes messages and questions to a log line, an installed hook or a real box. Both entry points
// first rule out runs where nobody can answer, an ending program and foreign threads, then try the
// hook, and only then open a box. An AskingCursor lifts the override cursors while the box is
// open.
MessageBoxHook &hook() {
    static MessageBoxHook h;
    return h;
}

QMessageBox::Icon iconOf(int flags) {
    // Only the bits under 0x70 choose the icon: 0x24 & 0x70 gives 0x20, so lower bits do not
    // disturb the match.
    switch (flags & 0x70) {
    case MbIconError:
        return QMessageBox::Critical;
    case MbIconQuestion:
        return QMessageBox::Question;
    case MbIconWarning:
        return QMessageBox::Warning;
    case MbIconInfo:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

} // namespace

AskingCursor::AskingCursor() {
    if (!OnMainThread())
        return;
    while (const QCursor *c = QApplication::overrideCursor()) {
        // Copied before the restore, which removes the cursor that c points to.
        held_.append(*c);
        QApplication::restoreOverrideCursor();
    }
}

AskingCursor::~AskingCursor() {
    // Cursors were saved top first, so they are put back in reverse: a stack A, B is held as B, A
    // and set again as A, then B.
    for (auto it = held_.crbegin(); it != held_.crend(); ++it)
        QApplication::setOverrideCursor(*it);
}

int WholeTitleWidth(const QWidget *dialog) {
    // The title bar's font is the window manager's, commonly bold and somewhat larger than the
    // dialog's; its icon and three buttons take about 120 pixels.
    QFont title = dialog->font();
    title.setBold(true);
    // A 10-point font is measured at 11.5 points.
    title.setPointSizeF(title.pointSizeF() * 1.15);
    return QFontMetrics(title).horizontalAdvance(dialog->windowTitle()) + 120;
}

bool OnMainThread() {
    auto *app = QCoreApplication::instance();
    // Also false while no application object exists.
    return app && QThread::currentThread() == app->thread();
}

void SetMessageBoxHook(MessageBoxHook h) {
    hook() = std::move(h);
}

void LogAndTellUnattended(const QString &text) {
    LogMessage(text);
    if (Unattended())
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}

void MessageOrLog(const QString &text, const QString &caption, int flags) {
    // Widgets may be used only on the main thread, so a worker's message goes to the log.
    if (Unattended() || ProgramEnding || !OnMainThread()) {
        LogAndTellUnattended(text);
        return;
    }
    if (hook()) {
        hook()(text, caption, flags);
        return;
    }
    QMessageBox box(iconOf(flags), caption, text, QMessageBox::Ok, QApplication::activeWindow());
    // Lives until the function returns, so the cursors come back after the box has closed.
    AskingCursor arrow;
    box.exec();
}

bool ConfirmYesNo(const QString &text, const QString &caption, int flags) {
    // A question nobody can answer counts as No, and unlike MessageOrLog nothing is logged here.
    if (Unattended() || ProgramEnding || !OnMainThread())
        return false;
    if (hook())
        return hook()(text, caption, flags) == AnswerYes;
    QMessageBox box(iconOf(flags), caption, text, QMessageBox::Yes | QMessageBox::No,
                    QApplication::activeWindow());
    AskingCursor arrow;
    return box.exec() == QMessageBox::Yes;
}
