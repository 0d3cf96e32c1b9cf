// Writers and readers of the fixed-width fields that travel between installations.
#include "fieldcodec.h"

#include "core/core.h"

#include <algorithm>
#include <charconv>

namespace fieldbytes {

namespace {

[[noreturn]] void refuse(const QString &value, int width) {
    throw AppError(
        QStringLiteral("Значение %1 не помещается в поле шириной %2").arg(value).arg(width));
}

// Right-aligns the digits in exactly width bytes, blanks on the left.
bool placeRight(char *out, int width, const char *digits, qsizetype length) {
    if (length > width)
        return false;
    std::memset(out, ' ', size_t(width - length));
    std::memcpy(out + (width - length), digits, size_t(length));
    return true;
}

qsizetype codePointCount(const QString &text) {
    qsizetype n = text.size();
    for (qsizetype i = 1; i < text.size(); ++i) {
        if (text[i].isLowSurrogate() && text[i - 1].isHighSurrogate())
            --n;
    }
    return n;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Digits with at most one point between them, fifteen digits at most in all: the whole number
// they make divided by the power of ten of the decimals, which rounds exactly as reading the
// decimal text does. False for any other text.
bool parsePlainDecimal(const char *p, const char *end, double &value) {
    static constexpr double powers[] = {1,   10,  100,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const bool negative = p != end && *p == '-';
    if (negative)
        ++p;
    quint64 whole = 0;
    int digits = 0, decimals = -1;
    for (; p != end; ++p) {
        if (*p == '.' && decimals < 0) {
            decimals = 0;
            continue;
        }
        if (*p < '0' || *p > '9' || ++digits > 15)
            return false;
        whole = whole * 10 + quint64(*p - '0');
        if (decimals >= 0)
            ++decimals;
    }
    if (digits == 0)
        return false;
    const double magnitude = double(whole) / powers[decimals > 0 ? decimals : 0];
    value = negative ? -magnitude : magnitude;
    return true;
}

} // namespace

// The refusals of numbers make their text out of the writers' way, so that a writer keeps no
// frame for it.
[[noreturn]] Q_NEVER_INLINE void refuseNumber(qint64 value, int width) {
    refuse(QString::number(value), width);
}

[[noreturn]] Q_NEVER_INLINE void refuseReal(double value) {
    refuse(QString::number(value, 'g', 17), 20);
}

[[noreturn]] Q_NEVER_INLINE void refuseJulianDay(qint64 julianDay) {
    refuse(QDate::fromJulianDay(julianDay).toString(Qt::ISODate), 10);
}

Q_NEVER_INLINE bool formatFixedInGeneral(char *out, int width, double value, int decimals) {
    if (!std::isfinite(value) || std::fabs(value) >= 1e21)
        return false;
    char digits[64];
    const auto result =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc())
        return false;
    return placeRight(out, width, digits, result.ptr - digits);
}

// A real number as the writer's "%20.6lf" or the database's fixed format gives it; 0 for a text
// that is no number. The decimal point is taken as "." whatever the locale.
double parseReal(const char *p, qsizetype n) {
    auto isSpace = [](char c) { return uchar(c) <= 32; };
    const qsizetype blanks = leadingBlanks(p, n);
    p += blanks;
    n -= blanks;
    while (n > 0 && isSpace(*p)) {
        ++p;
        --n;
    }
    while (n > 0 && isSpace(p[n - 1]))
        --n;
    if (n > 0 && *p == '+' && (n == 1 || p[1] != '-')) {
        ++p;
        --n;
    }
    double value = 0;
    if (parsePlainDecimal(p, p + n, value))
        return value;
    const auto result = std::from_chars(p, p + n, value);
    if (n == 0 || result.ec != std::errc() || result.ptr != p + n || !std::isfinite(value))
        return 0;
    return value;
}

// The writer's own "%20.6lf" form read in place: blanks, maybe a "-", up to nine digits, the
// point's place at offset 13 (whatever stands there), six digits. It gives what parseReal gives
// that text; false for any other text.
bool parseWrittenFloat20(const char *p, double &value) {
    int i = int(leadingBlanks(p, 13));
    const bool negative = i < 13 && p[i] == '-';
    if (negative)
        ++i;
    if (13 - i > 9)
        return false;
    quint64 whole = 0;
    for (const int end : {13, 20}) {
        for (; i < end; ++i) {
            const unsigned digit = unsigned(uchar(p[i])) - '0';
            if (digit > 9)
                return false;
            whole = whole * 10 + digit;
        }
        ++i; // the point
    }
    const double magnitude = double(whole) / 1e6;
    value = negative ? -magnitude : magnitude;
    return true;
}

void readFloat20Text(const char *p, double &value) {
    if (parseWrittenFloat20(p, value))
        return;
    char text[20];
    std::memcpy(text, p, sizeof text);
    text[13] = '.';
    value = parseReal(text, sizeof text);
}

} // namespace fieldbytes

using namespace fieldbytes;

char *PutString(char *pos, const QByteArray &text, int width) {
    return placeText(pos, text, width);
}

char *PutInt9(char *pos, qint32 value) {
    return fieldsAt(pos, [value](FieldPlace &place) { appendInt<9>(place, value); });
}

char *PutHex8(char *pos, quint32 value) {
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 7; i >= 0; --i) {
        pos[i] = digits[value & 0xF];
        value >>= 4;
    }
    return pos + 8;
}

