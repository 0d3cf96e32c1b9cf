// The gate buffer's control rows (acknowledgements and resend requests, and the deletion of the
// rows of an acknowledged session), the rows of replicated reference-book records and the nodes
// the gates serve.
#include "gatebuf.h"

#include "core/core.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/sendahead.h"
#include "db/textroom.h"
#include "exchange.h"
#include "seanscheck.h"

#include <algorithm>

namespace {

enum ControlKind { Acknowledgement = 1, ResendRequest = 2 };

// The statement of the text: the one kept, or one made for this call in `once`.
db::Query &statement(db::Session &session, KeptStatements *kept, std::optional<db::Query> &once,
                     const QString &sql) {
    return kept ? kept->Statement(session, sql) : once.emplace(session, sql);
}

} // namespace

KeptStatements::KeptStatements() = default;
KeptStatements::~KeptStatements() = default;

db::Query &KeptStatements::Statement(db::Session &session, const QString &sql) {
    if (session_ != &session) {
        kept_.clear();
        session_ = &session;
    }
    std::unique_ptr<db::Query> &q = kept_[sql];
    if (!q)
        q = std::make_unique<db::Query>(session, sql);
    return *q;
}

QString ControlRecordText(bool request, qint32 seans) {
    QString text;
    AppendDigit(text, request ? ResendRequest : Acknowledgement);
    return AppendInt9(text, seans);
}

void QueueRequest(db::Session &session, int nodeId, qint32 nodeCode, qint32 seans, bool request,
                  KeptStatements *kept) {
    std::optional<db::Query> once;
    db::Query &q = statement(
        session, kept, once,
        QStringLiteral("insert into %1.gbuf (IO, ID_NODE, seans, kind, VARLEN, countrec) select 1, "
                       "id_node, 0, :kind, :v, 1 from %1.node where id_node = :node")
            .arg(session.schema()));
    q.bind(QStringLiteral("node"), nodeId);
    q.bind(QStringLiteral("kind"), int(request ? ResendRequest : Acknowledgement));
    q.bind(QStringLiteral("v"), ControlRecordText(request, seans));
    q.execute();
    if (q.rowsAffected() != 1)
        throw AppError(
            QStringLiteral("Ошибка при сохранении в буфере шлюза запроса сеанса %1 для узла  %2")
                .arg(seans)
                .arg(nodeCode));
}

namespace {

// The waiting resend requests of the session to the node.
const char *const WaitingRequests = "%1.gbuf where IO = 1 and ID_NODE = :node and KIND = :kind "
                                    "and coalesce(SEANS, 0) = 0 and VARLEN = :v";

void bindRequest(db::Query &q, int nodeId, qint32 seans) {
    q.bind(QStringLiteral("node"), nodeId);
    q.bind(QStringLiteral("kind"), int(ResendRequest));
    q.bind(QStringLiteral("v"), ControlRecordText(true, seans));
}

} // namespace

bool ResendRequestWaiting(db::Session &session, int nodeId, qint32 seans) {
    db::Query q(session, (QStringLiteral("select 1 from ") + QLatin1String(WaitingRequests) +
                          QStringLiteral(" limit 1"))
                             .arg(session.schema()));
    bindRequest(q, nodeId, seans);
    q.execute();
    return q.next();
}

void WithdrawResendRequest(db::Session &session, int nodeId, qint32 seans) {
    db::Query q(
        session,
        (QStringLiteral("delete from ") + QLatin1String(WaitingRequests)).arg(session.schema()));
    bindRequest(q, nodeId, seans);
    q.execute();
}

namespace {

// The columns of an outgoing row the journal of acknowledged sessions keeps.
const char *const JournalColumns = "KIND, TYP, COUNTREC, VARLEN, HSGN1, SGN1, HSGN2, SGN2, "
                                   "VARLENEXP, VARLENFILE, VARLENXML, ISKVI, SEKVI, ID_PAYM";
// How long the journal keeps a session after its node acknowledged it: a month of copies.
constexpr int JournalDays = 31;

} // namespace

