// The application object of the program: an exception that escapes an event handler is shown and
// logged there and goes no further.
#include "application.h"

#include "apperror.h"
#include "frlog.h"
#include "messages.h"

namespace {
TApplication::Wording wording = nullptr;
}

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv) {}

void TApplication::setWording(Wording w) {
    wording = w;
}

bool TApplication::notify(QObject *receiver, QEvent *event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        const QString text = wording ? wording(e) : ExceptionText(e);
        LogMessage(QStringLiteral("Ошибка обработки события: ") + text);
        MessageOrLog(text, QStringLiteral("Tarvoltine"), MbIconError);
    } catch (...) {
        LogMessage(QStringLiteral("Ошибка обработки события: неизвестное исключение"));
    }
    return false;
}
