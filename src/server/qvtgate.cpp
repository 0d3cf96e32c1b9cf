// Bodies of the send side of QVT_GATE: the documents of a state prepared for sending, their
// gate-buffer rows with signatures and extensions, receipts (one payment or a whole state), and
// the locks that keep two connections of one IP node apart.
#include "server.h"
#include "serverutil.h"

#include "exchange/exchange.h"

#include "db/dberror.h"
#include "db/dialect.h"
#include "db/packages.h"
#include "db/query.h"
#include "db/session.h"
#include "db/sqltext.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <algorithm>
#include <limits>

namespace server {

using detail::integerArg;
using detail::qualified;
using detail::requiredArg;

namespace {

const QString InsertKvitOne = QStringLiteral("QVT_GATE.INSERTKVITONE");

// The data of a receipt record: the payment's numbers at its node, the 183 characters with what
// the receipt repeats of its document (blank for none), the error code and text, and the moment
// of the receipt.
QString receiptData(qint32 nodeId, qint32 nodePaymentId, const QString &document, qint32 errorCode,
                    const QString &text) {
    QString data;
    AppendInt9(data, nodeId);
    AppendInt9(data, nodePaymentId);
    const QString repeated =
        document.isEmpty() ? QString() : QLatin1String(ReceiptDocumentTag) + document;
    data += repeated.leftJustified(183, QLatin1Char(' '), true);
    AppendInt9(data, errorCode);
    AppendInt9(data, qint32(text.size()));
    data += text;
    const QDateTime now = QDateTime::currentDateTime();
    AppendDateTime(data, QDateTime(now.date(), QTime(now.time().hour(), now.time().minute(),
                                                     now.time().second())));
    return data;
}

// Queues a receipt record of the letter for the node (its key) on the payment of those numbers.
void queueReceiptRecord(db::Session &s, qint64 nodeKey, const QString &kind, qint32 nodeId,
                        qint32 nodePaymentId, const QString &document, qint32 errorCode,
                        const QString &text) {
    const QString data = receiptData(nodeId, nodePaymentId, document, errorCode, text);
    QString record = QStringLiteral("0") + kind.leftJustified(9, QLatin1Char(' '), true);
    // The length counts the bytes on the wire, where a line feed travels as CR LF.
    AppendInt9(record, qint32(data.size() + data.count(QLatin1Char('\n'))));
    record += data;
    db::Query insert(s, QStringLiteral("insert into %1 (IO, ID_NODE, SEANS, KIND, TYP, COUNTREC, "
                                       "VARLEN) values (1, :NODE, 0, 0, :TYP, 1, :VARLEN)")
                            .arg(qualified(s, QStringLiteral("GBUF"))));
    insert.bind(QStringLiteral("NODE"), nodeKey);
    insert.bind(QStringLiteral("TYP"), kind);
    insert.bind(QStringLiteral("VARLEN"), record);
    insert.execute();
}

} // namespace

namespace detail {

bool queueReceipt(db::Session &s, qint64 id, std::optional<qint64> version, const QString &kind,
                  qint64 nodeKey) {
    db::Query q(s, QStringLiteral("select p.NODEID, p.NODEPAYMENTID, e.CODE, e.TEXT, %3 from %1 p "
                                  "LEFT JOIN %2 e ON e.ID_SERROR = p.ID_SERROR "
                                  "where p.ID_PAYM = :ID%4")
                       .arg(qualified(s, QStringLiteral("PAYM")),
                            qualified(s, QStringLiteral("SERROR")),
                            detail::receiptDocumentSql(QStringLiteral("p")),
                            version ? QStringLiteral(" and p.VERSIONREC = :VR") : QString()));
    q.bind(QStringLiteral("ID"), id);
    if (version)
        q.bind(QStringLiteral("VR"), *version);
    q.execute();
    if (!q.next())
        return false;
    const qint32 nodeCode = q.field(0).toInt();
    const qint32 nodePaymentId = q.field(1).toInt();
    const qint32 errorCode = q.field(2).toInt();
    const QString errorText = q.field(3).toString();
    const QString document = q.field(4).toString();

    if (nodeKey == 0) {
        db::Query node(s, QStringLiteral("select min(ID_NODE) from %1 where CODE = :CODE")
                              .arg(qualified(s, QStringLiteral("NODE"))));
        node.bind(QStringLiteral("CODE"), nodeCode);
        const QVariant key = node.scalar(node.sql());
        if (key.isNull())
            throw db::DbError(db::DbError::Generic,
                              QStringLiteral("Не найден узел %1 для квитанции документа ИД %2")
                                  .arg(nodeCode)
                                  .arg(id));
        nodeKey = key.toLongLong();
    }
    queueReceiptRecord(s, nodeKey, kind, nodeCode, nodePaymentId, document, errorCode, errorText);
    return true;
}

} // namespace detail

namespace {

// P_IDPAYM, P_VR, P_KVITKIND -> 1 when queued, 0 when the payment is not at that version.
void insertKvitOne(db::Session &s, db::PackageCall &c) {
    const qint64 id = integerArg(c, InsertKvitOne, QStringLiteral("P_IDPAYM"));
    const qint64 version = integerArg(c, InsertKvitOne, QStringLiteral("P_VR"));
    const QString kind = requiredArg(c, InsertKvitOne, QStringLiteral("P_KVITKIND")).toString();
    c.result = detail::queueReceipt(s, id, version, kind) ? 1 : 0;
}

} // namespace

namespace detail {

QString receiptDocumentSql(const QString &alias) {
    // The expressions of the document's record: the same text at both ends.
    return QStringLiteral("concat(to_char(coalesce(%1.AMOUNT,0),'99999999999999999V99'),"
                          "rpad(coalesce(%1.NUMREFERDOC,''),20,' '),"
                          "coalesce(to_char(%1.DATEREFERDOC,'YYYY.MM.DD'),'0000.00.00'),"
                          "coalesce(to_char(%1.INPUTDATE,'YYYY.MM.DDHH24-MI-SS'),"
                          "'0000.00.0000-00-00'))")
        .arg(alias);
}

namespace {

// The widths of what a receipt repeats: amount, reference number, reference date, moment of
// input.
constexpr qsizetype RepeatedAmount = 20, RepeatedNumber = 20, RepeatedDates = 28;

// The whole number of hundredths an amount field holds, as its digits without a sign, leading
// zeros or blanks, behind a "-" when it is below zero; the field itself when it holds no number.
QString hundredthsOf(QStringView field) {
    const QStringView t = field.trimmed();
    const bool minus = t.startsWith(u'-');
    QStringView digits = minus ? t.sliced(1) : t;
    if (digits.isEmpty() ||
        !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c.isDigit(); }))
        return t.toString();
    while (digits.size() > 1 && digits.front() == u'0')
        digits = digits.sliced(1);
    return (minus && digits != u"0" ? QStringLiteral("-") : QString()) + digits.toString();
}

// A text field as it leaves in the record and the receiver reads it.
QString asReceived(QStringView field) {
    const QByteArray oem = TextToOem(field);
    QString text;
    StandardOemFieldToText(oem.constData(), oem.size(), text);
    return text;
}

} // namespace

