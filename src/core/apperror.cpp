// The message of any failure that reaches a handler.
#include "apperror.h"

#include "db/dberror.h"

// The dynamic type decides, since handlers pass the base class. The what() of other exceptions is
// read as UTF-8, the encoding AppError uses for its own.
QString ExceptionText(const std::exception &e) {
    if (auto *app = dynamic_cast<const AppError *>(&e))
        return app->message();
    if (auto *dbe = dynamic_cast<const db::DbError *>(&e))
        return dbe->message();
    return QString::fromUtf8(e.what());
}

std::optional<QString> FailureLine(const QString &what, const std::exception &e) {
    if (db::isConnectionLost(e))
        return std::nullopt;
    return what + ExceptionText(e);
}
