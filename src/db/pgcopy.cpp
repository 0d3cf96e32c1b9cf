// COPY of gathered rows into a PostgreSQL table, in COPY's text form.
#include "pgcopy.h"

#include "libpq.h"
#include "sessionstate.h"

#include <QElapsedTimer>
#include <QStringEncoder>
#include <atomic>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <charconv>
#include <cmath>
#include <cstring>

using db::detail::pq;

namespace db::detail {

namespace {

struct ResultFree {
    void operator()(PGresult *r) const { pq().PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

bool commandOk(PGconn *c, const char *sql) {
    Result r(pq().PQexec(c, sql));
    return r && pq().PQresultStatus(r.get()) == PGRES_COMMAND_OK;
}

constexpr char Savepoint[] = "SAVEPOINT TARV_COPY";
constexpr char Release[] = "RELEASE SAVEPOINT TARV_COPY";
constexpr char Undo[] = "ROLLBACK TO SAVEPOINT TARV_COPY; RELEASE SAVEPOINT TARV_COPY";

// The bytes of one COPY message at most, so that a large block goes in pieces.
constexpr qsizetype Piece = 1 << 20;

// One byte into COPY text (a UTF-8 byte as it is), backslash, tab, line feed and carriage return
// escaped; false for a zero, which COPY text cannot carry.
inline bool putCopyByte(char *&out, char ch) {
    switch (ch) {
    case 0:
        return false;
    case '\\':
    case '\t':
    case '\n':
    case '\r':
        *out++ = '\\';
        *out++ = ch == '\\' ? '\\' : ch == '\t' ? 't' : ch == '\n' ? 'n' : 'r';
        return true;
    default:
        *out++ = ch;
        return true;
    }
}

// The text by the UTF-8 encoder, then escaped: the form for a text the single pass below does not
// take (one with a lone surrogate).
bool appendEncoded(CopyBytes &data, QStringView s) {
    const qsizetype at = data.size();
    QStringEncoder encoder(QStringEncoder::Utf8);
    data.commit(encoder.appendToBuffer(data.room(encoder.requiredSpace(s.size())), s));
    // Backslash, tab, line feed and carriage return escaped in place; a zero is refused.
    qsizetype special = 0;
    for (qsizetype i = at; i < data.size(); ++i) {
        const char ch = data.data()[i];
        if (ch == 0) {
            data.truncate(at);
            return false;
        }
        special += ch == '\\' || ch == '\t' || ch == '\n' || ch == '\r';
    }
    if (special == 0)
        return true;
    qsizetype from = data.size();
    char *out = data.room(special) - from;
    data.commit(out + from + special);
    for (qsizetype to = data.size(); from > at;) {
        const char ch = out[--from];
        switch (ch) {
        case '\\':
        case '\t':
        case '\n':
        case '\r':
            out[--to] = ch == '\\' ? '\\' : ch == '\t' ? 't' : ch == '\n' ? 'n' : 'r';
            out[--to] = '\\';
            break;
        default:
            out[--to] = ch;
        }
    }
    return true;
}

// The UTF-8 of a text with backslash, tab, line feed and carriage return escaped, appended to
// the COPY data in one pass; false, with the data as it was, for a text with a zero.
bool appendText(CopyBytes &data, QStringView s) {
    const qsizetype at = data.size();
    // An ASCII unit takes two bytes at most, a unit of the basic plane three, a pair four.
    char *out = data.room(3 * s.size());
    const char16_t *p = s.utf16();
    const char16_t *const end = p + s.size();
    while (p < end) {
#ifdef __SSE2__
        // Eight units at a time while they are ASCII without a zero or a character to escape.
        const __m128i high = _mm_set1_epi16(short(0xff80));
        const __m128i zero = _mm_setzero_si128();
        while (end - p >= 8) {
            const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            __m128i stop = _mm_cmpeq_epi16(_mm_and_si128(units, high), zero);
            stop = _mm_andnot_si128(_mm_cmpeq_epi16(units, zero), stop);
            stop = _mm_andnot_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('\\')), stop);
            stop = _mm_andnot_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('\t')), stop);
            stop = _mm_andnot_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('\n')), stop);
            stop = _mm_andnot_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('\r')), stop);
            if (_mm_movemask_epi8(stop) != 0xffff)
                break;
            _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(units, units));
            out += 8;
            p += 8;
        }
        if (p == end)
            break;
