// Bodies of the step package QVT_STEPS (batches, visas, routing) and of the mass state change
// QVT_GATE.MASSCHANGESTATE.
#include "server.h"
#include "serverutil.h"
#include "visarule.h"

#include "db/dberror.h"
#include "db/dialect.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/session.h"
#include "db/unitrule.h"

#include <QDateTime>
#include <QHash>
#include <QSet>

namespace server {

using detail::integerArg;
using detail::nowSeconds;
using detail::qualified;
using detail::requiredArg;

namespace {

const QString TmpStepDoc = QStringLiteral("TMP_STEPDOC");
const QString TmpPaymVisa = QStringLiteral("TMP_PAYM_VISA");
const QString TmpRouteResult = QStringLiteral("TMP_PAYM_ROUTESTEPREZ");

db::DbError callError(const QString &procedure, const QString &text) {
    return db::DbError(db::DbError::Generic, procedure + QStringLiteral(": ") + text);
}

// A table-name argument: only the step engine's temporary tables are accepted, so a caller's
// text never becomes other SQL.
QString temporaryTable(const db::PackageCall &c, const QString &procedure, const QString &name,
                       const QStringList &allowed) {
    const QString table = requiredArg(c, procedure, name).toString().trimmed().toUpper();
    if (!allowed.contains(table))
        throw callError(procedure, QStringLiteral("недопустимое имя временной таблицы '%1'")
                                       .arg(requiredArg(c, procedure, name).toString()));
    return table;
}

// PREPARETMPDOC(P_FROM, P_OK, P_TABLE[, P_COUNT][, P_CHECKED]): the next documents of the
// state by PRIORITY and CURRSTATEDATE into the table, target P_OK; with P_CHECKED not 0 only
// those whose signatures passed the step's check at their present version; on PostgreSQL the
// rows are claimed, so that concurrent callers take different documents.
void prepareTmpDoc(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_STEPS.PREPARETMPDOC");
    const QString table = temporaryTable(c, proc, QStringLiteral("P_TABLE"), {TmpStepDoc});
    const qint64 from = integerArg(c, proc, QStringLiteral("P_FROM"));
    const qint64 ok = integerArg(c, proc, QStringLiteral("P_OK"));
    const qint64 count = c.in.contains(QStringLiteral("P_COUNT"))
                             ? integerArg(c, proc, QStringLiteral("P_COUNT"))
                             : 0;
    const bool checked = c.in.contains(QStringLiteral("P_CHECKED")) &&
                         integerArg(c, proc, QStringLiteral("P_CHECKED")) != 0;
    db::Query q(s);
    q.execute(QStringLiteral("delete from %1").arg(table));
    q.setSql(
        QStringLiteral("insert into %1 (ID_PAYM, VR, ID_SSTATE) "
                       "select p.ID_PAYM, p.VERSIONREC, :OK from %2 p "
                       "where p.ID_SSTATE = :FROM%5 "
                       "order by p.PRIORITY nulls last, p.CURRSTATEDATE, p.ID_PAYM%3%4")
            .arg(table, qualified(s, QStringLiteral("PAYM")),
                 count > 0 ? QStringLiteral(" limit :N") : QString(), s.dialect().forUpdate(true),
                 checked ? QStringLiteral(" and ") + detail::signaturesChecked(QStringLiteral("p"))
                         : QString()));
    q.bind(QStringLiteral("OK"), ok);
    q.bind(QStringLiteral("FROM"), from);
    if (count > 0)
        q.bind(QStringLiteral("N"), count);
    q.execute();
    c.result = int(q.rowsAffected());
}

// CLEANTABLE(P_TABLE): empties one of the temporary tables.
void cleanTable(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_STEPS.CLEANTABLE");
    const QString table = temporaryTable(c, proc, QStringLiteral("P_TABLE"),
                                         {TmpStepDoc, TmpPaymVisa, TmpRouteResult});
    db::Query(s).execute(QStringLiteral("delete from %1").arg(table));
}

const QString TmpSendDoc = QStringLiteral("TMP_SENDDOC");
const QString TmpSendDocError = QStringLiteral("TMP_SENDDOC_ERROR");

// The refused documents of a send step stay where they are; each gets a history row with its
// reason once: a document whose latest history row in its state holds the same reason was told
// at an earlier pass, and its reason in the work table is emptied instead, so that the step says
// nothing of it again. Answers the number of refused documents.
int recordRefusals(db::Session &s) {
    const QString history = qualified(s, QStringLiteral("PAYHST"));
    db::Query q(s, QStringLiteral("update %1 set REASON = null where exists (select 1 from %2 p "
                                  "join %3 h on h.ID_PAYM = p.ID_PAYM where p.ID_PAYM = "
                                  "%1.ID_PAYM and h.ID_SSTATE = p.ID_SSTATE and h.VARLEN = "
                                  "%1.REASON and h.ID_PAYHST = (select max(l.ID_PAYHST) from %3 l "
                                  "where l.ID_PAYM = p.ID_PAYM))")
                       .arg(TmpSendDocError, qualified(s, QStringLiteral("PAYM")), history));
    q.execute();
    q.setSql(QStringLiteral("insert into %1 (ID_PAYM, ID_SSTATE, SYSTEMDATE, USERNICK, VARLEN) "
                            "select t.ID_PAYM, p.ID_SSTATE, :NOW, :NICK, t.REASON from %2 t join "
                            "%3 p on p.ID_PAYM = t.ID_PAYM where t.REASON is not null")
                 .arg(history, TmpSendDocError, qualified(s, QStringLiteral("PAYM"))));
    q.bind(QStringLiteral("NOW"), nowSeconds());
    q.bind(QStringLiteral("NICK"), s.context().userId);
    q.execute();
    return int(db::Query(s)
                   .scalar(QStringLiteral("select count(*) from %1").arg(TmpSendDocError))
                   .toLongLong());
}

// MASSCHANGESTATE(P_TABLE, P_MODE, P_FLAG): the two integers are accepted and not used.
// MASSCHANGESTATE(P_STATE, P_TABLE): the send step's documents of TMP_SENDDOC moved to the
// state; with state 0 and TMP_SENDDOC_ERROR the refused documents counted into their history.
void massChangeStateCall(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_GATE.MASSCHANGESTATE");
    if (!c.in.contains(QStringLiteral("P_STATE"))) {
        const QString table = temporaryTable(c, proc, QStringLiteral("P_TABLE"), {TmpStepDoc});
        c.result = massChangeState(s, table);
        return;
    }
    const qint64 state = integerArg(c, proc, QStringLiteral("P_STATE"));
    const QString table =
        temporaryTable(c, proc, QStringLiteral("P_TABLE"), {TmpSendDoc, TmpSendDocError});
    if (table == TmpSendDocError) {
        if (state != 0)
            throw callError(proc, QStringLiteral("отбракованные документы не меняют состояния"));
        c.result = recordRefusals(s);
        return;
    }
    c.result = massChangeState(s, TmpSendDoc, state);
}

} // namespace

int massChangeState(db::Session &s, const QString &table, std::optional<qint64> state) {
    db::requireActor(s, QStringLiteral("MASSCHANGESTATE ") + table);
    const QString paym = qualified(s, QStringLiteral("PAYM"));
    const QDateTime now = nowSeconds();
    db::Query q(s);
    auto bindState = [&] {
        if (state)
            q.bind(QStringLiteral("STATE"), *state);
    };
    const QString target = state ? QStringLiteral(":STATE") : QStringLiteral("t.ID_SSTATE");
    // The unary plus keeps SQLite from finding the table's rows by this term: it walks the table
    // and finds each document by its key, whatever its statistics say of PAYM's size.
    const QString moving = QStringLiteral("+t.ID_PAYM = p.ID_PAYM and t.VR = p.VERSIONREC "
                                          "and coalesce(%1, 0) <> 0")
                               .arg(target);
    const QString move =
        QStringLiteral("update %1 as p set ID_SSTATE = %2, VERSIONREC = p.VERSIONREC + 1, "
                       "CURRSTATEDATE = :NOW, ID_SERROR = null from %3 t where %4")
            .arg(paym, target, table, moving);
    if (s.dialect().insertsFromUpdatedRows()) {
        // One pass: the history rows are made from the rows the move changed, so they name
        // exactly the documents moved, at the versions moved (the move locks each row it
        // changes, and a row another session changed meanwhile is read again first).
        q.setSql(QStringLiteral("with moved as (%1 returning p.ID_PAYM, p.ID_SSTATE, t.VARLEN) "
                                "insert into %2 (ID_PAYM, ID_SSTATE, SYSTEMDATE, USERNICK, VARLEN) "
                                "select ID_PAYM, ID_SSTATE, :NOW, :NICK, VARLEN from moved")
                     .arg(move, qualified(s, QStringLiteral("PAYHST"))));
        bindState();
        q.bind(QStringLiteral("NOW"), now);
        q.bind(QStringLiteral("NICK"), s.context().userId);
        q.execute();
        return int(q.rowsAffected());
    }
    // Keyed in the order the table keeps its rows; keys of the block left over by rows that do
    // not move stay unused.
    const detail::WorkTableKeys keys =
        detail::workTableKeys(s, QStringLiteral("PAYHST"), table, QStringLiteral("t"),
                              state ? QStringLiteral("%1 <> 0").arg(*state)
                                    : QStringLiteral("coalesce(t.ID_SSTATE, 0) <> 0"),
                              QString());
    // The moving documents are locked as their history rows are read, where the backend locks
    // rows: they stay as read here until the commit, so the history rows and the move below see
    // the same versions.
    q.setSql(QStringLiteral("insert into %1 (%2ID_PAYM, ID_SSTATE, SYSTEMDATE, USERNICK, VARLEN) "
                            "select %3t.ID_PAYM, %4, :NOW, :NICK, t.VARLEN from %5 t join %6 p "
                            "on %7%8%9")
                 .arg(qualified(s, QStringLiteral("PAYHST")), keys.column, keys.value, target,
                      table, paym, moving,
                      keys.order.isEmpty() ? QString() : QStringLiteral(" order by ") + keys.order,
                      s.dialect().forUpdate(false)));
    if (!keys.column.isEmpty())
        q.bind(QStringLiteral("FIRSTKEY"), keys.first);
    bindState();
    q.bind(QStringLiteral("NOW"), now);
    q.bind(QStringLiteral("NICK"), s.context().userId);
    q.execute();
    // One pass joined to the table: each document is found once by its key.
    q.setSql(move);
    bindState();
    q.bind(QStringLiteral("NOW"), now);
    q.execute();
    return int(q.rowsAffected());
}

namespace detail {

void registerStepsPackage() {
    db::Packages::registerProcedure(QStringLiteral("QVT_STEPS.PREPARETMPDOC"), prepareTmpDoc);
    db::Packages::registerProcedure(QStringLiteral("QVT_STEPS.CLEANTABLE"), cleanTable);
    db::Packages::registerProcedure(QStringLiteral("QVT_GATE.MASSCHANGESTATE"),
                                    massChangeStateCall);
    registerVisaProcedures();
    registerRouteProcedures();
}

} // namespace detail

} // namespace server
