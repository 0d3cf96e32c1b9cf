// The thread log: how worker threads write the operation log, through their own session when
// the log goes to the database.
#include "mtlog.h"

#include "frlog.h"

#include "db/dberror.h"
#include "db/packages.h"

void CallInsLog(db::Session &session, int kind, const QString &text) {
    db::Packages::call(
        session, QStringLiteral("QVT_COMMON.INS_LOG"),
        {{QStringLiteral("P_KIND"), kind}, {QStringLiteral("P_TEXT"), text.left(4000)}});
}

void TThreadLog::Write(const QString &text, int kind) {
    if (!session_) {
        LogMessageUnattended(text);
        return;
    }
    try {
        CallInsLog(*session_, kind, text);
    } catch (const db::DbError &e) {
        // A worker must not touch the shared session or ask: the report goes to the file.
        LogFileUnattended(QStringLiteral("Ошибка ") + e.message() +
                          QStringLiteral(" при записи в протокол сообщения \"") + text +
                          QLatin1Char('"'));
        LogEmergencyExit();
    }
}
