// Writers and readers of the fixed-width fields that travel between installations.
#include "fieldcodec.h"

#include "core/core.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace {

constexpr qint64 JulianDayOf1970 = 2440588;
constexpr qint64 MsecsPerDay = 86400000;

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

// Writes the digits of value backwards from end, never before begin; answers where they
// begin, or null when they do not fit.
char *digitsBackwards(char *begin, char *end, quint64 value) {
    do {
        if (end == begin)
            return nullptr;
        *--end = char('0' + value % 10);
        value /= 10;
    } while (value);
    return end;
}

// Fills the field with blanks in front of the number that ends it; false when there is no
// room for the sign.
bool padLeft(char *begin, char *p, bool negative) {
    if (!p || (negative && p == begin))
        return false;
    if (negative)
        *--p = '-';
    while (p != begin)
        *--p = ' ';
    return true;
}

// The number right-aligned in the width bytes at out (their content unset when it does not
// fit).
bool formatInt(char *out, int width, qint64 value) {
    const quint64 magnitude = value < 0 ? 0 - quint64(value) : quint64(value);
    return padLeft(out, digitsBackwards(out, out + width, magnitude), value < 0);
}

// printf "%<width>.<decimals>lf" without the locale: the point is always ".".
bool formatFixed(char *out, int width, double value, int decimals) {
    if (!std::isfinite(value) || std::fabs(value) >= 1e21)
        return false;
    // When value * 10^decimals comes out whole and below 2^52, the exact product lies within a
    // quarter of that whole number, so it is the correctly rounded one: its digits are the
    // field, without the general conversion.
    static constexpr double powers[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
    if (decimals >= 0 && decimals <= 6) {
        const double scaled = std::fabs(value * powers[decimals]);
        if (scaled < 0x1p52 && scaled == double(qint64(scaled)) && width > decimals + 1) {
            quint64 whole = quint64(scaled);
            char *p = out + width;
            for (int i = 0; i < decimals; ++i) {
                *--p = char('0' + whole % 10);
                whole /= 10;
            }
            if (decimals > 0)
                *--p = '.';
            return padLeft(out, digitsBackwards(out, p, whole), std::signbit(value));
        }
    }
    char digits[64];
    const auto result =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc())
        return false;
    return placeRight(out, width, digits, result.ptr - digits);
}

// Room for width more bytes at the end of the buffer, their content unset. While the buffer
// is its own and has the room (the writers' callers reserve it), it grows without a call into
// Qt; the byte after the end stays the zero a QByteArray keeps there.
char *grow(QByteArray &bytes, qsizetype width) {
    QByteArray::DataPointer &d = bytes.data_ptr();
    if (d.needsDetach() || d.freeSpaceAtEnd() < width) {
        bytes.resize(bytes.size() + width);
        return bytes.data() + bytes.size() - width;
    }
    char *room = d.data() + d.size;
    d.size += width;
    room[width] = '\0';
    return room;
}

// Puts a field of width bytes (ASCII, as every number and date field is) that make(char *)
// writes at the end of a byte buffer in code page 866, or of a text; false, the output
// unchanged, when make refuses the value.
template <typename Make> bool putField(QByteArray &bytes, int width, Make make) {
    char *room = grow(bytes, width);
    if (make(room))
        return true;
    bytes.truncate(bytes.size() - width);
    return false;
}
template <typename Make> bool putField(QString &text, int width, Make make) {
    char field[32];
    if (!make(field))
        return false;
    text.append(QLatin1String(field, width));
    return true;
}

template <typename Text> void appendInt(Text &text, int width, qint64 value) {
    if (!putField(text, width, [&](char *out) { return formatInt(out, width, value); }))
        refuse(QString::number(value), width);
}

template <typename Text> void appendFixed(Text &text, double value, int decimals) {
    if (!putField(text, 20, [&](char *out) { return formatFixed(out, 20, value, decimals); }))
        refuse(QString::number(value, 'g', 17), 20);
}

// Digits with leading zeros.
void putDigits(char *out, int width, int value) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = char('0' + value % 10);
        value /= 10;
    }
}

// Three numbers joined by a separator, the last two of two digits: "yyyy.mm.dd", "hh-nn-ss".
template <typename Text>
void appendParts(Text &text, int first, int firstWidth, int second, int third, char separator) {
    putField(text, firstWidth + 6, [&](char *field) {
        putDigits(field, firstWidth, first);
        field[firstWidth] = separator;
        putDigits(field + firstWidth + 1, 2, second);
        field[firstWidth + 3] = separator;
        putDigits(field + firstWidth + 4, 2, third);
        return true;
    });
}

template <typename Text> Text &appendDigit(Text &text, qint32 value) {
    if (value < 0)
        refuse(QString::number(value), 1);
    putField(text, 1, [value](char *out) {
        *out = char('0' + value % 10);
        return true;
    });
    return text;
}

