// The bridge's use of its links, with the data module's shared session and the event journal
// standing in where a link is unset.
#include "kavlinks.h"

#include "macro.h"

#include "core/core.h"

#include "db/query.h"

#include <QCoreApplication>

namespace {

db::Session *sharedSession() {
    return DM && DM->OSMain.isOpen() ? &DM->OSMain : nullptr;
}

} // namespace

bool SharedSessionInTransaction() {
    if (const auto &link = macroLinks().sessionInTransaction)
        return link();
    db::Session *s = sharedSession();
    return s && s->inTransaction();
}

void RollbackSharedSession() {
    if (const auto &link = macroLinks().rollbackSession) {
        link();
        return;
    }
    if (db::Session *s = sharedSession())
        s->rollback();
}

qint64 OutputSessionId() {
    if (const auto &link = macroLinks().sessionId)
        return link();
    db::Session *s = sharedSession();
    return s && s->isOpen() ? s->backendProcessId() : QCoreApplication::applicationPid();
}

void RaiseJournalEvent(int code, const QString &text, const QString &user) {
    if (const auto &link = macroLinks().journalEvent) {
        link(code, text, user);
        return;
    }
    if (db::Session *s = sharedSession())
        CreateJournalEvent(*s, code, text, user, QString(), 1);
}
