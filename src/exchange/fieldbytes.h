// The byte-level formatters and parsers of the fixed-width fields, inline so that the record
// writer and the field readers (fieldcodec.h) place and read a field without a call of their
// own; the slow paths stay out of line in fieldcodec.cpp. Internal to the field codec.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QTime>
#include <QtEndian>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace fieldbytes {

// The place of the next field in a buffer with room for it, for the field writers below.
struct FieldPlace {
    char *pos;
};

inline constexpr qint64 JulianDayOf1970 = 2440588;
inline constexpr qint64 MsecsPerDay = 86400000;

// Refusals, out of line so that a writer keeps no frame for their text.
[[noreturn]] void refuseNumber(qint64 value, int width);
[[noreturn]] void refuseReal(double value);
[[noreturn]] void refuseJulianDay(qint64 julianDay);
// printf "%<width>.<decimals>lf" by the general conversion, for the values the writers' own
// arithmetic leaves to it.
bool formatFixedInGeneral(char *out, int width, double value, int decimals);
// The slow paths of the readers of real numbers (fieldcodec.cpp).
double parseReal(const char *p, qsizetype n);
bool parseWrittenFloat20(const char *p, double &value);
// A "%20.6lf" field in any other form than the writer's own: whatever stands at the point's
// place read as the point; 0 for a text that is no number.
void readFloat20Text(const char *p, double &value);

inline constexpr quint64 Powers10[] = {1ull,
                                       10ull,
                                       100ull,
                                       1000ull,
                                       10000ull,
                                       100000ull,
                                       1000000ull,
                                       10000000ull,
                                       100000000ull,
                                       1000000000ull,
                                       10000000000ull,
                                       100000000000ull,
                                       1000000000000ull,
                                       10000000000000ull,
                                       100000000000000ull,
                                       1000000000000000ull,
                                       10000000000000000ull,
                                       100000000000000000ull,
                                       1000000000000000000ull,
                                       10000000000000000000ull};

// "00" to "99": two digits a look-up.
inline constexpr std::array<char, 200> DigitPairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[size_t(2 * i)] = char('0' + i / 10);
        pairs[size_t(2 * i + 1)] = char('0' + i % 10);
    }
    return pairs;
}();

#if !defined(__SSE2__)
// How many decimal digits the value has; one for zero.
inline int digitCount(quint64 value) {
    value |= 1;                                             // the same count, and a bit to measure
    const int guess = (std::bit_width(value) * 1233) >> 12; // log10 from log2, maybe 1 low
    return guess + (value >= Powers10[guess] ? 1 : 0);
}
#endif

// The eight decimal digits of a value below 10^8 as characters, leading zeros included, the most
// significant first in memory: the halves by one division, then in every lane at once the
// hundreds and the tens by multiplications by their reciprocals, which are exact below 10^4 and
// 10^2.
inline quint64 eightDigitWord(quint32 value) {
    const quint64 halves = quint64(value / 10000) | quint64(value % 10000) << 32;
    const quint64 hundreds = (halves * 10486 >> 20) & 0x0000007F0000007Full;
    const quint64 pairs = hundreds | (halves - 100 * hundreds) << 16;
    const quint64 tens = (pairs * 103 >> 10) & 0x000F000F000F000Full;
    return (tens | (pairs - 10 * tens) << 8) + 0x3030303030303030ull;
}

// The number (that fits the Width bytes with its sign) right-aligned in the Width bytes at out
// (Width up to 9), blanks and a "-" in front, from the word of its last eight digits: masks in
// place of a loop over the digits.
template <int Width>
Q_ALWAYS_INLINE void placeShortNumber(char *out, quint32 magnitude, bool negative) {
    static_assert(Width >= 2 && Width <= 9);
    if constexpr (Width == 9) {
        // Nine digits fill the field (a negative number of nine does not fit): the first, then
        // the word of the other eight. The rest start from the number itself, without the
        // division by 10^8 in front of their digits.
        if (magnitude >= 100000000) {
            const quint64 word = eightDigitWord(magnitude % 100000000);
            out[0] = char('0' + magnitude / 100000000);
            std::memcpy(out + 1, &word, 8);
            return;
        }
    }
    constexpr int inWord = Width < 8 ? Width : 8; // the field's last bytes the word gives
    const quint64 word = eightDigitWord(magnitude) >> (8 * (8 - inWord)); // below 10^8 here
    // The word's leading zeros, its first bytes, but never its last digit.
    const int blanks =
        std::countr_zero((word ^ 0x3030303030303030ull) | 1ull << (8 * inWord - 8)) / 8;
    const quint64 leading = blanks > 0 ? ~0ull >> (64 - 8 * blanks) : 0;
    quint64 field = (word & ~leading) | (0x2020202020202020ull & leading);
    if (negative && blanks > 0) {
        const int at = 8 * (blanks - 1);
        field = (field & ~(0xFFull << at)) | quint64('-') << at;
    }
    if constexpr (Width == 9) {
        out[0] = negative && blanks == 0 ? '-' : ' ';
        std::memcpy(out + 1, &field, 8);
    } else {
        std::memcpy(out, &field, Width);
    }
}

