// The rights checks of the current user, answered from the grants of table URIGHT, and the
// account's security identifier.
#include "admin.h"

#include "core/datamodule.h"
#include "core/globals.h"
#include "core/settings.h"
#include "db/query.h"

#include <unistd.h>

int GetRightIdByCode(int code) {
    db::Session &s = DM->OSMain;
    db::Query q(s, QStringLiteral("select ID_SRIGHT from ") + s.schema() +
                       QStringLiteral(".SRIGHT where CODE = :CODE"));
    q.bind(QStringLiteral("CODE"), code);
    q.execute();
    return q.next() ? q.field(0).toInt() : 0;
}

int HasRight(int rightId) {
    // The first administrator of an empty own registry may do everything.
    if (NOFERROWIN && CurrentUserId.isEmpty())
        return 1;
    db::Session &s = DM->OSMain;
    db::Query q(s, QStringLiteral("select count(*) from ") + s.schema() +
                       QStringLiteral(".URIGHT where USERNICK = :USERNICK and ID_SRIGHT = :ID"));
    q.bind(QStringLiteral("USERNICK"), CurrentUserId);
    q.bind(QStringLiteral("ID"), rightId);
    q.execute();
    return q.next() && q.field(0).toInt() > 0 ? 1 : 0;
}

QString CurrentUserSid() {
    return QStringLiteral("S-1-22-1-") + QString::number(::getuid());
}
