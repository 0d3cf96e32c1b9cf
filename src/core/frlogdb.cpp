// The database variant of the operation log.
#include "frlog.h"

void DbLog(int kind, const QString &text) {
    Q_UNUSED(kind);
    LogMessageUnattended(text);
}