// The proleptic Gregorian date (QDate's calendar) of a Julian day; year 0 stands for 1 BC.
void civilFromJulian(qint64 julianDay, int &year, int &month, int &day) {
    const qint64 z = julianDay - JulianDayOf1970 + 719468; // days from 0000-03-01
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    // Within an era every quantity is small and not negative: 32-bit unsigned arithmetic.
    const quint32 dayOfEra = quint32(z - era * 146097);
    const quint32 yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const quint32 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const quint32 monthFromMarch = (5 * dayOfYear + 2) / 153;
    day = int(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    month = int(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    year = int(qint64(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0));
}

template <typename Text> Text &appendJulianDay(Text &text, qint64 julianDay) {
    int year, month, day;
    civilFromJulian(julianDay, year, month, day);
    if (year < 1 || year > 9999)
        refuse(QDate::fromJulianDay(julianDay).toString(Qt::ISODate), 10);
    appendParts(text, year, 4, month, day, '.');
    return text;
}

template <typename Text> Text &appendMsecsOfDay(Text &text, qint64 msecs) {
    const int seconds = int(msecs / 1000);
    appendParts(text, seconds / 3600, 2, seconds / 60 % 60, seconds % 60, '-');
    return text;
}

template <typename Text> Text &appendDate(Text &text, const QDate &date) {
    return appendJulianDay(text, (date.isValid() ? date : QDate(1899, 12, 30)).toJulianDay());
}

template <typename Text> Text &appendTime(Text &text, const QTime &time) {
    return appendMsecsOfDay(text, time.isValid() ? time.msecsSinceStartOfDay() : 0);
}

// A wall-clock value (UTC spec, as the database layer gives them) is split without the time
// zone machinery; any other spec through its own date and time.
template <typename Text> Text &appendDateTime(Text &text, const QDateTime &dateTime) {
    if (!dateTime.isValid())
        return appendTime(appendDate(text, QDate()), QTime());
    if (dateTime.timeSpec() == Qt::UTC) {
        const qint64 msecs = dateTime.toMSecsSinceEpoch();
        const qint64 days = msecs >= 0 ? msecs / MsecsPerDay : (msecs + 1) / MsecsPerDay - 1;
        appendJulianDay(text, days + JulianDayOf1970);
        return appendMsecsOfDay(text, msecs - days * MsecsPerDay);
    }
    return appendTime(appendDate(text, dateTime.date()), dateTime.time());
}

qsizetype codePointCount(const QString &text) {
    qsizetype n = text.size();
    for (qsizetype i = 1; i < text.size(); ++i) {
        if (text[i].isLowSurrogate() && text[i - 1].isHighSurrogate())
            --n;
    }
    return n;
}

// Blanks, and one "-" for the sign, count as "0" until the first non-zero digit; after it
// only digits are accepted.
template <typename T> bool readDecimal(const char *p, int width, T &out) {
    T value = 0;
    bool negative = false;
    for (int i = 0; i < width; ++i) {
        const char c = p[i];
        if (value == 0 && (c == ' ' || c == '-')) {
            negative = negative || c == '-';
            continue;
        }
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    out = negative ? -value : value;
    return true;
}

// A part of a date or time: digits only.
bool readUnsigned(const char *p, int width, int &out) {
    out = 0;
    for (int i = 0; i < width; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        out = out * 10 + (p[i] - '0');
    }
    return true;
}

// The reverse of appendParts; every part must be all digits.
bool readParts(const char *p, int firstWidth, char separator, int &first, int &second, int &third) {
    return p[firstWidth] == separator && p[firstWidth + 3] == separator &&
           readUnsigned(p, firstWidth, first) && readUnsigned(p + firstWidth + 1, 2, second) &&
           readUnsigned(p + firstWidth + 4, 2, third);
}

bool isLeapYear(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The Julian day of a proleptic Gregorian date of the years 1..9999 (the reverse of
// civilFromJulian).
qint64 julianFromCivil(int year, int month, int day) {
    const int y = month <= 2 ? year - 1 : year;
    const int era = y / 400;
    const int yearOfEra = y - era * 400;
    const int dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return qint64(era) * 146097 + dayOfEra - 719468 + JulianDayOf1970;
}

bool parseDate(const char *p, QDate &value) {
    static constexpr int days[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int year, month, day;
    if (!readParts(p, 4, '.', year, month, day) || year < 1 || month < 1 || month > 12 || day < 1 ||
        day > days[month] + (month == 2 && isLeapYear(year) ? 1 : 0))
        return false;
    value = QDate::fromJulianDay(julianFromCivil(year, month, day));
    return true;
}

bool parseTime(const char *p, QTime &value) {
    int hour, minute, second;
    if (!readParts(p, 2, '-', hour, minute, second) || hour > 23 || minute > 59 || second > 59)
        return false;
    value = QTime::fromMSecsSinceStartOfDay(((hour * 60 + minute) * 60 + second) * 1000);
    return true;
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

// A real number as the writer's "%20.6lf" or the database's fixed format gives it; 0 for a text
// that is no number. The decimal point is taken as "." whatever the locale.
double parseReal(const char *p, qsizetype n) {
    auto isSpace = [](char c) { return uchar(c) <= 32; };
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

template <typename T, typename Parse>
bool readField(FieldCursor &cursor, int width, T &value, Parse parse) {
    if (!cursor.has(width) || !parse(cursor.pos(), value))
        return false;
    cursor.skip(width);
    return true;
}

} // namespace

char *PutString(char *pos, const QByteArray &text, int width) {
    const qsizetype n = qMin<qsizetype>(text.size(), width);
    std::memcpy(pos, text.constData(), size_t(n));
    std::memset(pos + n, ' ', size_t(width - n));
    return pos + width;
}

char *PutInt9(char *pos, qint32 value) {
    char field[9];
    if (!formatInt(field, 9, value))
        refuse(QString::number(value), 9);
    std::memcpy(pos, field, sizeof field);
    return pos + 9;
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
    return appendDigit(bytes, value);
}

QString &AppendInt5(QString &text, qint32 value) {
    appendInt(text, 5, value);
    return text;
}

QByteArray &AppendInt5(QByteArray &bytes, qint32 value) {
    appendInt(bytes, 5, value);
    return bytes;
}

QString &AppendInt9(QString &text, qint32 value) {
    appendInt(text, 9, value);
    return text;
}

QByteArray &AppendInt9(QByteArray &bytes, qint32 value) {
    appendInt(bytes, 9, value);
    return bytes;
}

QString &AppendNum20(QString &text, double value) {
    appendFixed(text, value, 0);
    return text;
}

QByteArray &AppendNum20(QByteArray &bytes, double value) {
    appendFixed(bytes, value, 0);
    return bytes;
}

QString &AppendFloat20(QString &text, double value) {
    appendFixed(text, value, 6);
    return text;
}

QByteArray &AppendFloat20(QByteArray &bytes, double value) {
    appendFixed(bytes, value, 6);
    return bytes;
}

QString &AppendDate(QString &text, const QDate &date) {
    return appendDate(text, date);
}

QByteArray &AppendDate(QByteArray &bytes, const QDate &date) {
    return appendDate(bytes, date);
}

QString &AppendTime(QString &text, const QTime &time) {
    return appendTime(text, time);
}

QByteArray &AppendTime(QByteArray &bytes, const QTime &time) {
    return appendTime(bytes, time);
}

QString &AppendDateTime(QString &text, const QDateTime &dateTime) {
    return appendDateTime(text, dateTime);
}

QByteArray &AppendDateTime(QByteArray &bytes, const QDateTime &dateTime) {
    return appendDateTime(bytes, dateTime);
}

QString &AppendLenString(QString &text, const QString &value) {
    const qsizetype length = codePointCount(value);
    if (length > 99999)
        refuse(QString::number(length), 5);
    AppendInt5(text, qint32(length));
    text.append(value);
    return text;
}

// The text's bytes go in behind room for the length, which is then written in front of them:
// one byte per code point, so the length is the byte count.
QByteArray &AppendLenString(QByteArray &bytes, const QString &value) {
    const qsizetype start = bytes.size();
    grow(bytes, 5);
    AppendTextToOem(bytes, value);
    const qsizetype length = bytes.size() - start - 5;
    if (length > 99999) {
        bytes.truncate(start);
        refuse(QString::number(length), 5);
    }
    formatInt(bytes.data() + start, 5, length);
    return bytes;
}

bool GetDigit(FieldCursor &cursor, int &value) {
    return readField(cursor, 1, value, [](const char *p, int &v) {
        if (*p < '0' || *p > '9')
            return false;
        v = *p - '0';
        return true;
    });
}

bool GetInt5(FieldCursor &cursor, qint32 &value) {
    return readField(cursor, 5, value,
                     [](const char *p, qint32 &v) { return readDecimal(p, 5, v); });
}

bool GetInt9(FieldCursor &cursor, qint32 &value) {
    return readField(cursor, 9, value,
                     [](const char *p, qint32 &v) { return readDecimal(p, 9, v); });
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

bool GetNum20(FieldCursor &cursor, double &value) {
    return readField(cursor, 20, value,
                     [](const char *p, double &v) { return readDecimal(p, 20, v); });
}

bool GetFloat20(FieldCursor &cursor, double &value) {
    return readField(cursor, 20, value, [](const char *p, double &v) {
        char text[20];
        std::memcpy(text, p, sizeof text);
        text[13] = '.';
        v = parseReal(text, sizeof text);
        return true;
    });
}

bool GetDate(FieldCursor &cursor, QDate &value) {
    return readField(cursor, 10, value, parseDate);
}

bool GetTime(FieldCursor &cursor, QTime &value) {
    return readField(cursor, 8, value, parseTime);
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

bool GetOemString(FieldCursor &cursor, int width, QString &value) {
    return readField(cursor, width, value, [width](const char *p, QString &v) {
        StandardOemToText(p, TrimmedFixedFieldSize(p, width), v);
        return true;
    });
}

bool GetLenString(FieldCursor &cursor, QString &value) {
    const FieldCursor start = cursor;
    qint32 length = 0;
    if (GetInt5(cursor, length) && length >= 0 && GetOemString(cursor, length, value))
        return true;
    cursor = start;
    return false;
}