// The number in a field of at most nine bytes, as placeShortNumber places it: false (the bytes
// unset) when its digits and sign do not fit.
template <int Width>
Q_ALWAYS_INLINE bool placeNarrowNumber(char *out, quint64 magnitude, bool negative) {
    if (magnitude >= Powers10[Width - (negative ? 1 : 0)])
        return false;
    placeShortNumber<Width>(out, quint32(magnitude), negative);
    return true;
}

#if defined(__SSE2__)
// Numbers are written sixteen digits at a time, leading zeros included, in independent parts
// (no loop whose length depends on the value, and so no branch to mispredict); the leading
// zeros then become blanks and the last of them the sign, by masks.

// The eight decimal digits (0..9) of each of the two 32-bit values below 10^8 (the first below
// 10 when Short) in the lanes 0 and 2 of v, as eight 16-bit values each, the most significant
// first: the halves "abcd" and "efgh" by one multiplication, then each half's four prefixes "a",
// "ab", "abc", "abcd" by multiplications by reciprocals of 1000, 100, 10, 1, and the digits as the
// differences of neighbouring prefixes.
template <bool Short>
Q_ALWAYS_INLINE void eightDigitValues(__m128i v, __m128i &first, __m128i &second) {
    const __m128i abcd = _mm_srli_epi64(_mm_mul_epu32(v, _mm_set1_epi32(int(0xD1B71759u))), 45);
    const __m128i efgh = _mm_sub_epi32(v, _mm_mul_epu32(abcd, _mm_set1_epi32(10000)));
    // each value's halves four times over: abcd, abcd, abcd, abcd, efgh, efgh, efgh, efgh (times
    // four, so that the reciprocals keep enough bits)
    const auto spread = [](__m128i halves) {
        const __m128i times4 = _mm_slli_epi64(halves, 2);
        const __m128i pairs = _mm_unpacklo_epi16(times4, times4);
        return _mm_unpacklo_epi32(pairs, pairs);
    };
    const __m128i divisors =
        _mm_setr_epi16(8389, 5243, 13108, short(32768), 8389, 5243, 13108, short(32768));
    const __m128i shifts = _mm_setr_epi16(1 << 7, 1 << 11, 1 << 13, short(1 << 15), 1 << 7, 1 << 11,
                                          1 << 13, short(1 << 15));
    const auto digits = [&](__m128i spreadHalves) {
        const __m128i prefixes = _mm_mulhi_epu16(_mm_mulhi_epu16(spreadHalves, divisors), shifts);
        return _mm_sub_epi16(prefixes,
                             _mm_slli_epi64(_mm_mullo_epi16(prefixes, _mm_set1_epi16(10)), 16));
    };
    if constexpr (Short) // the first value is one digit: 0, ..., 0, the value
        first = _mm_slli_si128(v, 14);
    else
        first = digits(spread(_mm_unpacklo_epi16(abcd, efgh)));
    second = digits(spread(_mm_unpackhi_epi16(abcd, efgh)));
}

// "%016llu" of a value below 10^16, or below 10^9 when Short.
template <bool Short = false> inline __m128i sixteenDigitBytes(quint64 value) {
    const __m128i parts = _mm_set_epi64x(qint64(value % 100000000), qint64(value / 100000000));
    __m128i high, low;
    eightDigitValues<Short>(parts, high, low);
    return _mm_add_epi8(_mm_packus_epi16(high, low), _mm_set1_epi8('0'));
}

// How many of the first Count digit characters are "0", never counting the last of them: the
// blanks in front of the number, from the digits themselves rather than from a count of the
// value's digits whose last step is a branch on the value.
template <int Count> Q_ALWAYS_INLINE int leadingZeroDigits(__m128i digits) {
    static_assert(Count >= 1 && Count <= 16);
    const unsigned zeros = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(digits, _mm_set1_epi8('0'))));
    return std::countr_zero(~zeros | 1u << (Count - 1));
}

// Sixteen 0xFF bytes, then zero bytes: the first n bytes of a mask from offset 16 - n.
inline constexpr std::array<char, 33> LeadingMasks = [] {
    std::array<char, 33> m{};
    for (size_t i = 0; i < 16; ++i)
        m[i] = -1;
    return m;
}();