void DropAcknowledgedSession(db::Session &session, qint32 nodeId, qint32 seans,
                             qint32 acknowledgedIn) {
    db::Query keep(session, QStringLiteral("insert into %1.gsent (ID_GBUF, ID_NODE, SEANS, "
                                           "ACKSEANS, DTKVIT, %2) select ID_GBUF, ID_NODE, SEANS, "
                                           ":ACK, CURRENT_TIMESTAMP, %2 from %1.gbuf where IO = 1 "
                                           "and SEANS = :SEANS and ID_NODE = :ID_NODE")
                                .arg(session.schema(), QLatin1String(JournalColumns)));
    keep.bind(QStringLiteral("ACK"), acknowledgedIn);
    keep.bind(QStringLiteral("SEANS"), seans);
    keep.bind(QStringLiteral("ID_NODE"), nodeId);
    keep.execute();
    db::Query q(session, QStringLiteral("delete from %1.gbuf where IO = 1 and SEANS = :SEANS and "
                                        "ID_NODE = :ID_NODE")
                             .arg(session.schema()));
    q.bind(QStringLiteral("SEANS"), seans);
    q.bind(QStringLiteral("ID_NODE"), nodeId);
    q.execute();
    db::Query expire(
        session,
        QStringLiteral("delete from %1.gsent where DTKVIT < :BEFORE").arg(session.schema()));
    expire.bind(QStringLiteral("BEFORE"),
                QDateTime(QDate::currentDate().addDays(-JournalDays), QTime(0, 0)));
    expire.execute();
}

QString ReplicationFrame(qint32 formCode, const QString &record) {
    QString text = QStringLiteral("4");
    AppendInt9(text, formCode);
    AppendInt9(text, qint32(record.size() + record.count(QLatin1Char('\n'))));
    return text + record;
}

void QueueReplicationRecord(db::Session &session, const QList<int> &nodeIds, qint32 formCode,
                            const QString &record) {
    if (nodeIds.isEmpty())
        return;
    // One statement for all the nodes: the rows come or fail together, in the nodes' order.
    QString sql = QStringLiteral("insert into %1.gbuf (IO, ID_Node, IsKvi, SeKvi, Varlen) values ")
                      .arg(session.schema());
    for (qsizetype i = 0; i < nodeIds.size(); ++i)
        sql += (i ? QStringLiteral(", ") : QString()) +
               QStringLiteral("(1, :NODE%1, 4, :SEKVI, :VARLEN)").arg(i);
    db::Query q(session, sql);
    for (qsizetype i = 0; i < nodeIds.size(); ++i)
        q.bind(QStringLiteral("NODE%1").arg(i), nodeIds.at(i));
    q.bind(QStringLiteral("SEKVI"), formCode);
    q.bind(QStringLiteral("VARLEN"), ReplicationFrame(formCode, record));
    q.execute();
}

bool HasPendingSessionRows(db::Session &session, const ExchangeSettings &settings, int nodeId) {
    // The first such row answers: the rows behind it are not read.
    db::Query q(session, QStringLiteral("select 1 from %1.gbuf where id_node = :id and io = 1 "
                                        "and coalesce(seans, 0) = 0 and coalesce(kind, 0) != 1 "
                                        "limit 1")
                             .arg(settings.Schema));
    q.bind(QStringLiteral("id"), nodeId);
    q.execute();
    return q.next();
}

int MarkSessionRows(db::Session &session, const ExchangeSettings &settings, int nodeId, int seans,
                    const QString &name) {
    // The rows up to the last key of the first MaxSeansRecs, found in the node's index: the
    // rows are then read from the index by their key range, not looked up one by one.
    QString sql = QStringLiteral("update %1.gbuf set seans = :newseans, dtfile = "
                                 "CURRENT_TIMESTAMP, namefile = :name where id_node = :id and io "
                                 "= 1 and seans = 0")
                      .arg(settings.Schema);
    if (settings.MaxSeansRecs > 0)
        sql += QStringLiteral(" and id_gbuf <= (select max(id_gbuf) from (select id_gbuf from "
                              "%1.gbuf where id_node = :node and io = 1 and seans = 0 order by "
                              "id_gbuf limit :maxcount) t)")
                   .arg(settings.Schema);
    db::Query mark(session, sql);
    mark.bind(QStringLiteral("newseans"), seans);
    mark.bind(QStringLiteral("name"), name);
    mark.bind(QStringLiteral("id"), nodeId);
    if (settings.MaxSeansRecs > 0) {
        mark.bind(QStringLiteral("node"), nodeId);
        mark.bind(QStringLiteral("maxcount"), settings.MaxSeansRecs);
    }
    mark.execute();
    return int(mark.rowsAffected());
}