bool sameReceiptDocument(QStringView own, QStringView repeated) {
    const qsizetype width = RepeatedAmount + RepeatedNumber + RepeatedDates;
    const QString a = own.toString().leftJustified(width),
                  b = repeated.toString().leftJustified(width);
    const auto part = [](const QString &t, qsizetype at, qsizetype n) {
        return QStringView(t).sliced(at, n);
    };
    qsizetype at = 0;
    if (hundredthsOf(part(a, at, RepeatedAmount)) != hundredthsOf(part(b, at, RepeatedAmount)))
        return false;
    at += RepeatedAmount;
    if (asReceived(part(a, at, RepeatedNumber)) != asReceived(part(b, at, RepeatedNumber)))
        return false;
    at += RepeatedNumber;
    return part(a, at, RepeatedDates) == part(b, at, RepeatedDates) &&
           QStringView(a).sliced(width).trimmed() == QStringView(b).sliced(width).trimmed();
}

bool queueRefusal(db::Session &s, qint64 nodeKey, qint32 nodeId, qint32 nodePaymentId,
                  const QString &reason) {
    db::Query q(
        s, QStringLiteral("select r.LETTER from %1 r join %2 c on c.ID_SREC = r.ID_SREC "
                          "where c.CODE = 2 order by r.ID_NREC")
               .arg(qualified(s, QStringLiteral("NREC")), qualified(s, QStringLiteral("SREC"))));
    q.execute();
    const QString letter = q.next() ? q.field(0).toString().trimmed() : QString();
    if (letter.isEmpty())
        return false;
    queueReceiptRecord(s, nodeKey, letter, nodeId, nodePaymentId, QString(), RefusalCode,
                       QStringLiteral("Документ %1/%2 не принят: %3")
                           .arg(QString::number(nodeId), QString::number(nodePaymentId), reason));
    return true;
}

} // namespace detail