// The first blanks of the sixteen digits turned into blanks, and the last of those into a "-"
// when negative.
inline __m128i blankLeadingZeros(__m128i digits, int blanks, bool negative) {
    const char *masks = LeadingMasks.data();
    const __m128i leading = _mm_loadu_si128(reinterpret_cast<const __m128i *>(masks + 16 - blanks));
    const __m128i beforeLast =
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(masks + 17 - blanks));
    const __m128i sign = _mm_and_si128(_mm_andnot_si128(beforeLast, leading),
                                       _mm_set1_epi8(char(negative ? -1 : 0)));
    const __m128i blanked =
        _mm_or_si128(_mm_andnot_si128(leading, digits), _mm_and_si128(leading, _mm_set1_epi8(' ')));
    return _mm_or_si128(_mm_andnot_si128(sign, blanked), _mm_and_si128(sign, _mm_set1_epi8('-')));
}

// The number (below 10^16) right-aligned in the Width bytes at out, blanks and a "-" in front:
// false (the bytes unset) when it does not fit.
template <int Width> Q_ALWAYS_INLINE bool placeNumber(char *out, quint64 magnitude, bool negative) {
    if constexpr (Width <= 9)
        return placeNarrowNumber<Width>(out, magnitude, negative);
    const __m128i digitChars = sixteenDigitBytes<(Width <= 9)>(magnitude);
    const int blanks = leadingZeroDigits<16>(digitChars);
    const int digits = 16 - blanks;
    if (digits + (negative ? 1 : 0) > Width)
        return false;
    const __m128i field = blankLeadingZeros(digitChars, blanks, negative);
    if constexpr (Width >= 16) {
        std::memset(out, ' ', Width - 16);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + Width - 16), field);
        if constexpr (Width > 16) // sixteen digits leave the sign in front of the vector
            out[Width - 17] = digits == 16 && negative ? '-' : ' ';
    } else { // the vector's last Width bytes, from two words rather than through memory
        const quint64 last = quint64(_mm_cvtsi128_si64(_mm_srli_si128(field, 8)));
        if constexpr (Width <= 8) {
            const quint64 word = last >> (8 * (8 - Width));
            std::memcpy(out, &word, Width);
        } else {
            const quint64 first = quint64(_mm_cvtsi128_si64(field)) >> (8 * (16 - Width));
            std::memcpy(out, &first, Width - 8);
            std::memcpy(out + Width - 8, &last, 8);
        }
    }
    return true;
}

// "%20.<Decimals>lf" of whole / 10^Decimals (whole below 10^16): the sixteen digits once, the
// point put in by moving the whole part's digits one place forward.
template <int Decimals> Q_ALWAYS_INLINE bool placeFixed(char *out, quint64 whole, bool negative) {
    static_assert(Decimals > 0 && Decimals < 16);
    constexpr int wholeWidth = 20 - Decimals - 1, wholeDigits = 16 - Decimals;
    const __m128i digitChars = sixteenDigitBytes(whole);
    const int blanks = leadingZeroDigits<wholeDigits>(digitChars); // the whole part keeps a digit
    if (wholeDigits - blanks + (negative ? 1 : 0) > wholeWidth)
        return false;
    const __m128i v = blankLeadingZeros(digitChars, blanks, negative);
    // out + 4 holds v's bytes 1 .. wholeDigits - 1, the point, then the decimals.
    constexpr auto maskOf = [](int from, int to) {
        std::array<char, 16> m{};
        for (int i = from; i < to; ++i)
            m[size_t(i)] = -1;
        return m;
    };
    static constexpr std::array<char, 16> wholePart = maskOf(0, wholeDigits - 1);
    static constexpr std::array<char, 16> decimals = maskOf(wholeDigits, 16);
    static constexpr std::array<char, 16> point = [] {
        std::array<char, 16> m{};
        m[size_t(wholeDigits - 1)] = '.';
        return m;
    }();
    const auto load = [](const std::array<char, 16> &m) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(m.data()));
    };
    const __m128i tail = _mm_or_si128(
        _mm_or_si128(_mm_and_si128(_mm_srli_si128(v, 1), load(wholePart)), load(point)),
        _mm_and_si128(v, load(decimals)));
    std::memset(out, ' ', 3);
    out[2] = blanks == 0 && negative ? '-' : ' ';
    out[3] = char(_mm_cvtsi128_si32(v));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4), tail);
    return true;
}
#else
// Exactly width digits of the value (below 10^width), leading zeros included.
inline void putDigits(char *out, int width, quint64 value) {
    char *p = out + width;
    while (p - out >= 2) {
        p -= 2;
        std::memcpy(p, &DigitPairs[size_t(value % 100 * 2)], 2);
        value /= 100;
    }
    if (p != out)
        *out = char('0' + value % 10);
}

