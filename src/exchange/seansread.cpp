// The session reader: the header, the checks of a received session and the loading of its
// records into the gate buffer and the received files.
#include "exchange.h"
#include "fieldcodec.h"
#include "gatebuf.h"
#include "seanscheck.h"

#include "core/core.h"
#include "db/dialect.h"
#include "db/insertbatch.h"
#include "db/query.h"
#include "db/session.h"

#include <QCryptographicHash>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace {

constexpr int KeyIdWidth = 32;

// What the send SQL writes for an empty date and an empty date-time.
constexpr char EmptyDate[] = "0000.00.00";
constexpr char EmptyDateTime[] = "0000.00.0000-00-00";

QString num(qint64 value) {
    return QString::number(value);
}

// The shortest text that reads back as the same value, with "." as the decimal point and
// never an exponent, so amounts in hundredths stay whole numbers.
QString realText(double value) {
    return QString::number(value, 'f', QLocale::FloatingPointShortest);
}

// The digits of a number as text.
struct Digits {
    char16_t text[24];
    qsizetype size = 0;
    explicit Digits(qint64 value) {
        char digits[24];
        const char *end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        for (const char *d = digits; d != end; ++d)
            text[size++] = char16_t(*d);
    }
    QStringView view() const { return QStringView(text, size); }
};

// A text literal as a view whose length is known without scanning the text.
template <size_t N> constexpr QStringView lit(const char16_t (&text)[N]) {
    return QStringView(text, qsizetype(N - 1));
}

// The element of a number: never empty, never escaped.
template <size_t N> void numberElement(QString &xml, const char16_t (&name)[N], qint64 value) {
    XmlAppendParts(xml, lit(u"<"), lit(name), lit(u">"), Digits(value).view(), lit(u"</"),
                   lit(name), lit(u">"));
}

// The element of a text: nothing for an empty value.
template <size_t N> void textElement(QString &xml, const char16_t (&name)[N], QStringView value) {
    if (value.isEmpty())
        return;
    if (XmlNeedsEscape(value))
        return XmlAppendElement(xml, lit(name), value);
    XmlAppendParts(xml, lit(u"<"), lit(name), lit(u">"), value, lit(u"</"), lit(name), lit(u">"));
}

// The element of a real number: a whole one below 2^53 reads back from its digits alone, which
// are then the shortest text of it.
template <size_t N> void realElement(QString &xml, const char16_t (&name)[N], double value) {
    if (value != 0 && std::fabs(value) < 0x1p53 && value == std::trunc(value))
        return numberElement(xml, name, qint64(value));
    textElement(xml, name, realText(value));
}

// A reference by its code: the element wraps a CODE element (nothing inside for an empty code).
template <size_t N> void codeElement(QString &xml, const char16_t (&name)[N], QStringView code) {
    XmlAppendParts(xml, lit(u"<"), lit(name), lit(u">"));
    textElement(xml, u"CODE", code);
    XmlAppendParts(xml, lit(u"</"), lit(name), lit(u">"));
}

template <size_t N> void codeElement(QString &xml, const char16_t (&name)[N], qint64 code) {
    XmlAppendParts(xml, lit(u"<"), lit(name), lit(u"><CODE>"), Digits(code).view(),
                   lit(u"</CODE></"), lit(name), lit(u">"));
}

bool crlfAt(const char *p, const char *end) {
    return end - p >= 2 && p[0] == '\r' && p[1] == '\n';
}

// The tail of the line of an acknowledgement or a resend request of a session below 1.
QString noSuchSession(QStringView refused) {
    return u' ' + refused.toString() + QStringLiteral(": сеансов с таким номером не бывает");
}

// The same of a session past those sent to the node.
QString notSent(QStringView refused, qint32 sentThrough) {
    return u' ' + refused.toString() +
           QStringLiteral(": узлу отправлены сеансы только по %1").arg(sentThrough);
}

bool startsWith(const FieldCursor &c, const char *marker, qsizetype width) {
    return c.has(width) && std::memcmp(c.pos(), marker, size_t(width)) == 0;
}

} // namespace

// The inserts of received rows, one for each kind of row, each prepared once and reused record
// after record and session after session with its binds replaced, so that the server plans
// each once.
struct TSeansProcessor::Inserts {
    enum Kind { DocumentRow, ReceiptRow, ExtensionRow, GenericRow, ReplicationRow, FileRow };
    // Each with the key given by the database, written at once.
    std::unique_ptr<db::Query> statements[6] = {};
    // Each gathered into multi-row inserts or a COPY, with the key drawn in a block where the
    // database draws keys in blocks.
    std::unique_ptr<db::InsertBatch> batches[6] = {};
    // Drops the rows a session that failed left gathered.
    void clear() {
        for (auto &batch : batches)
            if (batch)
                batch->clear();
    }
};

void TSeansProcessor::InsertsFree::operator()(Inserts *inserts) const {
    delete inserts;
}

struct TSeansProcessor::Reader {
    TSeansProcessor &p;
    db::Session &s;
    const QString &schema;
    const char *end; // end of the body
    FieldCursor c;
    const TSeansProcessor::ResendHook &resend;

    [[noreturn]] void fail(const QString &message) {
        throw SeansError(SeansError::Unloadable, message);
    }
    // A text of a record taken whole from its bytes: a zero byte among them is a character no
    // database column keeps, and the record is refused naming it.
    const QString &storable(const QString &text, const QString &what) {
        if (text.contains(QChar(0)))
            fail(QStringLiteral("Сеанс %1 от узла %2: запись %3 содержит байт с кодом 0, который "
                                "не может быть сохранен в тексте")
                     .arg(p.seans_)
                     .arg(p.sender_)
                     .arg(what));
        return text;
    }
    void moveTo(const char *pos) { c = FieldCursor(pos, end - pos); }