namespace {

const QString TmpSendDoc = QStringLiteral("TMP_SENDDOC");
const QString TmpSendExp = QStringLiteral("TMP_SENDEXP");
const QString TmpSendDocError = QStringLiteral("TMP_SENDDOC_ERROR");

// The installation's own node number from its settings tree; 0 when it is not set.
qint64 ownNode(db::Session &s) {
    db::Query q(s, QStringLiteral("select VALUE from %1 where NAME = 'OWNNODE' order by ID_SETUP")
                       .arg(qualified(s, QStringLiteral("SETUP"))));
    q.execute();
    return q.next() ? q.field(0).toString().trimmed().toLongLong() : 0;
}

// INSERTKVITREFUSAL(P_IDPAYM, P_STATE, P_TEXT): the refusal of a received payment, with the
// reason, for the node it came from (the one of its numbering node's code), while the payment
// stands in the state. Answers 1 when queued, 0 for a payment of this installation's own, of a
// node it does not know, in another state, or without a receipt rule here.
void insertKvitRefusal(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_GATE.INSERTKVITREFUSAL");
    const qint64 id = integerArg(c, proc, QStringLiteral("P_IDPAYM"));
    const qint64 state = integerArg(c, proc, QStringLiteral("P_STATE"));
    const QString text = requiredArg(c, proc, QStringLiteral("P_TEXT")).toString();
    db::Query q(
        s, QStringLiteral("select p.NODEID, p.NODEPAYMENTID, (select min(n.ID_NODE) from %2 "
                          "n where n.CODE = p.NODEID) from %1 p where p.ID_PAYM = :ID and "
                          "p.ID_SSTATE = :STATE")
               .arg(qualified(s, QStringLiteral("PAYM")), qualified(s, QStringLiteral("NODE"))));
    q.bind(QStringLiteral("ID"), id);
    q.bind(QStringLiteral("STATE"), state);
    q.execute();
    c.result = 0;
    if (!q.next() || q.field(2).isNull() || q.field(0).toLongLong() == ownNode(s))
        return;
    const qint32 nodeId = q.field(0).toInt(), paymentId = q.field(1).toInt();
    const qint64 nodeKey = q.field(2).toLongLong();
    c.result = detail::queueRefusal(s, nodeKey, nodeId, paymentId, text) ? 1 : 0;
}

// PREPAREDOCSTR(P_STATE, P_SIGN1, P_SIGN2): the documents of the state, locked, into
// TMP_SENDDOC with their target node; those without node, form code or currency, or lacking a
// signature of a type asked for, into TMP_SENDDOC_ERROR with the reason. Answers both together.
void prepareDocStr(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_GATE.PREPAREDOCSTR");
    const qint64 state = integerArg(c, proc, QStringLiteral("P_STATE"));
    const qint64 sign1 = integerArg(c, proc, QStringLiteral("P_SIGN1"));
    const qint64 sign2 = integerArg(c, proc, QStringLiteral("P_SIGN2"));
    const QString paym = qualified(s, QStringLiteral("PAYM"));
    db::Query q(s);
    for (const QString &t : {TmpSendDoc, TmpSendExp, TmpSendDocError})
        q.execute(s.dialect().emptyTable(t));
    // A document keeps the numbers it travels under: its own id at this installation's node.
    q.setSql(QStringLiteral("select count(*) from %1 where ID_SSTATE = :STATE and (NODEID is null "
                            "or NODEPAYMENTID is null)")
                 .arg(paym));
    q.bind(QStringLiteral("STATE"), state);
    q.execute();
    if (q.next() && q.field(0).toLongLong() > 0) {
        const qint64 own = ownNode(s);
        if (own == 0)
            throw db::DbError(db::DbError::Generic,
                              proc + QStringLiteral(": не задан номер собственного узла OWNNODE"));
        q.setSql(QStringLiteral("update %1 set NODEID = coalesce(NODEID, :OWN), NODEPAYMENTID = "
                                "coalesce(NODEPAYMENTID, ID_PAYM), VERSIONREC = VERSIONREC + 1 "
                                "where ID_SSTATE = :STATE and (NODEID is null or NODEPAYMENTID is "
                                "null)")
                     .arg(paym));
        q.bind(QStringLiteral("OWN"), own);
        q.bind(QStringLiteral("STATE"), state);
        q.execute();
    }
    const QString lock = s.dialect().forUpdate(false);
    if (!lock.isEmpty()) {
        // Locked on the server: only the count comes back.
        q.setSql(QStringLiteral("select count(*) from (select p.ID_PAYM from %1 p where "
                                "p.ID_SSTATE = :STATE%2) l")
                     .arg(paym, lock));
        q.bind(QStringLiteral("STATE"), state);
        q.execute();
    }
    // A document has at most one signature of a type: joined to it, each document stays one
    // row. A sign type of 0 asks for none and is not joined.
    QString signJoins, signReasons;
    const QString sign = qualified(s, QStringLiteral("SIGN"));
    for (int i : {1, 2}) {
        if ((i == 1 ? sign1 : sign2) == 0)
            continue;
        signJoins += QStringLiteral(" left join %1 g%2 on g%2.ID_PAYM = p.ID_PAYM and "
                                    "g%2.ID_SSIGN = :S%2 and g%2.SIGN is not null")
                         .arg(sign)
                         .arg(i);
        signReasons += QStringLiteral(" when g%1.ID_SIGN is null then '%2'")
                           .arg(i)
                           .arg(i == 1 ? QStringLiteral("Отсутствует подпись первого типа")
                                       : QStringLiteral("Отсутствует подпись второго типа"));
    }
    // A line feed in a text of the record's constant part travels as CR LF and would shift every
    // field after it; a carriage return reaches the receiver as a line feed, a text the document
    // never held: the document is not sent.
    QString textReasons;
    for (const FixedTextColumn &t : DocumentFixedTexts())
        textReasons += QStringLiteral(" when p.%1 like :LFANY then 'Текст поля %1 содержит "
                                      "перевод строки' when p.%1 like :CRANY then 'Текст поля %1 "
                                      "содержит возврат каретки'")
                           .arg(t.column);
    const QString node = QStringLiteral("coalesce(p.ID_NODEOUTPUT, k.ID_NODE)");
    const QString reason =
        QStringLiteral("case when %1 is null then 'Не определен узел получателя' "
                       "when f.CODE is null then 'Не определен код формы' "
                       "when v.CODE is null then 'Не определена валюта'%2%3 end")
            .arg(node, signReasons, textReasons);
    const QString joins =
        QStringLiteral("from %1 p left join %2 f on f.ID_NFORM = p.ID_NFORM left join %3 v on "
                       "v.ID_SFI = p.ID_SFI left join %4 k on k.ID_NKORR = p.ID_NKORROUTPUT")
            .arg(paym, qualified(s, QStringLiteral("NFORM")), qualified(s, QStringLiteral("SFI")),
                 qualified(s, QStringLiteral("NKORR")));
    const QString where = QStringLiteral(" where p.ID_SSTATE = :STATE");
    auto bindAll = [&] {
        q.bind(QStringLiteral("STATE"), state);
        q.bind(QStringLiteral("LFANY"), QStringLiteral("%\n%"));
        q.bind(QStringLiteral("CRANY"), QStringLiteral("%\r%"));
        if (sign1 != 0)
            q.bind(QStringLiteral("S1"), sign1);
        if (sign2 != 0)
            q.bind(QStringLiteral("S2"), sign2);
    };
    q.setSql(QStringLiteral("insert into %1 (ID_PAYM, VR, REASON) select p.ID_PAYM, p.VERSIONREC, "
                            "%2 %3%4%5 and (%2) is not null")
                 .arg(TmpSendDocError, reason, joins, signJoins, where));
    bindAll();
    q.execute();
    const qint64 refused = q.rowsAffected();
    // Numbered in key order, the gate-buffer rows are keyed by their numbers; kept in key order,
    // the history rows are keyed in the order the table keeps them.
    q.setSql(QStringLiteral("insert into %1 (ID_PAYM, VR, ID_NFORM, ID_NODE, RN) select "
                            "p.ID_PAYM, p.VERSIONREC, p.ID_NFORM, %2, row_number() over (order by "
                            "p.ID_PAYM) %3%4 and p.ID_PAYM not in (select e.ID_PAYM from %5 e) "
                            "order by p.ID_PAYM")
                 .arg(TmpSendDoc, node, joins, where, TmpSendDocError));
    q.bind(QStringLiteral("STATE"), state);
    q.execute();
    c.result = qint64(q.rowsAffected() + refused);
}

// PREPAREEXPSTR: the extensions of the documents of TMP_SENDDOC into TMP_SENDEXP.
void prepareExpStr(db::Session &s, db::PackageCall &c) {
    db::Query q(s, QStringLiteral("insert into %1 (ID_PEXP, VR, ID_NFORM) select x.ID_PEXP, "
                                  "x.VERSIONREC, x.ID_NFORM from %2 x where x.ID_PAYM in (select "
                                  "t.ID_PAYM from %3 t)")
                       .arg(TmpSendExp, qualified(s, QStringLiteral("PEXP")), TmpSendDoc));
    q.execute();
    c.result = qint64(q.rowsAffected());
}

// The characters a record's text after its 19-character head (body) takes on the wire, plus
// extra: one more per line feed, which travels as carriage return and line feed. A text without
// a line feed (:LFANY finds none) is counted by its length alone.
QString wireLength(const QString &body, const QString &extra) {
    return QStringLiteral("length(%1) + case when %1 like :LFANY then length(%1) - "
                          "length(replace(%1, :LF, '')) else 0 end + %2")
        .arg(body, extra);
}

// A record text of TMP_SENDEXP (column) with its length rewritten to count the bytes on the
// wire up to the record's end.
QString wireRecord(const QString &column) {
    const QString body = QStringLiteral("substr(%1, 20)").arg(column);
    return QStringLiteral("substr(%1, 1, 10) || lpad(cast(%2 as varchar), 9, ' ') || %3")
        .arg(column, wireLength(body, QStringLiteral("0")), body);
}

// The head of a signature record: crypto-system text, key identifier, sign-type code and the
// signature's length.
QString signatureHead(const QString &g, const QString &type, const QString &system) {
    return QStringLiteral("case when %1.ID_SIGN is null then null else rpad(coalesce(%3.TEXT, "
                          "''), 10, ' ') || rpad(coalesce(%1.KEYID, ''), 32, ' ') || "
                          "lpad(cast(%2.CODE as varchar), 9, ' ') || lpad(cast(length(%1.SIGN) "
                          "as varchar), 5, ' ') end")
        .arg(g, type, system);
}

// INSERTDOCSTR(P_LETTER, P_SIGN1, P_SIGN2, P_VERSION): one outgoing gate-buffer row per document
// of TMP_SENDDOC with its record, its signatures of the two types and its extension records
// (those of TMP_SENDEXP with their record). The record is made by its form's record SQL in the
// statement that writes the row, one statement per form. Answers the rows made, -1 when a
// document is no longer at the version (column P_VERSION) it was selected at.
void insertDocStr(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_GATE.INSERTDOCSTR");
    const QString letter = requiredArg(c, proc, QStringLiteral("P_LETTER")).toString();
    const qint64 sign1 = integerArg(c, proc, QStringLiteral("P_SIGN1"));
    const qint64 sign2 = integerArg(c, proc, QStringLiteral("P_SIGN2"));
    const QString version = requiredArg(c, proc, QStringLiteral("P_VERSION")).toString();
    if (!db::detail::isIdentifier(version))
        throw db::DbError(
            db::DbError::Generic,
            proc + QStringLiteral(": недопустимое имя столбца версии '%1'").arg(version));
    const QString pexp = qualified(s, QStringLiteral("PEXP"));
    const QString signLength = QStringLiteral("case when %1.ID_SIGN is null then 0 else 56 + "
                                              "coalesce(length(%1.SIGN), 0) end");
    // The extension records of each document, when any extension has its record; without any,
    // every row is the document's record alone.
    db::Query q(s);
    const bool anyExtension =
        q.scalar(
             QStringLiteral("select count(*) from %1 where SENDDATA is not null").arg(TmpSendExp))
            .toLongLong() > 0;
    const QString extensions =
        anyExtension
            ? QStringLiteral("(select string_agg(r, :LF) from (select %1 as r from %2 e join %3 x "
                             "on x.ID_PEXP = e.ID_PEXP where x.ID_PAYM = sr.ID_PAYM and "
                             "e.SENDDATA is not null order by e.ID_PEXP) w)")
                  .arg(wireRecord(QStringLiteral("e.SENDDATA")), TmpSendExp, pexp)
            : QStringLiteral("null");
    // Each document's number of extension records, in its record and in the row's count of
    // records: none without any, else counted once for all documents from the work table.
    QString joins = anyExtension
                        ? QStringLiteral(" left join (select x.ID_PAYM, count(*) as N from %1 e "
                                         "join %2 x on x.ID_PEXP = e.ID_PEXP where e.SENDDATA is "
                                         "not null group by x.ID_PAYM) sd_n on sd_n.ID_PAYM = "
                                         "PAYM.ID_PAYM")
                              .arg(TmpSendExp, pexp)
                        : QString();
    const QString extensionCount =
        anyExtension ? QStringLiteral("coalesce(sd_n.N, 0)") : QStringLiteral("0");
    // A sign type of 0 asks for no signature: its columns stay empty without a join. The
    // aliases stand beside those of the form's tables.
    QString signColumns, signLengths = QStringLiteral("0");
    QString outer[2] = {QStringLiteral("null, null"), QStringLiteral("null, null")};
    for (int i : {1, 2}) {
        if ((i == 1 ? sign1 : sign2) == 0)
            continue;
        const QString g = QStringLiteral("sd_g%1").arg(i);
        joins +=
            QStringLiteral(" left join %1 sd_g%4 on sd_g%4.ID_PAYM = PAYM.ID_PAYM and "
                           "sd_g%4.ID_SSIGN = :S%4 left join %2 sd_y%4 on sd_y%4.ID_SSIGN = "
                           "sd_g%4.ID_SSIGN left join %3 sd_c%4 on sd_c%4.ID_SCRYPTOSYS = "
                           "sd_g%4.ID_SCRYPTOSYS")
                .arg(qualified(s, QStringLiteral("SIGN")), qualified(s, QStringLiteral("SSIGN")),
                     qualified(s, QStringLiteral("SCRYPTOSYS")))
                .arg(i);
        signColumns += QStringLiteral(", %1 as HSGN%3, %2.SIGN as SGN%3")
                           .arg(signatureHead(g, QStringLiteral("sd_y%1").arg(i),
                                              QStringLiteral("sd_c%1").arg(i)),
                                g)
                           .arg(i);
        signLengths += QStringLiteral(" + ") + signLength.arg(g);
        outer[i - 1] = QStringLiteral("sr.HSGN%1, sr.SGN%1").arg(i);
    }
    // The record ends with the number of signatures that follow it.
    const QString tail =
        QStringLiteral("||lpad('%1',5,' ')").arg(int(sign1 != 0) + int(sign2 != 0));
    const QString columns = QStringLiteral("%1 as SIGNLENGTH, %2 as NEXP%3")
                                .arg(signLengths, extensionCount, signColumns);
    const QList<QPair<int, qint64>> forms = SendRowsByForm(s, TmpSendDoc);
    qint64 rows = 0;
    for (const auto &form : forms)
        rows += form.second;
    // Keyed by their numbers, the rows of all forms keep the documents' key order. Without a
    // block (another session drew from the sequence meanwhile) the rows of each form are keyed
    // in that order as they go in, form after form.
    const detail::BlockKeys keys =
        detail::numberedKeys(s, QStringLiteral("GBUF"), rows, QStringLiteral("sr.RN"));
    for (const auto &[form, formRows] : forms) {
        const TSendSql sql = SendSqlWithExtensionCount(
            QrySendList().GetSendSql(s, form, QStringLiteral("1")), extensionCount);
        // The record is made once in the inner select, which the offset keeps whole: merged
        // into the outer one, it would be made again at every use of its text. The unary plus
        // keeps SQLite from finding the work table's rows by the document's key: it walks them
        // and finds each document by its key. Only documents still at the version read make
        // their row: the count check then sees a change. A document has at most one signature
        // of a type: its row is one row of the statement.
        const QString records =
            QStringLiteral("select sd.RN, sd.ID_NODE, sd.ID_PAYM, %1%2 as BODY, %3 from %4 sd, "
                           "%5%6 where sd.ID_NFORM = :FORM and +sd.ID_PAYM = PAYM.ID_PAYM and "
                           "PAYM.%7 = sd.VR and (%8) limit :ALL offset 0")
                .arg(sql.Select, tail, columns, TmpSendDoc, sql.From, joins, version, sql.Where);
        q.setSql(QStringLiteral("insert into %1 (%2IO, ID_NODE, SEANS, KIND, TYP, COUNTREC, "
                                "VARLEN, HSGN1, SGN1, HSGN2, SGN2, VARLENEXP, ID_PAYM) select %3 "
                                "1, sr.ID_NODE, 0, 0, :TYP, 1 + sr.NEXP, %4 || sr.BODY, %5, %6, "
                                "%7, sr.ID_PAYM from (%8) sr")
                     .arg(qualified(s, QStringLiteral("GBUF")), keys.column, keys.value,
                          SendRecordHead(QStringLiteral(":LETTER"),
                                         wireLength(QStringLiteral("sr.BODY"),
                                                    QStringLiteral("sr.SIGNLENGTH"))),
                          outer[0], outer[1], extensions, records) +
                 (keys.column.isEmpty() ? QStringLiteral(" order by sr.RN") : QString()));
        if (!keys.column.isEmpty())
            q.bind(QStringLiteral("FIRSTKEY"), keys.first);
        // The same letter in the record's head and in its column: PostgreSQL gives each use
        // of a parameter one type.
        q.bind(QStringLiteral("TYP"), letter);
        q.bind(QStringLiteral("LETTER"), letter);
        q.bind(QStringLiteral("FORM"), form);
        q.bind(QStringLiteral("ALL"), std::numeric_limits<qint64>::max());
        q.bind(QStringLiteral("LF"), QStringLiteral("\n"));
        q.bind(QStringLiteral("LFANY"), QStringLiteral("%\n%"));
        if (sign1 != 0)
            q.bind(QStringLiteral("S1"), sign1);
        if (sign2 != 0)
            q.bind(QStringLiteral("S2"), sign2);
        q.execute();
        if (q.rowsAffected() != formRows) {
            c.result = -1;
            return;
        }
    }
    c.result = rows;
}

// INSERTKVITSTR(P_SRC, P_DST, P_LETTER): a receipt for every document of the source state to
// the node it came from, the documents moved to the target state. Answers their number, -1 when
// one of them cannot be queued.
void insertKvitStr(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_GATE.INSERTKVITSTR");
    const qint64 src = integerArg(c, proc, QStringLiteral("P_SRC"));
    const qint64 dst = integerArg(c, proc, QStringLiteral("P_DST"));
    const QString letter = requiredArg(c, proc, QStringLiteral("P_LETTER")).toString();
    db::Query q(s);
    q.execute(s.dialect().emptyTable(TmpSendDoc));
    q.setSql(
        QStringLiteral("insert into %1 (ID_PAYM, VR, ID_NFORM, ID_SSTATE) select ID_PAYM, "
                       "VERSIONREC, ID_NFORM, :DST from %2 where ID_SSTATE = :SRC%3")
            .arg(TmpSendDoc, qualified(s, QStringLiteral("PAYM")), s.dialect().forUpdate(false)));
    q.bind(QStringLiteral("DST"), dst);
    q.bind(QStringLiteral("SRC"), src);
    q.execute();
    q.setSql(QStringLiteral("select ID_PAYM, VR from %1 order by ID_PAYM").arg(TmpSendDoc));
    q.execute();
    QList<QPair<qint64, qint64>> documents;
    while (q.next())
        documents.append({q.field(0).toLongLong(), q.field(1).toLongLong()});
    for (const auto &[id, version] : documents) {
        try {
            if (!detail::queueReceipt(s, id, version, letter)) {
                c.result = -1;
                return;
            }
        } catch (const db::DbError &) {
            c.result = -1;
            return;
        }
    }
    c.result = qint64(massChangeState(s, TmpSendDoc));
}

// RESENDLOST(P_NODE, P_FROM, P_THROUGH): the rows of the node's sessions from P_FROM through
// P_THROUGH that the node acknowledged and lost since (put back to an older copy) go back among
// its waiting rows, from the journal of acknowledged sessions, control rows aside. A document goes
// only while it stands where a receipt put it: it moves back to the state the receipt took it
// from, its history saying why, and the node's new receipt moves it on again; one that has moved
// on since, or is gone, is not sent (P_UNSENT: their keys, "1, 2"). Every row of the range is
// marked as dealt with, so that a later call over it does nothing. Answers the rows queued.
void resendLost(db::Session &s, db::PackageCall &c) {
    static const QString proc = QStringLiteral("QVT_GATE.RESENDLOST");
    const qint64 node = integerArg(c, proc, QStringLiteral("P_NODE"));
    const qint64 from = integerArg(c, proc, QStringLiteral("P_FROM"));
    const qint64 through = integerArg(c, proc, QStringLiteral("P_THROUGH"));
    const QString journal = qualified(s, QStringLiteral("GSENT"));
    const QString range = QStringLiteral("ID_NODE = :N and SEANS >= :F and SEANS <= :T and "
                                         "DTRESENT is null and coalesce(KIND, 0) not in (1, 2)");
    db::Query q(s);
    const auto bindRange = [&](db::Query &q) {
        q.bind(QStringLiteral("N"), node);
        q.bind(QStringLiteral("F"), from);
        q.bind(QStringLiteral("T"), through);
    };
    // The state each receipt's state goes back to: the first rule of the receipts' class
    // that moves a document there.
    QHash<qint64, qint64> before;
    q.setSql(QStringLiteral("select r.ID_SSTATE_TOOK, r.ID_SSTATE_FROM from %1 r join %2 c on "
                            "c.ID_SREC = r.ID_SREC where c.CODE = 2 and r.ID_SSTATE_TOOK is not "
                            "null and r.ID_SSTATE_FROM is not null order by r.ID_NREC")
                 .arg(qualified(s, QStringLiteral("NREC")), qualified(s, QStringLiteral("SREC"))));
    q.execute();
    while (q.next())
        before.insert(q.field(0).toLongLong(), q.field(1).toLongLong());
    struct Document {
        qint64 id, state, version;
        qint32 seans;
    };
    QList<Document> documents;
    q.setSql(QStringLiteral("select p.ID_PAYM, p.ID_SSTATE, p.VERSIONREC, min(g.SEANS) from %1 g "
                            "join %2 p on p.ID_PAYM = g.ID_PAYM where g.ID_PAYM is not null and "
                            "g.%3 group by p.ID_PAYM, p.ID_SSTATE, p.VERSIONREC order by p.ID_PAYM")
                 .arg(journal, qualified(s, QStringLiteral("PAYM")), range));
    bindRange(q);
    q.execute();
    while (q.next())
        documents.append({q.field(0).toLongLong(), q.field(1).toLongLong(), q.field(2).toLongLong(),
                          q.field(3).toInt()});
    const QDateTime now = detail::nowSeconds();
    db::Query move(s, QStringLiteral("update %1 set ID_SSTATE = :S, VERSIONREC = VERSIONREC + 1, "
                                     "CURRSTATEDATE = :NOW where ID_PAYM = :P and VERSIONREC = :VR")
                          .arg(qualified(s, QStringLiteral("PAYM"))));
    db::Query history(s, QStringLiteral("insert into %1 (ID_PAYM, ID_SSTATE, SYSTEMDATE, "
                                        "USERNICK, VARLEN) values (:P, :S, :NOW, :NICK, :T)")
                             .arg(qualified(s, QStringLiteral("PAYHST"))));
    const QString nodeCode = q.scalar(QStringLiteral("select CODE from %1 where ID_NODE = %2")
                                          .arg(qualified(s, QStringLiteral("NODE")))
                                          .arg(node))
                                 .toString();
    QSet<qint64> going;
    for (const Document &d : std::as_const(documents)) {
        const auto back = before.constFind(d.state);
        if (back == before.cend())
            continue;
        move.bind(QStringLiteral("S"), *back);
        move.bind(QStringLiteral("NOW"), now);
        move.bind(QStringLiteral("P"), d.id);
        move.bind(QStringLiteral("VR"), d.version);
        move.execute();
        if (move.rowsAffected() != 1)
            continue;
        history.bind(QStringLiteral("P"), d.id);
        history.bind(QStringLiteral("S"), *back);
        history.bind(QStringLiteral("NOW"), now);
        history.bind(QStringLiteral("NICK"), s.context().userId);
        history.bind(QStringLiteral("T"),
                     QStringLiteral("Квитанция узла %1 отозвана: узел восстановлен из резервной "
                                    "копии без сеанса %2, документ отправлен ему заново")
                         .arg(nodeCode)
                         .arg(d.seans));
        history.execute();
        going.insert(d.id);
    }
    // Row by row in key order, so that they leave in the order they left before.
    QList<qint64> keys;
    q.setSql(QStringLiteral("select ID_GBUF, ID_PAYM from %1 where %2 order by ID_GBUF")
                 .arg(journal, range));
    bindRange(q);
    q.execute();
    QStringList unsent;
    while (q.next()) {
        if (q.field(1).isNull() || going.contains(q.field(1).toLongLong()))
            keys << q.field(0).toLongLong();
        else if (const QString id = q.field(1).toString(); !unsent.contains(id))
            unsent << id;
    }
    const QString columns = QStringLiteral("KIND, TYP, COUNTREC, VARLEN, HSGN1, SGN1, HSGN2, "
                                           "SGN2, VARLENEXP, VARLENFILE, VARLENXML, ISKVI, SEKVI, "
                                           "ID_PAYM");
    db::Query queue(s, QStringLiteral("insert into %1 (IO, ID_NODE, SEANS, %2) select 1, ID_NODE, "
                                      "0, %2 from %3 where ID_GBUF = :K")
                           .arg(qualified(s, QStringLiteral("GBUF")), columns, journal));
    for (qint64 key : std::as_const(keys)) {
        queue.bind(QStringLiteral("K"), key);
        queue.execute();
    }
    q.setSql(QStringLiteral("update %1 set DTRESENT = :NOW where ID_NODE = :N and SEANS >= :F and "
                            "SEANS <= :T and DTRESENT is null")
                 .arg(journal));
    bindRange(q);
    q.bind(QStringLiteral("NOW"), now);
    q.execute();
    c.out.insert(QStringLiteral("P_UNSENT"), unsent.join(QStringLiteral(", ")));
    c.result = qint64(keys.size());
}

// The lock of one node is the session's named lock "node<code>": it ends with the session that
// holds it, so a connection killed mid-exchange leaves no node locked.
QString nodeLockName(const db::PackageCall &c) {
    const QVariant code = c.in.isEmpty() ? QVariant() : c.in.first();
    return QStringLiteral("node") + QString::number(code.toLongLong());
}

void ipLock(db::Session &s, db::PackageCall &c) {
    c.result = s.tryHoldLock(nodeLockName(c)) ? 0 : 1;
}

void ipUnlock(db::Session &s, db::PackageCall &c) {
    s.releaseHeldLock(nodeLockName(c));
    c.result = 0;
}

} // namespace

