// The SQL that gives a form's fixed-width document or extension record, and its cache per form.
#include "exchange.h"
#include "formchain.h"

#include "db/dictionary.h"
#include "db/query.h"
#include "db/session.h"

#include <QRegularExpression>
#include <QSet>

namespace {

// Turns a form's metadata into the SQL texts that give its record: the select expression, its
// length, the FROM list and the condition. BuildSendSql finds the form's main table, takes the
// head pieces of a document or an extension, adds a piece per send field with the joins it needs,
// then joins the pieces and sums their lengths. Both texts come from the same list of pieces, so a
// piece's width must match what its expression gives. The field count is known only after the
// loop, so a marker holds its place until then. TQrySendList keeps the finished texts by form and
// version.
const QString CountLenMarker = QStringLiteral("/*COUNTLEN*/");

// A piece of the record: its expression and the characters it gives, a fixed width, or the
// length of a text (lengthOf) the piece ends with after its fixed width.
struct Piece {
    Piece(const QString &sql, int width, const QString &lengthOf = {})
        : sql(sql), width(width), lengthOf(lengthOf) {}
    QString sql;
    int width = 0;
    // An SQL expression that must not give null, since one null term would make the whole sum of
    // lengthOfPieces null. It stays empty for a piece of fixed width.
    QString lengthOf;
};

// The cast lets a number column share a coalesce with a quoted default and go into lpad or rpad as
// text.
QString asText(const QString &x) {
    return QStringLiteral("cast(") + x + QStringLiteral(" as varchar)");
}

// A column padded on the left to the width; an empty column gives blanks.
QString lpadOf(const QString &x, int width, const QString &empty = {}) {
    // The default is padded too: with width 9 and default 0, a null gives eight blanks and 0, and
    // 42 gives seven blanks and 42. A longer value is cut to the width, so the declared width
    // still holds.
    return QStringLiteral("lpad(coalesce(%1,'%2'),%3,' ')").arg(asText(x), empty).arg(width);
}

QString rpadOf(const QString &x, int width) {
    return QStringLiteral("rpad(coalesce(%1,''),%2,' ')").arg(asText(x)).arg(width);
}

// V shifts the amount by two decimal places and writes no point, so 12.34 goes out as 1234 with
// blanks before it. The digit places and the sign place make the 20 characters the callers
// declare.
QString amountOf(const QString &x) {
    return QStringLiteral("to_char(coalesce(%1,0), '99999999999999999V99')").arg(x);
}

QString dateOf(const QString &x, const QString &mask, const QString &empty) {
    return QStringLiteral("coalesce(to_char(%1,'%2'),'%3')").arg(x, mask, empty);
}

// The expression of one send field by its type code.
Piece fieldExpression(int typeCode, const QString &x) {
    switch (typeCode) {
    case 1:
    case 11: {
        // The length counts each line feed twice: it travels as carriage return and line feed.
        const QString t = QStringLiteral("coalesce(%1,'')").arg(asText(x));
        // For the text a, line feed, b the prefix is 3+3-2 = 4, right-aligned in 5 characters. The
        // piece itself counts 5+3 = 8 in the record's length, because lengthOf measures the text
        // as the SQL gives it, with a single line feed.
        return {QStringLiteral("lpad(cast(length(%1)+length(%1)-length(replace(%1,'\n','')) as "
                               "varchar),5,' ')||%1")
                    .arg(t),
                5, t};
    }
    case 2:
        return {lpadOf(x, 9, QStringLiteral("0")), 9};
    case 3:
        return {lpadOf(x, 5, QStringLiteral("0")), 5};
    case 4:
        return {amountOf(x), 20};
    case 5:
        // An empty date has another default here than in the document's head, which writes
        // 0000.00.00. Both are 10 characters, as the mask is, so the width doesn't depend on the
        // value.
        return {dateOf(x, QStringLiteral("YYYY.MM.DD"), QStringLiteral("1899.12.30")), 10};
    case 6:
        return {dateOf(x, QStringLiteral("HH24-MI-SS"), QStringLiteral("00-00-00")), 8};
    case 7:
        // Unlike an amount, this keeps its decimal point: twelve places, the point, six decimals
        // and the sign place make 20.
        return {QStringLiteral("to_char(coalesce(%1,0), '999999999999.999999')").arg(x), 20};
    case 8:
        return {lpadOf(x, 1, QStringLiteral("0")), 1};
    case 9:
    case 10:
        return {
            dateOf(x, QStringLiteral("YYYY.MM.DDHH24-MI-SS"), QStringLiteral("0000.00.0000-00-00")),
            18};
    default: {
        // Any other type goes out as bare text without padding or a length prefix. Its whole
        // length is variable, hence width 0, and a null adds nothing to the record.
        const QString t = QStringLiteral("coalesce(%1,'')").arg(asText(x));
        return {t, 0, t};
    }
    }
}

// The record's text from its pieces, none of them ever null: joined by concat, which makes the
// text in one go where a chain of || makes it again at every piece; in calls of at most 50
// arguments (the backends allow 100).
QString joinPieces(const QList<Piece> &pieces) {
    QStringList calls;
    // With 120 pieces this makes three calls of 50, 50 and 20 arguments, linked by two ||
    // operators.
    for (qsizetype i = 0; i < pieces.size(); i += 50) {
        QStringList call;
        for (const Piece &p : pieces.mid(i, 50))
            call << p.sql;
        calls << QStringLiteral("concat(") + call.join(QLatin1Char(',')) + QLatin1Char(')');
    }
    return calls.join(QStringLiteral("||"));
}

// The characters the joined pieces give: the fixed widths summed, and the length of each text
// that is not of a fixed width.
QString lengthOfPieces(const QList<Piece> &pieces) {
    int fixed = 0;
    QString length;
    for (const Piece &p : pieces) {
        fixed += p.width;
        if (!p.lengthOf.isEmpty())
            length += QStringLiteral("+length(") + p.lengthOf + QLatin1Char(')');
    }
    // The result is an SQL expression, not a number. A document head of 261 characters with one
    // field of type 2 and one of type 1 gives 261+9+5, so 275+length(...) with the text's
    // expression inside.
    return QString::number(fixed) + length;
}

// A text of the document's head in its width.
Piece fixedText(const QString &column) {
    // The name is compared exactly, case included. A column that is not in the list falls through
    // to width 0 and would give an empty piece.
    for (const FixedTextColumn &c : DocumentFixedTexts())
        if (c.column == column)
            return {rpadOf(QStringLiteral("PAYM.") + column, c.width), c.width};
    return {rpadOf(QStringLiteral("PAYM.") + column, 0), 0};
}

// The pieces of the document's head; CountLenMarker stands where the field count and the
// fields' width go.
QList<Piece> documentHeader(const QString &s, TSendSql &sql) {
    // The same text is put into the select list below and kept here, so that
    // SendSqlWithExtensionCount can find it there and put another expression in its place.
    sql.ExtensionCount =
        QStringLiteral("(select count(*) from %1.PEXP PEXP where PEXP.ID_PAYM = PAYM.ID_PAYM)")
            .arg(s);
    // The order and widths of these pieces are the layout of the record's head, 261 characters in
    // all. Inserting, moving or widening one shifts everything after it.
    const QList<Piece> pieces{
        {lpadOf(QStringLiteral("PAYM.NODEID"), 9), 9},
        {lpadOf(QStringLiteral("PAYM.NODEPAYMENTID"), 9), 9},
        {lpadOf(QStringLiteral("ID_NFORM8PAYM.CODE"), 9), 9},
        {lpadOf(QStringLiteral("ID_SPCLASS8PAYM.CODE"), 9), 9},
        {CountLenMarker, 10},
        {lpadOf(QStringLiteral("PAYM.ISINF"), 1, QStringLiteral("0")), 1},
        {lpadOf(QStringLiteral("PAYM.DC"), 1, QStringLiteral("0")), 1},
        {rpadOf(QStringLiteral("ID_SFI8PAYM.CODE"), 3), 3},
        {amountOf(QStringLiteral("PAYM.AMOUNT")), 20},
        fixedText(QStringLiteral("PAYERBANKID")),
        {lpadOf(QStringLiteral("PAYM.ID_STBICPAYER"), 5, QStringLiteral("0")), 5},
        fixedText(QStringLiteral("PAYERACCOUNT")),
        fixedText(QStringLiteral("RECEIVERBANKID")),
        {lpadOf(QStringLiteral("PAYM.ID_STBICRECEIVER"), 5, QStringLiteral("0")), 5},
        fixedText(QStringLiteral("RECEIVERACCOUNT")),
        {dateOf(QStringLiteral("PAYM.VALUEDATE"), QStringLiteral("YYYY.MM.DD"),
                QStringLiteral("0000.00.00")),
         10},
        fixedText(QStringLiteral("NUMREFERDOC")),
        {dateOf(QStringLiteral("PAYM.DATEREFERDOC"), QStringLiteral("YYYY.MM.DD"),
                QStringLiteral("0000.00.00")),
         10},
        {lpadOf(QStringLiteral("PAYM.NUMPACK"), 9, QStringLiteral("0")), 9},
        {dateOf(QStringLiteral("PAYM.INPUTDATE"), QStringLiteral("YYYY.MM.DDHH24-MI-SS"),
                QStringLiteral("0000.00.0000-00-00")),
         18},
        {lpadOf(QStringLiteral("PAYM.PRIORITY"), 5, QStringLiteral("0")), 5},
        {QStringLiteral("lpad(cast(%1 as varchar),9,' ')").arg(sql.ExtensionCount), 9},
        {lpadOf(QStringLiteral("Id_Nksoutput8PAYM.CODE"), 9, QStringLiteral("0")), 9},
    };
    // The form is joined by an inner join, so a document without one gives no row, while the left
    // joins keep a document whose class, currency reference or output code is empty. Each alias
    // here must also stand in the alias set of BuildSendSql, or a field could join it a second
    // time.
    sql.From = QStringLiteral(
                   "%1.PAYM PAYM join %1.NFORM ID_NFORM8PAYM on PAYM.ID_NFORM = "
                   "ID_NFORM8PAYM.ID_NFORM left join %1.SPCLASS ID_SPCLASS8PAYM on "
                   "PAYM.ID_SPCLASS = ID_SPCLASS8PAYM.ID_SPCLASS left join %1.SFI ID_SFI8PAYM on "
                   "PAYM.ID_SFI = ID_SFI8PAYM.ID_SFI left join %1.NKS Id_Nksoutput8PAYM on "
                   "PAYM.Id_Nksoutput = Id_Nksoutput8PAYM.ID_NKS")
                   .arg(s);
    // A condition that is true for each row lets a caller go on with "and" without asking whether
    // there is one already.
    sql.Where = QStringLiteral("1 = 1");
    return pieces;
}

// The head is 139 characters and holds no CountLenMarker, so an extension record carries no field
// count. ExtensionCount stays empty, which makes SendSqlWithExtensionCount return such a text
// unchanged.
QList<Piece> extensionHeader(const QString &s, TSendSql &sql) {
    const QList<Piece> pieces{
        {lpadOf(QStringLiteral("PAYM.NODEID"), 9), 9},
        {lpadOf(QStringLiteral("PAYM.NODEPAYMENTID"), 9), 9},
        {lpadOf(QStringLiteral("PEXP.ID_PEXP"), 9), 9},
        {lpadOf(QStringLiteral("ID_NFORM8PEXP.CODE"), 9), 9},
        {rpadOf(QStringLiteral("ID_SFI8PEXP.CODE"), 3), 3},
        {amountOf(QStringLiteral("PEXP.AMOUNT")), 20},
        {rpadOf(QStringLiteral("PEXP.TEXT"), 80), 80},
    };
    sql.From = QStringLiteral("%1.PEXP PEXP join %1.PAYM PAYM on PEXP.ID_PAYM = PAYM.ID_PAYM "
                              "join %1.NFORM ID_NFORM8PEXP on PEXP.ID_NFORM = "
                              "ID_NFORM8PEXP.ID_NFORM left join %1.SFI ID_SFI8PEXP on "
                              "PEXP.ID_SFI = ID_SFI8PEXP.ID_SFI")
                   .arg(s);
    sql.Where = QStringLiteral("1 = 1");
    return pieces;
}

// Names from the form metadata go into the SQL text: only plain identifiers are taken.
const QString &checkedName(const QString &name) {
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_][A-Za-z0-9_$#]*$"));
    if (!identifier.match(name).hasMatch())
        throw AppError(QStringLiteral("Недопустимое имя в описании формы: ") + name);
    // This is the caller's own string, not a copy, so it must outlive the reference taken here.
    return name;
}

} // namespace