    // Where the data of N bytes from d ends: at d + N when CR LF stands there; otherwise, for a
    // sender that counted each CR LF of its texts as one byte, N plus the line feeds of the data
    // when CR LF stands there.
    const char *dataEnd(const char *d, qint32 n) const {
        if (crlfAt(d + n, end))
            return d + n;
        qsizetype k = std::count(d, d + n, '\n');
        for (int round = 0; round < 64 && k > 0 && d + n + k <= end; ++round) {
            if (crlfAt(d + n + k, end))
                return d + n + k;
            const qsizetype more = std::count(d, d + n + k, '\n');
            if (more == k)
                break;
            k = more;
        }
        return d + n;
    }

    // Where a document row written with an error code ends: as any data, or, for a sender whose
    // length left out the signature records, after them (their count is the Int5 before them).
    const char *documentEnd(const char *d, qint32 n) const {
        const char *e = dataEnd(d, n);
        if (crlfAt(e, end) || n < 5)
            return e;
        FieldCursor count(d + n - 5, 5);
        qint32 signatures = 0;
        if (!GetInt5(count, signatures) || signatures < 0)
            return e;
        FieldCursor r(d + n, end - (d + n));
        for (qint32 i = 0; i < signatures; ++i) {
            qint32 length = 0;
            if (!r.skip(10 + KeyIdWidth + 9) || !GetInt5(r, length) || length < 0 ||
                !r.skip(length))
                return e;
        }
        return crlfAt(r.pos(), end) ? r.pos() : e;
    }

    // The processor's inserts, one for each kind of row (Inserts::Kind).
    TSeansProcessor::Inserts &inserts;
    using Insert = TSeansProcessor::Inserts::Kind;
    using enum TSeansProcessor::Inserts::Kind;
    // The rows go into the database in the order of the records: a row of another kind, and any
    // other write of the session, first sends the rows gathered before it.
    db::InsertBatch *gathering = nullptr;

    void send() {
        if (gathering)
            gathering->flush();
        gathering = nullptr;
    }

    // The rows are gathered once the session's transaction is open; before that each row is
    // written at once, so that nothing commits on its own. Where the database draws a key for
    // each row at the cost of a write of its own (SQLite), the keys are drawn from the sequence
    // in blocks of the records left to read; elsewhere the rows take theirs from the column's
    // default as they are written, in the order of the records.
    QList<qint64> keys = {};
    qsizetype nextKey = 0;
    qint32 recordsLeft = 0; // the record being read included

    // A record that makes a row takes at least this many bytes of the body: the kind digit, a
    // letter or number and a length of nine characters each, CR LF.
    static constexpr qsizetype SmallestRowRecord = 1 + 9 + 9 + 2;

    qint64 takeKey() {
        if (nextKey >= keys.size()) {
            send();
            // The header's record count is the sender's word: no more keys are drawn than the
            // rest of the body can hold records for.
            const qsizetype room = (end - c.pos()) / SmallestRowRecord + 1;
            keys = s.dialect().nextSequenceValues(
                s, QStringLiteral("SEQUENCE_GBUF"),
                int(qBound(qsizetype(1), qsizetype(recordsLeft), room)));
            nextKey = 0;
        }
        return keys.at(nextKey++);
    }

    // The values of the row's binds in their order in the text after ID_NODE and SEANS, bound
    // by their places; an empty byte array binds as a NULL.
    QVector<QVariant> values = {};
    void insert(Insert kind, const char *sql, std::initializer_list<QVariant> binds) {
        const bool gathered = s.inTransaction();
        const bool keyed = gathered && s.dialect().drawsKeysInBlocks();
        values.clear();
        if (keyed)
            values.append(takeKey());
        values.append(p.nodeId_);
        values.append(p.seans_);
        for (const QVariant &value : binds) {
            if (value.typeId() == QMetaType::QByteArray &&
                static_cast<const QByteArray *>(value.constData())->isEmpty())
                values.append(QVariant(QMetaType(QMetaType::QByteArray)));
            else
                values.append(value);
        }
        if (!gathered) {
            send();
            std::unique_ptr<db::Query> &cached = inserts.statements[kind];
            if (!cached)
                cached = std::make_unique<db::Query>(s, QString::fromLatin1(sql).arg(schema));
            cached->bindInOrder(values);
            cached->execute();
            return;
        }
        std::unique_ptr<db::InsertBatch> &batch = inserts.batches[kind];
        if (!batch) {
            QString text = QString::fromLatin1(sql).arg(schema);
            if (keyed) {
                text.replace(QStringLiteral(".Gbuf ("), QStringLiteral(".Gbuf (ID_GBUF, "));
                text.replace(QStringLiteral("values ("), QStringLiteral("values (:ID_GBUF, "));
            }
            const qsizetype at = text.indexOf(QStringLiteral(" values "));
            batch = std::make_unique<db::InsertBatch>(s, text.left(at), text.mid(at + 8));
        }
        if (gathering != batch.get())
            send();
        gathering = batch.get();
        batch->add(values);
    }

    // The text of the record being read; the row's bind holds the last one.
    QString xml = {};
    void startRecord() {
        xml = QString();
        xml.reserve(1024);
    }
    QString scratch = {};
    // "Сеанс N<-M: запись " of the log line of each data record.
    QString recordLine = {};