// The number right-aligned in the Width bytes at out, blanks and a "-" in front: false (the
// bytes unset) when it does not fit.
template <int Width> Q_ALWAYS_INLINE bool placeNumber(char *out, quint64 magnitude, bool negative) {
    if constexpr (Width <= 9)
        return placeNarrowNumber<Width>(out, magnitude, negative);
    const int digits = digitCount(magnitude);
    if (digits + (negative ? 1 : 0) > Width)
        return false;
    std::memset(out, ' ', Width);
    putDigits(out + Width - digits, digits, magnitude);
    if (negative)
        out[Width - digits - 1] = '-';
    return true;
}

// "%20.<Decimals>lf" of whole / 10^Decimals.
template <int Decimals> bool placeFixed(char *out, quint64 whole, bool negative) {
    constexpr quint64 unit = Powers10[Decimals];
    if (!placeNumber<20 - Decimals - 1>(out, whole / unit, negative))
        return false;
    out[20 - Decimals - 1] = '.';
    putDigits(out + 20 - Decimals, Decimals, whole % unit);
    return true;
}
#endif

template <int Width> Q_ALWAYS_INLINE bool formatInt(char *out, qint64 value) {
    return placeNumber<Width>(out, value < 0 ? 0 - quint64(value) : quint64(value), value < 0);
}

// printf "%20.<Decimals>lf" without the locale: the point is always ".".
template <int Decimals> Q_ALWAYS_INLINE bool formatFixed(char *out, double value) {
    constexpr int width = 20;
    static_assert(Decimals >= 0 && Decimals <= 6);
    // The product value * 10^decimals is rounded once, by half a unit of its last place at
    // most: below 2^50 that is a sixteenth, so a product within a quarter of a whole number
    // stands for an exact one within less than a half, and that whole number is the correctly
    // rounded one (ties cannot be that close). Its digits are the field, without the general
    // conversion; so are those of a whole product up to 2^52, the only ones taken for whole
    // numbers (no decimals), which are mostly whole.
    const double scaled = std::fabs(value * double(Powers10[Decimals]));
    double nearest = -1;
    if (Decimals == 0 || scaled >= 0x1p50) { // whole numbers mostly: the exact test alone
        if (scaled < 0x1p52 && scaled == double(qint64(scaled)))
            nearest = scaled;
    } else {
        nearest = (scaled + 0x1.8p52) - 0x1.8p52; // rounded to a whole number
        if (std::fabs(scaled - nearest) > 0.25)
            nearest = -1;
    }
    if (nearest >= 0) {
        const quint64 whole = quint64(nearest);
        if constexpr (Decimals == 0)
            return placeNumber<width>(out, whole, std::signbit(value));
        else
            return placeFixed<Decimals>(out, whole, std::signbit(value));
    }
    return formatFixedInGeneral(out, width, value, Decimals);
}

// Puts a field of width bytes (ASCII, as every number and date field is) that make(char *)
// writes at its place in a code-page-866 buffer, or at the end of a text; false, the output
// unchanged, when make refuses the value.
template <typename Make> Q_ALWAYS_INLINE bool putField(FieldPlace &place, int width, Make make) {
    if (!make(place.pos))
        return false;
    place.pos += width;
    return true;
}
template <typename Make> bool putField(QString &text, int width, Make make) {
    char field[32];
    if (!make(field))
        return false;
    text.append(QLatin1String(field, width));
    return true;
}

template <int Width, typename Text> Q_ALWAYS_INLINE void appendInt(Text &text, qint64 value) {
    if (!putField(text, Width, [&](char *out) { return formatInt<Width>(out, value); }))
        refuseNumber(value, Width);
}

template <int Decimals, typename Text> Q_ALWAYS_INLINE void appendFixed(Text &text, double value) {
    if (!putField(text, 20, [&](char *out) { return formatFixed<Decimals>(out, value); }))
        refuseReal(value);
}

inline void putPair(char *out, unsigned value) {
    std::memcpy(out, &DigitPairs[size_t(value) * 2], 2);
}

// Three numbers joined by a separator, the last two of two digits: "yyyy.mm.dd", "hh-nn-ss".
template <int FirstWidth>
Q_ALWAYS_INLINE void putParts(char *field, unsigned first, unsigned second, unsigned third,
                              char separator) {
    static_assert(FirstWidth == 2 || FirstWidth == 4);
    if constexpr (FirstWidth == 4) {
        putPair(field, first / 100);
        putPair(field + 2, first % 100);
    } else {
        putPair(field, first);
    }
    field[FirstWidth] = separator;
    putPair(field + FirstWidth + 1, second);
    field[FirstWidth + 3] = separator;
    putPair(field + FirstWidth + 4, third);
}

