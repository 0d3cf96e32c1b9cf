// Values written in PostgreSQL COPY's text form: texts escaped, numbers, amounts and date-times
// as the text their columns read.
#include "copytext.h"

#include "sessionstate.h"
#include "sqltext.h"

#include <QStringEncoder>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#include <charconv>
#include <cmath>
#include <cstring>

namespace db {

using detail::dateBytes;
using detail::DateBytesMax;
using detail::integerValue;
using detail::realValue;
using detail::ValueKind;
using detail::valueKind;

namespace {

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
bool appendEncoded(CopyText &data, QStringView s) {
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
bool appendText(CopyText &data, QStringView s) {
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
bool appendUtf8(CopyText &data, QUtf8StringView s) {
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
void appendHex(CopyText &data, const QByteArray &bytes) {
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

void CopyText::grow(qsizetype least) {
    bytes_.resize(qMax(least, 2 * room_ + 4096));
    base_ = bytes_.data();
    room_ = bytes_.size();
}

void CopyText::null(bool tab) {
    char *out = room(3);
    if (tab)
        *out++ = '\t';
    *out++ = '\\';
    *out++ = 'N';
    commit(out);
}

bool CopyText::whole(qint64 v, CopyColumn column, bool tab) {
    if (column != CopyColumn::Integer && column != CopyColumn::Numeric &&
        column != CopyColumn::Float && column != CopyColumn::Text)
        return false;
    // Written in place: a tab and at most 20 characters.
    char *out = room(21);
    if (tab)
        *out++ = '\t';
    commit(std::to_chars(out, out + 20, v).ptr);
    return true;
}

bool CopyText::real(double d, CopyColumn column, bool tab) {
    if (!std::isfinite(d))
        return false;
    char buf[40];
    buf[0] = '\t';
    char *const from = buf + (tab ? 1 : 0);
    char *const end = buf + sizeof buf;
    if (column == CopyColumn::Numeric || column == CopyColumn::Float) {
        put(buf, std::to_chars(from, end, d).ptr - buf);
        return true;
    }
    // A whole number goes into an integer column as its digits; a fraction would be rounded.
    if (column != CopyColumn::Integer || d != std::trunc(d) || std::fabs(d) >= 0x1p63)
        return false;
    put(buf, std::to_chars(from, end, qint64(d)).ptr - buf);
    return true;
}

// An amount in hundredths as its digits with the fraction's trailing zeros left out: the value
// its real (whole / 100.0) writes, without a conversion of the real. Past 2^53 hundredths the
// real is not the amount, and goes as real() writes it.
bool CopyText::hundredths(qint64 v, CopyColumn column, bool tab) {
    constexpr qint64 exact = qint64(1) << 53;
    if (v >= exact || v <= -exact)
        return real(double(v) / 100.0, column, tab);
    if (column == CopyColumn::Integer) {
        if (v % 100 != 0)
            return false; // a fraction would be rounded
        return whole(v / 100, column, tab);
    }
    if (column != CopyColumn::Numeric && column != CopyColumn::Float)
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
    put(buf, out - buf);
    return true;
}

bool CopyText::digits(QByteArrayView text, qint64 v, CopyColumn column, bool tab) {
    if (column != CopyColumn::Integer && column != CopyColumn::Numeric &&
        column != CopyColumn::Float && column != CopyColumn::Text)
        return false;
    // Digits with a zero ahead, or a minus before a zero, are not the number's own text.
    const qsizetype from = text.size() > 0 && text[0] == '-' ? 1 : 0;
    if (text.size() == from || (text[from] == '0' && (from == 1 || text.size() > 1)))
        return whole(v, column, tab);
    char *out = room(text.size() + 1);
    if (tab)
        *out++ = '\t';
    std::memcpy(out, text.data(), size_t(text.size()));
    commit(out + text.size());
    return true;
}

bool CopyText::text(QStringView s, bool tab) {
    if (s.isEmpty()) {
        null(tab);
        return true;
    }
    // An untyped parameter is read by the column's input, as COPY reads the text.
    if (tab)
        put("\t", 1);
    return appendText(*this, s);
}

bool CopyText::utf8(QUtf8StringView s, bool tab) {
    if (s.isEmpty()) {
        null(tab);
        return true;
    }
    if (tab)
        put("\t", 1);
    return appendUtf8(*this, s);
}

bool CopyText::keptDateTime(const QDateTime &dt, CopyColumn column, bool tab, CopyDate &date) {
    if (&dt != date.at || date.bytes == 0 || column != CopyColumn::Timestamp) {
        const bool written = dateTime(dt, column, tab, date);
        date.at = written && dt.isValid() && date.bytes > 0 &&
                          date.value.timeSpec() == dt.timeSpec() && date.value == dt
                      ? &dt
                      : nullptr;
        return written;
    }
    char *out = room(date.bytes + 1);
    if (tab)
        *out++ = '\t';
    std::memcpy(out, date.text, size_t(date.bytes));
    commit(out + date.bytes);
    return true;
}

bool CopyText::dateTime(const QDateTime &dt, CopyColumn column, bool tab, CopyDate &date) {
    if (!dt.isValid()) {
        null(tab);
        return true;
    }
    if (column != CopyColumn::Timestamp)
        return false;
    if (tab)
        put("\t", 1);
    // Rows mostly share their dates: a date-time's text is made once while it repeats.
    // Only a local or UTC one: the same moment in another zone or offset reads otherwise.
    static_assert(sizeof date.text >= DateBytesMax);
    const Qt::TimeSpec zone = dt.timeSpec();
    if (zone != Qt::LocalTime && zone != Qt::UTC) {
        char buf[DateBytesMax];
        put(buf, dateBytes(dt, buf));
        return true;
    }
    if (date.bytes == 0 || date.value.timeSpec() != zone || !(date.value == dt)) {
        date.at = nullptr;
        date.value = dt;
        date.bytes = dateBytes(dt, date.text);
    }
    put(date.text, date.bytes);
    return true;
}

// The value as the column's input reads it: the bound parameter's own text where the column
// reads that text into the same value as the parameter's type casts into it. A tab goes before
// every value but the row's first.
bool CopyText::value(const QVariant &v, CopyColumn column, bool tab, CopyDate &date) {
    const ValueKind kind = valueKind(v);
    switch (kind) {
    case ValueKind::Null:
        null(tab);
        return true;
    case ValueKind::Integer:
        return whole(integerValue(v), column, tab);
    case ValueKind::Real:
        return real(realValue(v), column, tab);
    case ValueKind::Text:
        if (v.typeId() == QMetaType::QString)
            return text(*static_cast<const QString *>(v.constData()), tab);
        return text(v.toString(), tab);
    case ValueKind::Date: {
        if (column != CopyColumn::Timestamp)
            return false;
        char buf[DateBytesMax + 1];
        buf[0] = '\t';
        char *const from = buf + (tab ? 1 : 0);
        put(buf, from - buf + dateBytes(*static_cast<const QDate *>(v.constData()), from));
        return true;
    }
    case ValueKind::DateTime:
        return dateTime(*static_cast<const QDateTime *>(v.constData()), column, tab, date);
    case ValueKind::Blob:
        if (column != CopyColumn::Bytea)
            return false;
        if (tab)
            put("\t", 1);
        appendHex(*this, *static_cast<const QByteArray *>(v.constData()));
        return true;
    }
    return false;
}

// The same for a RowValue: each kind as the QVariant toVariant() makes of it.
bool CopyText::value(const RowValue &v, CopyColumn column, bool tab, CopyDate &date) {
    switch (v.kind) {
    case RowValue::Null:
        null(tab);
        return true;
    case RowValue::Whole:
        return whole(v.whole, column, tab);
    case RowValue::Real:
        return real(v.real, column, tab);
    case RowValue::Hundredths:
        return hundredths(v.whole, column, tab);
    case RowValue::Text:
        return text(v.text, tab);
    case RowValue::Utf8:
        return utf8(v.utf8Text(), tab);
    case RowValue::DateTime:
        return dateTime(*v.dateTime, column, tab, date);
    case RowValue::Variant:
        return value(*v.variant, column, tab, date);
    }
    return false;
}

} // namespace db