WaitingSessions WaitingSessionBounds(db::Session &session, const ExchangeSettings &settings,
                                     int nodeId) {
    // The last key of each session: every MaxSeansRecs-th waiting row in ID_GBUF order, and the
    // last one.
    WaitingSessions waiting;
    QList<qint64> &bounds = waiting.LastKeys;
    qint64 &rows = waiting.Rows;
    {
        db::Query q(session, QStringLiteral("select id_gbuf from %1.gbuf where id_node = :id and "
                                            "io = 1 and seans = 0 order by id_gbuf")
                                 .arg(settings.Schema));
        q.bind(QStringLiteral("id"), nodeId);
        q.execute();
        qint64 key = 0;
        while (q.next()) {
            key = q.field(0).toLongLong();
            ++rows;
            if (settings.MaxSeansRecs > 0 && rows % settings.MaxSeansRecs == 0)
                bounds << key;
        }
        if (rows > 0 && (bounds.isEmpty() || bounds.last() != key))
            bounds << key;
    }
    return waiting;
}

int NumberWaitingSessions(db::Session &session, const ExchangeSettings &settings, int nodeId,
                          qint32 nodeCode, int first, const WaitingSessions &waiting) {
    const QList<qint64> &bounds = waiting.LastKeys;
    qint64 rows = waiting.Rows;
    // A statement numbers and names the rows of up to 500 sessions; a row that came later waits
    // for the next pass. The last row of each session stays without its name until the session
    // is delivered (NameDeliveredSessions).
    constexpr qsizetype Chunk = 500;
    for (qsizetype from = 0; from < bounds.size(); from += Chunk) {
        const qsizetype to = qMin(bounds.size(), from + Chunk) - 1;
        QString number = QString::number(first + to);
        QString name = QStringLiteral(":n%1").arg(to);
        QString lastRows = QStringLiteral(":last");
        if (to > from) {
            QString numbers = QStringLiteral("case"), names = QStringLiteral("case");
            for (qsizetype i = from; i < to; ++i) {
                numbers += QStringLiteral(" when id_gbuf <= :b%1 then %2").arg(i).arg(first + i);
                names += QStringLiteral(" when id_gbuf <= :b%1 then :n%1").arg(i);
                lastRows += QStringLiteral(", :b%1").arg(i);
            }
            number = numbers + QStringLiteral(" else ") + number + QStringLiteral(" end");
            name = names + QStringLiteral(" else ") + name + QStringLiteral(" end");
        }
        db::Query mark(session,
                       QStringLiteral("update %1.gbuf set seans = %2, dtfile = CURRENT_TIMESTAMP, "
                                      "namefile = case when id_gbuf in (%3) then null else %4 end "
                                      "where id_node = :id and io = 1 and seans = 0 and id_gbuf "
                                      "<= :last")
                           .arg(settings.Schema, number, lastRows, name));
        for (qsizetype i = from; i <= to; ++i) {
            if (i < to)
                mark.bind(QStringLiteral("b%1").arg(i), bounds[i]);
            mark.bind(QStringLiteral("n%1").arg(i),
                      SessionFileName(settings.OwnNode, nodeCode, first + qint32(i)));
        }
        mark.bind(QStringLiteral("last"), bounds[to]);
        mark.bind(QStringLiteral("id"), nodeId);
        mark.execute();
        rows -= mark.rowsAffected();
    }
    // Rows that came or went in between would leave a session other than read: nothing is
    // numbered then, and the next pass reads them again.
    if (rows != 0)
        throw AppError(QStringLiteral("Строки буфера шлюза для узла изменены при нумерации "
                                      "сеансов"));
    return first + int(bounds.size()) - 1;
}

int MarkPassSessions(db::Session &session, const ExchangeSettings &settings, int nodeId,
                     qint32 nodeCode, int first, QList<qint64> *lastKeys) {
    const WaitingSessions waiting = WaitingSessionBounds(session, settings, nodeId);
    const int last = NumberWaitingSessions(session, settings, nodeId, nodeCode, first, waiting);
    if (lastKeys)
        *lastKeys = waiting.LastKeys;
    return last;
}