template <typename Text> Q_ALWAYS_INLINE Text &appendDigit(Text &text, qint32 value) {
    if (value < 0)
        refuseNumber(value, 1);
    putField(text, 1, [value](char *out) {
        const quint32 digits = quint32(value); // mostly one digit already
        *out = char('0' + (Q_LIKELY(digits < 10) ? digits : digits % 10));
        return true;
    });
    return text;
}

inline constexpr qint64 JulianDayOfYear1 = 1721426;   // 0001-01-01
inline constexpr qint64 JulianDayAfter9999 = 5373485; // 10000-01-01

// The proleptic Gregorian date (QDate's calendar) of a Julian day of the years 1 to 9999, by
// multiplications that stand for the divisions into centuries, years and months (the days
// counted from 0000-03-01, so that the leap day ends the year).
Q_ALWAYS_INLINE void civilFromJulian(qint64 julianDay, unsigned &year, unsigned &month,
                                     unsigned &day) {
    const quint32 n = quint32(julianDay - JulianDayOf1970 + 719468);
    const quint32 centuryDays = 4 * n + 3;
    const quint32 century = centuryDays / 146097;
    const quint32 dayOfCentury = centuryDays % 146097 / 4;
    const quint64 yearProduct = quint64(2939745) * (4 * dayOfCentury + 3);
    const quint32 yearOfCentury = quint32(yearProduct >> 32);
    const quint32 dayOfYear = quint32(yearProduct) / 2939745 / 4; // from March 1
    const quint32 monthDays = 2141 * dayOfYear + 197913;
    const quint32 monthFromMarch = monthDays >> 16;           // 3 for March .. 14 for February
    const bool january = dayOfYear >= 306;                    // January or February: the next year
    year = 100 * century + yearOfCentury + unsigned(january); // arithmetic, not a branch
    month = monthFromMarch - 12 * unsigned(january);
    day = (monthDays & 0xFFFF) / 2141 + 1;
}

// "yyyy.mm.dd" of a Julian day of the years 1 to 9999.
Q_ALWAYS_INLINE void putJulianDay(char *field, qint64 julianDay) {
    unsigned year, month, day;
    civilFromJulian(julianDay, year, month, day);
    putParts<4>(field, year, month, day, '.');
}

// "hh-nn-ss" of the milliseconds since midnight.
Q_ALWAYS_INLINE void putMsecsOfDay(char *field, qint64 msecs) {
    const unsigned seconds = unsigned(msecs) / 1000; // msecs is within the day
    putParts<2>(field, seconds / 3600, seconds / 60 % 60, seconds % 60, '-');
}

inline bool inYears1To9999(qint64 julianDay) {
    return julianDay >= JulianDayOfYear1 && julianDay < JulianDayAfter9999;
}

template <typename Text> Q_ALWAYS_INLINE Text &appendJulianDay(Text &text, qint64 julianDay) {
    if (!inYears1To9999(julianDay))
        refuseJulianDay(julianDay);
    putField(text, 10, [julianDay](char *field) {
        putJulianDay(field, julianDay);
        return true;
    });
    return text;
}

template <typename Text> Q_ALWAYS_INLINE Text &appendMsecsOfDay(Text &text, qint64 msecs) {
    putField(text, 8, [msecs](char *field) {
        putMsecsOfDay(field, msecs);
        return true;
    });
    return text;
}

template <typename Text> Q_ALWAYS_INLINE Text &appendDate(Text &text, const QDate &date) {
    return appendJulianDay(text, (date.isValid() ? date : QDate(1899, 12, 30)).toJulianDay());
}

template <typename Text> Q_ALWAYS_INLINE Text &appendTime(Text &text, const QTime &time) {
    // QTime::isValid without its call: a null time gives 0 here, and a value out of the day's
    // range is invalid.
    const int msecs = time.msecsSinceStartOfDay();
    return appendMsecsOfDay(text, msecs >= 0 && msecs < MsecsPerDay ? msecs : 0);
}

// A wall-clock value (marked Qt::UTC, as the database layer gives them) is split without the
// time zone machinery and its eighteen bytes written in one pass; any other kind of time through
// its own date and time.
template <typename Text>
Q_ALWAYS_INLINE Text &appendDateTime(Text &text, const QDateTime &dateTime) {
    if (!dateTime.isValid())
        return appendTime(appendDate(text, QDate()), QTime());
    if (dateTime.timeSpec() == Qt::UTC) {
        const qint64 msecs = dateTime.toMSecsSinceEpoch();
        const qint64 days = msecs >= 0 ? msecs / MsecsPerDay : (msecs + 1) / MsecsPerDay - 1;
        const qint64 julianDay = days + JulianDayOf1970;
        if (!inYears1To9999(julianDay))
            refuseJulianDay(julianDay);
        putField(text, 18, [&](char *field) {
            putJulianDay(field, julianDay);
            putMsecsOfDay(field + 10, msecs - days * MsecsPerDay);
            return true;
        });
        return text;
    }
    return appendTime(appendDate(text, dateTime.date()), dateTime.time());
}