#endif
        const char16_t ch = *p++;
        if (ch < 0x80) {
            if (!putCopyByte(out, char(ch))) {
                data.truncate(at);
                return false;
            }
        } else if (ch < 0x800) {
            *out++ = char(0xc0 | ch >> 6);
            *out++ = char(0x80 | (ch & 0x3f));
        } else if (!QChar::isSurrogate(ch)) {
            *out++ = char(0xe0 | ch >> 12);
            *out++ = char(0x80 | (ch >> 6 & 0x3f));
            *out++ = char(0x80 | (ch & 0x3f));
        } else if (QChar::isHighSurrogate(ch) && p < end && QChar::isLowSurrogate(*p)) {
            const char32_t u = QChar::surrogateToUcs4(ch, *p++);
            *out++ = char(0xf0 | u >> 18);
            *out++ = char(0x80 | (u >> 12 & 0x3f));
            *out++ = char(0x80 | (u >> 6 & 0x3f));
            *out++ = char(0x80 | (u & 0x3f));
        } else {
            // A lone surrogate: the encoder's own rules for it.
            data.truncate(at);
            return appendEncoded(data, s);
        }
    }
    data.commit(out);
    return true;
}

// UTF-8 bytes with backslash, tab, line feed and carriage return escaped, appended to the COPY
// data; false, with the data as it was, for a text with a zero.
bool appendUtf8(CopyBytes &data, QUtf8StringView s) {
    const qsizetype at = data.size();
    char *out = data.room(2 * s.size());
    const char *p = s.data();
    const char *const end = p + s.size();
    while (p < end) {
#ifdef __SSE2__
        // Sixteen bytes at a time while none is a zero or a character to escape.
        while (end - p >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            const __m128i stop = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_setzero_si128()),
                             _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\t')),
                             _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')),
                                          _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')))));
            if (_mm_movemask_epi8(stop) != 0)
                break;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out), bytes);
            out += 16;
            p += 16;
        }
        if (p == end)
            break;
#endif
        if (!putCopyByte(out, *p++)) {
            data.truncate(at);
            return false;
        }
    }
    data.commit(out);
    return true;
}

// A bytea value in COPY's text form: its hex input, the backslash of "\\x" escaped.
void appendHex(CopyBytes &data, const QByteArray &bytes) {
    static constexpr char Digits[] = "0123456789abcdef";
    char *out = data.room(3 + 2 * bytes.size());
    *out++ = '\\';
    *out++ = '\\';
    *out++ = 'x';
    for (const char b : bytes) {
        *out++ = Digits[uchar(b) >> 4];
        *out++ = Digits[uchar(b) & 15];
    }
    data.commit(out);
}

} // namespace

void CopyBytes::grow(qsizetype least) {
    bytes_.resize(qMax(least, 2 * room_ + 4096));
    base_ = bytes_.data();
    room_ = bytes_.size();
}

PgCopy::PgCopy(Session &s, QByteArray sql, QVector<Source> sources, QVector<Column> columns)
    : s_(s), sql_(std::move(sql)), sources_(std::move(sources)), columns_(std::move(columns)),
      dates_(size_t(sources_.size())) {
    static std::atomic<quint64> copies{0};
    id_ = ++copies;
}

PgCopy::~PgCopy() = default;