void NameDeliveredSessions(db::Session &session, const ExchangeSettings &settings, int nodeId,
                           qint32 nodeCode, const QList<std::pair<int, qint64>> &sessions) {
    // A statement for each session, looked for by its number from its first row without a name
    // on in the node's index, so that the rows named before are read neither there nor in the
    // table whatever the planner's statistics say; the statements go to the server without
    // waiting for each other's answer.
    db::Query q(session, QStringLiteral("update %1.gbuf set namefile = :n where id_node = :id and "
                                        "io = 1 and seans = :s and id_gbuf >= :k and namefile is "
                                        "null")
                             .arg(settings.Schema));
    try {
        db::SendAhead ahead(session);
        for (const auto &[seans, from] : sessions) {
            q.bind(QStringLiteral("n"), SessionFileName(settings.OwnNode, nodeCode, seans));
            q.bind(QStringLiteral("id"), nodeId);
            q.bind(QStringLiteral("s"), seans);
            q.bind(QStringLiteral("k"), from);
            q.execute();
        }
        ahead.finish();
    } catch (...) {
        session.rollback();
        throw;
    }
}

void MoveNodeCounter(db::Session &session, const ExchangeSettings &settings, int nodeId,
                     const char *column, int oldValue, int newValue, qint64 *version,
                     const QString &changed, KeptStatements *kept) {
    const QString counter = QLatin1String(column);
    QString sql = QStringLiteral("update %1.node set %2 = :newvalue, %3 = coalesce(%3, 0) + 1 "
                                 "where id_node = :id and coalesce(%2, 0) = :oldvalue")
                      .arg(settings.Schema, counter, settings.VersionField);
    if (version)
        sql += QStringLiteral(" and coalesce(%1, 0) = :vr").arg(settings.VersionField);
    std::optional<db::Query> once;
    db::Query &q = statement(session, kept, once, sql);
    q.bind(QStringLiteral("newvalue"), newValue);
    q.bind(QStringLiteral("id"), nodeId);
    q.bind(QStringLiteral("oldvalue"), oldValue);
    if (version)
        q.bind(QStringLiteral("vr"), *version);
    q.execute();
    if (q.rowsAffected() != 1)
        throw AppError(changed);
    if (version)
        ++*version;
}

qint32 SessionsSentThrough(const ExchangeSettings &settings, qint32 nodeCode, qint32 counter) {
    if (settings.SentFile.isEmpty())
        return counter;
    return qMax(counter, RecordedSentSessions(settings.SentFile, settings.Database, settings.Schema,
                                              nodeCode));
}

void RecordSessionsSent(const ExchangeSettings &settings, qint32 nodeCode, qint32 last) {
    if (!settings.SentFile.isEmpty())
        RecordSentSessions(settings.SentFile, settings.Database, settings.Schema, nodeCode, last);
}

QList<qint32> HeldSessions(db::Session &session, int nodeId) {
    db::Query q(session, QStringLiteral("select distinct SEANS from %1.gbuf where ID_NODE = :id "
                                        "and IO = 1 and SEANS > 0 order by SEANS")
                             .arg(session.schema()));
    q.bind(QStringLiteral("id"), nodeId);
    q.execute();
    QList<qint32> held;
    while (q.next())
        held << q.field(0).toInt();
    return held;
}

bool SessionHeld(db::Session &session, int nodeId, qint32 seans) {
    db::Query q(session, QStringLiteral("select 1 from %1.gbuf where ID_NODE = :id and IO = 1 and "
                                        "SEANS = :s limit 1")
                             .arg(session.schema()));
    q.bind(QStringLiteral("id"), nodeId);
    q.bind(QStringLiteral("s"), seans);
    q.execute();
    return q.next();
}

bool LaterSessionAcknowledged(db::Session &session, int nodeId, qint32 seans, qint32 lastOut) {
    if (lastOut <= seans)
        return false;
    db::Query q(session, QStringLiteral("select count(distinct SEANS) from %1.gbuf where ID_NODE "
                                        "= :id and IO = 1 and SEANS > :s and SEANS <= :last")
                             .arg(session.schema()));
    q.bind(QStringLiteral("id"), nodeId);
    q.bind(QStringLiteral("s"), seans);
    q.bind(QStringLiteral("last"), lastOut);
    q.execute();
    return q.next() && q.field(0).toLongLong() < lastOut - seans;
}

