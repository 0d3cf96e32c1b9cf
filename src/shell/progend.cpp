// The one end of the program: the request from any thread, the end on the main thread (the user
// told why, the windows closed without asking, the event loops ended) and what is left for the
// entry once the loops have ended.
#include "progend.h"

#include "core/core.h"
#include "mainlinks.h"
#include "steps/steps.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// How long the notice stands at least, so that the user can read why his program went.
constexpr int NoticeMilliseconds = 4000;

struct EndState {
    QMutex mutex;
    bool requested = false;
    QString reason;
    int code = 0;
    bool run = false; // main thread only
    QPointer<QWidget> notice;
    QElapsedTimer noticeShown;

    // The first request's reason and code stand; later ones add nothing.
    void ask(const QString &why, int exitCode) {
        QMutexLocker g(&mutex);
        if (!requested) {
            requested = true;
            reason = why;
            code = exitCode;
        }
    }
};

EndState &state() {
    static EndState s;
    return s;
}

// The notice stands until the end takes it away: the program's own closing of every window (the
// application's quit, which the main window's close asks for) leaves it on the screen; its user
// may close it himself.
class EndNotice : public QWidget {
public:
    EndNotice() : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint) {}

protected:
    void closeEvent(QCloseEvent *event) override {
        if (event->spontaneous())
            QWidget::closeEvent(event);
        else
            event->ignore();
    }
};

// Shows why the program ends, in a window of its own above the others.
void showNotice(const QString &reason) {
    if (Unattended() || !qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    auto *notice = new EndNotice;
    notice->setObjectName(QStringLiteral("frmProgramEnd"));
    notice->setWindowTitle(QStringLiteral("Завершение работы"));
    notice->setAttribute(Qt::WA_ShowWithoutActivating);
    auto *layout = new QVBoxLayout(notice);
    auto *text = new QLabel(reason.isEmpty() ? QStringLiteral("Работа программы завершается")
                                             : ProgramEndLine(reason),
                            notice);
    text->setObjectName(QStringLiteral("lbReason"));
    text->setWordWrap(true);
    text->setMinimumWidth(360);
    layout->addWidget(text);
    auto *wait =
        new QLabel(QStringLiteral("Программа закрывает окна и завершает работу..."), notice);
    layout->addWidget(wait);
    notice->show();
    notice->raise();
    state().notice = notice;
    state().noticeShown.start();
    // painted before the windows go
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

// Every window but the notice closes without a question: dialogs first (a card before the list
// it was opened from), each rejected, which ends its own loop; a window whose close is refused
// all the same is hidden.
void closeWindowsWithoutAsking() {
    QList<QPointer<QWidget>> windows;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        const Qt::WindowType type = w->windowType();
        if (w != state().notice && w->isVisible() && type != Qt::ToolTip)
            windows << w;
    }
    std::stable_partition(windows.begin(), windows.end(), [](const QPointer<QWidget> &w) {
        return qobject_cast<QDialog *>(w) != nullptr;
    });
    for (const QPointer<QWidget> &w : windows) {
        if (auto *dialog = qobject_cast<QDialog *>(w.data()); dialog && dialog->isVisible())
            dialog->reject();
        if (w && w->isVisible())
            w->close();
        if (w && w->isVisible())
            w->hide();
    }
}

} // namespace

QString ProgramEndLine(const QString &reason) {
    return QStringLiteral("Работа программы завершена по требованию: ") + reason;
}

void RequestProgramEnd(const QString &reason, int exitCode) {
    EndState &s = state();
    s.ask(reason, exitCode);
    ProgramEnding = true;
    Stopping = true;
    mainlinks::requestMacroTermination();
    RequestStepWorkersEnd();
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [] { EndProgram(QString()); }, Qt::QueuedConnection);
}

void EndProgram(const QString &reason, int exitCode) {
    EndState &s = state();
    s.ask(reason, exitCode);
    if (!OnMainThread()) {
        RequestProgramEnd(reason, exitCode);
        return;
    }
    if (s.run)
        return;
    s.run = true;
    ProgramEnding = true;
    Stopping = true;
    mainlinks::requestMacroTermination();
    const std::optional<QString> why = ProgramEndReason();
    if (why && !why->isEmpty())
        showNotice(*why);
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        closeWindowsWithoutAsking();
    // Every running loop ends, and none starts again.
    QCoreApplication::exit(ProgramEndCode());
}

std::optional<QString> ProgramEndReason() {
    EndState &s = state();
    QMutexLocker g(&s.mutex);
    if (!s.requested)
        return std::nullopt;
    return s.reason;
}

int ProgramEndCode() {
    EndState &s = state();
    QMutexLocker g(&s.mutex);
    return s.code;
}

void HoldProgramEndNotice() {
    EndState &s = state();
    while (s.notice && s.notice->isVisible() && s.noticeShown.elapsed() < NoticeMilliseconds) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 50);
        QThread::msleep(50);
    }
}

void FinishProgramEnd() {
    ProgramEnding = true;
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    closeWindowsWithoutAsking();
    delete state().notice.data();
}

QWidget *ProgramEndNotice() {
    return state().notice;
}

void ForgetProgramEnd() {
    EndState &s = state();
    {
        QMutexLocker g(&s.mutex);
        s.requested = false;
        s.reason.clear();
        s.code = 0;
    }
    s.run = false;
    delete s.notice.data();
    ProgramEnding = false;
    Stopping = false;
    mainlinks::forgetMacroTermination();
}