std::unique_ptr<PgCopy> PgCopy::open(Session &s, const QString &table, const QString &columns,
                                     QVector<Source> sources) {
    SessionState &st = s.state();
    if (s.backend() != Backend::PostgreSQL || !st.open || !st.pg || sources.isEmpty())
        return {};
    // A declared temporary table not made yet is made now, so that its rows go by COPY too.
    if (const QString key = table.trimmed().toUpper();
        st.declaredTemp.contains(key) && !st.tempTables.contains(key))
        st.makeDeclaredTemporary(key);
    st.settleSentAhead();
    st.parkCursors(nullptr);
    PGconn *c = st.pg;
    // Asking about a name the server does not know fails, and inside a transaction a failure
    // would end it: the questions run under a savepoint of their own.
    const bool guard = st.inTx;
    if (guard && !commandOk(c, (st.takeDeferred() + Savepoint).constData()))
        return {};
    const int n = int(sources.size());
    QVector<Column> types;
    const QByteArray name = table.toUtf8();
    const char *param = name.constData();
    Result kind(pq().PQexecParams(c,
                                  "select c.relkind, c.relhasrules from pg_class c where c.oid = "
                                  "to_regclass($1)",
                                  1, nullptr, &param, nullptr, nullptr, 0));
    // A view or a table with rules takes its rows from an INSERT otherwise than from a COPY.
    bool ok =
        kind && pq().PQresultStatus(kind.get()) == PGRES_TUPLES_OK &&
        pq().PQntuples(kind.get()) == 1 &&
        (*pq().PQgetvalue(kind.get(), 0, 0) == 'r' || *pq().PQgetvalue(kind.get(), 0, 0) == 'p') &&
        *pq().PQgetvalue(kind.get(), 0, 1) == 'f';
    if (ok) {
        // The types an INSERT gives its untyped parameters are the columns' own.
        QByteArray insert = "insert into " + name + " (" + columns.toUtf8() + ") values (";
        for (int i = 0; i < n; ++i)
            insert += (i ? ",$" : "$") + QByteArray::number(i + 1);
        insert += ')';
        Result prepared(pq().PQprepare(c, "", insert.constData(), n, nullptr));
        ok = prepared && pq().PQresultStatus(prepared.get()) == PGRES_COMMAND_OK;
        Result described(ok ? pq().PQdescribePrepared(c, "") : nullptr);
        ok = ok && described && pq().PQresultStatus(described.get()) == PGRES_COMMAND_OK &&
             pq().PQnparams(described.get()) == n;
        for (int i = 0; ok && i < n; ++i) {
            switch (pq().PQparamtype(described.get(), i)) {
            case 20: // int8
            case 21: // int2
            case 23: // int4
                types << Column::Integer;
                break;
            case 1700:
                types << Column::Numeric;
                break;
            case 700: // float4
            case 701: // float8
                types << Column::Float;
                break;
            case 25:   // text
            case 1042: // bpchar
            case 1043: // varchar
                types << Column::Text;
                break;
            case 1114: // timestamp
                types << Column::Timestamp;
                break;
            case 17:
                types << Column::Bytea;
                break;
            default:
                types << Column::Other;
            }
        }
    }
    if (guard)
        commandOk(c, ok ? Release : Undo);
    if (!ok)
        return {};
    QByteArray sql = "COPY " + name + " (" + columns.toUtf8() + ") FROM STDIN";
    return std::unique_ptr<PgCopy>(new PgCopy(s, std::move(sql), std::move(sources), types));
}

bool PgCopy::append(const QVariant *values) {
    const qsizetype start = data_.size();
    for (qsizetype i = 0; i < sources_.size(); ++i) {
        const Source &source = sources_.at(i);
        if (!value(source.value >= 0 ? values[source.value] : source.constant, columns_.at(i),
                   i != 0, dates_[size_t(i)])) {
            data_.truncate(start);
            return false;
        }
    }
    data_.put("\n", 1);
    ++rows_;
    return true;
}

bool PgCopy::append(const RowValue *values) {
    const qsizetype start = data_.size();
    for (qsizetype i = 0; i < sources_.size(); ++i) {
        const Source &source = sources_.at(i);
        const bool written =
            source.value >= 0
                ? value(values[source.value], columns_.at(i), i != 0, dates_[size_t(i)])
                : value(source.constant, columns_.at(i), i != 0, dates_[size_t(i)]);
        if (!written) {
            data_.truncate(start);
            return false;
        }
    }
    data_.put("\n", 1);
    ++rows_;
    return true;
}

void PgCopy::putNull(bool tab) {
    char *out = data_.room(3);
    if (tab)
        *out++ = '\t';
    *out++ = '\\';
    *out++ = 'N';
    data_.commit(out);
}

bool PgCopy::putInteger(qint64 v, Column column, bool tab) {
    if (column != Column::Integer && column != Column::Numeric && column != Column::Float &&
        column != Column::Text)
        return false;
    // Written in place: a tab and at most 20 characters.
    char *out = data_.room(21);
    if (tab)
        *out++ = '\t';
    data_.commit(std::to_chars(out, out + 20, v).ptr);
    return true;
}

bool PgCopy::putReal(double d, Column column, bool tab) {
    if (!std::isfinite(d))
        return false;
    char buf[40];
    buf[0] = '\t';
    char *const from = buf + (tab ? 1 : 0);
    char *const end = buf + sizeof buf;
    if (column == Column::Numeric || column == Column::Float) {
        data_.put(buf, std::to_chars(from, end, d).ptr - buf);
        return true;
    }
    // A whole number goes into an integer column as its digits; a fraction would be rounded.
    if (column != Column::Integer || d != std::trunc(d) || std::fabs(d) >= 0x1p63)
        return false;
    data_.put(buf, std::to_chars(from, end, qint64(d)).ptr - buf);
    return true;
}

