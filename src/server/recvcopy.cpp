// The rows a receive makes, queued and written; received texts turned into the typed values of
// their columns.
#include "recvcopy.h"

#include "serverutil.h"

#include "db/amountroom.h"
#include "db/dberror.h"

#include <algorithm>

namespace server::recv {

using detail::qualified;

namespace {

// An amount past the most an installation holds to the kopeck is refused: below it, its
// hundredths divided are the double nearest to the amount, whose shortest text is the amount
// itself.
void requireHeldHundredths(const db::ColumnInfo &c, qint64 hundredths) {
    if (const QString r = db::tooLargeHundredths(c.name, double(hundredths)); !r.isEmpty())
        throw Refused{r};
}

} // namespace

db::RowValue typedValue(const db::ColumnInfo &c, ValueType type, Utf8 text, bool hundredths,
                        Dates &dates, const Dates::Read *&lastDate, Held *held) {
    using db::RowValue;
    if (type == ValueType::Number) {
        if (qint64 whole = 0; plainInteger(asciiTrimmed(text), whole)) {
            if (hundredths) {
                requireHeldHundredths(c, whole);
                return RowValue::hundredths(whole);
            }
            if (c.scale == 0)
                return RowValue::of(whole);
            return RowValue::of(double(whole));
        }
        return oddNumber(c, text, hundredths);
    }
    if (type == ValueType::Date) {
        QByteArray trimmed;
        const Utf8 t = unicodeTrimmed(text, trimmed);
        if (t.empty())
            return RowValue::null();
        // The dates read stay where they are for the call.
        const QDateTime &v = dates.of(t, lastDate);
        if (!v.isValid())
            throw Refused{QStringLiteral("недопустимая дата '%1' для %2").arg(fromUtf8(t), c.name)};
        return RowValue::of(v);
    }
    // A text longer than its column is refused on both databases alike: one that checks lengths
    // would refuse it at the write, the other would keep more than the column holds. Its
    // characters are its bytes but those that continue one.
    if (c.length > 0 && qsizetype(text.size()) > c.length) {
        const qsizetype characters = std::count_if(
            text.begin(), text.end(), [](char b) { return (uchar(b) & 0xC0) != 0x80; });
        if (characters > c.length)
            throw Refused{QStringLiteral("значение %1 длиной %2 не помещается в колонку длиной %3")
                              .arg(c.name)
                              .arg(characters)
                              .arg(c.length)};
    }
    if (held)
        return RowValue::of(held->utf8(text));
    return RowValue::of(QUtf8StringView(text.data(), qsizetype(text.size())));
}

bool copyValue(db::CopyText &line, db::CopyColumn column, const Allowed::Element &element,
               Utf8 text, Dates &dates) {
    // The plain cases straight from the text, as typedValue() reads them: whole numbers and
    // amounts of plain digits, and the date the element's text gave last.
    if (element.type == ValueType::Number) {
        const Utf8 digits = asciiTrimmed(text);
        if (qint64 whole = 0; plainInteger(digits, whole)) {
            if (element.hundredths) {
                requireHeldHundredths(element.column, whole);
                return line.hundredths(whole, column, true);
            }
            if (element.column.scale == 0)
                return line.digits(QByteArrayView(digits.data(), qsizetype(digits.size())), whole,
                                   column, true);
        }
    } else if (const Dates::Read *last = element.lastDate;
               element.type == ValueType::Date && last && element.copyDate.at == &last->second &&
               last->first == text) {
        return line.keptDateTime(last->second, column, true, element.copyDate);
    }
    const db::RowValue v =
        typedValue(element.column, element.type, text, element.hundredths, dates, element.lastDate);
    if (v.kind == db::RowValue::DateTime) // the dates read stay where they are for the call
        return line.keptDateTime(*v.dateTime, column, true, element.copyDate);
    return line.value(v, column, true, element.copyDate);
}

void RowWriter::flush(bool ahead) {
    for (const bool main : {true, false})
        for (Batch &b : batches_)
            if (b.main == main && (!b.values.empty() || b.lineRows > 0))
                write(b, ahead);
    drop();
}

void RowWriter::drop() {
    for (Batch &b : batches_) {
        b.values.clear();
        b.lines.truncate(0);
        b.lineRows = 0;
    }
    held_.clear();
}

db::InsertBatch &RowWriter::insertOf(Batch &b) {
    if (b.insert)
        return *b.insert;
    std::unique_ptr<db::InsertBatch> &ins =
        inserts_[b.table + QLatin1Char('(') + b.columns.join(QLatin1Char(',')) + QLatin1Char(')')];
    if (!ins) {
        QString row = QStringLiteral("(");
        for (qsizetype c = 0; c < b.columns.size(); ++c)
            row += (c ? QStringLiteral(",:V") : QStringLiteral(":V")) + QString::number(c);
        ins = std::make_unique<db::InsertBatch>(
            s_,
            QStringLiteral("insert into %1 (%2)")
                .arg(qualified(s_, b.table), b.columns.join(QLatin1Char(','))),
            row + QLatin1Char(')'));
    }
    b.insert = ins.get();
    return *ins;
}

void RowWriter::write(Batch &b, bool ahead) {
    db::InsertBatch &ins = insertOf(b);
    // The lines were made while the rows went by COPY, which only this batch's own rows end:
    // they go before its values.
    if (b.lineRows > 0 && !ins.addLines(b.lines, b.lineRows))
        throw db::DbError(db::DbError::Generic,
                          QStringLiteral("Строки для COPY в %1 без COPY").arg(b.table));
    b.lines.truncate(0);
    b.lineRows = 0;
    if (!b.values.empty())
        ins.add(b.values.data(), qsizetype(b.values.size()));
    b.values.clear();
    if (ahead)
        ins.flushAhead();
    else
        ins.flush();
}

} // namespace server::recv
