// Preloaded into a program at a test's display, this writes the title and text of every message
// box the program shows, as it stands, one line each, to the file TARV_TEST_BOXES names: the X
// server carries a window's title, not what its box says.
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QMessageBox>

namespace {

class BoxWatch : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Show)
            if (auto *box = qobject_cast<QMessageBox *>(watched)) {
                QFile file(qEnvironmentVariable("TARV_TEST_BOXES"));
                if (file.open(QIODevice::Append)) {
                    QString text = box->text();
                    text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
                    file.write((box->windowTitle() + QLatin1Char('\t') + text).toUtf8() + '\n');
                }
            }
        return false;
    }
};

void watchBoxes() {
    if (!qEnvironmentVariableIsEmpty("TARV_TEST_BOXES"))
        QCoreApplication::instance()->installEventFilter(new BoxWatch);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(watchBoxes)