QString &AppendDigit(QString &text, qint32 value) {
    return appendDigit(text, value);
}

QByteArray &AppendDigit(QByteArray &bytes, qint32 value) {
    RecordWriter(bytes, 1).digit(value);
    return bytes;
}

QString &AppendInt5(QString &text, qint32 value) {
    appendInt<5>(text, value);
    return text;
}

QByteArray &AppendInt5(QByteArray &bytes, qint32 value) {
    RecordWriter(bytes, 5).int5(value);
    return bytes;
}

QString &AppendInt9(QString &text, qint32 value) {
    appendInt<9>(text, value);
    return text;
}

QByteArray &AppendInt9(QByteArray &bytes, qint32 value) {
    RecordWriter(bytes, 9).int9(value);
    return bytes;
}

QString &AppendNum20(QString &text, double value) {
    appendFixed<0>(text, value);
    return text;
}

QByteArray &AppendNum20(QByteArray &bytes, double value) {
    RecordWriter(bytes, 20).num20(value);
    return bytes;
}

QString &AppendFloat20(QString &text, double value) {
    appendFixed<6>(text, value);
    return text;
}

QByteArray &AppendFloat20(QByteArray &bytes, double value) {
    RecordWriter(bytes, 20).float20(value);
    return bytes;
}

QString &AppendDate(QString &text, const QDate &date) {
    return appendDate(text, date);
}

QByteArray &AppendDate(QByteArray &bytes, const QDate &date) {
    RecordWriter(bytes, 10).date(date);
    return bytes;
}

QString &AppendTime(QString &text, const QTime &time) {
    return appendTime(text, time);
}

QByteArray &AppendTime(QByteArray &bytes, const QTime &time) {
    RecordWriter(bytes, 8).time(time);
    return bytes;
}

QString &AppendDateTime(QString &text, const QDateTime &dateTime) {
    return appendDateTime(text, dateTime);
}

QByteArray &AppendDateTime(QByteArray &bytes, const QDateTime &dateTime) {
    RecordWriter(bytes, 18).dateTime(dateTime);
    return bytes;
}

QString &AppendLenString(QString &text, const QString &value) {
    const qsizetype length = codePointCount(value);
    if (length > 99999)
        refuseNumber(length, 5);
    AppendInt5(text, qint32(length));
    text.append(value);
    return text;
}

QByteArray &AppendLenString(QByteArray &bytes, const QString &value) {
    RecordWriter(bytes, 5 + value.size()).lenString(value);
    return bytes;
}

// Room for width more bytes behind the fields written: the buffer's own, or more of it.
void RecordWriter::widen(qsizetype width) {
    QByteArray::DataPointer &d = bytes_.data_ptr();
    const qsizetype size = pos_ ? pos_ - d.data() : d.size;
    d.size = size;
    bytes_.reserve(std::max({size + width, 2 * size, qsizetype(1)})); // room for the zero behind
    pos_ = d.data() + size;
    end_ = pos_ + d.freeSpaceAtEnd();
}

bool GetHex8(FieldCursor &cursor, quint32 &value) {
    return readField(cursor, 8, value, [](const char *p, quint32 &v) {
        quint32 result = 0;
        for (int i = 0; i < 8; ++i) {
            const int digit = hexDigit(p[i]);
            if (digit < 0)
                return false;
            result = result << 4 | quint32(digit);
        }
        v = result;
        return true;
    });
}

bool GetDateTime(FieldCursor &cursor, QDateTime &value) {
    QDate date;
    QTime time;
    if (!cursor.has(18) || !GetDate(cursor, date))
        return false;
    if (!GetTime(cursor, time))
        return false;                       // the date stays read: callers abandon the record
    value = QDateTime(date, time, Qt::UTC); // wall clock: no daylight-saving gap to fall into
    return true;
}

bool GetOemText(FieldCursor &cursor, int width, QByteArray &value) {
    return readField(cursor, width, value, [width](const char *p, QByteArray &v) {
        v = TrimmedFixedField(p, width);
        return true;
    });
}
