// The operation log.
#include "frlog.h"

#include <QDebug>

void LogMessage(const QString &text) {
    qInfo().noquote() << text;
}