// An amount in hundredths as its digits with the fraction's trailing zeros left out: the value
// its real (whole / 100.0) writes, without a conversion of the real. Past 2^53 hundredths the
// real is not the amount, and goes as putReal() writes it.
bool PgCopy::putHundredths(qint64 v, Column column, bool tab) {
    constexpr qint64 exact = qint64(1) << 53;
    if (v >= exact || v <= -exact)
        return putReal(double(v) / 100.0, column, tab);
    if (column == Column::Integer) {
        if (v % 100 != 0)
            return false; // a fraction would be rounded
        return putInteger(v / 100, column, tab);
    }
    if (column != Column::Numeric && column != Column::Float)
        return false;
    char buf[32];
    char *out = buf;
    if (tab)
        *out++ = '\t';
    if (v < 0) {
        *out++ = '-';
        v = -v;
    }
    out = std::to_chars(out, buf + sizeof buf, v / 100).ptr;
    if (const int cents = int(v % 100); cents != 0) {
        *out++ = '.';
        *out++ = char('0' + cents / 10);
        if (cents % 10 != 0)
            *out++ = char('0' + cents % 10);
    }
    data_.put(buf, out - buf);
    return true;
}

bool PgCopy::putText(QStringView s, bool tab) {
    // An untyped parameter is read by the column's input, as COPY reads the text.
    if (tab)
        data_.put("\t", 1);
    return appendText(data_, s);
}

bool PgCopy::putDateTime(const QDateTime &dt, Column column, bool tab, DateMemo &date) {
    if (column != Column::Timestamp)
        return false;
    if (tab)
        data_.put("\t", 1);
    // Rows mostly share their dates: a date-time's text is made once while it repeats.
    // Only a local or UTC one: the same moment in another zone or offset reads otherwise.
    static_assert(sizeof date.text >= DateBytesMax);
    const Qt::TimeSpec zone = dt.timeSpec();
    if (zone != Qt::LocalTime && zone != Qt::UTC) {
        char buf[DateBytesMax];
        data_.put(buf, dateBytes(dt, buf));
        return true;
    }
    if (date.bytes == 0 || date.value.timeSpec() != zone || !(date.value == dt)) {
        date.value = dt;
        date.bytes = dateBytes(dt, date.text);
    }
    data_.put(date.text, date.bytes);
    return true;
}

// The value as the column's input reads it: the bound parameter's own text where the column
// reads that text into the same value as the parameter's type casts into it. A tab goes before
// every value but the row's first.
bool PgCopy::value(const QVariant &v, Column column, bool tab, DateMemo &date) {
    const ValueKind kind = valueKind(v);
    switch (kind) {
    case ValueKind::Null:
        putNull(tab);
        return true;
    case ValueKind::Integer:
        return putInteger(integerValue(v), column, tab);
    case ValueKind::Real:
        return putReal(realValue(v), column, tab);
    case ValueKind::Text:
        if (v.typeId() == QMetaType::QString)
            return putText(*static_cast<const QString *>(v.constData()), tab);
        return putText(v.toString(), tab);
    case ValueKind::Date: {
        if (column != Column::Timestamp)
            return false;
        char buf[DateBytesMax + 1];
        buf[0] = '\t';
        char *const from = buf + (tab ? 1 : 0);
        data_.put(buf, from - buf + dateBytes(*static_cast<const QDate *>(v.constData()), from));
        return true;
    }
    case ValueKind::DateTime:
        return putDateTime(*static_cast<const QDateTime *>(v.constData()), column, tab, date);
    case ValueKind::Blob:
        if (column != Column::Bytea)
            return false;
        if (tab)
            data_.put("\t", 1);
        appendHex(data_, *static_cast<const QByteArray *>(v.constData()));
        return true;
    }
    return false;
}

