// lpad, rpad, NULL-ignoring concat, Unicode upper/lower, greatest/least, strpos, trunc, string_agg,
// date_trunc, to_char of the exchange record's masks and nextval for SQLite, with PostgreSQL's
// meaning, so that one SQL text runs on both.
#include "sqlitefunctions.h"

#include <QDateTime>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sqlite3.h>

namespace db::detail {

namespace {

QString text(sqlite3_value *v) {
    const void *p = sqlite3_value_text16(v);
    const int bytes = sqlite3_value_bytes16(v);
    return QString::fromUtf16(static_cast<const char16_t *>(p), bytes / 2);
}

void resultText(sqlite3_context *ctx, const QString &s) {
    sqlite3_result_text16(ctx, s.utf16(), int(s.size() * 2), SQLITE_TRANSIENT);
}

// Hands UTF-8 text to SQLite as a result, out[size] being room for the terminating zero. Text
// handed over with its zero is read as it is by the function or operator it goes to next; text
// without one is copied once more to get one. Text holding a zero of its own keeps its length.
void resultUtf8(sqlite3_context *ctx, char *out, qsizetype size, void (*release)(void *)) {
    out[size] = '\0';
    const bool plain = std::memchr(out, 0, size_t(size)) == nullptr;
    if (size > 0x7fffffff) {
        if (release != SQLITE_TRANSIENT)
            release(out);
        return sqlite3_result_error_toobig(ctx);
    }
    sqlite3_result_text(ctx, out, plain ? -1 : int(size), release);
}

bool anyNull(int argc, sqlite3_value **argv) {
    for (int i = 0; i < argc; ++i) {
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL)
            return true;
    }
    return false;
}

void upperFn(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    if (anyNull(argc, argv))
        return sqlite3_result_null(ctx);
    resultText(ctx, text(argv[0]).toUpper());
}

void lowerFn(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    if (anyNull(argc, argv))
        return sqlite3_result_null(ctx);
    resultText(ctx, text(argv[0]).toLower());
}

// The characters of UTF-8 text: every byte that does not continue a sequence.
qsizetype utf8Length(const unsigned char *p, qsizetype bytes) {
    qsizetype n = 0;
    for (qsizetype i = 0; i < bytes; ++i)
        n += (p[i] & 0xC0) != 0x80;
    return n;
}

// The bytes of the first chars characters of UTF-8 text.
qsizetype utf8Prefix(const unsigned char *p, qsizetype bytes, qsizetype chars) {
    qsizetype i = 0;
    for (; i < bytes; ++i)
        if ((p[i] & 0xC0) != 0x80 && chars-- == 0)
            break;
    return i;
}

// lpad/rpad: the string cut or padded to the length, the fill repeated (PostgreSQL's rules).
void pad(sqlite3_context *ctx, int argc, sqlite3_value **argv, bool left) {
    if (anyNull(argc, argv))
        return sqlite3_result_null(ctx);
    const sqlite3_int64 len = sqlite3_value_int64(argv[1]);
    if (len <= 0)
        return sqlite3_result_text(ctx, "", -1, SQLITE_STATIC);
    // A one-byte fill (the blanks and zeros of the records): the text is cut or filled byte by
    // byte, counting characters, without leaving UTF-8.
    const auto *raw = sqlite3_value_text(argv[0]);
    const qsizetype bytes = sqlite3_value_bytes(argv[0]);
    const auto *fillRaw =
        argc > 2 ? sqlite3_value_text(argv[2]) : reinterpret_cast<const unsigned char *>(" ");
    const qsizetype fillBytes = argc > 2 ? sqlite3_value_bytes(argv[2]) : 1;
    if (raw && fillRaw && fillBytes == 1 && fillRaw[0] < 0x80 && len <= (1 << 20)) {
        // Short results are made on the stack: SQLite copies them into its own small-block
        // store, which costs less than a heap block handed over.
        const qsizetype chars = utf8Length(raw, bytes);
        const qsizetype kept = len <= chars ? utf8Prefix(raw, bytes, len) : bytes;
        const qsizetype fill = len <= chars ? 0 : len - chars;
        const qsizetype size = kept + fill;
        char small[512];
        char *out = size < qsizetype(sizeof small)
                        ? small
                        : static_cast<char *>(sqlite3_malloc64(sqlite3_uint64(size + 1)));
        if (!out)
            return sqlite3_result_error_nomem(ctx);
        std::memset(out + (left ? 0 : kept), fillRaw[0], size_t(fill));
        std::memcpy(out + (left ? fill : 0), raw, size_t(kept));
        return resultUtf8(ctx, out, size, out == small ? SQLITE_TRANSIENT : sqlite3_free);
    }
    const QString s = text(argv[0]);
    const QString fill = argc > 2 ? text(argv[2]) : QStringLiteral(" ");
    if (len <= s.size() || fill.isEmpty())
        return resultText(ctx, s.left(len));
    QString padding;
    while (padding.size() < len - s.size())
        padding += fill;
    padding.truncate(len - s.size());
    resultText(ctx, left ? padding + s : s + padding);
}

void lpadFn(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    pad(ctx, argc, argv, true);
}
void rpadFn(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    pad(ctx, argc, argv, false);
}

// concat: the texts of the values that are not null, one after another, made in one buffer.
void concatFn(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    sqlite3_uint64 size = 0;
    for (int i = 0; i < argc; ++i) {
        if (sqlite3_value_type(argv[i]) != SQLITE_NULL) {
            sqlite3_value_text(argv[i]);
            size += sqlite3_uint64(sqlite3_value_bytes(argv[i]));
        }
    }
    char small[1024];
    char *out = size < sizeof small ? small : static_cast<char *>(sqlite3_malloc64(size + 1));
    if (!out)
        return sqlite3_result_error_nomem(ctx);
    char *p = out;
    for (int i = 0; i < argc; ++i) {
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL)
            continue;
        const auto *t = sqlite3_value_text(argv[i]);
        const int bytes = sqlite3_value_bytes(argv[i]);
        if (t && bytes > 0)
            std::memcpy(p, t, size_t(bytes));
        p += bytes;
    }
    resultUtf8(ctx, out, qsizetype(size), out == small ? SQLITE_TRANSIENT : sqlite3_free);
}

