// Bodies of the QVT_WEB calls: the documents-present monitor's query for the session's user.
#include "server.h"
#include "serverutil.h"

#include "db/packages.h"
#include "db/query.h"
#include "db/session.h"

#include <QSet>
#include <QStringList>

namespace server {

using detail::qualified;
using detail::rightsOfUser;

namespace {

// QVT_WEB.GET_MONITORSTATE('MENUNAME') -> the text of a query giving, per monitored menu item
// of the session's user (SETUPU) whose right he holds now, the item's state CODE and TEXT,
// ID_NMENU, MENUNAME and C, the number of payments in that state; empty when the user watches
// nothing he may open. A right taken away hides its item from the next call on. The user is
// bound when the items are read; only their integer ids go into the text.
void monitorState(db::Session &s, db::PackageCall &c) {
    const QString user = s.context().userId;
    db::Query q(s, QStringLiteral("select distinct t.ID_NMENU, m.ID_SRIGHT from %1 t join %2 m on "
                                  "m.ID_NMENU = t.ID_NMENU where %3 order by t.ID_NMENU")
                       .arg(qualified(s, QStringLiteral("SETUPU")),
                            qualified(s, QStringLiteral("NMENU")),
                            user.isEmpty() ? QStringLiteral("coalesce(t.USERNICK, 'ADMIN') = "
                                                            "'ADMIN'")
                                           : QStringLiteral("t.USERNICK = :U")));
    if (!user.isEmpty())
        q.bind(QStringLiteral("U"), user);
    q.execute();
    // Without a user the choice is not filtered, as the choice of the items is not.
    const QSet<qint64> held = user.isEmpty() ? QSet<qint64>() : rightsOfUser(s, user);
    QStringList ids;
    while (q.next()) {
        if (!user.isEmpty() && (q.field(1).isNull() || !held.contains(q.field(1).toLongLong())))
            continue;
        ids << QString::number(q.field(0).toLongLong());
    }
    if (ids.isEmpty()) {
        c.result = QString();
        return;
    }
    c.result =
        QStringLiteral("select s.CODE, s.TEXT, m.ID_NMENU, m.MENUNAME, (select count(*) from %1 p "
                       "where p.ID_SSTATE = s.ID_SSTATE) as C from %2 m, %3 pl, %4 s where "
                       "m.ID_NMENU in (%5) and pl.ID_NMENU = m.ID_NMENU and s.ID_SSTATE = "
                       "pl.ID_SSTATE order by m.MENUNAME, s.CODE")
            .arg(qualified(s, QStringLiteral("PAYM")), qualified(s, QStringLiteral("NMENU")),
                 qualified(s, QStringLiteral("NMENU_PARAMLIST")),
                 qualified(s, QStringLiteral("SSTATE")), ids.join(QStringLiteral(", ")));
}

} // namespace

namespace detail {

void registerWebPackage() {
    db::Packages::registerProcedure(QStringLiteral("QVT_WEB.GET_MONITORSTATE"), monitorState);
}

} // namespace detail

} // namespace server
