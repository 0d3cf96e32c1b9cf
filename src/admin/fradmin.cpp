// The rights checks of the current user, each asked of QVT_FORM on the shared session at the
// moment it is needed, and the account's security identifier.
#include "admin.h"

#include "core/core.h"
#include "db/packages.h"
#include "db/query.h"

#include <QApplication>
#include <unistd.h>

namespace {

constexpr int UserAdminRightCode = 10;

db::Session &shared() {
    return DM->OSMain;
}

// A function of QVT_FORM under the working schema; a null answer counts as 0.
qint64 callFormFunction(const QString &function, const QVariantMap &args) {
    db::Session &s = shared();
    const db::PackageCall call =
        db::Packages::call(s, s.schema() + QStringLiteral(".QVT_FORM.") + function, args);
    return call.result.isNull() ? 0 : call.result.toLongLong();
}

// Nobody is logged in to the own user registry: the first-administrator state,
// which holds only while the registry has no user at all.
bool firstAdministratorState() {
    db::Query q(shared());
    return q.scalar(QStringLiteral("select count(*) from ") + shared().schema() +
                    QStringLiteral(".USERS"))
               .toLongLong() == 0;
}

class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

} // namespace

int GetRightIdByCode(int code) {
    return int(callFormFunction(QStringLiteral("GET_RIGHTID_BY_CODE"),
                                {{QStringLiteral("P_CODE"), code}}));
}

bool HasRightOfUser(int rightId, const QString &user) {
    if (NOFERROWIN && CurrentUserId.isEmpty())
        return firstAdministratorState();
    return callFormFunction(
               QStringLiteral("GET_RIGHT_BY_USER"),
               {{QStringLiteral("P_IDSRIGHT"), rightId}, {QStringLiteral("P_USER"), user}}) != 0;
}

int HasRight(int rightId) {
    return HasRightOfUser(rightId, QString()) ? 1 : 0;
}

bool IsOnlyUserAdmin() {
    if (CurrentUserId.isEmpty() || !HasRight(GetRightIdByCode(UserAdminRightCode)))
        return false;
    WaitCursor hourglass;
    db::Query q(shared(), QStringLiteral(" select r.id_sright from ") + shared().schema() +
                              QStringLiteral(".sright r where r.code != :CODE"));
    q.bind(QStringLiteral("CODE"), UserAdminRightCode);
    q.execute();
    QList<int> others;
    while (q.next())
        others << q.field(0).toInt();
    for (int id : others) {
        if (HasRight(id))
            return false;
    }
    return true;
}

QString CurrentUserSid() {
    return QStringLiteral("S-1-22-1-") + QString::number(::getuid());
}
