// The send step: the documents or receipts of a state written into the gate buffer as the old
// fixed-width records, through the send functions of the exchange's server package.
#include "exchange.h"

#include "core/core.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/session.h"
#include "db/wholeunit.h"
#include "steps/steps.h"

namespace {

struct Pass {
    db::Session &s;
    const QString &version; // the record-version column
    const std::function<void(const QString &)> &log;

    qint64 call(const QString &name, const QVariantMap &args = {}) {
        return db::Packages::call(s, QStringLiteral("QVT_GATE.") + name, args).result.toLongLong();
    }

    // A call of the documents' pass, which the step undoes whole on any error: their row locks
    // and their move stay at one transaction level. The log lines between the calls stay
    // outside.
    qint64 whole(const QString &name, const QVariantMap &args = {}) {
        db::WholeUnit unit(s);
        return call(name, args);
    }

    // One line per document refused for a reason not told before (the refusals' record empties
    // the reason of those told at an earlier pass): its key, its number when it has one, and the
    // reason; past the first ones of a pass, one line counts the rest, whose reasons are in their
    // histories. Answers the documents told of.
    qint64 logRefused() {
        constexpr qint64 NamedRefusals = 20;
        db::Query q(s, QStringLiteral("select e.ID_PAYM, p.NUMREFERDOC, e.REASON from "
                                      "TMP_SENDDOC_ERROR e left join %1.PAYM p on p.ID_PAYM = "
                                      "e.ID_PAYM where e.REASON is not null order by e.ID_PAYM")
                           .arg(s.schema()));
        q.execute();
        qint64 lines = 0;
        while (q.next()) {
            if (++lines > NamedRefusals)
                continue;
            const QString number = q.field(1).toString().trimmed();
            log(QStringLiteral("Отбракован документ ") + q.field(0).toString() +
                (number.isEmpty() ? QString() : QStringLiteral(" (№ ") + number + u')') +
                QStringLiteral(": ") + q.field(2).toString());
        }
        if (lines > NamedRefusals)
            log(QStringLiteral("Отбраковано еще %1, причины записаны в их историю")
                    .arg(RuCount(lines - NamedRefusals, QStringLiteral("документ"),
                                 QStringLiteral("документа"), QStringLiteral("документов"))));
        return lines;
    }

    // Fills the record text of every extension of TMP_SENDEXP of one form; answers the rows
    // filled.
    qint64 fillExtensions(const QString &letter, int formId) {
        db::WholeUnit unit(s);
        const TSendSql sql = QrySendList().GetSendSql(s, formId, QStringLiteral("1"));
        // Only rows still at the version read get their record: the count check then sees a
        // change. Each record is made once, in one pass joined to the rows; its length is
        // counted from the widths of its pieces.
        db::Query q(s, QStringLiteral("update TMP_SENDEXP set SENDDATA = %1||%2 from %3 where %4 "
                                      "and PEXP.ID_PEXP = TMP_SENDEXP.ID_PEXP and PEXP.%5 = "
                                      "TMP_SENDEXP.VR and TMP_SENDEXP.ID_NFORM = :FORM")
                           .arg(SendRecordHead(QStringLiteral(":LETTER"), sql.Length), sql.Select,
                                sql.From, sql.Where, version));
        q.bind(QStringLiteral("FORM"), formId);
        q.bind(QStringLiteral("LETTER"), letter);
        q.execute();
        return q.rowsAffected();
    }
};

} // namespace

QList<QPair<int, qint64>> SendRowsByForm(db::Session &session, const QString &table) {
    db::Query q(session, QStringLiteral("select ID_NFORM, count(*) from %1 group by ID_NFORM "
                                        "order by ID_NFORM")
                             .arg(table));
    q.execute();
    QList<QPair<int, qint64>> out;
    while (q.next())
        out.append({q.field(0).toInt(), q.field(1).toLongLong()});
    return out;
}