int ReturnSessionRows(db::Session &session, int nodeId, qint32 seans) {
    // The resend requests the session carried asked for what this node lacked then: sent again,
    // one would ask the node for a session loaded here since. The gate asks again for what it
    // still lacks.
    db::Query requests(session, QStringLiteral("delete from %1.gbuf where ID_NODE = :id and IO = 1 "
                                               "and SEANS = :s and KIND = :k")
                                    .arg(session.schema()));
    requests.bind(QStringLiteral("id"), nodeId);
    requests.bind(QStringLiteral("s"), seans);
    requests.bind(QStringLiteral("k"), int(ResendRequest));
    requests.execute();
    db::Query q(session, QStringLiteral("update %1.gbuf set SEANS = 0, DTFILE = null, NAMEFILE = "
                                        "null where ID_NODE = :id and IO = 1 and SEANS = :s")
                             .arg(session.schema()));
    q.bind(QStringLiteral("id"), nodeId);
    q.bind(QStringLiteral("s"), seans);
    q.execute();
    return int(q.rowsAffected());
}

namespace {

// Where rows of the journal of acknowledged sessions go back to in the gate buffer.
enum class RowsBack {
    // Among the waiting rows, to leave in a new session under a new number; the resend requests
    // among them are dropped.
    Waiting,
    // Under the sessions they left in.
    UnderTheirSession,
};

// Moves the node's rows of the sessions from the journal of acknowledged sessions (those not sent
// again from there; with acknowledgedIn, only those the node's acknowledgement in that session of
// its own deleted) back into the gate buffer. Answers the rows that went back. Does not commit.
int journalRowsBack(db::Session &session, int nodeId, const QList<qint32> &sessions, RowsBack to,
                    std::optional<qint32> acknowledgedIn = std::nullopt) {
    const bool waiting = to == RowsBack::Waiting;
    QString rows = QStringLiteral("from %1.gsent where ID_NODE = :id and SEANS = :s and DTRESENT "
                                  "is null")
                       .arg(session.schema());
    if (acknowledgedIn)
        rows += QStringLiteral(" and ACKSEANS = :ack");
    db::Query back(
        session, QStringLiteral("insert into %1.gbuf (ID_GBUF, IO, ID_NODE, SEANS, %2) select "
                                "ID_GBUF, 1, ID_NODE, %3, %2 ")
                         .arg(session.schema(), QLatin1String(JournalColumns),
                              waiting ? QStringLiteral("0") : QStringLiteral("SEANS")) +
                     rows + (waiting ? QStringLiteral(" and coalesce(KIND, 0) <> :k") : QString()));
    db::Query drop(session, QStringLiteral("delete ") + rows);
    int count = 0;
    for (qint32 seans : sessions) {
        for (db::Query *q : {&back, &drop}) {
            q->bind(QStringLiteral("id"), nodeId);
            q->bind(QStringLiteral("s"), seans);
            if (acknowledgedIn)
                q->bind(QStringLiteral("ack"), *acknowledgedIn);
        }
        if (waiting)
            back.bind(QStringLiteral("k"), int(ResendRequest));
        back.execute();
        drop.execute();
        count += int(back.rowsAffected());
    }
    return count;
}

} // namespace

int ReturnAcknowledgedSessionRows(db::Session &session, int nodeId, qint32 seans) {
    return journalRowsBack(session, nodeId, {seans}, RowsBack::Waiting);
}

qint32 ReceivedCounterAfterRestore(db::Session &session, int nodeId, qint32 lastSent, qint32 from) {
    const QList<qint32> held = HeldSessions(session, nodeId);
    const auto first = std::lower_bound(held.cbegin(), held.cend(), from);
    return first == held.cend() ? lastSent : qMin(*first - 1, lastSent);
}

QString NumberRanges(const QList<qint64> &numbers) {
    QStringList parts;
    for (qsizetype i = 0; i < numbers.size();) {
        qsizetype j = i;
        while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1)
            ++j;
        parts << (j == i ? QString::number(numbers[i])
                         : QStringLiteral("%1-%2").arg(numbers[i]).arg(numbers[j]));
        i = j + 1;
    }
    return parts.join(QStringLiteral(", "));
}