bool isNumber(sqlite3_value *v) {
    const int t = sqlite3_value_type(v);
    return t == SQLITE_INTEGER || t == SQLITE_FLOAT;
}

int compareValues(sqlite3_value *a, sqlite3_value *b) {
    if (isNumber(a) && isNumber(b)) {
        const double x = sqlite3_value_double(a), y = sqlite3_value_double(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    return text(a).compare(text(b));
}

// greatest/least skip NULLs, as PostgreSQL does.
void extreme(sqlite3_context *ctx, int argc, sqlite3_value **argv, int sign) {
    sqlite3_value *best = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL)
            continue;
        if (!best || compareValues(argv[i], best) * sign > 0)
            best = argv[i];
    }
    if (best)
        sqlite3_result_value(ctx, best);
    else
        sqlite3_result_null(ctx);
}

void greatestFn(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    extreme(ctx, argc, argv, 1);
}
void leastFn(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    extreme(ctx, argc, argv, -1);
}

void strposFn(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    if (anyNull(argc, argv))
        return sqlite3_result_null(ctx);
    sqlite3_result_int64(ctx, text(argv[0]).indexOf(text(argv[1])) + 1);
}

void truncFn(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    if (anyNull(argc, argv))
        return sqlite3_result_null(ctx);
    if (sqlite3_value_type(argv[0]) == SQLITE_INTEGER && argc == 1)
        return sqlite3_result_int64(ctx, sqlite3_value_int64(argv[0]));
    const double x = sqlite3_value_double(argv[0]);
    const int digits = argc > 1 ? sqlite3_value_int(argv[1]) : 0;
    const double scale = std::pow(10.0, digits);
    const double r = std::trunc(x * scale) / scale;
    if (digits <= 0 && std::fabs(r) < 9e18)
        return sqlite3_result_int64(ctx, sqlite3_int64(r));
    sqlite3_result_double(ctx, r);
}

