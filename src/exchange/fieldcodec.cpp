// Writers and readers of the fixed-width fields that travel between installations.
#include "fieldcodec.h"

#include "core/core.h"

#include <charconv>
#include <cmath>
#include <cstring>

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

bool formatInt(char *out, int width, qint64 value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    return placeRight(out, width, digits, result.ptr - digits);
}

// printf "%<width>.<decimals>lf" without the locale: the point is always ".".
bool formatFixed(char *out, int width, double value, int decimals) {
    if (!std::isfinite(value) || std::fabs(value) >= 1e21)
        return false;
    char digits[64];
    const auto result =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
    if (result.ec != std::errc())
        return false;
    return placeRight(out, width, digits, result.ptr - digits);
}

// The field's bytes at the end of a text (ASCII, as every number and date field is) or of a
// byte buffer in code page 866.
void appendAscii(QString &text, const char *field, int width) {
    text.append(QLatin1String(field, width));
}
void appendAscii(QByteArray &bytes, const char *field, int width) {
    bytes.append(field, width);
}

template <typename Text> void appendInt(Text &text, int width, qint64 value) {
    char field[16];
    if (!formatInt(field, width, value))
        refuse(QString::number(value), width);
    appendAscii(text, field, width);
}

template <typename Text> void appendFixed(Text &text, double value, int decimals) {
    char field[20];
    if (!formatFixed(field, 20, value, decimals))
        refuse(QString::number(value, 'g', 17), 20);
    appendAscii(text, field, 20);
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
    char field[10];
    putDigits(field, firstWidth, first);
    field[firstWidth] = separator;
    putDigits(field + firstWidth + 1, 2, second);
    field[firstWidth + 3] = separator;
    putDigits(field + firstWidth + 4, 2, third);
    appendAscii(text, field, firstWidth + 6);
}

template <typename Text> Text &appendDigit(Text &text, qint32 value) {
    if (value < 0)
        refuse(QString::number(value), 1);
    const char digit = char('0' + value % 10);
    appendAscii(text, &digit, 1);
    return text;
}

template <typename Text> Text &appendDate(Text &text, const QDate &date) {
    const QDate d = date.isValid() ? date : QDate(1899, 12, 30);
    int year, month, day;
    d.getDate(&year, &month, &day);
    if (year < 1 || year > 9999)
        refuse(d.toString(Qt::ISODate), 10);
    appendParts(text, year, 4, month, day, '.');
    return text;
}

template <typename Text> Text &appendTime(Text &text, const QTime &time) {
    const QTime t = time.isValid() ? time : QTime(0, 0);
    appendParts(text, t.hour(), 2, t.minute(), t.second(), '-');
    return text;
}

template <typename Text> Text &appendDateTime(Text &text, const QDateTime &dateTime) {
    if (!dateTime.isValid())
        return appendTime(appendDate(text, QDate()), QTime());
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

bool parseDate(const char *p, QDate &value) {
    int year, month, day;
    if (!readParts(p, 4, '.', year, month, day) || year < 1 || !QDate::isValid(year, month, day))
        return false;
    value = QDate(year, month, day);
    return true;
}

bool parseTime(const char *p, QTime &value) {
    int hour, minute, second;
    if (!readParts(p, 2, '-', hour, minute, second) || !QTime::isValid(hour, minute, second))
        return false;
    value = QTime(hour, minute, second);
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
    if (!formatInt(pos, 9, value))
        refuse(QString::number(value), 9);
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

// TextToOem gives one byte per code point, so the length is the byte count.
QByteArray &AppendLenString(QByteArray &bytes, const QString &value) {
    const QByteArray oem = TextToOem(value);
    if (oem.size() > 99999)
        refuse(QString::number(oem.size()), 5);
    AppendInt5(bytes, qint32(oem.size()));
    bytes.append(oem);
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