namespace {

// The numbers the query of the node's lost sessions answers, in its first column.
QList<qint64> lostNumbers(db::Session &session, const QString &sql, int nodeId, qint32 from,
                          qint32 through) {
    db::Query q(session, sql.arg(session.schema()));
    q.bind(QStringLiteral("id"), nodeId);
    q.bind(QStringLiteral("f"), from);
    q.bind(QStringLiteral("t"), through);
    q.execute();
    QList<qint64> numbers;
    while (q.next())
        numbers << q.field(0).toLongLong();
    return numbers;
}

// Queues again the node's rows of the sessions from through last from the journal
// (QVT_GATE.RESENDLOST); answers what it tells: the rows queued, and the documents that did not
// go.
QString resendLost(db::Session &session, int nodeId, qint32 nodeCode, qint64 from, qint64 last) {
    const db::PackageCall call = db::Packages::call(session, QStringLiteral("QVT_GATE.RESENDLOST"),
                                                    {{QStringLiteral("P_NODE"), nodeId},
                                                     {QStringLiteral("P_FROM"), from},
                                                     {QStringLiteral("P_THROUGH"), last}});
    QString told = QStringLiteral("записей этих сеансов отправлено ему заново: %1")
                       .arg(call.result.toLongLong());
    const QString unsent = call.out.value(QStringLiteral("P_UNSENT")).toString();
    if (!unsent.isEmpty())
        told += QStringLiteral("; документы ИД %1 не отправлены заново, их состояние изменилось "
                               "после квитанции: отправьте их узлу %2 снова")
                    .arg(unsent)
                    .arg(nodeCode);
    return told;
}

} // namespace

QString ResendAcknowledgedSince(db::Session &session, int nodeId, qint32 nodeCode, qint32 from,
                                qint32 loaded, const QList<qint32> &acknowledgedAgain) {
    const qint32 held = acknowledgedAgain.isEmpty() ? 0
                                                    : *std::max_element(acknowledgedAgain.cbegin(),
                                                                        acknowledgedAgain.cend());
    // The sessions the node acknowledged in those it made after the copy, and not sent again
    // yet: the new sessions it makes come under numbers past the last loaded.
    db::Query q(session, QStringLiteral("select min(SEANS), max(SEANS) from %1.gsent where "
                                        "ID_NODE = :id and ACKSEANS >= :f and ACKSEANS <= :l and "
                                        "SEANS > :t and DTRESENT is null")
                             .arg(session.schema()));
    q.bind(QStringLiteral("id"), nodeId);
    q.bind(QStringLiteral("f"), from);
    q.bind(QStringLiteral("l"), loaded);
    q.bind(QStringLiteral("t"), held);
    q.execute();
    if (!q.next() || q.field(0).isNull())
        return {};
    const qint64 first = q.field(0).toLongLong(), last = q.field(1).toLongLong();
    return QStringLiteral("Узел %1 квитовал сеансы %2-%3 этого узла в сеансах, которые утратил при "
                          "восстановлении из копии: ")
               .arg(nodeCode)
               .arg(first)
               .arg(last) +
           resendLost(session, nodeId, nodeCode, first, last);
}