void SendStep(db::Session &session, int stateFrom, int stateTo, const prmSend &params,
              const QString &versionField, const std::function<void(const QString &)> &log) {
    Pass p{session, versionField, log};
    const QString n = QStringLiteral("Отправка, ");
    if (params.SendKind != 1) {
        const qint64 r =
            p.call(QStringLiteral("INSERTKVITSTR"), {{QStringLiteral("P_SRC"), stateFrom},
                                                     {QStringLiteral("P_DST"), stateTo},
                                                     {QStringLiteral("P_LETTER"), params.RecKind}});
        if (r < 0)
            throw AppError(QStringLiteral("Ошибка выполнения функции отправки old квитанций!"));
        if (r > 0)
            log(QStringLiteral("Отправлено %1 квитанций").arg(r));
        return;
    }
    const qint64 selected =
        p.whole(QStringLiteral("PREPAREDOCSTR"), {{QStringLiteral("P_STATE"), stateFrom},
                                                  {QStringLiteral("P_SIGN1"), params.Id_sSign1},
                                                  {QStringLiteral("P_SIGN2"), params.Id_sSign2}});
    if (selected < 1)
        return;
    // Documents that stay refused pass after pass are told once: a pass that sends nothing and
    // refuses nothing new says nothing.
    const qint64 sendable =
        db::Query(session).scalar(QStringLiteral("select count(*) from TMP_SENDDOC")).toLongLong();
    // The keys of the payments leaving are on record before they leave: a database put back to an
    // older copy numbers its new payments above them.
    if (!SentNumbersFile.isEmpty())
        RecordSentPayments(SentNumbersFile, DM->Database, session.schema(),
                           db::Query(session)
                               .scalar(QStringLiteral("select max(ID_PAYM) from TMP_SENDDOC"))
                               .toLongLong());
    if (sendable > 0)
        log(n + QStringLiteral("отобрано: %1 old документов").arg(selected));
    // The extensions' records first: each document's row is written once, with them.
    const qint64 extensions = p.whole(QStringLiteral("PREPAREEXPSTR"));
    if (extensions > 0)
        for (const auto &[form, count] : SendRowsByForm(session, QStringLiteral("TMP_SENDEXP")))
            if (p.fillExtensions(params.ExtRecKind, form) != count)
                throw AppError(QStringLiteral(
                    "Ошибка вставки расширений во временную таблицу для отправки old!"));
    if (p.whole(QStringLiteral("INSERTDOCSTR"), {{QStringLiteral("P_LETTER"), params.RecKind},
                                                 {QStringLiteral("P_SIGN1"), params.Id_sSign1},
                                                 {QStringLiteral("P_SIGN2"), params.Id_sSign2},
                                                 {QStringLiteral("P_VERSION"), versionField}}) < 0)
        throw AppError(
            QStringLiteral("Ошибка вставки документов во временную таблицу для отправки old!"));
    if (sendable > 0)
        log(n + QStringLiteral("сформировано: %1 old документов").arg(selected));
    // The second word's first letter is a Latin c, as the operators' log filters expect.
    if (extensions > 0)
        log(n + QStringLiteral("cформировано: %1 old расширений").arg(extensions));
    const qint64 sent = p.whole(QStringLiteral("MASSCHANGESTATE"),
                                {{QStringLiteral("P_STATE"), stateTo},
                                 {QStringLiteral("P_TABLE"), QStringLiteral("tmp_senddoc")}});
    const qint64 rejected =
        p.whole(QStringLiteral("MASSCHANGESTATE"),
                {{QStringLiteral("P_STATE"), 0},
                 {QStringLiteral("P_TABLE"), QStringLiteral("tmp_senddoc_error")}});
    if (sent + rejected != selected)
        throw AppError(QStringLiteral("Ошибка изменения состояний old документов! Отобрано: %1 "
                                      "Отправлено: %2 Отбраковано: %3")
                           .arg(selected)
                           .arg(sent)
                           .arg(rejected));
    const qint64 told = rejected > 0 ? p.logRefused() : 0;
    if (sent > 0 || told > 0)
        log(QStringLiteral("Отправлено: %1 Отбраковано: %2 old документов")
                .arg(sent)
                .arg(rejected));
}

void SendStep(int stateFrom, int stateTo, const prmSend &params) {
    SendStep(DM->OSMain, stateFrom, stateTo, params,
             FIELDVERSION.isEmpty() ? QStringLiteral("VERSIONREC") : FIELDVERSION,
             [](const QString &line) { LogMessage(line); });
}
