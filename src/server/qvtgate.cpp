// Body of QVT_GATE.INSERTKVITONE: the receipt of one payment queued in the gate buffer for the
// node the payment came from.
#include "server.h"
#include "serverutil.h"

#include "exchange/exchange.h"

#include "db/dberror.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/session.h"

#include <QDateTime>

namespace server {

using detail::integerArg;
using detail::qualified;
using detail::requiredArg;

namespace {

const QString InsertKvitOne = QStringLiteral("QVT_GATE.INSERTKVITONE");

// The data of a receipt record: the payment's numbers at its node, a reserved area, the error
// code and text, and the moment of the receipt.
QString receiptData(qint32 nodeId, qint32 nodePaymentId, qint32 errorCode, const QString &text) {
    QString data;
    AppendInt9(data, nodeId);
    AppendInt9(data, nodePaymentId);
    data += QString(183, QLatin1Char(' '));
    AppendInt9(data, errorCode);
    AppendInt9(data, qint32(text.size()));
    data += text;
    const QDateTime now = QDateTime::currentDateTime();
    AppendDateTime(data, QDateTime(now.date(), QTime(now.time().hour(), now.time().minute(),
                                                     now.time().second())));
    return data;
}

// P_IDPAYM, P_VR, P_KVITKIND -> 1 when queued, 0 when the payment is not at that version.
void insertKvitOne(db::Session &s, db::PackageCall &c) {
    const qint64 id = integerArg(c, InsertKvitOne, QStringLiteral("P_IDPAYM"));
    const qint64 version = integerArg(c, InsertKvitOne, QStringLiteral("P_VR"));
    const QString kind = requiredArg(c, InsertKvitOne, QStringLiteral("P_KVITKIND")).toString();
    c.result = 0;
    db::Query q(
        s, QStringLiteral("select p.NODEID, p.NODEPAYMENTID, e.CODE, e.TEXT from %1 p "
                          "LEFT JOIN %2 e ON e.ID_SERROR = p.ID_SERROR "
                          "where p.ID_PAYM = :ID and p.VERSIONREC = :VR")
               .arg(qualified(s, QStringLiteral("PAYM")), qualified(s, QStringLiteral("SERROR"))));
    q.bind(QStringLiteral("ID"), id);
    q.bind(QStringLiteral("VR"), version);
    q.execute();
    if (!q.next())
        return;
    const qint32 nodeCode = q.field(0).toInt();
    const qint32 nodePaymentId = q.field(1).toInt();
    const qint32 errorCode = q.field(2).toInt();
    const QString errorText = q.field(3).toString();

    db::Query node(s, QStringLiteral("select min(ID_NODE) from %1 where CODE = :CODE")
                          .arg(qualified(s, QStringLiteral("NODE"))));
    node.bind(QStringLiteral("CODE"), nodeCode);
    const QVariant nodeKey = node.scalar(node.sql());
    if (nodeKey.isNull())
        throw db::DbError(db::DbError::Generic, QStringLiteral("Не найден узел %1 для квитанции "
                                                               "документа ИД %2")
                                                    .arg(nodeCode)
                                                    .arg(id));

    const QString data = receiptData(nodeCode, nodePaymentId, errorCode, errorText);
    QString record = QStringLiteral("0") + kind.leftJustified(9, QLatin1Char(' '), true);
    AppendInt9(record, qint32(data.size()));
    record += data;
    db::Query insert(s, QStringLiteral("insert into %1 (IO, ID_NODE, SEANS, KIND, TYP, COUNTREC, "
                                       "VARLEN) values (1, :NODE, 0, 0, :TYP, 1, :VARLEN)")
                            .arg(qualified(s, QStringLiteral("GBUF"))));
    insert.bind(QStringLiteral("NODE"), nodeKey);
    insert.bind(QStringLiteral("TYP"), kind);
    insert.bind(QStringLiteral("VARLEN"), record);
    insert.execute();
    c.result = 1;
}

} // namespace

namespace detail {

void registerGatePackage() {
    db::Packages::registerProcedure(InsertKvitOne, insertKvitOne);
}

} // namespace detail

} // namespace server
