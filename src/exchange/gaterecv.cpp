// The receive pass over the gate-buffer rows of old-format nodes: the server converts documents,
// extensions and receipts; each generic record goes to the macro its reception rule names.
#include "exchange.h"

#include "core/core.h"
#include "db/dialect.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/session.h"

#include <QHash>
#include <QMutex>
#include <QXmlStreamReader>
#include <optional>

namespace {

// Moves the waiting buffer rows of nodes whose version text sorts below '2' (null counts as a
// blank) in two phases on one session. The first phase calls the server's conversion procedures
// over the key range found at the start and commits them together; a failure there rolls back and
// ends the pass. It then lists the remaining rows of kind 20 in that same range with their
// versions. The second phase takes each listed row in a transaction of its own, so one bad record
// does not undo the others.
const QString OldFormat =
    QStringLiteral("where g.io = 2 and g.id_node = n.id_node and coalesce(n.version,' ') < '2'");

// The text of DATAREC/DATA/BUFFER of a generic record's XML; empty when there is none. Nullopt
// when the XML does not parse: a part of the text is no record's text.
std::optional<QString> bufferOf(const QString &xml) {
    // The form the session reader writes, its references taken back, control characters too.
    static const QLatin1String head("<DATAREC><DATA><BUFFER>"), tail("</BUFFER>");
    // This shortcut avoids a full parse when the text begins exactly with the expected tags. If
    // the closing tag is missing or XmlAppendContent refuses the content, control falls through to
    // the XML reader below.
    if (xml.startsWith(head)) {
        const qsizetype end = xml.indexOf(tail, head.size());
        // Local to the shortcut, so whatever a refused attempt has appended never mixes with the
        // text the XML reader collects.
        QString out;
        if (end >= 0 &&
            XmlAppendContent(out, QStringView(xml).sliced(head.size(), end - head.size())))
            return out;
    }
    QXmlStreamReader r(xml);
    // The names of the elements open at this moment. Text counts only while the path is exactly
    // these three names, so text in an element nested inside BUFFER is left out. The reader may
    // hand the text over in several pieces, hence the appending.
    QStringList path;
    QString out;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement())
            path << r.name().toString();
        else if (r.isEndElement())
            path.removeLast();
        else if (r.isCharacters() &&
                 path == QStringList{QStringLiteral("DATAREC"), QStringLiteral("DATA"),
                                     QStringLiteral("BUFFER")})
            out += r.text();
    }
    // atEnd() also becomes true on a parse error, so leaving the loop does not yet mean the
    // document was whole.
    if (r.hasError())
        return std::nullopt;
    return out;
}

// Whether the pass over the received rows (their count and key range) of the session's
// installation is told now: rows that wait from pass to pass (for their reception rule) start a
// pass that is said once, and again when the rows change.
bool newRows(db::Session &s, qint64 count, const QString &minId, const QString &maxId) {
    // One map for all sessions of the process, keyed by database and schema; the lock covers
    // passes running in different threads.
    static QMutex lock;
    static QHash<QString, QString> told;
    const QString key = s.database() + u'/' + s.schema();
    const QString rows = QStringLiteral("%1 %2 %3").arg(count).arg(minId, maxId);
    const QMutexLocker locker(&lock);
    if (count == 0) {
        // Forgetting the entry when the buffer is empty makes the same figures news again if they
        // come back later.
        told.remove(key);
        return false;
    }
    // Three rows with ids 10 to 14 are kept as "3 10 14", and a second pass with the same figures
    // stays silent. When row 15 arrives the text becomes "4 10 15" and is told again.
    if (told.value(key) == rows)
        return false;
    told.insert(key, rows);
    return true;
}

// What the second phase needs to find a row again and to notice that it has changed since it was
// listed.
struct GenericRecord {
    qint64 id;
    qint64 version;
};

} // namespace

