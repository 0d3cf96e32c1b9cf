// Bodies of the visa procedures of QVT_STEPS: the visa analysis of a state and the giving or
// refusing of visas on the documents of TMP_PAYM_VISA.
#include "server.h"
#include "serverutil.h"
#include "visarule.h"

#include "db/dberror.h"
#include "db/ddl.h"
#include "db/dialect.h"
#include "db/dictionary.h"
#include "db/insertbatch.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/session.h"
#include "db/unitrule.h"

#include <QDateTime>
#include <vector>

namespace server {

using detail::integerArg;
using detail::integerOf;
using detail::qualified;

namespace {

struct VisaType {
    qint64 id = 0;
    bool prohibition = false;
    std::vector<VisaRule> rules;
};

QStringList paymentColumns(db::Session &s) {
    QStringList names;
    db::Query q(s);
    q.execute(
        QStringLiteral("select * from %1 where 1 = 0").arg(qualified(s, QStringLiteral("PAYM"))));
    for (int i = 0; i < q.fieldCount(); ++i)
        names << q.fieldName(i);
    return names;
}

// The unblocked visa types with their unblocked rules; a rule that does not parse stops the
// analysis with its name, its visa type's name and the reason.
std::vector<VisaType> loadVisaTypes(db::Session &s) {
    const QStringList columns = paymentColumns(s);
    std::vector<VisaType> types;
    db::Query q(s);
    q.execute(
        QStringLiteral("select t.ID_NVTYP, t.TYP, t.TEXT as TTEXT, r.TEXT as RTEXT, r.RULES "
                       "from %1 t join %2 r on r.ID_NVTYP = t.ID_NVTYP "
                       "where coalesce(t.ISBLK, 0) = 0 and coalesce(r.ISBLK, 0) = 0 "
                       "order by t.ID_NVTYP, r.ID_NVRUL")
            .arg(qualified(s, QStringLiteral("NVTYP")), qualified(s, QStringLiteral("NVRUL"))));
    while (q.next()) {
        const qint64 id = q.field(0).toLongLong();
        if (types.empty() || types.back().id != id)
            types.push_back({id, q.field(1).toInt() == 1, {}});
        try {
            types.back().rules.push_back(VisaRule::parse(q.field(4).toString(), columns));
        } catch (const RuleError &e) {
            throw db::DbError(db::DbError::Generic,
                              QStringLiteral("Ошибка в правиле '%1' визы '%2': %3")
                                  .arg(q.field(3).toString(), q.field(2).toString(), e.reason()));
        }
    }
    return types;
}

bool typeHolds(const VisaType &t, const QHash<QString, QVariant> &row) {
    for (const VisaRule &r : t.rules) {
        if (r.holds(row))
            return true;
    }
    return false;
}

// VS_STEPVISAANALYSIS(P_FROM, P_YES, P_NO, P_OK[, P_CHECKED]): a prohibition whose rule holds
// sends the document to P_NO; otherwise every visa type whose rule holds gets an open visa and
// the document goes to P_YES; a document no rule touches goes to P_OK. With P_CHECKED not 0
// only the documents whose signatures passed the step's check at their present version.
void visaAnalysis(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_STEPS.VS_STEPVISAANALYSIS");
    const qint64 from = integerArg(c, proc, QStringLiteral("P_FROM"));
    const qint64 yes = integerArg(c, proc, QStringLiteral("P_YES"));
    const qint64 no = integerArg(c, proc, QStringLiteral("P_NO"));
    const qint64 ok = integerArg(c, proc, QStringLiteral("P_OK"));
    const bool checked = c.in.contains(QStringLiteral("P_CHECKED")) &&
                         integerArg(c, proc, QStringLiteral("P_CHECKED")) != 0;
    const std::vector<VisaType> types = loadVisaTypes(s);

    db::Query(s).execute(QStringLiteral("delete from TMP_STEPDOC"));
    // The documents' moves and their open visas, gathered into multi-row inserts.
    db::InsertBatch ins(s, QStringLiteral("insert into TMP_STEPDOC (ID_PAYM, VR, ID_SSTATE)"),
                        QStringLiteral("(:ID, :VR, :ST)"));
    db::InsertBatch visa(s,
                         QStringLiteral("insert into %1 (ID_PAYM, ID_NVTYP, STATE)")
                             .arg(qualified(s, QStringLiteral("VISA"))),
                         QStringLiteral("(:ID, :T, 0)"));
    // Only the columns the rules read come back with each document's key and version.
    QStringList columns{QStringLiteral("ID_PAYM"), QStringLiteral("VERSIONREC")};
    for (const VisaType &t : types)
        for (const VisaRule &r : t.rules)
            for (const QString &c : r.columns())
                if (!columns.contains(c))
                    columns << c;
    QStringList select;
    for (const QString &c : columns)
        select << db::quoteName(c);
    db::Query q(s);
    q.setSql(QStringLiteral("select %1 from %2 p where ID_SSTATE = :FROM%4 order by ID_PAYM%3")
                 .arg(select.join(QStringLiteral(", ")), qualified(s, QStringLiteral("PAYM")),
                      s.dialect().forUpdate(true),
                      checked
                          ? QStringLiteral(" and ") + detail::signaturesChecked(QStringLiteral("p"))
                          : QString()));
    q.bind(QStringLiteral("FROM"), from);
    q.execute();
    std::vector<QHash<QString, QVariant>> rows;
    while (q.next()) {
        QHash<QString, QVariant> row;
        for (int i = 0; i < q.fieldCount(); ++i)
            row.insert(q.fieldName(i), q.field(i));
        rows.push_back(std::move(row));
    }
    int toNo = 0, toYes = 0, toOk = 0;
    for (const QHash<QString, QVariant> &row : rows) {
        const qint64 id = row.value(QStringLiteral("ID_PAYM")).toLongLong();
        const QVariant vr = row.value(QStringLiteral("VERSIONREC"));
        bool prohibited = false;
        std::vector<qint64> visas;
        for (const VisaType &t : types) {
            if (!typeHolds(t, row))
                continue;
            if (t.prohibition) {
                prohibited = true;
                break;
            }
            visas.push_back(t.id);
        }
        if (prohibited) {
            ins.add({id, vr, no});
            ++toNo;
        } else if (!visas.empty()) {
            for (qint64 t : visas)
                visa.add({id, t});
            ins.add({id, vr, yes});
            ++toYes;
        } else {
            ins.add({id, vr, ok});
            ++toOk;
        }
    }
    visa.flush();
    ins.flush();
    massChangeState(s, QStringLiteral("TMP_STEPDOC"));
    db::Query(s).execute(QStringLiteral("delete from TMP_STEPDOC"));
    if (toNo + toYes + toOk == 0) {
        c.result = QString();
        return;
    }
    c.result = QStringLiteral("Анализ на визирование: запрещено %1, на визирование %2, без виз %3")
                   .arg(toNo)
                   .arg(toYes)
                   .arg(toOk);
}

// Refuses a visa type the session's user may not put now (QVT_FORM.GET_VISAS_BY_USER_ROLE), so
// that a type taken away while his visa list was open puts nor refuses anything.
void requireOwnVisaType(db::Session &s, qint64 type, const QString &proc) {
    const db::PackageCall own =
        db::Packages::call(s, QStringLiteral("QVT_FORM.GET_VISAS_BY_USER_ROLE"), {});
    for (const QVector<QVariant> &row : own.cursors.value(QStringLiteral("CVISA")).rows) {
        if (row.value(0).toLongLong() == type)
            return;
    }
    db::Query q(s, QStringLiteral("select TEXT from %1 where ID_NVTYP = :T")
                       .arg(qualified(s, QStringLiteral("NVTYP"))));
    q.bind(QStringLiteral("T"), type);
    q.execute();
    const QString name = q.next() ? q.field(0).toString() : QString::number(type);
    throw db::DbError(
        db::DbError::Refused,
        QStringLiteral("у пользователя %1 нет визы «%2»").arg(s.context().userId, name), proc);
}

// VS_STEPVISAOK / VS_STEPVISANO(P_IDNVTYP): the documents of TMP_PAYM_VISA whose version still
// holds get the visa of the type (STATE 1) or its refusal (STATE 2, the reason kept), while the
// session's user holds the type; a visaed document moves to its row's state once no open visa is
// left, a refused one moves at once with the reason.
void giveVisa(db::Session &s, db::PackageCall &c, bool refuse) {
    const QString proc = refuse ? QStringLiteral("QVT_STEPS.VS_STEPVISANO")
                                : QStringLiteral("QVT_STEPS.VS_STEPVISAOK");
    const qint64 type = integerOf(detail::onlyArg(c, proc), proc, QStringLiteral("P_IDNVTYP"));
    db::requireActor(s, proc);
    requireOwnVisaType(s, type, proc);
    const QString paym = qualified(s, QStringLiteral("PAYM"));
    const QString visaTable = qualified(s, QStringLiteral("VISA"));
    const QString current = QStringLiteral("select v.ID_PAYM from TMP_PAYM_VISA v join %1 p on "
                                           "p.ID_PAYM = v.ID_PAYM and p.VERSIONREC = v.VR")
                                .arg(paym);
    const QDateTime now = QDateTime::currentDateTime();
    db::Query q(s);
    const QString lock = s.dialect().forUpdate(false);
    if (!lock.isEmpty()) {
        q.execute(QStringLiteral("select p.ID_PAYM from %1 p where p.ID_PAYM in "
                                 "(select ID_PAYM from TMP_PAYM_VISA)%2")
                      .arg(paym, lock));
        while (q.next()) {
        }
    }
    // A document without an open visa of the type gets one to close.
    q.setSql(QStringLiteral("insert into %1 (ID_PAYM, ID_NVTYP, STATE) select x.ID_PAYM, :T, 0 "
                            "from (%2) x where not exists (select 1 from %1 w where "
                            "w.ID_PAYM = x.ID_PAYM and w.ID_NVTYP = :T and w.STATE = 0)")
                 .arg(visaTable, current));
    q.bind(QStringLiteral("T"), type);
    q.execute();
    q.setSql(QStringLiteral("update %1 set STATE = :ST, USERNICK = :NICK, VISADATE = :NOW, "
                            "VARLEN = (select v.VARLEN from TMP_PAYM_VISA v where "
                            "v.ID_PAYM = %1.ID_PAYM) where ID_NVTYP = :T and STATE = 0 and "
                            "ID_PAYM in (%2)")
                 .arg(visaTable, current));
    q.bind(QStringLiteral("ST"), refuse ? 2 : 1);
    q.bind(QStringLiteral("NICK"), s.context().userId);
    q.bind(QStringLiteral("NOW"), now);
    q.bind(QStringLiteral("T"), type);
    q.execute();
    const int marked = int(q.rowsAffected());

    q.execute(QStringLiteral("delete from TMP_STEPDOC"));
    q.setSql(QStringLiteral("insert into TMP_STEPDOC (ID_PAYM, VR, ID_SSTATE, VARLEN) "
                            "select v.ID_PAYM, v.VR, v.ID_SSTATE, v.VARLEN from TMP_PAYM_VISA v "
                            "join %1 p on p.ID_PAYM = v.ID_PAYM and p.VERSIONREC = v.VR%2")
                 .arg(paym, refuse ? QString()
                                   : QStringLiteral(" where not exists (select 1 from %1 w where "
                                                    "w.ID_PAYM = v.ID_PAYM and w.STATE = 0)")
                                         .arg(visaTable)));
    q.execute();
    const int moved = massChangeState(s, QStringLiteral("TMP_STEPDOC"));
    q.execute(QStringLiteral("delete from TMP_STEPDOC"));
    c.result = QStringLiteral("%1: %2, переведено документов: %3")
                   .arg(refuse ? QStringLiteral("Отказано в визе") : QStringLiteral("Завизировано"))
                   .arg(marked)
                   .arg(moved);
}

} // namespace

QString visaRuleError(db::Session &s, const QString &text) {
    try {
        VisaRule::parse(text, paymentColumns(s));
    } catch (const RuleError &e) {
        return e.reason();
    }
    return {};
}

namespace detail {

void registerVisaProcedures() {
    db::Packages::registerProcedure(QStringLiteral("QVT_STEPS.VS_STEPVISAANALYSIS"), visaAnalysis);
    db::Packages::registerProcedure(
        QStringLiteral("QVT_STEPS.VS_STEPVISAOK"),
        [](db::Session &s, db::PackageCall &c) { giveVisa(s, c, false); });
    db::Packages::registerProcedure(
        QStringLiteral("QVT_STEPS.VS_STEPVISANO"),
        [](db::Session &s, db::PackageCall &c) { giveVisa(s, c, true); });
}

} // namespace detail

} // namespace server