namespace detail {

void registerGatePackage() {
    // The locks need no object made beforehand: the procedure is there for its callers.
    db::Packages::registerProcedure(QStringLiteral("QVT_GATE.CREATENODELOCK"),
                                    [](db::Session &, db::PackageCall &) {});
    db::Packages::registerProcedure(QStringLiteral("QVT_GATE.IPLOCK"), ipLock);
    db::Packages::registerProcedure(QStringLiteral("QVT_GATE.IPUNLOCK"), ipUnlock);
    db::Packages::registerProcedure(InsertKvitOne, insertKvitOne);
    db::Packages::registerProcedure(QStringLiteral("QVT_GATE.INSERTKVITREFUSAL"),
                                    insertKvitRefusal);
    db::Packages::registerProcedure(QStringLiteral("QVT_GATE.PREPAREDOCSTR"), prepareDocStr);
    db::Packages::registerProcedure(QStringLiteral("QVT_GATE.PREPAREEXPSTR"), prepareExpStr);
    db::Packages::registerProcedure(QStringLiteral("QVT_GATE.INSERTDOCSTR"), insertDocStr);
    db::Packages::registerProcedure(QStringLiteral("QVT_GATE.INSERTKVITSTR"), insertKvitStr);
    db::Packages::registerProcedure(QStringLiteral("QVT_GATE.RESENDLOST"), resendLost);
}

} // namespace detail

} // namespace server
