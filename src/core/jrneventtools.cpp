// Journal events raised in the server's event journal.
#include "jrneventtools.h"

#include "datamodule.h"
#include "frlog.h"

#include "db/dberror.h"
#include "db/packages.h"
#include "db/query.h"

namespace {

// Raises an event through a server package and turns failures into a log line and a zero result.
// The caller's type code is first translated into the row id the package expects; an unknown code
// throws here and is caught in CreateJournalEvent. The overload without a session passes
// DM->OSMain to the full one.
int eventTypeId(db::Session &s, int typeCode) {
    db::Query q(s, QStringLiteral("select t.ID_SEVENT from ") + s.schema() +
                       QStringLiteral(".SEVENT t where t.CODE = :P_TYPEVENT"));
    q.bind(QStringLiteral("P_TYPEVENT"), typeCode);
    q.execute();
    if (!q.next())
        throw db::DbError(db::DbError::Generic,
                          QStringLiteral("Нет вида события с кодом ") + QString::number(typeCode));
    return q.field(0).toInt();
}

} // namespace

int CreateJournalEvent(db::Session &session, int typeCode, const QString &text,
                       const QString &senderUserId, const QString &receiverUserId, int defer) {
    // Longer text is shortened silently to its first 4000 characters; the log line below shows the
    // shortened text too.
    const QString cut = text.left(4000);
    try {
        // Stands inside the try, so a failed type look-up also ends as 0 and not as an exception.
        const int typeId = eventTypeId(session, typeCode);
        const db::PackageCall call =
            db::Packages::call(session, QStringLiteral("QVT_ALERTS.CREATJRNEVENTMAIL"),
                               {{QStringLiteral("P_IDTYPEVENT"), typeId},
                                {QStringLiteral("P_TEXT"), cut},
                                {QStringLiteral("P_DEFER"), defer},
                                {QStringLiteral("P_USERID"), senderUserId},
                                {QStringLiteral("P_USERRCVR"), receiverUserId}});
        return call.result.toInt();
    } catch (const std::exception &e) {
        // DbError carries its text as a QString in message(); other exceptions offer only the
        // bytes of what(), read as UTF-8.
        const QString message = dynamic_cast<const db::DbError *>(&e)
                                    ? static_cast<const db::DbError &>(e).message()
                                    : QString::fromUtf8(e.what());
        // The package name is logged even when the type look-up was what failed; the message after
        // the line break tells the two apart.
        LogMessage(QStringLiteral("QVT_ALERTS.CREATJRNEVENTMAIL: ошибка выполнения, параметры: "
                                  "TypEvent=") +
                   QString::number(typeCode) + QStringLiteral(", Text='") + cut +
                   QStringLiteral("', Defer=") + QString::number(defer) +
                   QStringLiteral(", UserID='") + senderUserId + QLatin1Char('\n') + message);
        return 0;
    }
}

int CreateJournalEvent(int typeCode, const QString &text, const QString &senderUserId,
                       const QString &receiverUserId, int defer) {
    return CreateJournalEvent(DM->OSMain, typeCode, text, senderUserId, receiverUserId, defer);
}