// These widths feed the document's head through fixedText, so a change here changes both the
// padding and the counted length of the record.
const QList<FixedTextColumn> &DocumentFixedTexts() {
    static const QList<FixedTextColumn> texts{{QStringLiteral("PAYERBANKID"), 20},
                                              {QStringLiteral("PAYERACCOUNT"), 25},
                                              {QStringLiteral("RECEIVERBANKID"), 20},
                                              {QStringLiteral("RECEIVERACCOUNT"), 25},
                                              {QStringLiteral("NUMREFERDOC"), 20}};
    return texts;
}

TSendSql BuildSendSql(db::Session &session, int formId, const QString &version) {
    const QString s = session.schema();
    // The form's own table may not be the one that decides: the chain is followed to the form
    // without a parent, and its table is the main one.
    db::Query q(session, FormChainSql(s, QStringLiteral("id_nform")) +
                             QStringLiteral("select tb.name from chain c left join %1.ntable tb "
                                            "on tb.id_ntable = c.id_ntable where "
                                            "c.id_nform_parent is null")
                                 .arg(s));
    q.bind(QStringLiteral("VAR1"), formId);
    q.execute();
    const QString main = q.next() ? q.field(0).toString() : QString();
    if (main.isEmpty())
        throw AppError(QStringLiteral("Не определена таблица хранения формы %1").arg(formId));
    const QStringList keys = db::Dictionary(session).primaryKey(main);
    if (keys.isEmpty())
        throw AppError(QStringLiteral("Отсутствует первичный ключ у таблицы ") + main);
    // Only the first key column is used. Each further table is joined to the main one by a column
    // of this same name.
    const QString key = keys.first();
    // GetSendSql passes "1" or "2", so a request for version 2 ends here with an error and nothing
    // is kept for it.
    if (version != QLatin1String("1"))
        throw AppError(QStringLiteral("Функционал отправки данной версии форматов не реализован"));
    TSendSql sql;
    QList<Piece> pieces;
    if (main == QLatin1String("PAYM"))
        pieces = documentHeader(s, sql);
    else if (main == QLatin1String("PEXP"))
        pieces = extensionHeader(s, sql);
    else {
        // This query only fetches the form's code for the message; the throw follows whether or
        // not a row is found.
        q.setSql(QStringLiteral("select code from %1.nform where id_nform = :VAR1").arg(s));
        q.bind(QStringLiteral("VAR1"), formId);
        q.execute();
        const QString code = q.next() ? q.field(0).toString() : QString();
        throw AppError(QStringLiteral("Форма %1 не может быть отправлена: основная таблица %2")
                           .arg(code, main));
    }
    // The names the FROM list already holds, in upper case as the backends compare them.
    QSet<QString> aliases =
        main == QLatin1String("PAYM")
            ? QSet<QString>{QStringLiteral("PAYM"), QStringLiteral("ID_NFORM8PAYM"),
                            QStringLiteral("ID_SPCLASS8PAYM"), QStringLiteral("ID_SFI8PAYM"),
                            QStringLiteral("ID_NKSOUTPUT8PAYM")}
            : QSet<QString>{QStringLiteral("PEXP"), QStringLiteral("PAYM"),
                            QStringLiteral("ID_NFORM8PEXP"), QStringLiteral("ID_SFI8PEXP")};
    int count = 0;
    int width = 0;
    for (const TRecField &f : ChainSendFields(session, QStringLiteral("id_nform"), formId)) {
        ++count;
        const QString &table = checkedName(f.TableName);
        const QString &name = checkedName(f.FieldName);
        // A table is joined once, however many fields it gives. The main table is in the FROM list
        // from the start, and so is PAYM for an extension form, so their fields need no join.
        if (table != main && !aliases.contains(table.toUpper())) {
            aliases.insert(table.toUpper());
            // With main table PAYM, key ID_PAYM and a table T this adds "left join T on
            // PAYM.ID_PAYM = T.ID_PAYM". A missing row in T leaves the record in place, with the
            // fields' defaults.
            sql.From += QStringLiteral(" left join %1.%2 %2 on %3.%4 = %2.%4")
                            .arg(s, table, main, checkedName(key));
        }
        QString x = table + QLatin1Char('.') + name;
        if (!f.RefField.isEmpty() && !f.LookupTable.isEmpty()) {
            // Field ID_SFI of PAYM gives the alias ID_SFI8PAYM, which the document's head has
            // already joined, so that join is reused. Fields sharing an alias can still read
            // different columns through their RefField.
            const QString alias = name + QLatin1Char('8') + table;
            x = alias + QLatin1Char('.') + checkedName(f.RefField);
            if (!aliases.contains(alias.toUpper())) {
                aliases.insert(alias.toUpper());
                sql.From += QStringLiteral(" left join %1.%2 %3 on %4 = %3.%5")
                                .arg(s, checkedName(f.LookupTable), alias,
                                     table + QLatin1Char('.') + name, checkedName(f.LookupColumn));
            }
        }
        pieces << fieldExpression(f.TypeCode, x);
        // The width written into the head is summed from RecFieldWidth, apart from the piece
        // widths that make up sql.Length.
        width += RecFieldWidth(f.TypeCode, f.Len);
    }
    // This must come before joinPieces, which copies the expressions. With 3 fields of width 120
    // the ten characters are four blanks, 3, two blanks and 120.
    for (Piece &p : pieces)
        if (p.sql == CountLenMarker)
            p.sql = QStringLiteral("lpad('%1',5,' ')||lpad('%2',5,' ')").arg(count).arg(width);
    sql.Select = joinPieces(pieces);
    sql.Length = lengthOfPieces(pieces);
    return sql;
}

