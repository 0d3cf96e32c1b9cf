// The macro status text in the main window's status bar, the one progress window of macros
// (also the status window of a long run), and stopping a running macro: Esc in that window in
// the interactive program, SIGINT or SIGTERM in a headless run.
#include "macro.h"

#include "core/core.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QThread>
#include <algorithm>
#include <atomic>

int MacroStatusWindowDelay = 1000;

namespace {

// ---------------------------------------------------------------------------------------
// Stop requests: set from the window's key handler or from a signal handler, read by the poll
// of the running macro.

std::atomic<bool> stopRequested{false};
std::atomic<bool> terminationRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// ---------------------------------------------------------------------------------------
// The status text: panel 1 of the registered status bar.

QPointer<QStatusBar> statusBar;
QString savedStatusText;

QLabel *statusPanel() {
    return statusBar ? statusBar->findChild<QLabel *>(QStringLiteral("sbPanel1")) : nullptr;
}

void repaintStatusBar() {
    if (statusBar)
        statusBar->repaint();
}

bool interactive() {
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    return app && !HeadlessMode && QThread::currentThread() == app->thread();
}

// ---------------------------------------------------------------------------------------
// The progress window: a fixed window with one bar and no border icons. Esc in it stops the
// running macro.

class TfrmVclProgr : public QWidget {
public:
    TfrmVclProgr() : QWidget(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
        setObjectName(QStringLiteral("frmVclProgr"));
        setAttribute(Qt::WA_DeleteOnClose, false);
        QFont f(QStringLiteral("Sans Serif"));
        f.setPointSize(8);
        setFont(f);
        setFixedSize(459, 108);
        Bar = new QProgressBar(this);
        Bar->setObjectName(QStringLiteral("Bar"));
        Bar->setGeometry(24, 24, 409, 25);
        Bar->setTextVisible(false);
        auto *cancel = new QPushButton(QStringLiteral("Отмена"), this);
        cancel->setObjectName(QStringLiteral("btCancel"));
        cancel->setGeometry(192, 64, 75, 25);
        cancel->setFocusPolicy(Qt::NoFocus); // Esc and Enter stay with the window
        QObject::connect(cancel, &QPushButton::clicked, [] { RequestMacroStop(); });
        setFocusPolicy(Qt::StrongFocus);
    }

    void centre() {
        if (const QScreen *screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }

    QProgressBar *Bar;
    bool busy = false; // the status window of a long run, not opened by a macro

protected:
    void keyPressEvent(QKeyEvent *e) override {
        if (e->key() == Qt::Key_Escape) {
            RequestMacroStop();
            e->accept();
            return;
        }
        QWidget::keyPressEvent(e);
    }
    void closeEvent(QCloseEvent *e) override { e->ignore(); }
};

QPointer<TfrmVclProgr> progress;
bool progressOpen = false;

// The run being polled: since when its Lua code runs without a pause, when the poll last let
// events through, and the last poll. A gap between polls means the macro waited (a dialog, a
// slow built-in): the status window's delay starts anew.
QElapsedTimer runClock;
QElapsedTimer eventsClock;
QElapsedTimer pollClock;
constexpr int PollGap = 200;
int runDepth = 0;

void showWindow(TfrmVclProgr *w) {
    w->centre();
    w->show();
    w->raise();
    w->activateWindow();
    w->setFocus();
}

// The status window of a run that has lasted longer than MacroStatusWindowDelay: the progress
// window with a busy bar, captioned with the status text.
void showBusyWindow() {
    if (progress || !runClock.isValid() || runClock.elapsed() < MacroStatusWindowDelay)
        return;
    auto *w = new TfrmVclProgr;
    w->busy = true;
    w->Bar->setRange(0, 0);
    const QString status = GetStatusText();
    w->setWindowTitle(status.isEmpty() ? QStringLiteral("Выполнение макроса") : status);
    progress = w;
    showWindow(w);
}

void closeBusyWindow() {
    if (progress && progress->busy)
        delete progress.data();
}

} // namespace

void RegisterStatusBar(QStatusBar *bar) {
    statusBar = bar;
}

void SetStatusText(const QString &text) {
    if (QLabel *panel = statusPanel())
        panel->setText(text);
}

QString GetStatusText() {
    const QLabel *panel = statusPanel();
    return panel ? panel->text() : QString();
}

void SaveStatusText() {
    if (!statusPanel())
        return;
    savedStatusText = GetStatusText();
    repaintStatusBar();
}

void RestoreStatusText() {
    if (!statusPanel())
        return;
    SetStatusText(savedStatusText);
    repaintStatusBar();
}

void ProgressOpen(int maximum, const QString &statusText, const QString &caption) {
    Q_UNUSED(statusText) // callers hand it on; the window shows only the bar
    ProgressClose();
    if (!interactive())
        return;
    auto *w = new TfrmVclProgr;
    w->Bar->setRange(0, maximum);
    w->setWindowTitle(caption);
    progress = w;
    progressOpen = true;
    showWindow(w);
}

void ProgressSetPosition(int position) {
    if (progressOpen && progress)
        progress->Bar->setValue(position);
    if (interactive())
        QCoreApplication::processEvents();
}

void ProgressClose() {
    if (progress)
        delete progress.data();
    progressOpen = false;
}

bool ProgressIsOpen() {
    return progressOpen;
}

// ---------------------------------------------------------------------------------------

void RequestMacroStop() {
    stopRequested.store(true);
}

bool MacroStopRequested() {
    return stopRequested.load();
}

bool TerminationRequested() {
    return terminationRequested.load();
}

void RequestMacroTermination() {
    terminationRequested.store(true);
    stopRequested.store(true);
}

void ForgetMacroTermination() {
    terminationRequested.store(false);
    stopRequested.store(false);
}

void MacroRunStarted() {
    if (runDepth++ > 0)
        return;
    stopRequested.store(terminationRequested.load());
    runClock.start();
    eventsClock.start();
    pollClock.start();
}

void MacroRunEnded() {
    if (runDepth == 0 || --runDepth > 0)
        return;
    closeBusyWindow();
    runClock.invalidate();
    stopRequested.store(terminationRequested.load());
}

void MacroWait(int milliseconds) {
    QElapsedTimer waited;
    waited.start();
    while (!stopRequested.load() && waited.elapsed() < milliseconds) {
        const qint64 slice = std::min<qint64>(20, milliseconds - waited.elapsed());
        if (interactive())
            QCoreApplication::processEvents(QEventLoop::AllEvents, int(slice));
        QThread::msleep(
            ulong(std::max<qint64>(0, std::min<qint64>(slice, milliseconds - waited.elapsed()))));
    }
}

int32_t MacroPoll() {
    if (stopRequested.load())
        return 1;
    if (pollClock.isValid() && pollClock.restart() > PollGap && runClock.isValid())
        runClock.restart();
    if (interactive() && eventsClock.isValid() && eventsClock.elapsed() >= 50) {
        showBusyWindow();
        QCoreApplication::processEvents();
        eventsClock.restart();
    }
    return stopRequested.load() ? 1 : 0;
}