// The fields that append(FieldPlace &) puts at pos: the position behind them.
template <typename Append> Q_ALWAYS_INLINE char *fieldsAt(char *pos, Append append) {
    FieldPlace place{pos};
    append(place);
    return place.pos;
}

// How many blanks the n bytes at p begin with: eight bytes a step.
inline qsizetype leadingBlanks(const char *p, qsizetype n) {
    qsizetype i = 0;
    for (quint64 block; i + 8 <= n; i += 8) {
        std::memcpy(&block, p + i, 8);
        if (const quint64 other = qFromLittleEndian(block) ^ 0x2020202020202020ull)
            return i + std::countr_zero(other) / 8;
    }
    while (i < n && p[i] == ' ')
        ++i;
    return i;
}

// Blanks, and one "-" for the sign, count as "0" until the first non-zero digit; after it
// only digits are accepted. The readers' slow path, out of their way.
template <typename T> Q_NEVER_INLINE bool readDecimal(const char *p, int width, T &out) {
    bool negative = false;
    int i = int(leadingBlanks(p, width));
    for (; i < width && (p[i] == ' ' || p[i] == '-' || p[i] == '0'); ++i)
        negative = negative || p[i] == '-';
    // From the first non-zero digit on. Fifteen digits make a whole number that a double holds
    // exactly, so they are summed as one; any further digits as the type itself sums them.
    quint64 whole = 0;
    for (const int wholeEnd = qMin(width, i + 15); i < wholeEnd; ++i) {
        const unsigned digit = unsigned(uchar(p[i])) - '0';
        if (digit > 9)
            return false;
        whole = whole * 10 + digit;
    }
    T value = T(whole);
    for (; i < width; ++i) {
        const unsigned digit = unsigned(uchar(p[i])) - '0';
        if (digit > 9)
            return false;
        value = value * 10 + T(digit);
    }
    out = negative ? -value : value;
    return true;
}

#if defined(__SSE2__)
// Numbers are read sixteen bytes at a time: each byte's class (digit, blank, "-", and the bytes
// that may stand before a number's first digit: blank, "-" or "0") becomes a bit of a mask, so a
// field is checked and its digits found without a branch per byte, whatever the length of its
// number. A field for which the masks alone do not decide falls to the byte-by-byte readers.
struct ByteClasses {
    unsigned digits, blanks, minus, leading;
};

// A byte is a digit when its distance from "0", taken unsigned, is at most 9: the distance is
// the digit's value, which digitValues then keeps without computing it again.
inline __m128i digitBytes(__m128i bytes) {
    const __m128i distance = _mm_sub_epi8(bytes, _mm_set1_epi8('0'));
    return _mm_cmpeq_epi8(_mm_min_epu8(distance, _mm_set1_epi8(9)), distance);
}

inline ByteClasses classify(__m128i bytes) {
    const __m128i blanks = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(' '));
    const __m128i minus = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('-'));
    const __m128i zeros = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('0'));
    return {unsigned(_mm_movemask_epi8(digitBytes(bytes))), unsigned(_mm_movemask_epi8(blanks)),
            unsigned(_mm_movemask_epi8(minus)),
            unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(blanks, minus), zeros)))};
}

// The digits' values, every other byte 0.
inline __m128i digitValues(__m128i bytes) {
    return _mm_and_si128(_mm_sub_epi8(bytes, _mm_set1_epi8('0')), digitBytes(bytes));
}

// The number that sixteen digit values (0..9, the most significant first) make: pairs, fours
// and eights of digits by multiply-adds.
inline quint64 sixteenDigits(__m128i values) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i tens = _mm_setr_epi16(10, 1, 10, 1, 10, 1, 10, 1);
    const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(values, zero), tens),
                                          _mm_madd_epi16(_mm_unpackhi_epi8(values, zero), tens));
    const __m128i fours = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
    const __m128i eights = _mm_madd_epi16(_mm_packs_epi32(fours, fours),
                                          _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
    const quint64 high = quint32(_mm_cvtsi128_si32(eights));
    const quint64 low = quint32(_mm_cvtsi128_si32(_mm_srli_si128(eights, 4)));
    return high * 100000000 + low;
}