// date_trunc('day'|'month'|'year', date text) on the stored 'YYYY-MM-DD HH:MM:SS' form.
void dateTruncFn(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    if (anyNull(argc, argv))
        return sqlite3_result_null(ctx);
    const QString unit = text(argv[0]).toLower();
    const QString d = text(argv[1]);
    if (d.size() < 10)
        return sqlite3_result_null(ctx);
    if (unit == u"year")
        return resultText(ctx, d.left(4) + QStringLiteral("-01-01 00:00:00"));
    if (unit == u"month")
        return resultText(ctx, d.left(7) + QStringLiteral("-01 00:00:00"));
    if (unit == u"day")
        return resultText(ctx, d.left(10) + QStringLiteral(" 00:00:00"));
    sqlite3_result_error(ctx, "date_trunc: unit must be day, month or year", -1);
}

} // namespace

// The draws the nextval function keeps for one connection: per attached schema, in the order of
// the database list, the prepared increment of its DBL_SEQUENCES.
struct SequenceStatements {
    QList<QPair<QByteArray, sqlite3_stmt *>> draws;
    bool loaded = false;
    void finalize() {
        for (auto &d : draws)
            sqlite3_finalize(d.second);
        draws.clear();
        loaded = false;
    }
    void load(sqlite3 *db) {
        finalize();
        sqlite3_stmt *list = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA database_list", -1, &list, nullptr) == SQLITE_OK) {
            while (sqlite3_step(list) == SQLITE_ROW) {
                const QByteArray schema =
                    reinterpret_cast<const char *>(sqlite3_column_text(list, 1));
                if (schema == "temp")
                    continue;
                const QByteArray sql =
                    "UPDATE \"" + schema +
                    "\".DBL_SEQUENCES SET VALUE = VALUE + 1 WHERE NAME = ?1 RETURNING VALUE";
                sqlite3_stmt *stmt = nullptr;
                if (sqlite3_prepare_v3(db, sql.constData(), -1, SQLITE_PREPARE_PERSISTENT, &stmt,
                                       nullptr) != SQLITE_OK) {
                    sqlite3_finalize(stmt);
                    continue;
                }
                draws.append({schema, stmt});
            }
        }
        sqlite3_finalize(list);
        loaded = true;
    }
};

void finalizeSequenceStatements(SequenceStatements *statements) {
    if (statements)
        statements->finalize();
}