    void records();
    void dataRecord();
    void document(const QString &letter, const char *d, qint32 n);
    bool constPart();
    bool varPart(const QList<TRecField> &fields);
    bool signature(QString &head, QByteArray &bytes);
    void receipt(const QString &letter, const char *d, qint32 n);
    void extension(const QString &letter, const char *d, qint32 n);
    void generic(const QString &letter, const char *d, qint32 n);
    void fileRecord();
    void replication();
    void documentFile();
    // Date fields: an empty-date marker reads as no value; the value is the field's own text.
    bool date(QString &text, bool laterThanZeroDay);
    bool dateTime(QString &text, bool laterThanZeroDay);
    // The element of the field at the end of xml: nothing for an empty value.
    template <size_t N> void element(const char16_t (&name)[N], QStringView value) {
        textElement(xml, name, value);
    }
    // Literal text at the end of xml.
    template <size_t N> void put(const char16_t (&text)[N]) { XmlAppendParts(xml, lit(text)); }
    // The texts of a document's fixed part, their storage kept from record to record.
    QString texts[6] = {};
};

bool TSeansProcessor::Reader::date(QString &text, bool laterThanZeroDay) {
    text.clear();
    if (startsWith(c, EmptyDate, 10))
        return c.skip(10);
    const char *at = c.pos();
    QDate value;
    if (!GetDate(c, value))
        return false;
    if (!laterThanZeroDay || value > QDate(1899, 12, 30))
        text = QString::fromLatin1(at, 10);
    return true;
}

