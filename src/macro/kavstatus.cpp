// The macro status text of the main window's status bar and the one progress window of macros.
#include "macro.h"

#include "core/globals.h"

#include <QApplication>
#include <QPointer>
#include <QProgressDialog>

namespace {

QString statusText;
QString savedStatusText;
std::function<void(const QString &)> statusSink;
QPointer<QProgressDialog> progress;

} // namespace

void SetStatusText(const QString &text) {
    statusText = text;
    if (statusSink)
        statusSink(text);
}

QString GetStatusText() {
    return statusText;
}

void SaveStatusText() {
    savedStatusText = statusText;
}

void RestoreStatusText() {
    SetStatusText(savedStatusText);
}

void SetStatusTextSink(std::function<void(const QString &)> sink) {
    statusSink = std::move(sink);
}

void ProgressOpen(int maximum, const QString &caption) {
    ProgressClose();
    if (HeadlessMode || !qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    progress = new QProgressDialog(caption, QString(), 0, maximum > 0 ? maximum : 1);
    progress->setWindowTitle(caption);
    progress->setMinimumDuration(0);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->show();
}

void ProgressSetPosition(int position) {
    if (progress)
        progress->setValue(position);
}

void ProgressClose() {
    if (progress)
        delete progress.data();
}