QString AcknowledgedSessionAdvice(db::Session &session, const ExchangeSettings &settings,
                                  int nodeId, qint32 nodeCode, qint32 seans, qint32 lastSent) {
    if (seans > lastSent || SessionHeld(session, nodeId, seans))
        return {};
    const qint32 counter = ReceivedCounterAfterRestore(session, nodeId, lastSent, seans);
    const QString line = QStringLiteral("Узел %1 ждет сеанс %2, который им уже квитован и удален "
                                        "из буфера шлюза (база узла восстановлена из копии?): "
                                        "установите на узле %1 в списке узлов \"Шлюзование\" для "
                                        "узла %3 счетчик принятых сеансов %4, если он стоит ниже")
                             .arg(nodeCode)
                             .arg(seans)
                             .arg(settings.OwnNode)
                             .arg(counter);
    // What the node lost goes to it again from the journal of acknowledged sessions, once: the
    // first request after the restore names them exactly, for the node cannot have loaded any of
    // them since; a later one finds them dealt with, and the sessions the node acknowledged
    // since, which it holds, stay as they are.
    const QString range =
        QStringLiteral("from %1.gsent where ID_NODE = :id and SEANS >= :f and SEANS <= :t");
    if (!lostNumbers(session,
                     QStringLiteral("select 1 ") + range +
                         QStringLiteral(" and DTRESENT is not null limit 1"),
                     nodeId, seans, counter)
             .isEmpty())
        return line + QStringLiteral("; записи этих сеансов отправлены ему заново");
    const QList<qint64> kept = lostNumbers(
        session, QStringLiteral("select distinct SEANS ") + range + QStringLiteral(" order by 1"),
        nodeId, seans, counter);
    if (kept.isEmpty())
        return line + QStringLiteral(", а документы этих сеансов запросите заново");
    QList<qint64> forgotten;
    for (qint64 n = seans; n <= counter; ++n)
        if (!kept.contains(n))
            forgotten << n;
    QString told =
        line + QStringLiteral("; ") + resendLost(session, nodeId, nodeCode, seans, counter);
    if (!forgotten.isEmpty())
        told += QStringLiteral("; сеансов %1 журнал отправленных уже не хранит (он хранит их %2 "
                               "после квитовки): их документы запросите заново")
                    .arg(NumberRanges(forgotten),
                         RuCount(JournalDays, QStringLiteral("день"), QStringLiteral("дня"),
                                 QStringLiteral("дней")));
    return told;
}

QList<qint32> WithdrawAcknowledgements(db::Session &session, int nodeId, qint32 from) {
    QList<std::pair<qint64, qint32>> rows; // key, session (0: waiting)
    {
        db::Query q(session, QStringLiteral("select ID_GBUF, coalesce(SEANS, 0), VARLEN from "
                                            "%1.gbuf where ID_NODE = :id and IO = 1 and KIND = :k")
                                 .arg(session.schema()));
        q.bind(QStringLiteral("id"), nodeId);
        q.bind(QStringLiteral("k"), int(Acknowledgement));
        q.execute();
        while (q.next()) {
            const QString text = q.field(2).toString();
            bool ok = false;
            const qint32 acknowledged = text.mid(1).trimmed().toInt(&ok);
            if (text.startsWith(u'1') && ok && acknowledged >= from)
                rows.append({q.field(0).toLongLong(), q.field(1).toInt()});
        }
    }
    db::Query drop(session,
                   QStringLiteral("delete from %1.gbuf where ID_GBUF = :k").arg(session.schema()));
    // An empty record keeps the session's record count and every other record as it was.
    db::Query empty(
        session,
        QStringLiteral("update %1.gbuf set VARLEN = '6' where ID_GBUF = :k").arg(session.schema()));
    QList<qint32> changed;
    for (const auto &[key, seans] : std::as_const(rows)) {
        db::Query &q = seans == 0 ? drop : empty;
        q.bind(QStringLiteral("k"), key);
        q.execute();
        if (seans != 0 && !changed.contains(seans))
            changed << seans;
    }
    std::sort(changed.begin(), changed.end());
    return changed;
}

namespace {

// The numbers of a short list ("3-5, 8"), ascending.
QList<qint32> rangeNumbers(const QString &text) {
    QList<qint32> numbers;
    for (const QString &part : text.split(u',', Qt::SkipEmptyParts)) {
        const QStringList ends = part.trimmed().split(u'-');
        const qint32 first = ends.value(0).toInt(), last = ends.value(ends.size() - 1).toInt();
        for (qint32 n = first; n <= last; ++n)
            numbers << n;
    }
    return numbers;
}

QList<qint32> ascending(QList<qint32> numbers) {
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
}

} // namespace

std::optional<LoadedSession> LoadedSessionOf(db::Session &session, int nodeId, qint32 seans) {
    db::Query q(session, QStringLiteral("select SUMS, DTLOAD, ACKS, COUNTREC, RECSUMS from "
                                        "%1.gseans where ID_NODE = :id and SEANS = :s")
                             .arg(session.schema()));
    q.bind(QStringLiteral("id"), nodeId);
    q.bind(QStringLiteral("s"), seans);
    q.execute();
    if (!q.next())
        return std::nullopt;
    return LoadedSession{q.field(0).toString(), q.field(1).toDateTime(),
                         rangeNumbers(q.field(2).toString()),
                         q.field(3).isNull() ? -1 : q.field(3).toInt(), q.field(4).toString()};
}