// readDecimal's rule on masks of the field's Width bytes: blanks, "-" and "0" up to the first
// other byte, only digits from it on. False when the field breaks the rule or has more than
// fifteen digits from that byte on (readDecimal then decides).
template <int Width> Q_ALWAYS_INLINE bool decimalShape(const ByteClasses &c, bool &negative) {
    static_assert(Width <= 20);
    constexpr unsigned field = (1u << Width) - 1;
    const int first = std::countr_zero((~c.leading & field) | (1u << Width));
    const unsigned before = (1u << first) - 1;
    negative = (c.minus & before) != 0;
    return (field & ~before & ~c.digits) == 0 && Width - first <= 15;
}

// A field of up to sixteen bytes with sixteen bytes readable from p.
template <int Width, typename T> Q_ALWAYS_INLINE bool readShortDecimal(const char *p, T &out) {
    static_assert(Width <= 16);
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    bool negative;
    if (!decimalShape<Width>(classify(bytes), negative))
        return false;
    const T value = T(sixteenDigits(_mm_slli_si128(digitValues(bytes), 16 - Width)));
    out = negative ? -value : value;
    return true;
}

// A field of twenty bytes: its first sixteen and its last sixteen.
template <typename T> Q_ALWAYS_INLINE bool readDecimal20(const char *p, T &out) {
    const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 4));
    const ByteClasses h = classify(head), t = classify(tail);
    const ByteClasses c = {h.digits | t.digits << 4, h.blanks | t.blanks << 4,
                           h.minus | t.minus << 4, h.leading | t.leading << 4};
    bool negative;
    if (!decimalShape<20>(c, negative))
        return false;
    const T value = T(sixteenDigits(digitValues(tail))); // at most fifteen digits, all in tail
    out = negative ? -value : value;
    return true;
}

// parseWrittenFloat20 on masks: four blanks, blanks, maybe a "-", digits up to offset 13 (at
// most nine in all), any byte there, six digits. False for any other field.
Q_ALWAYS_INLINE bool readWrittenFloat20(const char *p, double &value) {
    quint32 head;
    std::memcpy(&head, p, 4);
    if (head != 0x20202020u)
        return false;
    const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 4));
    const ByteClasses c = classify(tail); // bit k: byte 4 + k; the point is bit 9
    const int blanks = std::countr_zero((~c.blanks & 0x1FFu) | 0x200u);
    const bool negative = (c.minus >> blanks & 1) != 0 && blanks < 9;
    const int start = blanks + (negative ? 1 : 0);
    const unsigned needed = (0x1FFu & ~((1u << start) - 1)) | 0xFC00u;
    if ((needed & ~c.digits) != 0)
        return false;
    // The point's byte taken out: the whole-number digits move up one place to join the six
    // decimals, fifteen digits at most.
    const __m128i values = digitValues(tail);
    const __m128i keepDecimals =
        _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1);
    const __m128i keepWhole =
        _mm_setr_epi8(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0);
    const __m128i joined = _mm_or_si128(_mm_and_si128(values, keepDecimals),
                                        _mm_and_si128(_mm_slli_si128(values, 1), keepWhole));
    const double magnitude = double(sixteenDigits(joined)) / 1e6;
    value = negative ? -magnitude : magnitude;
    return true;
}
#endif

// Two digits.
inline bool readPair(const char *p, int &out) {
    const unsigned tens = unsigned(uchar(p[0])) - '0', units = unsigned(uchar(p[1])) - '0';
    out = int(tens * 10 + units);
    return tens <= 9 && units <= 9;
}

// A word of "aa?bb?cc": the separator in bytes 2 and 5, "0" in the digits' bytes.
inline constexpr quint64 pairsForm(char separator) {
    return 0x3030003030003030ull | quint64(uchar(separator)) << 16 |
           quint64(uchar(separator)) << 40;
}

// The eight bytes at p as a word, the first in its lowest byte.
inline quint64 loadWord(const char *p) {
    quint64 word;
    std::memcpy(&word, p, 8);
    return qFromLittleEndian(word);
}

// "aa?bb?cc" of three two-digit numbers joined by a separator (a time, or a date behind its
// century), in one word, the numbers in the bytes 0, 3 and 6 of pairs: false unless the six digits'
// bytes are digits and the separator stands in bytes 2 and 5. A byte is a digit when its high half
// is 3 and adding 6 to it keeps that so (the separators' bytes taken as "0" for that); the
// separators are checked by their difference from the form.
Q_ALWAYS_INLINE bool readThreePairsWord(quint64 word, char separator, quint64 &pairs) {
    constexpr quint64 highHalves = 0xF0F0F0F0F0F0F0F0ull;
    constexpr quint64 separators = 0x0000FF0000FF0000ull;
    const quint64 form = pairsForm(separator);
    const quint64 digits = (word & ~separators) | (0x3030303030303030ull & separators);
    if (((digits & highHalves) | ((digits + 0x0606060606060606ull) & highHalves) >> 4) !=
            0x3333333333333333ull ||
        ((word ^ form) & separators) != 0)
        return false;
    // Each byte's digit times ten plus the next byte's: the numbers in bytes 0, 3 and 6 (no
    // byte reaches 256, so none carries into the next).
    const quint64 values = word & 0x0F0F0F0F0F0F0F0Full;
    pairs = values * 10 + (values >> 8);
    return true;
}