// The same for a RowValue: each kind as the QVariant toVariant() makes of it.
bool PgCopy::value(const RowValue &v, Column column, bool tab, DateMemo &date) {
    switch (v.kind) {
    case RowValue::Null:
        putNull(tab);
        return true;
    case RowValue::Whole:
        return putInteger(v.whole, column, tab);
    case RowValue::Real:
        return putReal(v.real, column, tab);
    case RowValue::Hundredths:
        return putHundredths(v.whole, column, tab);
    case RowValue::Text:
        if (v.text.isEmpty()) {
            putNull(tab);
            return true;
        }
        return putText(v.text, tab);
    case RowValue::Utf8:
        if (v.bytes == 0) {
            putNull(tab);
            return true;
        }
        if (tab)
            data_.put("\t", 1);
        return appendUtf8(data_, v.utf8Text());
    case RowValue::DateTime:
        if (!v.dateTime->isValid()) {
            putNull(tab);
            return true;
        }
        return putDateTime(*v.dateTime, column, tab, date);
    case RowValue::Variant:
        return value(*v.variant, column, tab, date);
    }
    return false;
}

void PgCopy::stream() {
    push(false);
}

void PgCopy::send(bool leaveAnswer) {
    if (!push(true))
        return;
    if (!leaveAnswer)
        s_.state().settleCopy();
}

bool PgCopy::push(bool end) {
    SessionState &st = s_.state();
    const bool going = st.ahead.copy && st.ahead.copy->owner == id_;
    if (rows_ == 0 && !going)
        return false;
    if (!st.open || !st.pg) {
        clear();
        throw DbError(DbError::Generic, QStringLiteral("Сессия закрыта"), QString::fromUtf8(sql_));
    }
    PGconn *c = st.pg;
    if (!going) {
        SentAhead::Copy sent{QString::fromUtf8(sql_), 0, true, false, id_, {}};
        sent.timer.start();
        DbError error(0, {});
        try {
            detail::beginForWrite(s_, QString::fromUtf8(sql_));
            st.settleSentAhead();
            st.parkCursors(nullptr);
            Result start(pq().PQexec(
                c, (st.takeDeferred() + QByteArray(Savepoint) + "; " + sql_).constData()));
            if (!start || pq().PQresultStatus(start.get()) != PGRES_COPY_IN) {
                error = start ? pgError(start.get(), sent.text) : pgConnectionLost(c, sent.text);
                if (pq().PQtransactionStatus(c) == PQTRANS_INERROR)
                    commandOk(c, Undo);
            }
        } catch (const DbError &e) {
            error = e;
        }
        if (error.code() != 0) {
            clear();
            if (st.tracing())
                st.trace(sent.text, {}, sent.timer.nsecsElapsed() / 1000, -1, tracedError(error));
            throw error;
        }
        st.ahead.copy = std::move(sent);
    }
    SentAhead::Copy &sent = *st.ahead.copy;
    for (qsizetype at = 0; sent.sent && at < data_.size(); at += Piece)
        sent.sent =
            pq().PQputCopyData(c, data_.data() + at, int(qMin(Piece, data_.size() - at))) == 1;
    sent.rows += rows_;
    clear();
    if (end)
        st.endCopy();
    return true;
}

void SessionState::endCopy() {
    if (!ahead.copy || ahead.copy->ended)
        return;
    SentAhead::Copy &sent = *ahead.copy;
    sent.sent = pg && pq().PQputCopyEnd(pg, sent.sent ? nullptr : "") == 1 && sent.sent;
    sent.ended = true;
    sent.owner = 0;
}

void SessionState::settleCopy(bool report) {
    if (!ahead.copy)
        return;
    endCopy();
    const SentAhead::Copy sent = std::move(*ahead.copy);
    ahead.copy.reset();
    PGconn *c = pg;
    if (!c)
        return;
    DbError error(0, {});
    // The COPY's result, then the end of the command.
    for (Result r(pq().PQgetResult(c)); r; r.reset(pq().PQgetResult(c))) {
        if (pq().PQresultStatus(r.get()) != PGRES_COMMAND_OK && error.code() == 0)
            error = pgError(r.get(), sent.text);
    }
    if (error.code() == 0 && !sent.sent)
        error = pgConnectionLost(c, sent.text);
    // The COPY's savepoint is released with the session's next command.
    if (error.code() == 0)
        pgDeferred << Release;
    if (error.code() != 0 && pq().PQtransactionStatus(c) == PQTRANS_INERROR)
        commandOk(c, Undo);
    if (tracing())
        trace(sent.text, {}, sent.timer.nsecsElapsed() / 1000, error.code() ? -1 : sent.rows,
              error.code() ? tracedError(error) : QString());
    if (error.code() != 0 && report)
        throw error;
}

} // namespace db::detail