// Failures of the database work are logged here and not thrown to the caller. p.log is called
// without a test and so must be set, while trace and runMacro may be empty.
void ReceiveOldGateRecords(const TOldGateReceive &p) {
    db::Session &s = p.session;
    const QString gbuf = QStringLiteral("%1.GBUF").arg(s.schema());
    const QString from = QStringLiteral("%1 g, %2.NODE n ").arg(gbuf, s.schema());
    auto trace = [&](const QString &line) {
        if (p.trace)
            p.trace(line);
    };
    // A rollback that itself fails is only logged, so this can be called from the catch blocks
    // below without ending the pass.
    auto rollback = [&] {
        try {
            s.rollback();
        } catch (const std::exception &e) {
            p.log(ExceptionText(e));
        }
    };
    QList<GenericRecord> records;
    try {
        // An aggregate without grouping gives one row even when nothing matches: the count is then
        // 0 and both ids are null. The check for a zero count below returns before those ids are
        // used as numbers.
        db::Query q(s, QStringLiteral("select min(g.id_gbuf) as MINID,max(g.id_gbuf) as MAXID, "
                                      "count(g.id_gbuf) as COUNTID from ") +
                           from + OldFormat);
        q.execute();
        qint64 count = 0;
        QString minId, maxId;
        if (q.next()) {
            minId = q.field(0).toString();
            maxId = q.field(1).toString();
            count = q.field(2).toLongLong();
        }
        // Called for a zero count as well, since that is how the remembered figures are dropped.
        if (newRows(s, count, minId, maxId))
            p.log(QStringLiteral("Старт приема записей шлюза :") + QString::number(count));
        if (count == 0) {
            trace(QStringLiteral("Нечего принимать (старый формат): "));
            return;
        }
        // The procedures run in the order of this table. Only the first is given the key range;
        // RECEIVEMAIN is called three times with different kinds.
        const struct {
            const char *trace;
            const char *error;
            QVariantMap args;
            const char *function;
        } calls[] = {
            {"старт RECEIVETMP",
             " Выполнение процедуры RECEIVETMP ",
             {{QStringLiteral("P_MINID"), minId}, {QStringLiteral("P_MAXID"), maxId}},
             "RECEIVETMP"},
            {"старт RECEIVEMAIN (документы)",
             " Выполнение процедуры RECEIVEMAIN (документы) ",
             {{QStringLiteral("P_KIND"), 1}},
             "RECEIVEMAIN"},
            {"старт RECEIVEMAIN (расширения)",
             " Выполнение процедуры RECEIVEMAIN (расширения) ",
             {{QStringLiteral("P_KIND"), 10}},
             "RECEIVEMAIN"},
            {"старт RECEIVEMAIN (файлы)",
             " Выполнение процедуры RECEIVEMAIN (файлы) ",
             {{QStringLiteral("P_KIND"), 5}},
             "RECEIVEMAIN"},
            {"старт RECEIVEKVIT", " Выполнение процедуры RECEIVEKVIT ", {}, "RECEIVEKVIT"},
        };
        // Nothing is committed between the calls. If the third fails, the work of the first two is
        // rolled back with it.
        for (const auto &call : calls) {
            trace(QString::fromUtf8(call.trace));
            QString report;
            try {
                report = db::Packages::call(s,
                                            s.schema() + QStringLiteral(".QVT_GATE.") +
                                                QLatin1String(call.function),
                                            call.args)
                             .result.toString();
            } catch (const std::exception &e) {
                // Puts the step's name ahead of the server's text; the outer catch then rolls back
                // and logs it.
                throw AppError(QString::fromUtf8(call.error) + ExceptionText(e));
            }
            // A returned text is only logged and does not stop the sequence.
            if (!report.isEmpty())
                p.log(report);
        }
        trace(QStringLiteral("старт Commit"));
        // From here the conversions stand, whatever happens to the generic records later.
        s.commit();
        trace(QStringLiteral("старт обработки Нечто"));
        // The range is the one read at the start, so a row that arrives meanwhile with a higher id
        // waits for the next pass. The version column's name is pasted into the SQL, because an
        // identifier cannot be bound as a parameter.
        q.setSql(QStringLiteral("select g.id_gbuf, g.%1 from ").arg(p.versionField) + from +
                 OldFormat +
                 QStringLiteral(" and g.id_gbuf >= :MinID and g.id_gbuf <= :MaxID and g.kind = "
                                "20 order by g.id_gbuf"));
        q.bind(QStringLiteral("MinID"), minId.toLongLong());
        q.bind(QStringLiteral("MaxID"), maxId.toLongLong());
        q.execute();
        while (q.next())
            records.append({q.field(0).toLongLong(), q.field(1).toLongLong()});
    } catch (const std::exception &e) {
        rollback();
        // A lost server is said once by the cycle that met it.
        if (const auto line =
                FailureLine(QStringLiteral("Ошибка приема записей шлюза (старый формат): "), e))
            p.log(*line);
        return;
    }

    // Empty on a backend without row locks, which selects the other way of holding the row below.
    const QString lock = s.dialect().forUpdateNowait();
    for (const GenericRecord &r : records) {
        const QString id = QString::number(r.id);
        try {
            // The row is held at the version read: by the lock where the backend has row locks,
            // else by a version-checked write that takes the database's write lock.
            if (lock.isEmpty()) {
                // The column is set to itself, so the version keeps its value. If it no longer
                // matches, no row is updated and the select below finds none either.
                db::Query hold(s, QStringLiteral("update %1 set %2 = %2 where id_gbuf = :ID and "
                                                 "%2 = :VR")
                                      .arg(gbuf, p.versionField));
                hold.bind(QStringLiteral("ID"), r.id);
                hold.bind(QStringLiteral("VR"), r.version);
                hold.execute();
            }
            // The left join keeps a row whose type has no reception rule, with file and procedure
            // empty. Only the first result row is read, so among several rules for one letter the
            // lowest id_nrec wins. With row locks, nowait makes a row held elsewhere raise an
            // error at once, which the catch below logs before going on to the next record.
            db::Query q(s, QStringLiteral("select g.id_node, nd.code, g.typ, nr.letter, "
                                          "nr.macrofile, nr.macroproc, g.varlenxml from %1 g "
                                          "join %2.NODE nd on g.id_node = nd.id_node left join "
                                          "%2.NREC nr on nr.letter = g.typ where g.id_gbuf = :ID "
                                          "and g.%3 = :VR order by nr.id_nrec%4")
                               .arg(gbuf, s.schema(), p.versionField,
                                    lock.isEmpty() ? QString()
                                                   : QStringLiteral(" for update of g nowait")));
            q.bind(QStringLiteral("ID"), r.id);
            q.bind(QStringLiteral("VR"), r.version);
            q.execute();
            if (!q.next()) {
                p.log(QStringLiteral("Конкурентное изменение при приеме записи нечто (старый "
                                     "формат), идентификатор GBUF: ") +
                      id);
                rollback();
                continue;
            }
            const int nodeCode = q.field(1).toInt();
            const QString typ = q.field(2).toString();
            const QString file = q.field(4).toString().trimmed();
            const QString proc = q.field(5).toString().trimmed();
            const std::optional<QString> buffer = bufferOf(q.field(6).toString());
            // An empty buffer text is accepted and goes to the macro; only XML that does not parse
            // gives no value.
            if (!buffer || file.isEmpty() || proc.isEmpty()) {
                p.log(QStringLiteral("Ошибка приема записи нечто (старый формат) идентификатор "
                                     "GBUF: ") +
                      id + QStringLiteral(" Ошибка: ") +
                      (buffer
                           ? QStringLiteral("отсутствует настройка обработки записи с типом ") + typ
                           : QStringLiteral("ошибка разбора XML")));
                // IO=3 takes the row out of the selection, which asks for io = 2, so later passes
                // do not try it again. The commit makes this last before the next record starts.
                db::Query set(s,
                              QStringLiteral("update %1 set IO=3 where id_gbuf = :ID").arg(gbuf));
                set.bind(QStringLiteral("ID"), r.id);
                set.execute();
                s.commit();
                continue;
            }
            p.log(QStringLiteral("Прием записи нечто (старый формат) идентификатор GBUF: ") + id +
                  QStringLiteral(" Тип: ") + typ);
            // The row is deleted in the transaction that holds it, so anything written through
            // this session meanwhile is committed together with the deletion. When the macro
            // answers false, or none is given, the rollback leaves the row for the next pass.
            if (p.runMacro && p.runMacro(file, proc, nodeCode, typ, *buffer)) {
                db::Query del(s, QStringLiteral("delete from %1 where id_gbuf = :ID").arg(gbuf));
                del.bind(QStringLiteral("ID"), r.id);
                del.execute();
                s.commit();
            } else
                rollback();
        } catch (const std::exception &e) {
            // Ends the failed transaction so that the next record starts in a new one.
            rollback();
            p.log(
                QStringLiteral("Ошибка приема записи нечто (старый формат), идентификатор GBUF: ") +
                id + QStringLiteral(" Ошибка: ") + ExceptionText(e));
        }
    }
    trace(QStringLiteral("Окончание приема записей шлюза"));
}

// Fills in the program's defaults: the version column is VERSIONREC unless FIELDVERSION names
// another, and the lines go to the program's log and its detail log.
void ReceiveOldGateRecords(db::Session &session, const TOldGateMacro &runMacro) {
    ReceiveOldGateRecords(TOldGateReceive{
        session, FIELDVERSION.isEmpty() ? QStringLiteral("VERSIONREC") : FIELDVERSION, runMacro,
        [](const QString &line) { LogMessage(line); },
        [](const QString &line) { LogDetail(line); }});
}

// The same pass on the program's main session, which its commits and rollbacks therefore affect.
void ReceiveOldGateRecords(const TOldGateMacro &runMacro) {
    ReceiveOldGateRecords(DM->OSMain, runMacro);
}
