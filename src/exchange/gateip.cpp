// The IP exchange. Does nothing until the IP gate lands: no node is called, no host listens; the
// node locks are made when the server package has them.
#include "exchange.h"

#include "db/packages.h"
#include "db/query.h"
#include "db/session.h"

void CallNodes(int) {}

IpHostThread *StartIpHost(quint16) {
    return nullptr;
}

void StopIpHost(IpHostThread *) {}

void CreateNodeLocks(db::Session &session, int nodeCode) {
    const QString procedure = QStringLiteral("QVT_GATE.CREATENODELOCK");
    if (!db::Packages::has(procedure))
        return;
    db::Query q(session, QStringLiteral("select code from %1.node where coalesce(connecttype, 0) "
                                        "= 1%2")
                             .arg(session.schema(),
                                  nodeCode ? QStringLiteral(" and code = :NODE") : QString()));
    if (nodeCode)
        q.bind(QStringLiteral("NODE"), nodeCode);
    q.execute();
    QList<int> codes;
    while (q.next())
        codes.append(q.field(0).toInt());
    for (int code : codes)
        if (code > 0)
            db::Packages::call(session, procedure, {{QStringLiteral("P_CODE"), code}});
}
