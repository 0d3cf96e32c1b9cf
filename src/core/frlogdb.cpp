// The database variant of the operation log: QVT_COMMON.INS_LOG on the shared session.
#include "frlog.h"

#include "datamodule.h"
#include "messages.h"
#include "mtlog.h"

#include "db/dberror.h"

// Sends the whole text over the shared session and, after each db::DbError, asks whether to retry;
// a refusal ends the process. The window is fed only once the call succeeds. Before a data module
// exists, the text goes to the file instead.
void DbLog(int kind, const QString &text) {
    if (!DM) {
        LogFileUnattended(text);
        return;
    }
    for (;;) {
        try {
            CallInsLog(DM->OSMain, kind, text);
            break;
        } catch (const db::DbError &e) {
            if (!ConfirmYesNo(QStringLiteral("Не могу записать в протокол. Ошибка:\r\n") +
                                  e.message() + QStringLiteral("\r\n Повторить?"),
                              QStringLiteral("Ошибка"), MbIconError))
                LogEmergencyExit();
        }
    }
    FeedLogWindow(text);
}