// The same as three numbers.
Q_ALWAYS_INLINE bool readThreePairs(quint64 word, char separator, int &first, int &second,
                                    int &third) {
    quint64 pairs;
    if (!readThreePairsWord(word, separator, pairs))
        return false;
    first = int(pairs & 0xFF);
    second = int(pairs >> 24 & 0xFF);
    third = int(pairs >> 48 & 0xFF);
    return true;
}

// Years divisible by 4, but of the centuries only those divisible by 400 (by 16, as they are
// divisible by 25).
inline bool isLeapYear(int year) {
    return (year & 3) == 0 && (year % 100 != 0 || (year & 15) == 0);
}

// The days of each month and the days of the year before it (the month's number indexes them,
// 0 unused), in a common year and in a leap year.
struct MonthDays {
    std::array<quint16, 13> before;
    std::array<quint8, 13> length;
};
inline constexpr std::array<MonthDays, 2> MonthsOfYear = [] {
    std::array<MonthDays, 2> years{};
    constexpr int common[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (size_t leap = 0; leap < 2; ++leap) {
        for (size_t month = 1, before = 0; month <= 12; ++month) {
            const int length = common[month] + (month == 2 ? int(leap) : 0);
            years[leap].before[month] = quint16(before);
            years[leap].length[month] = quint8(length);
            before += size_t(length);
        }
    }
    return years;
}();

// "yyyy.mm.dd" of a valid date of the years 1..9999: its Julian day from the days of the years
// before it and of its months before it.
Q_ALWAYS_INLINE bool parseDate(const char *p, QDate &value) {
    int century, year, month, day;
    if (!readThreePairs(loadWord(p + 2), '.', year, month, day) || !readPair(p, century))
        return false;
    year += 100 * century;
    const MonthDays &months = MonthsOfYear[isLeapYear(year) ? 1 : 0];
    if (year < 1 || unsigned(month - 1) > 11 || unsigned(day - 1) >= months.length[size_t(month)])
        return false;
    const unsigned before = unsigned(year - 1); // whole years since 0001.01.01
    value = QDate::fromJulianDay(JulianDayOfYear1 + before * 365 + before / 4 - before / 100 +
                                 before / 400 + months.before[size_t(month)] + unsigned(day - 1));
    return true;
}

Q_ALWAYS_INLINE bool parseTime(const char *p, QTime &value) {
    // A number above its bound (23 hours, 59 minutes, 59 seconds) sets the high bit of its byte
    // when the bound's distance from 127 is added to it.
    quint64 pairs;
    if (!readThreePairsWord(loadWord(p), '-', pairs) ||
        (((pairs & 0x00FF0000FF0000FFull) + 0x0044000044000068ull) & 0x0080000080000080ull) != 0)
        return false;
    const int hour = int(pairs & 0xFF), minute = int(pairs >> 24 & 0xFF),
              second = int(pairs >> 48 & 0xFF);
    value = QTime::fromMSecsSinceStartOfDay(((hour * 60 + minute) * 60 + second) * 1000);
    return true;
}

// PutString's bytes: the text cut or padded with blanks to width bytes at pos; the position
// behind them.
Q_ALWAYS_INLINE char *placeText(char *pos, const QByteArray &text, int width) {
    const qsizetype n = qMin<qsizetype>(text.size(), width);
#if defined(__SSE2__)
    // A field of 16 to 32 bytes with a text of 8 bytes or more (account numbers, names) by
    // overlapping stores without a call: blanks over the whole field, then the text's bytes
    // over them from its first and last 16 (or 8) bytes.
    if (width >= 16 && width <= 32 && n >= 8) {
        const __m128i blanks = _mm_set1_epi8(' ');
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pos), blanks);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pos + width - 16), blanks);
        const char *from = text.constData();
        if (n >= 16) {
            const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
            const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + n - 16));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(pos), head);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(pos + n - 16), tail);
        } else {
            quint64 head, tail;
            std::memcpy(&head, from, 8);
            std::memcpy(&tail, from + n - 8, 8);
            std::memcpy(pos, &head, 8);
            std::memcpy(pos + n - 8, &tail, 8);
        }
        return pos + width;
    }
#endif
    std::memcpy(pos, text.constData(), size_t(n));
    std::memset(pos + n, ' ', size_t(width - n));
    return pos + width;
}

} // namespace fieldbytes