// The text is taken by value, so the kept entry of TQrySendList is not changed. The new count must
// be an SQL expression, as it lands inside the cast; it is still padded to 9, so Length stays
// right.
TSendSql SendSqlWithExtensionCount(TSendSql sql, const QString &count) {
    if (sql.ExtensionCount.isEmpty())
        return sql;
    const qsizetype at = sql.Select.indexOf(sql.ExtensionCount);
    if (at >= 0)
        sql.Select.replace(at, sql.ExtensionCount.size(), count);
    sql.ExtensionCount = count;
    return sql;
}

// Both arguments are SQL expressions, such as :LETTER. The head takes 1+9+9 = 19 characters, which
// the length written in it does not include when sql.Length is passed.
QString SendRecordHead(const QString &letter, const QString &length) {
    return QStringLiteral("'0'||rpad(%1,9,' ')||lpad(cast(%2 as varchar),9,' ')")
        .arg(letter, length);
}

TSendSql TQrySendList::GetSendSql(db::Session &session, int formId, const QString &version) {
    // The versions are compared as text: an empty one and "10" both sort before "2" and so count
    // as version 1.
    const QString v = version < QLatin1String("2") ? QStringLiteral("1") : QStringLiteral("2");
    for (const TQrySend &entry : entries_)
        if (entry.FormId == formId && entry.Version == v)
            return entry.Sql;
    // A build that throws adds no entry, so the next call tries again. A kept entry is returned
    // without reading the form's metadata anew.
    TQrySend entry{formId, v, BuildSendSql(session, formId, v)};
    entries_.append(entry);
    return entry.Sql;
}

TQrySendList &QrySendList() {
    static TQrySendList list;
    return list;
}