void RecordLoadedSession(db::Session &session, int nodeId, qint32 seans, const QString &sums,
                         const QList<qint32> &acknowledged, qint32 records,
                         const QString &recordSums, KeptStatements *kept) {
    // One statement: a session recorded under the number before gives way to this one.
    std::optional<db::Query> once;
    db::Query &q =
        statement(session, kept, once,
                  QStringLiteral("insert into %1.gseans (ID_NODE, SEANS, SUMS, DTLOAD, ACKS, "
                                 "COUNTREC, RECSUMS) values (:id, :s, :sums, CURRENT_TIMESTAMP, "
                                 ":acks, :records, :recsums) on conflict (ID_NODE, SEANS) do "
                                 "update set SUMS = excluded.SUMS, DTLOAD = excluded.DTLOAD, ACKS "
                                 "= excluded.ACKS, COUNTREC = excluded.COUNTREC, RECSUMS = "
                                 "excluded.RECSUMS")
                      .arg(session.schema()));
    const QList<qint32> sorted = ascending(acknowledged);
    const QString acks = NumberRanges(QList<qint64>(sorted.cbegin(), sorted.cend()));
    // A list longer than the column is not kept: the session counts as loaded before it was.
    const bool fits = acks.size() <= 4000;
    q.bind(QStringLiteral("id"), nodeId);
    q.bind(QStringLiteral("s"), seans);
    q.bind(QStringLiteral("sums"), sums);
    q.bind(QStringLiteral("acks"), fits ? QVariant(acks) : QVariant());
    q.bind(QStringLiteral("records"), fits ? QVariant(records) : QVariant());
    q.bind(QStringLiteral("recsums"), fits ? recordSums : QString());
    q.execute();
}

QList<qint32> WithdrawnAcknowledgements(const LoadedSession &loaded,
                                        const QList<qint32> &acknowledged, qint32 records,
                                        const QString &recordSums) {
    // A node put back makes new sessions under the numbers with other records.
    if (loaded.Records < 0 || records != loaded.Records || loaded.RecordSums.isEmpty() ||
        recordSums != loaded.RecordSums)
        return {};
    const QList<qint32> kept = ascending(acknowledged);
    QList<qint32> withdrawn;
    for (qint32 n : loaded.Acknowledged)
        if (!std::binary_search(kept.cbegin(), kept.cend(), n))
            withdrawn << n;
    // Nothing withdrawn, an acknowledgement the loaded one did not carry, or one kept above one
    // withdrawn: not the session loaded.
    if (withdrawn.isEmpty() || kept.size() + withdrawn.size() != loaded.Acknowledged.size() ||
        (!kept.isEmpty() && kept.last() > withdrawn.first()))
        return {};
    return withdrawn;
}

int TakeBackAcknowledgements(db::Session &session, int nodeId, qint32 acknowledgedIn,
                             const QList<qint32> &withdrawn) {
    return journalRowsBack(session, nodeId, withdrawn, RowsBack::UnderTheirSession, acknowledgedIn);
}

QList<int> ExchangeNodeCodes(db::Session &session, const ExchangeSettings &settings) {
    QString sql = QStringLiteral("select distinct code from %1.node where not (coalesce(blkinp, "
                                 "0) <> 0 and coalesce(blkout, 0) <> 0)")
                      .arg(settings.Schema);
    QStringList arms;
    for (int i = 0; i < settings.Arms.size(); ++i)
        arms << QStringLiteral(":A%1").arg(i);
    if (!arms.isEmpty())
        sql += QStringLiteral(" and coalesce(armid, 0) in (") + arms.join(u',') + u')';
    db::Query q(session, sql + QStringLiteral(" order by code"));
    for (int i = 0; i < settings.Arms.size(); ++i)
        q.bind(QStringLiteral("A%1").arg(i), settings.Arms[i]);
    q.execute();
    QList<int> codes;
    while (q.next())
        codes << q.field(0).toInt();
    return codes;
}