namespace {

// The value drawn from the first schema that has the sequence; false when none has it.
bool drawSequence(SequenceStatements &st, const QByteArray &name, sqlite3_int64 &value) {
    for (const auto &[schema, stmt] : st.draws) {
        sqlite3_bind_text(stmt, 1, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        const bool found = sqlite3_step(stmt) == SQLITE_ROW;
        value = found ? sqlite3_column_int64(stmt, 0) : 0;
        while (found && sqlite3_step(stmt) == SQLITE_ROW) {
        }
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (found)
            return true;
    }
    return false;
}

// nextval('SEQUENCE_X'): the next value of a sequence kept in DBL_SEQUENCES of the attached
// database that holds it; the default of keys that the database gives. The draws are prepared
// once per connection; a sequence not found reads the database list again (a later attach).
void nextvalFn(sqlite3_context *ctx, int, sqlite3_value **argv) {
    sqlite3 *db = sqlite3_context_db_handle(ctx);
    auto &st = *static_cast<SequenceStatements *>(sqlite3_user_data(ctx));
    const QByteArray name = text(argv[0]).toUpper().toUtf8();
    const bool fresh = !st.loaded;
    if (fresh)
        st.load(db);
    sqlite3_int64 value = 0;
    if (drawSequence(st, name, value))
        return sqlite3_result_int64(ctx, value);
    if (!fresh) {
        st.load(db);
        if (drawSequence(st, name, value))
            return sqlite3_result_int64(ctx, value);
    }
    const QByteArray error = "nextval: no sequence " + name;
    sqlite3_result_error(ctx, error.constData(), -1);
}

// to_char for the masks of the exchange records: numbers by a mask of 9s with either a decimal
// point or V (the value scaled by the 9s after it), a sign slot in front and '#' on overflow;
// dates by YYYY, MM, DD, HH24, MI and SS between literal characters.
QString numberToChar(double value, const QString &mask) {
    const qsizetype v = mask.indexOf(QLatin1Char('V'));
    const qsizetype dot = mask.indexOf(QLatin1Char('.'));
    const qsizetype intDigits = v >= 0 ? v : dot >= 0 ? dot : mask.size();
    const qsizetype fracDigits = v >= 0     ? mask.size() - v - 1
                                 : dot >= 0 ? mask.size() - dot - 1
                                            : 0;
    const qsizetype width = mask.size() + 1 - (v >= 0 ? 1 : 0);
    // An overflow keeps the sign slot: "-" for a negative value.
    const QString sign = value < 0 ? QStringLiteral("-") : QStringLiteral(" ");
    QString body;
    if (v >= 0) {
        const double scaled = std::round(std::fabs(value) * std::pow(10.0, double(fracDigits)));
        body = QString::number(scaled, 'f', 0);
        if (body.size() > intDigits + fracDigits)
            return sign + QString(intDigits + fracDigits, QLatin1Char('#'));
    } else {
        body = QString::number(std::fabs(value), 'f', int(fracDigits));
        qsizetype point = body.indexOf(QLatin1Char('.'));
        if (point < 0)
            point = body.size();
        if (point > intDigits)
            return sign + QString(intDigits, QLatin1Char('#')) +
                   (dot >= 0 ? QStringLiteral(".") + QString(fracDigits, QLatin1Char('#'))
                             : QString());
        if (body.startsWith(QLatin1String("0.")))
            body.remove(0, 1); // no leading zero before the point
    }
    if (value < 0 && body.contains(QRegularExpression(QStringLiteral("[1-9]"))))
        body.prepend(QLatin1Char('-'));
    return body.rightJustified(width, QLatin1Char(' '));
}

// The number of the digits at the position, or -1 when one of them is not a digit.
int digitsAt(const QString &t, qsizetype pos, int count) {
    if (pos + count > t.size())
        return -1;
    int v = 0;
    for (qsizetype i = pos; i < pos + count; ++i) {
        const char16_t ch = t.at(i).unicode();
        if (ch < u'0' || ch > u'9')
            return -1;
        v = v * 10 + (ch - u'0');
    }
    return v;
}

QString twoDigits(int v) {
    const QChar d[2] = {QChar(u'0' + v / 10 % 10), QChar(u'0' + v % 10)};
    return QString(d, 2);
}

// A stored date "yyyy-mm-dd" with an optional time " hh:mi:ss" (or "T" between), by the mask;
// a time that does not read is midnight; empty when the date does not read.
QString dateToChar(const QString &stored, const QString &mask) {
    const QString t = stored.trimmed();
    const int y = digitsAt(t, 0, 4), m = digitsAt(t, 5, 2), d = digitsAt(t, 8, 2);
    if (y < 0 || m < 0 || d < 0 || t.at(4) != u'-' || t.at(7) != u'-' || !QDate::isValid(y, m, d))
        return {};
    int h = 0, mi = 0, sec = 0;
    if (t.size() >= 19 && (t.at(10) == u' ' || t.at(10) == u'T') && t.at(13) == u':' &&
        t.at(16) == u':') {
        h = digitsAt(t, 11, 2);
        mi = digitsAt(t, 14, 2);
        sec = digitsAt(t, 17, 2);
        if (h < 0 || mi < 0 || sec < 0 || !QTime::isValid(h, mi, sec))
            h = mi = sec = 0;
    }
    QString out = mask;
    out.replace(QLatin1String("YYYY"), QString::number(y).rightJustified(4, u'0'));
    out.replace(QLatin1String("HH24"), twoDigits(h));
    out.replace(QLatin1String("MM"), twoDigits(m));
    out.replace(QLatin1String("DD"), twoDigits(d));
    out.replace(QLatin1String("MI"), twoDigits(mi));
    out.replace(QLatin1String("SS"), twoDigits(sec));
    return out;
}

// The masks of every record, without leaving UTF-8: amounts by 9s around a V, and stored
// dates by the date masks, both in plain ASCII. Each gives the text numberToChar or dateToChar
// gives, into out (room for 64 bytes); false sends the value to them instead.
bool isAscii(const unsigned char *p, int bytes) {
    for (int i = 0; i < bytes; ++i)
        if (p[i] >= 0x80)
            return false;
    return true;
}

bool amountToChar(double value, const unsigned char *mask, int maskBytes, char *out, int &size) {
    int v = -1;
    for (int i = 0; i < maskBytes; ++i) {
        if (mask[i] == 'V' && v < 0)
            v = i;
        else if (mask[i] != '9')
            return false;
    }
    if (v < 0 || maskBytes > 40)
        return false;
    const int digits = maskBytes - 1;
    const double scaled = std::round(std::fabs(value) * std::pow(10.0, double(digits - v)));
    if (!(scaled < 1e18))
        return false;
    char body[24];
    int n = 0;
    for (auto u = static_cast<unsigned long long>(scaled); n == 0 || u > 0; u /= 10)
        body[n++] = char('0' + u % 10);
    size = maskBytes;
    if (n > digits) {
        out[0] = ' ';
        std::memset(out + 1, '#', size_t(digits));
        return true;
    }
    // A zero amount has no sign; the digits are written last to first.
    const bool minus = value < 0 && !(n == 1 && body[0] == '0');
    const int used = n + (minus ? 1 : 0);
    std::memset(out, ' ', size_t(size - used));
    char *p = out + size - used;
    if (minus)
        *p++ = '-';
    while (n > 0)
        *p++ = body[--n];
    return true;
}

// A date: false when the value or mask is not plain ASCII (null is then answered by out's
// size -1 when the value is no date).
bool storedDateToChar(const unsigned char *value, int bytes, const unsigned char *mask,
                      int maskBytes, char *out, int &size) {
    if (maskBytes > 64 || !isAscii(value, bytes) || !isAscii(mask, maskBytes))
        return false;
    auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (bytes > 0 && space(value[0])) {
        ++value;
        --bytes;
    }
    while (bytes > 0 && space(value[bytes - 1]))
        --bytes;
    auto digits = [&](int pos, int count) {
        if (pos + count > bytes)
            return -1;
        int x = 0;
        for (int i = pos; i < pos + count; ++i) {
            if (value[i] < '0' || value[i] > '9')
                return -1;
            x = x * 10 + (value[i] - '0');
        }
        return x;
    };
    const int y = digits(0, 4), m = digits(5, 2), d = digits(8, 2);
    if (y < 0 || m < 0 || d < 0 || value[4] != '-' || value[7] != '-' || !QDate::isValid(y, m, d)) {
        size = -1;
        return true;
    }
    int h = 0, mi = 0, sec = 0;
    if (bytes >= 19 && (value[10] == ' ' || value[10] == 'T') && value[13] == ':' &&
        value[16] == ':') {
        h = digits(11, 2);
        mi = digits(14, 2);
        sec = digits(17, 2);
        if (h < 0 || mi < 0 || sec < 0 || !QTime::isValid(h, mi, sec))
            h = mi = sec = 0;
    }
    // One pass over the mask; at one place the parts are tried in this order (MM before MI),
    // which gives what replacing each part throughout, one part after another, gives.
    auto two = [](int x, char *to) {
        to[0] = char('0' + x / 10 % 10);
        to[1] = char('0' + x % 10);
    };
    auto at = [&](int i, const char *part, int n) {
        return i + n <= maskBytes && std::memcmp(mask + i, part, size_t(n)) == 0;
    };
    size = 0;
    for (int i = 0; i < maskBytes;) {
        if (at(i, "YYYY", 4)) {
            two(y / 100, out + size);
            two(y % 100, out + size + 2);
            size += 4;
            i += 4;
            continue;
        }
        int x = -1;
        if (at(i, "HH24", 4)) {
            x = h;
            i += 2;
        } else if (at(i, "MM", 2))
            x = m;
        else if (at(i, "DD", 2))
            x = d;
        else if (at(i, "MI", 2))
            x = mi;
        else if (at(i, "SS", 2))
            x = sec;
        if (x < 0) {
            out[size++] = char(mask[i++]);
            continue;
        }
        two(x, out + size);
        size += 2;
        i += 2;
    }
    if (size == 0)
        size = -1;
    return true;
}

void toCharFn(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    if (anyNull(argc, argv))
        return sqlite3_result_null(ctx);
    const int type = sqlite3_value_type(argv[0]);
    const auto *maskRaw = sqlite3_value_text(argv[1]);
    const int maskBytes = sqlite3_value_bytes(argv[1]);
    char out[65];
    int size = 0;
    if (maskRaw && maskBytes > 0 && maskRaw[0] == '9') {
        if (type != SQLITE_TEXT &&
            amountToChar(sqlite3_value_double(argv[0]), maskRaw, maskBytes, out, size))
            return resultUtf8(ctx, out, size, SQLITE_TRANSIENT);
    } else if (maskRaw && type == SQLITE_TEXT) {
        const auto *value = sqlite3_value_text(argv[0]);
        if (value &&
            storedDateToChar(value, sqlite3_value_bytes(argv[0]), maskRaw, maskBytes, out, size)) {
            if (size < 0)
                return sqlite3_result_null(ctx);
            return resultUtf8(ctx, out, size, SQLITE_TRANSIENT);
        }
    }
    const QString mask = text(argv[1]);
    const bool numeric = !mask.isEmpty() && (mask[0] == QLatin1Char('9'));
    if (numeric) {
        const double value =
            type == SQLITE_TEXT ? text(argv[0]).toDouble() : sqlite3_value_double(argv[0]);
        return resultText(ctx, numberToChar(value, mask));
    }
    const QString out16 = dateToChar(text(argv[0]), mask);
    if (out16.isEmpty())
        return sqlite3_result_null(ctx);
    resultText(ctx, out16);
}

// string_agg(value, separator): the non-null values joined by the separator in the order the
// rows come, null when there is none, as PostgreSQL's aggregate.
struct StringAgg {
    QByteArray *text;
};

void stringAggStep(sqlite3_context *ctx, int, sqlite3_value **argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL)
        return;
    auto *agg = static_cast<StringAgg *>(sqlite3_aggregate_context(ctx, sizeof(StringAgg)));
    if (!agg)
        return sqlite3_result_error_nomem(ctx);
    if (!agg->text)
        agg->text = new QByteArray;
    else if (sqlite3_value_type(argv[1]) != SQLITE_NULL)
        agg->text->append(reinterpret_cast<const char *>(sqlite3_value_text(argv[1])),
                          sqlite3_value_bytes(argv[1]));
    agg->text->append(reinterpret_cast<const char *>(sqlite3_value_text(argv[0])),
                      sqlite3_value_bytes(argv[0]));
}

void stringAggFinal(sqlite3_context *ctx) {
    auto *agg = static_cast<StringAgg *>(sqlite3_aggregate_context(ctx, 0));
    if (!agg || !agg->text)
        return sqlite3_result_null(ctx);
    sqlite3_result_text(ctx, agg->text->constData(), int(agg->text->size()), SQLITE_TRANSIENT);
    delete agg->text;
    agg->text = nullptr;
}

using Fn = void (*)(sqlite3_context *, int, sqlite3_value **);

void add(sqlite3 *db, const char *name, int args, Fn fn) {
    sqlite3_create_function_v2(db, name, args, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, fn,
                               nullptr, nullptr, nullptr);
}

} // namespace

SequenceStatements *registerSqliteFunctions(sqlite3 *db) {
    add(db, "upper", 1, upperFn);
    add(db, "lower", 1, lowerFn);
    add(db, "lpad", 2, lpadFn);
    add(db, "lpad", 3, lpadFn);
    add(db, "rpad", 2, rpadFn);
    add(db, "rpad", 3, rpadFn);
    add(db, "concat", -1, concatFn);
    add(db, "greatest", -1, greatestFn);
    add(db, "least", -1, leastFn);
    add(db, "strpos", 2, strposFn);
    add(db, "trunc", 1, truncFn);
    add(db, "trunc", 2, truncFn);
    add(db, "date_trunc", 2, dateTruncFn);
    add(db, "to_char", 2, toCharFn);
    sqlite3_create_function_v2(db, "string_agg", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                               nullptr, stringAggStep, stringAggFinal, nullptr);
    auto *sequences = new SequenceStatements;
    sqlite3_create_function_v2(db, "nextval", 1, SQLITE_UTF8, sequences, nextvalFn, nullptr,
                               nullptr,
                               [](void *p) { delete static_cast<SequenceStatements *>(p); });
    return sequences;
}

} // namespace db::detail
