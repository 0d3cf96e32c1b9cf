// Bodies of the routing procedures of QVT_STEPS: the documents of a state matched against the
// routing map, the results kept in TMP_PAYM_ROUTESTEPREZ and applied as output routes.
#include "server.h"
#include "serverutil.h"
#include "visarule.h"

#include "db/dberror.h"
#include "db/dialect.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/session.h"

#include <QDateTime>
#include <vector>

namespace server {

using detail::integerArg;
using detail::integerOf;
using detail::qualified;

namespace {

// Key under which routeState leaves the state id in the session context and routeStep finds it;
// both must use the same key, or the routing step stops with its error.
const QString RouteStateKey = QStringLiteral("QVT_STEPS.ROUTESTATE");

// One entry of the routing map. The counterparty stays a QVariant so that null, an own alias, can
// be told from an id of 0.
struct Route {
    QVariant korr; // null: an own alias
    QString bic, account;
    QTime from, to; // null: open
};

// A mask with % (any run) and _ (one character); an empty mask matches everything.
bool maskMatches(const QString &mask, const QString &text) {
    // An empty mask has to be let through before likeMatches, and that call takes the text first
    // and the mask second, the reverse of this function.
    return mask.isEmpty() || likeMatches(text, mask);
}

// Takes the time of day from a map column and drops the date. Null gives an invalid QTime, which
// windowHolds reads as an open bound.
QTime timeOf(const QVariant &v) {
    if (v.isNull())
        return {};
    if (v.typeId() == QMetaType::QDateTime)
        return v.toDateTime().time();
    return QDateTime::fromString(v.toString(), Qt::ISODate).time();
}

// Both bounds are inclusive: a window from 09:00 to 17:00 still holds at 17:00:00.000 and no
// longer at 17:00:00.001.
bool windowHolds(const Route &r, const QTime &now) {
    if (r.from.isValid() && now < r.from)
        return false;
    if (r.to.isValid() && now > r.to)
        return false;
    return true;
}

// RS_ROUTESTATE(P_FROM): the number of documents of the state, as text; the state is kept
// for the routing step of this session.
void routeState(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_STEPS.RS_ROUTESTATE");
    const qint64 from = integerOf(detail::onlyArg(c, proc), proc, QStringLiteral("P_FROM"));
    // A later call overwrites the kept state, so routeStep works on the one asked for last.
    s.context().values.insert(RouteStateKey, from);
    db::Query q(s, QStringLiteral("select count(*) from %1 where ID_SSTATE = :FROM")
                       .arg(qualified(s, QStringLiteral("PAYM"))));
    q.bind(QStringLiteral("FROM"), from);
    q.execute();
    // A count without grouping returns exactly one row, even for an empty state, so the result of
    // next() needs no check.
    q.next();
    c.result = QString::number(q.field(0).toLongLong());
}

// RS_ROUTESTEP(P_YES, P_OK, P_NO): each document of the kept state takes the first entry of
// the map by priority whose masks match its receiver's bank and account and whose time window
// holds: an own alias sends it to P_YES, a counterparty to P_OK with the counterparty's first
// unblocked scheme of the document's currency and node; without either it goes to P_NO with
// the reason.
void routeStep(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_STEPS.RS_ROUTESTEP");
    const qint64 yes = integerArg(c, proc, QStringLiteral("P_YES"));
    const qint64 ok = integerArg(c, proc, QStringLiteral("P_OK"));
    const qint64 no = integerArg(c, proc, QStringLiteral("P_NO"));
    // The key is tested by presence, because a missing value would convert to 0 and pass for a
    // state id.
    if (!s.context().values.contains(RouteStateKey))
        throw db::DbError(db::DbError::Generic,
                          proc +
                              QStringLiteral(": состояние не задано (не вызвана RS_ROUTESTATE)"));
    const qint64 from = s.context().values.value(RouteStateKey).toLongLong();

    std::vector<Route> routes;
    db::Query q(s);
    // This order decides the routing, since the search below stops at the first match. Entries
    // with PRIO 2, null and 1 are tried as 1, 2, null; equal priorities go by ID_NROUTE.
    q.execute(QStringLiteral("select ID_NKORR, BIC, ACCMASK, TIMEFROM, TIMETO from %1 "
                             "order by PRIO nulls last, ID_NROUTE")
                  .arg(qualified(s, QStringLiteral("NROUTE"))));
    while (q.next())
        routes.push_back({q.field(0), q.field(1).toString(), q.field(2).toString(),
                          timeOf(q.field(3)), timeOf(q.field(4))});

    // The version read here is stored with the result, and routeApply compares it with the
    // document's version at that time before writing a route.
    struct Doc {
        qint64 id;
        QVariant vr, currency;
        QString bic, account;
    };
    std::vector<Doc> docs;
    q.setSql(QStringLiteral("select ID_PAYM, VERSIONREC, ID_SFI, RECEIVERBANKID, RECEIVERACCOUNT "
                            "from %1 where ID_SSTATE = :FROM order by PRIORITY nulls last, "
                            "CURRSTATEDATE, ID_PAYM%2")
                 .arg(qualified(s, QStringLiteral("PAYM")), s.dialect().forUpdate(true)));
    q.bind(QStringLiteral("FROM"), from);
    q.execute();
    while (q.next())
        docs.push_back({q.field(0).toLongLong(), q.field(1), q.field(2), q.field(3).toString(),
                        q.field(4).toString()});

    // Set up once and bound again for each document. A null ISBLK counts as unblocked, and a
    // document with a null currency finds no scheme, because an SQL comparison with null is not
    // true.
    db::Query scheme(
        s, QStringLiteral("select ks.ID_NKS, ks.ID_SFI, k.ID_NODE from %1 ks join %2 k "
                          "on k.ID_NKORR = ks.ID_NKORR where ks.ID_NKORR = :K and "
                          "ks.ID_SFI = :FI and coalesce(ks.ISBLK, 0) = 0 "
                          "order by ks.PRIO nulls last, ks.ID_NKS")
               .arg(qualified(s, QStringLiteral("NKS")), qualified(s, QStringLiteral("NKORR"))));
    db::Query ins(s, QStringLiteral("insert into TMP_PAYM_ROUTESTEPREZ (ID_PAYM, VR, ID_SSTATE, "
                                    "ID_NKORR, ID_NKS, ID_NODE, ID_SFI, VARLEN) values (:ID, :VR, "
                                    ":ST, :K, :KS, :NODE, :FI, :TEXT)"));
    // Results of an earlier run must go first, as routeApply takes every row of the table.
    q.execute(QStringLiteral("delete from TMP_PAYM_ROUTESTEPREZ"));
    // Taken once, so that all documents of the run are held against the same time.
    const QTime now = QTime::currentTime();
    int own = 0, routed = 0, refused = 0;
    for (const Doc &d : docs) {
        // Points into routes, which must not grow or shrink while the documents are processed.
        const Route *found = nullptr;
        for (const Route &r : routes) {
            // The account mask counts only when the entry has a bank mask. An entry with an empty
            // BIC takes any document within its time window, whatever its ACCMASK says.
            if (maskMatches(r.bic, d.bic) &&
                (r.bic.isEmpty() || maskMatches(r.account, d.account)) && windowHolds(r, now)) {
                found = &r;
                break;
            }
        }
        // These stay null for own and refused documents; the null ID_NKS is what keeps routeApply
        // from touching their output columns.
        QVariant korr, nks, node, fi;
        qint64 state = no;
        QString reason;
        if (!found) {
            // Both values go in with one arg call, so a percent sign inside the bank code cannot
            // be taken for a placeholder.
            reason = QStringLiteral("Не найден маршрут для БИК %1 счета %2").arg(d.bic, d.account);
        } else if (found->korr.isNull()) {
            state = yes;
            ++own;
        } else {
            // The chosen entry is final: if its counterparty has no usable scheme, the document is
            // refused and later entries of the map are not tried.
            scheme.bind(QStringLiteral("K"), found->korr);
            scheme.bind(QStringLiteral("FI"), d.currency);
            scheme.execute();
            if (scheme.next()) {
                korr = found->korr;
                nks = scheme.field(0);
                fi = scheme.field(1);
                node = scheme.field(2);
                state = ok;
                ++routed;
            } else {
                reason = QStringLiteral("У контрагента %1 нет незаблокированной корсхемы в "
                                        "валюте документа")
                             .arg(found->korr.toString());
            }
            // Only the first scheme is used; the remaining rows are read off before the query is
            // bound for the next document.
            while (scheme.next()) {
            }
        }
        if (state == no)
            ++refused;
        // Every document gets one row, refused ones included, because routeApply moves documents
        // by these rows.
        ins.bind(QStringLiteral("ID"), d.id);
        ins.bind(QStringLiteral("VR"), d.vr);
        ins.bind(QStringLiteral("ST"), state);
        ins.bind(QStringLiteral("K"), korr);
        ins.bind(QStringLiteral("KS"), nks);
        ins.bind(QStringLiteral("NODE"), node);
        ins.bind(QStringLiteral("FI"), fi);
        ins.bind(QStringLiteral("TEXT"), reason);
        ins.execute();
    }
    // A null string tells that the state held no documents. With five documents, two own, two
    // routed and one refused, the text carries 2, 2 and 1.
    c.result = docs.empty()
                   ? QString()
                   : QStringLiteral("Маршрутизация: свои %1, на корсхемы %2, без маршрута %3")
                         .arg(own)
                         .arg(routed)
                         .arg(refused);
}

// RS_ROUTEUPDNKS(): the output routes of the results are written (version-checked) and the
// documents moved to their states; the number moved, as text.
void routeApply(db::Session &s, db::PackageCall &c) {
    const QString paym = qualified(s, QStringLiteral("PAYM"));
    db::Query q(s);
    // The exists condition limits the update to documents with a scheme and an unchanged version;
    // without it the subselects would set the output columns of all other documents to null. Each
    // subselect relies on routeStep leaving one row per document.
    q.execute(
        QStringLiteral(
            "update %1 set "
            "ID_NKORROUTPUT = (select r.ID_NKORR from TMP_PAYM_ROUTESTEPREZ r where r.ID_PAYM = "
            "%1.ID_PAYM), "
            "ID_NKSOUTPUT = (select r.ID_NKS from TMP_PAYM_ROUTESTEPREZ r where r.ID_PAYM = "
            "%1.ID_PAYM), "
            "ID_NODEOUTPUT = (select r.ID_NODE from TMP_PAYM_ROUTESTEPREZ r where r.ID_PAYM = "
            "%1.ID_PAYM), "
            "ID_SFIOUTPUT = (select r.ID_SFI from TMP_PAYM_ROUTESTEPREZ r where r.ID_PAYM = "
            "%1.ID_PAYM) "
            "where exists (select 1 from TMP_PAYM_ROUTESTEPREZ r where r.ID_PAYM = %1.ID_PAYM "
            "and r.VR = %1.VERSIONREC and r.ID_NKS is not null)")
            .arg(paym));
    // Cleared before the fill so that no leftover rows are moved too, and again after
    // massChangeState has used them. All results go in here, also those without a scheme.
    q.execute(QStringLiteral("delete from TMP_STEPDOC"));
    q.execute(QStringLiteral("insert into TMP_STEPDOC (ID_PAYM, VR, ID_SSTATE, VARLEN) "
                             "select ID_PAYM, VR, ID_SSTATE, VARLEN from TMP_PAYM_ROUTESTEPREZ"));
    const int moved = massChangeState(s, QStringLiteral("TMP_STEPDOC"));
    q.execute(QStringLiteral("delete from TMP_STEPDOC"));
    c.result = QString::number(moved);
}

} // namespace

namespace detail {

void registerRouteProcedures() {
    db::Packages::registerProcedure(QStringLiteral("QVT_STEPS.RS_ROUTESTATE"), routeState);
    db::Packages::registerProcedure(QStringLiteral("QVT_STEPS.RS_ROUTESTEP"), routeStep);
    db::Packages::registerProcedure(QStringLiteral("QVT_STEPS.RS_ROUTEUPDNKS"), routeApply);
}

} // namespace detail

} // namespace server