bool TSeansProcessor::Reader::dateTime(QString &text, bool laterThanZeroDay) {
    text.clear();
    if (startsWith(c, EmptyDateTime, 18))
        return c.skip(18);
    const char *at = c.pos();
    QDate day;
    QTime time;
    FieldCursor probe = c;
    if (!c.has(18) || !GetDate(probe, day) || !GetTime(probe, time))
        return false;
    c = probe;
    // Later than the zero day's midnight: a day before it stays earlier whatever its time.
    const QDate zeroDay(1899, 12, 30);
    if (!laterThanZeroDay || day > zeroDay || (day == zeroDay && time > QTime(0, 0)))
        text = QString::fromLatin1(at, 18);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Documents

bool TSeansProcessor::Reader::constPart() {
    int isInf = 0, dc = 0;
    QString &currency = texts[0], &payerBank = texts[1], &payerAccount = texts[2],
            &receiverBank = texts[3], &receiverAccount = texts[4], &numRefer = texts[5];
    QString valueDate, referDate, inputDate;
    double amount = 0;
    qint32 payerBic = 0, receiverBic = 0, numPack = 0, priority = 0, extensions = 0, nks = 0;
    if (!GetDigit(c, isInf) || !GetDigit(c, dc) || !GetOemString(c, 3, currency) ||
        !GetNum20(c, amount) || !GetOemString(c, 20, payerBank) || !GetInt5(c, payerBic) ||
        !GetOemString(c, 25, payerAccount) || !GetOemString(c, 20, receiverBank) ||
        !GetInt5(c, receiverBic) || !GetOemString(c, 25, receiverAccount) ||
        !date(valueDate, false) || !GetOemString(c, 20, numRefer) || !date(referDate, false) ||
        !GetInt9(c, numPack) || !dateTime(inputDate, false) || !GetInt5(c, priority) ||
        !GetInt9(c, extensions) || !GetInt9(c, nks))
        return false;
    numberElement(xml, u"ISINF", isInf);
    numberElement(xml, u"DC", dc);
    codeElement(xml, u"ID_SFI", currency);
    codeElement(xml, u"ID_SFIINPUT", currency);
    realElement(xml, u"AMOUNT", amount);
    element(u"PAYERBANKID", payerBank);
    if (payerBic != 0)
        codeElement(xml, u"ID_STBICPAYER", payerBic);
    element(u"PAYERACCOUNT", payerAccount);
    element(u"RECEIVERBANKID", receiverBank);
    if (receiverBic != 0)
        codeElement(xml, u"ID_STBICRECEIVER", receiverBic);
    element(u"RECEIVERACCOUNT", receiverAccount);
    element(u"VALUEDATE", valueDate);
    element(u"NUMREFERDOC", numRefer);
    element(u"DATEREFERDOC", referDate);
    numberElement(xml, u"NUMPACK", numPack);
    element(u"INPUTDATE", inputDate);
    // A payment without a priority travels as 0, which no priority is: it is stored without one.
    if (priority != 0)
        numberElement(xml, u"PRIORITY", priority);
    if (nks != 0)
        codeElement(xml, u"ID_NKSINPUT", nks);
    return true;
}

// The fields of the form's variable part, each inside the element of its table: the first
// element of that table in the text, or a new one at its end.
bool TSeansProcessor::Reader::varPart(const QList<TRecField> &fields) {
    QString value;
    for (const TRecField &f : fields) {
        const QString close = QStringLiteral("</") + f.TableName + u'>';
        qsizetype at = xml.indexOf(close);
        if (at < 0) {
            xml += u'<';
            xml += f.TableName;
            xml += u'>';
            at = xml.size();
            xml += close;
        }
        switch (f.TypeCode) {
        case 1:
        case 11: {
            qint32 length = 0;
            if (!GetInt5(c, length) || length < 0 || !GetOemString(c, length, value))
                return false;
            break;
        }
        case 2:
        case 3: {
            qint32 v = 0;
            if (!(f.TypeCode == 2 ? GetInt9(c, v) : GetInt5(c, v)))
                return false;
            value = num(v);
            break;
        }
        case 4:
        case 7: {
            double v = 0;
            if (!(f.TypeCode == 4 ? GetNum20(c, v) : GetFloat20(c, v)))
                return false;
            value = realText(v);
            break;
        }
        case 5:
            if (!date(value, true))
                return false;
            break;
        case 6: {
            const char *at = c.pos();
            QTime v;
            if (!GetTime(c, v))
                return false;
            value = QString::fromLatin1(at, 8);
            break;
        }
        case 8: {
            int v = 0;
            if (!GetDigit(c, v))
                return false;
            value = num(v);
            break;
        }
        case 9:
        case 10:
            if (!dateTime(value, true))
                return false;
            break;
        default:
            return false;
        }
        if (f.LookupColumn.isEmpty())
            scratch = XmlElement(f.FieldName, value);
        else
            scratch = XmlWrap(f.FieldName, XmlElement(f.RefField, value));
        xml.insert(at, scratch);
    }
    return true;
}

bool TSeansProcessor::Reader::signature(QString &head, QByteArray &bytes) {
    QString system, keyId;
    qint32 code = 0, length = 0;
    if (!GetOemString(c, 10, system) || !GetOemString(c, KeyIdWidth, keyId) || !GetInt9(c, code) ||
        !GetInt5(c, length) || length < 0 || !c.has(length))
        return false;
    bytes = QByteArray(c.pos(), length);
    c.skip(length);
    head.clear();
    head.reserve(256);
    XmlAppendParts(head, lit(u"<SIGNREC><ID_SCRYPTOSYS>"));
    textElement(head, u"TEXT", system);
    XmlAppendParts(head, lit(u"</ID_SCRYPTOSYS>"));
    textElement(head, u"KEYID", keyId);
    codeElement(head, u"ID_SSIGN", code);
    numberElement(head, u"SIGNLENGTH", length);
    XmlAppendParts(head, lit(u"</SIGNREC>"));
    return true;
}

void TSeansProcessor::Reader::document(const QString &letter, const char *d, qint32 n) {
    qint32 nodeId = 0, paymentId = 0, form = 0, spClass = 0;
    if (!GetInt9(c, nodeId) || !GetInt9(c, paymentId) || !GetInt9(c, form) ||
        !GetInt9(c, spClass)) {
        p.Log(QStringLiteral("Ошибка получения идентификации документа"));
        moveTo(dataEnd(d, n));
        return;
    }
    const auto ident = [&] {
        return num(nodeId) + u'/' + num(paymentId) + QStringLiteral(" код формы ") + num(form);
    };
    startRecord();
    put(u"<DATAREC><DATA><PAYM>");
    numberElement(xml, u"NODEID", nodeId);
    numberElement(xml, u"NODEPAYMENTID", paymentId);
    codeElement(xml, u"ID_NFORM", form);
    codeElement(xml, u"ID_SPCLASS", spClass);
    int error = 0;
    QString message;
    auto setError = [&](int code, const QString &text) {
        error = code;
        message = text;
        p.Log(text);
    };
    qint32 count = 0, width = 0;
    const bool countsRead = GetInt5(c, count) && GetInt5(c, width);
    if (!countsRead)
        setError(1001, QStringLiteral("Ошибка получения количества или размера полей для  "
                                      "документа ") +
                           ident());
    if (!constPart()) {
        p.Log(QStringLiteral("Ошибка разбора постоянной части для документа ") + ident());
        moveTo(dataEnd(d, n));
        return;
    }
    put(u"</PAYM>");
    QString head1, head2;
    QByteArray sign1, sign2;
    {
        TRecFormList &forms = p.caches_->Forms;
        TSafeListLock lock(forms);
        const QList<TRecField> &fields = forms.GetFields(s, form);
        const int size = forms.GetRecordSize(form);
        if (countsRead && count != fields.size())
            setError(1001, QStringLiteral("Несоответствие количества полей переменной части для "
                                          "документа ") +
                               ident() + QStringLiteral(", Пришло ") + num(count) +
                               QStringLiteral(", у нас ") + num(fields.size()));
        if (countsRead && width != size)
            setError(1002, QStringLiteral("Несоответствие размера полей переменной части для "
                                          "документа ") +
                               ident() + QStringLiteral(", Пришло ") + num(width) +
                               QStringLiteral(", у нас ") + num(size));
        qint32 signatures = 0;
        if (error == 0) {
            if (!varPart(fields))
                setError(1003,
                         QStringLiteral("Ошибка разбора полей переменной части для документа ") +
                             ident());
            else if (!GetInt5(c, signatures))
                setError(1003, QStringLiteral("Ошибка чтения количества подписей для документа ") +
                                   ident());
        }
        if (error == 0 && signatures >= 1) {
            if (!signature(head1, sign1) || (signatures >= 2 && !signature(head2, sign2)))
                setError(1003, QStringLiteral("Ошибка чтения подписей для документа ") + ident());
        }
    }
    put(u"</DATA>");
    element(u"DATATYPE", letter);
    if (error != 0) {
        numberElement(xml, u"ERROR", error);
        element(u"ERRORMESSAGE", message);
    }
    put(u"</DATAREC>");
    insert(DocumentRow,
           "insert into %1.Gbuf (IO, ID_NODE, SEANS, Kind, TYP, VARLENXML, "
           "HSGN1,SGN1,HSGN2,SGN2) "
           "values (2,:ID_NODE,:SEANS,1,:TYP,:VARLEN,:HSGN1,:SGN1,:HSGN2,:SGN2)",
           {letter, xml, head1, sign1, head2, sign2});
    if (error != 0)
        moveTo(documentEnd(d, n));
}

// ---------------------------------------------------------------------------------------------
// Receipts, extensions, generic records

void TSeansProcessor::Reader::receipt(const QString &letter, const char *d, qint32 n) {
    qint32 nodeId = 0, paymentId = 0, code = 0, length = 0;
    if (!GetInt9(c, nodeId) || !GetInt9(c, paymentId)) {
        p.Log(QStringLiteral("Ошибка получения идентификации платежа"));
        moveTo(dataEnd(d, n));
        return;
    }
    // What the receipt repeats of its document, behind its tag; nothing from a peer that
    // repeats nothing.
    QString document;
    if (c.has(183) &&
        std::memcmp(c.pos(), ReceiptDocumentTag, sizeof ReceiptDocumentTag - 1) == 0) {
        qsizetype kept = 183;
        while (kept > 0 && uchar(c.pos()[kept - 1]) <= 32)
            --kept;
        document = StandardOemToText(c.pos(), kept);
    }
    if (!c.skip(183) || !GetInt9(c, code) || !GetInt9(c, length) || length < 0 || !c.has(length)) {
        p.Log(QStringLiteral("Ошибка получения информации об ошибке"));
        moveTo(dataEnd(d, n));
        return;
    }
    qsizetype kept = length;
    while (kept > 0 && uchar(c.pos()[kept - 1]) <= 32)
        --kept;
    const QString message = storable(StandardOemToText(c.pos(), kept), letter);
    c.skip(length);
    QString when;
    if (!dateTime(when, false)) {
        p.Log(QStringLiteral("Ошибка получения информации о дате на той стороне"));
        moveTo(dataEnd(d, n));
        return;
    }
    startRecord();
    xml += u"<DATAREC><DATA>";
    numberElement(xml, u"NODEID", nodeId);
    numberElement(xml, u"NODEPAYMENTID", paymentId);
    numberElement(xml, u"ERRORCODE", code);
    element(u"MESSAGE", message);
    element(u"FRNDATE", when);
    if (!document.isEmpty())
        element(u"DOCUMENT", document);
    xml += u"</DATA>";
    element(u"DATATYPE", letter);
    xml += u"</DATAREC>";
    insert(ReceiptRow,
           "insert into %1.Gbuf (IO, ID_NODE,SEANS, Kind,TYP,VARLENXML) values "
           "(2,:ID_NODE,:SEANS,2,:TYP,:VARLEN)",
           {letter, xml});
}

void TSeansProcessor::Reader::extension(const QString &letter, const char *d, qint32 n) {
    qint32 nodeId = 0, paymentId = 0, own = 0, form = 0;
    if (!GetInt9(c, nodeId) || !GetInt9(c, paymentId) || !GetInt9(c, own) || !GetInt9(c, form)) {
        p.Log(QStringLiteral("Ошибка получения идентификации расширения"));
        moveTo(dataEnd(d, n));
        return;
    }
    const auto ident = [&] {
        return QStringLiteral("(код формы ") + num(form) + QStringLiteral(") для документа ") +
               num(nodeId) + u'/' + num(paymentId);
    };
    QString currency, text;
    double amount = 0;
    if (!GetOemString(c, 3, currency) || !GetNum20(c, amount) || !GetOemString(c, 80, text)) {
        p.Log(QStringLiteral("Ошибка разбора постоянной части расширения ") + ident());
        moveTo(dataEnd(d, n));
        return;
    }
    startRecord();
    xml += u"<DATAREC><DATA><PEXP>";
    numberElement(xml, u"NODEID", nodeId);
    numberElement(xml, u"NODEPAYMENTID", paymentId);
    codeElement(xml, u"ID_NFORM", form);
    codeElement(xml, u"ID_SFI", currency);
    realElement(xml, u"AMOUNT", amount);
    element(u"TEXT", text);
    xml += u"</PEXP>";
    {
        TRecFormList &forms = p.caches_->Forms;
        TSafeListLock lock(forms);
        if (!varPart(forms.GetFields(s, form))) {
            p.Log(QStringLiteral("Ошибка разбора переменной части расширения ") + ident());
            moveTo(dataEnd(d, n));
            return;
        }
    }
    xml += u"</DATA>";
    element(u"DATATYPE", letter);
    xml += u"</DATAREC>";
    insert(ExtensionRow,
           "insert into %1.Gbuf (IO, ID_NODE, SEANS, Kind, TYP, VARLENXML) values "
           "(2,:ID_NODE,:SEANS,10,:TYP,:VARLEN)",
           {letter, xml});
}

void TSeansProcessor::Reader::generic(const QString &letter, const char *d, qint32 n) {
    const char *e = dataEnd(d, n);
    StandardOemToText(d, e - d, scratch);
    storable(scratch, letter);
    startRecord();
    xml += u"<DATAREC><DATA>";
    XmlAppendElement(xml, u"BUFFER", scratch);
    xml += u"</DATA>";
    XmlAppendElement(xml, u"DATATYPE", letter);
    xml += u"</DATAREC>";
    insert(GenericRow,
           "insert into %1.Gbuf (IO, ID_NODE, SEANS, Kind,TYP,VARLENXML) values "
           "(2,:ID_NODE,:SEANS,20,:TYP,:VARLEN)",
           {letter, xml});
    moveTo(e);
}

void TSeansProcessor::Reader::dataRecord() {
    QString letter;
    qint32 n = 0;
    if (!GetOemString(c, 9, letter) || !GetInt9(c, n) || n < 0 || !c.has(n))
        fail(QStringLiteral("Ошибка получения длины записи"));
    letter = letter.trimmed();
    if (recordLine.isEmpty())
        recordLine = QStringLiteral("Сеанс ") + num(p.seans_) + QStringLiteral("<-") +
                     num(p.sender_) + QStringLiteral(": запись ");
    p.Log(recordLine + letter);
    int recClass = 0;
    {
        TRecRecordList &records = p.caches_->Records;
        TSafeListLock lock(records);
        recClass = records.GetRecClassCode(s, letter);
    }
    const char *d = c.pos();
    switch (recClass) {
    case 1:
        document(letter, d, n);
        break;
    case 2:
        receipt(letter, d, n);
        break;
    case 10:
        extension(letter, d, n);
        break;
    case 20:
        generic(letter, d, n);
        break;
    default:
        p.Log(QStringLiteral("Необрабатываемый тип записи '") + letter + u'\'');
        moveTo(dataEnd(d, n));
    }
}

// ---------------------------------------------------------------------------------------------
// Files and replication

namespace {

struct FileHead {
    qint32 kind = 0, length = 0;
    QString name, ext;
    const char *data = nullptr;
};

bool readFileHead(FieldCursor c, int nameWidth, FileHead &out) {
    if (!GetInt9(c, out.kind) || !GetOemString(c, nameWidth, out.name) ||
        !GetOemString(c, 3, out.ext) || !GetInt9(c, out.length) || out.length < 0 ||
        !c.has(out.length))
        return false;
    out.data = c.pos();
    return true;
}

} // namespace

void TSeansProcessor::Reader::fileRecord() {
    FileHead head;
    bool read = readFileHead(c, p.version_.isEmpty() ? 8 : 80, head);
    // A file written with the long name to a node without a version text.
    if (p.version_.isEmpty() && (!read || !crlfAt(head.data + head.length, end))) {
        FileHead wide;
        if (readFileHead(c, 80, wide) && crlfAt(wide.data + wide.length, end)) {
            head = wide;
            read = true;
        }
    }
    if (!read)
        fail(QStringLiteral("Ошибка получения данных о принимаемом файле"));
    p.Log(QStringLiteral("Прием файла ") + head.name + u'.' + head.ext +
          QStringLiteral(" от узла ") + num(p.sender_));
    db::Query q(s, QStringLiteral("insert into %1.GFIL (IO,FileKind,ID_Node,Name,Ext,BYNARYDATA) "
                                  "values (2,:FileKind,:ID_Node,:Name,:Ext,:BYNARYDATA)")
                       .arg(schema));
    q.bind(QStringLiteral("FileKind"), head.kind);
    q.bind(QStringLiteral("ID_Node"), p.nodeId_);
    q.bind(QStringLiteral("Name"), head.name);
    q.bind(QStringLiteral("Ext"), head.ext);
    if (head.length == 0)
        q.bindNull(QStringLiteral("BYNARYDATA"), QMetaType::QByteArray);
    else
        q.bind(QStringLiteral("BYNARYDATA"), QByteArray(head.data, head.length));
    q.execute();
    moveTo(head.data + head.length);
}

void TSeansProcessor::Reader::replication() {
    qint32 code = 0, length = 0;
    if (!GetInt9(c, code) || !GetInt9(c, length) || length < 0 || !c.has(length))
        fail(QStringLiteral("Ошибка получения данных репликации справочника"));
    // The length counts the record's bytes on the wire, where each line feed went out as CR LF.
    const QByteArray record = QByteArray(c.pos(), length).replace("\r\n", "\n");
    c.skip(length);
    p.Log(QStringLiteral("Прием репликации справочника ") + num(code) +
          QStringLiteral(" от узла ") + num(p.sender_));
    insert(ReplicationRow,
           "insert into %1.Gbuf (IO, ID_NODE, SEANS, Kind, ISKVI, SEKVI, VARLEN) values "
           "(2,:ID_NODE,:SEANS,4,4,:SEKVI,:VARLEN)",
           {code, storable(StandardOemToText(record.constData(), record.size()),
                           QStringLiteral("репликации справочника %1").arg(code))});
}

void TSeansProcessor::Reader::documentFile() {
    qint32 unused = 0, length = 0, nodeId = 0, paymentId = 0, nameLength = 0;
    int flag = 0;
    QString name;
    if (!GetInt9(c, unused) || !GetInt9(c, length) || !GetInt9(c, nodeId) ||
        !GetInt9(c, paymentId) || !GetInt5(c, nameLength) || nameLength < 0 ||
        !GetOemString(c, nameLength, name) || !GetDigit(c, flag) || length < 0 || !c.has(length))
        fail(QStringLiteral("Ошибка получения данных о принимаемом файле к платежу"));
    startRecord();
    xml += u"<FILEREC>";
    element(u"FILENAME", name);
    numberElement(xml, u"FILELEN", length);
    numberElement(xml, u"NODEID", nodeId);
    numberElement(xml, u"NODEPAYMENTID", paymentId);
    xml += u"</FILEREC>";
    p.Log(QStringLiteral("Прием файла ") + name + QStringLiteral(" к платежу ") + num(nodeId) +
          QStringLiteral(" / ") + num(paymentId));
    insert(FileRow,
           "insert into %1.Gbuf (IO,ID_NODE,SEANS,Kind,VARLENXML,VARLENFILE) values "
           "(2,:ID_NODE,:SEANS,5,:VARLEN,:VARLENFILE)",
           {xml, QByteArray(c.pos(), length)});
    c.skip(length);
}

void TSeansProcessor::Reader::records() {
    QCryptographicHash kept(QCryptographicHash::Md5);
    for (qint32 i = 0; i < p.recordCount_; ++i) {
        recordsLeft = p.recordCount_ - i;
        const char *const at = c.pos();
        int kind = 0;
        if (!GetDigit(c, kind))
            fail(QStringLiteral("Ошибка получения вида записи"));
        switch (kind) {
        case 0:
            dataRecord();
            break;
        case 1: {
            qint32 seans = 0;
            if (!GetInt9(c, seans))
                fail(QStringLiteral("Ошибка получения номера сеанса для квитовки"));
            const QString line = QStringLiteral("  Квитовка сеанса ") + num(seans) +
                                 QStringLiteral(" узлом ") + num(p.sender_);
            // Sessions are numbered from 1: the rows under 0 wait for their session, and an
            // acknowledgement of no session drops none of them.
            if (seans < 1) {
                p.Log(line + noSuchSession(u"не принята"));
                break;
            }
            p.carried_ << seans;
            if (seans > p.sentThrough_) {
                p.Log(line + notSent(u"не принята", p.sentThrough_));
                break;
            }
            p.Log(line);
            send();
            DropAcknowledgedSession(s, p.nodeId_, seans, p.seans_);
            p.acknowledged_ << seans;
            break;
        }
        case 2: {
            qint32 seans = 0;
            if (!GetInt9(c, seans))
                fail(QStringLiteral("Ошибка получения номера сеанса для повтора"));
            const QString line = QStringLiteral("  Повтор сеанса ") + num(seans) +
                                 QStringLiteral(" на узел ") + num(p.sender_);
            if (seans < 1) {
                p.Log(line + noSuchSession(u"не принят"));
                break;
            }
            // The node may wait for the session after the last one sent to it.
            if (seans - 1 > p.sentThrough_) {
                p.Log(line + notSent(u"не принят", p.sentThrough_));
                p.askedPastSent_ = qMax(p.askedPastSent_, seans);
                break;
            }
            p.Log(line);
            send();
            if (resend)
                resend(p.sender_, seans);
            else
                p.Log(QStringLiteral("Отсутствует функционал повтора сеанса"));
            break;
        }
        case 3:
            send();
            fileRecord();
            break;
        case 4:
            replication();
            break;
        case 5:
            documentFile();
            break;
        default: // 6 to 9: empty records
            break;
        }
        if (!crlfAt(c.pos(), end))
            fail(QStringLiteral("Ошибка чтения окончания строки"));
        c.skip(2);
        if (kind != 1 && kind < 6)
            kept.addData(QByteArrayView(at, c.pos() - at));
    }
    send();
    p.recordSums_ = QString::fromLatin1(kept.result().toHex().left(16));
}

// ---------------------------------------------------------------------------------------------
// Header and session

void TSeansProcessor::ParseHeader(const char *header, qsizetype size, qint32 expectedSender,
                                  int mode, qint32 announced) {
    sender_ = receiver_ = seans_ = recordCount_ = bodyLength_ = 0;
    version_.clear();
    headerLength_ = 0;
    reserve_ = 0;
    FieldCursor c(header, size);
    const bool read = GetInt9(c, sender_) && GetInt9(c, receiver_) && GetInt9(c, seans_) &&
                      GetInt9(c, recordCount_) && GetInt9(c, bodyLength_);
    if (!read || sender_ != expectedSender || receiver_ != settings_.OwnNode ||
        (mode == 1 && seans_ != announced) || recordCount_ < 0 || bodyLength_ < 0)
        throw SeansError(SeansError::Damaged, QStringLiteral("Ошибка формата заголовка сеанса. '") +
                                                  StandardOemToText(header, c.pos() - header) +
                                                  u'\'');
    if (!crlfAt(c.pos(), header + size)) {
        QString version;
        GetOemString(c, 30, version);
        if (!crlfAt(header + 75, header + size))
            throw SeansError(SeansError::Damaged,
                             QStringLiteral("Нет перевода строки после заголовка сеанса. '") +
                                 StandardOemToText(header, qMin<qsizetype>(size, 75)) +
                                 QStringLiteral("' "));
        version_ = version;
    }
    headerLength_ = version_.isEmpty() ? 47 : 77;
}

qint64 TSeansProcessor::LongestSession() {
    // The checksum line, two signature blocks of a 32-byte key id and an Int9 length, CR LF.
    constexpr qint64 besideSignatures = 18 + 2 * (32 + 9) + 2;
    return headerLength_ + besideSignatures + 2 * qint64(SignatureBufferSize()) + bodyLength_;
}

QByteArray TSeansProcessor::SenderKeyId() {
    if (!senderKey_.isEmpty())
        return senderKey_;
    db::Query q(session_, QStringLiteral("select CODE, KEYID from %1.NODE where ID_NODE = :ID")
                              .arg(settings_.Schema));
    q.bind(QStringLiteral("ID"), nodeId_);
    q.execute();
    if (!q.next())
        throw SeansError(SeansError::Damaged,
                         QStringLiteral("Не найден узел, от которого принимается сеанс %1 узла %2")
                             .arg(seans_)
                             .arg(sender_));
    // The plug-in takes key ids in the code page the sessions carry them in.
    const QByteArray key = TextToOem(q.field(1).toString().trimmed());
    if (key.isEmpty())
        throw SeansError(SeansError::Damaged,
                         QStringLiteral("Для узла %1 не задан ID ключа: подписанные им сеансы не "
                                        "принимаются")
                             .arg(q.field(0).toString()));
    senderKey_ = key;
    return key;
}

TSeansProcessor::Sums TSeansProcessor::checkSignatures() {
    signedHeader_.clear();
    const qsizetype limit = received_ >= 0 ? received_ : size_;
    const char *buf = buffer_.get();
    const char *bufEnd = buf + limit;
    auto damaged = [](const QString &message) { throw SeansError(SeansError::Damaged, message); };
    if (!buf || headerLength_ <= 0 || headerLength_ > limit)
        damaged(QStringLiteral("Ошибка при чтении контрольной суммы сеанса "));
    FieldCursor c(buf + headerLength_, limit - headerLength_);
    quint32 bodySum = 0, headerSum = 0;
    if (!GetHex8(c, bodySum))
        damaged(QStringLiteral("Ошибка при чтении контрольной суммы сеанса "));
    if (!GetHex8(c, headerSum))
        damaged(QStringLiteral("Ошибка при чтении контрольной суммы заголовка "));
    if (!crlfAt(c.pos(), bufEnd))
        damaged(QStringLiteral("Нет перевода строки после контрольных сумм "));
    c.skip(2);

    struct Block {
        QByteArray keyId;
        qint32 length = 0;
        const char *signature = nullptr;
    };
    auto block = [&](const QString &message) {
        Block b;
        if (!GetOemText(c, KeyIdWidth, b.keyId) || !GetInt9(c, b.length) || b.length < 0 ||
            !c.has(b.length))
            damaged(message);
        b.keyId = b.keyId.trimmed();
        b.signature = c.pos();
        c.skip(b.length);
        return b;
    };
    const Block body = block(QStringLiteral("Ошибка при чтении размера подписи сеанса"));
    const char *headBlock = c.pos();
    const Block head = block(QStringLiteral("Ошибка при чтении размера подписи заголовка "));
    if (!crlfAt(c.pos(), bufEnd))
        damaged(QStringLiteral("Нет перевода строки перед телом сеанса "));
    c.skip(2);
    bodyStart_ = c.pos() - buf;
    if (bodyLength_ > limit - bodyStart_)
        damaged(QStringLiteral("Ошибка формата заголовка сеанса. '") + StandardOemToText(buf, 45) +
                u'\'');

    // Both signatures must be made with the key the sending node's own row names: a key the
    // session names for itself proves nothing about who sent it.
    const QByteArray nodeKey = SenderKeyId();
    for (const Block *b : {&head, &body})
        if (b->keyId != nodeKey)
            damaged(
                QStringLiteral("Сеанс %1 от узла %2 подписан ключом '%3', а не ключом узла '%4'")
                    .arg(seans_)
                    .arg(sender_)
                    .arg(StandardOemToText(b->keyId.constData(), b->keyId.size()),
                         StandardOemToText(nodeKey.constData(), nodeKey.size())));
    try {
        CheckSign(buf, headerLength_, nodeKey, head.signature, head.length);
        CheckSign(buf + bodyStart_, bodyLength_, nodeKey, body.signature, body.length);
        signedHeader_ = QByteArray(buf, headerLength_) +
                        QByteArray(headBlock, head.signature + head.length - headBlock);
    } catch (const SeansError &) {
        throw;
    } catch (const AppError &e) {
        damaged(e.message());
    }
    return {bodySum, headerSum};
}

void TSeansProcessor::VerifySignatures() {
    checkSignatures();
}

void TSeansProcessor::ParseSession(bool enciphered, const ResendHook &resend) {
    const auto [bodySum, headerSum] = checkSignatures();
    const char *buf = buffer_.get();
    auto damaged = [](const QString &message) { throw SeansError(SeansError::Damaged, message); };
    try {
        if (enciphered) {
            FieldCursor lengthField(buf + bodyStart_, bodyLength_);
            qint32 plain = 0;
            if (!GetInt9(lengthField, plain))
                damaged(QStringLiteral("Ошибка чтения длины расшифрованных данных "));
            bodyStart_ += 9;
            bodyLength_ -= 9;
            qint32 deciphered = 0;
            Decrypt(buffer_.get() + bodyStart_, bodyLength_, deciphered);
            if (deciphered != plain)
                damaged(QStringLiteral("Несовпадение длины расшифрованных данных ") + num(plain) +
                        QStringLiteral("!=") + num(deciphered));
            // A plug-in that answers a shorter length leaves the rest of the body unread.
            bodyLength_ = qBound(0, deciphered, bodyLength_);
        }
    } catch (const SeansError &) {
        throw;
    } catch (const AppError &e) {
        damaged(e.message());
    }
    if (SeansChecksum(buf + bodyStart_, bodyLength_) != bodySum)
        damaged(QStringLiteral("Ошибка проверки контрольной суммы сеанса"));
    if (SeansChecksum(buf, headerLength_) != headerSum)
        damaged(QStringLiteral("Ошибка проверки контрольной суммы заголовка "));

    ArchiveCopy(sender_, settings_.OwnNode, seans_);

    acknowledged_.clear();
    carried_.clear();
    recordSums_.clear();
    askedPastSent_ = 0;
    if (!inserts_)
        inserts_.reset(new Inserts);
    inserts_->clear();
    const char *bodyBegin = buf + bodyStart_;
    Reader reader{*this,
                  session_,
                  settings_.Schema,
                  bodyBegin + bodyLength_,
                  FieldCursor(bodyBegin, bodyLength_),
                  resend,
                  *inserts_};
    try {
        reader.records();
    } catch (const SeansError &) {
        throw;
    } catch (const AppError &e) {
        throw SeansError(SeansError::Unloadable, e.message());
    }
    QueueRequest(session_, nodeId_, sender_, seans_, false, kept_.get());
}
