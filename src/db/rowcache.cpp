// The compact row cache of a data set: encoding, decoding and the blocks that hold the rows.
#include "rowcache.h"

#include <QDateTime>
#include <QStringEncoder>
#include <QtEndian>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace db::detail {

namespace {

enum Tag : quint8 {
    Null,
    Int8,
    Int16,
    Int32,
    Int64,
    Real,
    Text,
    Blob,
    DateTime,
    Date,
    False,
    True,
    EmptyText,
    Other,   // any other type, kept as its text
    Day,     // a wall-clock date-time at midnight: the Julian day in three bytes
    Digits,  // a text of decimal digits alone: their count, then two digits a byte
    NullRun, // two or more nulls one after another: their count in the next byte
    Seconds, // a wall-clock date-time of whole seconds: its seconds from 1970 in five bytes
    Cents,   // a real that is a whole number of hundredths: that number in four bytes
    Int24,
    // A text of 1 to ShortDigitsMost decimal digits: ShortDigits + their count, then two digits a
    // byte.
    ShortDigits = 24,
    // Whole numbers from 0 to 255 - SmallInt stand in the tag byte alone (states, flags, small
    // keys of reference books).
    SmallInt = 64,
};
constexpr qint64 SmallIntMost = 255 - SmallInt;
constexpr qsizetype ShortDigitsMost = SmallInt - 1 - ShortDigits;
constexpr qint64 DayMost = (qint64(1) << 24) - 1;
constexpr qint64 SecondsMost = (qint64(1) << 39) - 1;
constexpr int NullRunMost = 255;

// A row being encoded: its bytes are written straight into memory the cache reserved for it,
// at most `bound` of them (a value's longest form, see maxBytes).
struct Writer {
    char *p;

    void byte(quint8 b) { *p++ = char(b); }
    void length(quint32 n) {
        while (n >= 0x80) {
            byte(quint8(n | 0x80));
            n >>= 7;
        }
        byte(quint8(n));
    }
    template <typename T> void put(T v) {
        std::memcpy(p, &v, sizeof v);
        p += sizeof v;
    }
    void bytes(const char *data, qsizetype n) {
        length(quint32(n));
        std::memcpy(p, data, size_t(n));
        p += n;
    }
};

// The blocks of a long list past its first ones.
constexpr qsizetype LargeBlockBytes = 2 << 20;
constexpr qsizetype PageBytes = 4096;
constexpr size_t LargeAfterBlocks = 2;

constexpr qsizetype MaxLengthBytes = 5; // a 32-bit length in 7-bit groups

quint32 getLength(const char *&p) {
    quint32 n = 0;
    for (int shift = 0;; shift += 7) {
        const quint8 b = quint8(*p++);
        n |= quint32(b & 0x7f) << shift;
        if (!(b & 0x80))
            return n;
    }
}

template <typename T> T get(const char *&p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
}

// The most bytes a value takes encoded: its tag and payload (a text's UTF-8 is at most three
// bytes for each UTF-16 unit). A value of a type without its own tag is encoded as its text,
// kept in `other` until it is written.
qsizetype maxBytes(const QVariant &v, bool null, QByteArray &other) {
    if (null)
        return 1;
    switch (v.typeId()) {
    case QMetaType::QString:
        return 1 + MaxLengthBytes + 3 * static_cast<const QString *>(v.constData())->size();
    case QMetaType::QByteArray:
        return 1 + MaxLengthBytes + static_cast<const QByteArray *>(v.constData())->size();
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::QDateTime:
    case QMetaType::QDate:
        return 1 + 8;
    default:
        other = v.toString().toUtf8();
        return 1 + MaxLengthBytes + other.size();
    }
}

void putInteger(Writer &out, qint64 n) {
    if (n >= 0 && n <= SmallIntMost) {
        out.byte(quint8(SmallInt + n));
    } else if (n >= -128 && n <= 127) {
        out.byte(Int8);
        out.put<qint8>(qint8(n));
    } else if (n >= -32768 && n <= 32767) {
        out.byte(Int16);
        out.put<qint16>(qint16(n));
    } else if (n >= -(1 << 23) && n < (1 << 23)) {
        out.put<quint32>(qToLittleEndian(quint32(Int24) | quint32(n) << 8)); // tag, three bytes
    } else if (n >= INT_MIN && n <= INT_MAX) {
        out.byte(Int32);
        out.put<qint32>(qint32(n));
    } else {
        out.byte(Int64);
        out.put<qint64>(n);
    }
}

// A date-time whose time of day is midnight, the common value of a date column, without it.
Q_ALWAYS_INLINE void putDay(Writer &out, qint64 julianDay) {
    out.put<quint32>(qToLittleEndian(quint32(Day) | quint32(julianDay) << 8));
}

Q_ALWAYS_INLINE void putWallClock(Writer &out, qint64 ms) {
    constexpr qint64 MsecsPerDay = 86400000, JulianDayOf1970 = 2440588;
    const qint64 days = ms >= 0 ? ms / MsecsPerDay : (ms + 1) / MsecsPerDay - 1;
    const qint64 julianDay = days + JulianDayOf1970;
    if (ms == days * MsecsPerDay && julianDay >= 0 && julianDay <= DayMost)
        return putDay(out, julianDay);
    if (ms % 1000 == 0 && ms / 1000 >= -SecondsMost - 1 && ms / 1000 <= SecondsMost) {
        out.put<quint64>(qToLittleEndian(quint64(Seconds) | quint64(ms / 1000) << 8));
        out.p -= 2; // the tag and five bytes
        return;
    }
    out.byte(DateTime);
    out.put<qint32>(qint32(julianDay));
    out.put<qint32>(qint32(ms - days * MsecsPerDay));
}

// A real as the whole number of its hundredths when it is one (an amount) and reads back as the
// same double, else its eight bytes.
Q_ALWAYS_INLINE void putReal(Writer &out, double d) {
    const double hundredths = d * 100;
    if (hundredths > -2147483648.0 && hundredths < 2147483647.0) {
        const qint32 n = qint32(std::lround(hundredths));
        if (std::bit_cast<quint64>(double(n) / 100) == std::bit_cast<quint64>(d)) {
            out.byte(Cents);
            out.put<qint32>(n);
            return;
        }
    }
    out.byte(Real);
    out.put<double>(d);
}

// Whether the n characters at p (bytes or UTF-16 units) are decimal digits.
template <typename Char> bool allDigits(const Char *p, qsizetype n) {
    for (qsizetype i = 0; i < n; ++i)
        if (unsigned(p[i]) - '0' > 9)
            return false;
    return true;
}

// The tag of n decimal digits, with their count in it when they are few.
void putDigitsTag(Writer &out, qsizetype n) {
    if (n <= ShortDigitsMost) {
        out.byte(quint8(ShortDigits + n));
        return;
    }
    out.byte(Digits);
    out.length(quint32(n));
}

// n decimal digits, two a byte (the first in the low half).
template <typename Char> void putDigits(Writer &out, const Char *p, qsizetype n) {
    putDigitsTag(out, n);
    qsizetype i = 0;
    for (; i + 1 < n; i += 2)
        out.byte(quint8((unsigned(p[i]) - '0') | (unsigned(p[i + 1]) - '0') << 4));
    if (i < n)
        out.byte(quint8(unsigned(p[i]) - '0'));
}

// The n bytes at p as Digits when they are decimal digits alone, eight at a time; false, with
// nothing written, when they are not.
bool packDigits(Writer &out, const char *p, qsizetype n) {
    constexpr quint64 High = 0xF0F0F0F0F0F0F0F0ull, Zeros = 0x3030303030303030ull,
                      Six = 0x0606060606060606ull, Low = 0x0F0F0F0F0F0F0F0Full;
    char *const start = out.p;
    putDigitsTag(out, n);
    qsizetype i = 0;
    for (; i + 8 <= n; i += 8) {
        const quint64 x = qFromLittleEndian<quint64>(p + i);
        // each byte 0x30 to 0x3F, and its low half at most 9 (six more stays below 16)
        if ((x & High) != Zeros || ((x + Six) & High) != Zeros) {
            out.p = start;
            return false;
        }
        const quint64 d = x & Low;
        const quint64 pairs = d | d >> 4; // bytes 0, 2, 4, 6: two digits each
        out.put<quint32>(
            qToLittleEndian(quint32((pairs & 0xFF) | (pairs >> 8 & 0xFF00) |
                                    (pairs >> 16 & 0xFF0000) | (pairs >> 24 & 0xFF000000))));
    }
    for (; i < n; i += 2) {
        const unsigned first = unsigned(quint8(p[i])) - '0';
        const unsigned second = i + 1 < n ? unsigned(quint8(p[i + 1])) - '0' : 0;
        if (first > 9 || second > 9) {
            out.p = start;
            return false;
        }
        out.byte(quint8(first | second << 4));
    }
    return true;
}

void encodeValue(Writer &out, const QVariant &v, bool null, QStringEncoder &utf8,
                 const QByteArray &other) {
    if (null) {
        out.byte(Null);
        return;
    }
    switch (v.typeId()) {
    case QMetaType::Bool:
        out.byte(v.toBool() ? True : False);
        return;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::UShort: {
        putInteger(out, v.typeId() == QMetaType::LongLong
                            ? *static_cast<const qlonglong *>(v.constData())
                            : v.toLongLong());
        return;
    }
    case QMetaType::Double:
    case QMetaType::Float:
        putReal(out, v.toDouble());
        return;
    case QMetaType::QString: {
        const QString &s = *static_cast<const QString *>(v.constData());
        if (s.isEmpty()) {
            out.byte(EmptyText);
            return;
        }
        if (allDigits(s.utf16(), s.size()))
            return putDigits(out, s.utf16(), s.size());
        out.byte(Text);
        // The UTF-8 goes where a text of its longest length would start; a shorter length moves
        // it back to close the gap.
        const qsizetype most = 3 * s.size();
        qsizetype room = 1;
        for (qsizetype n = most; n >= 0x80; n >>= 7)
            ++room;
        char *text = out.p + room;
        const qsizetype n = utf8.appendToBuffer(text, s) - text;
        out.length(quint32(n));
        if (out.p != text)
            std::memmove(out.p, text, size_t(n));
        out.p += n;
        return;
    }
    case QMetaType::QByteArray: {
        const QByteArray &b = *static_cast<const QByteArray *>(v.constData());
        out.byte(Blob);
        out.bytes(b.constData(), b.size());
        return;
    }
    case QMetaType::QDateTime: {
        const QDateTime dt = v.toDateTime();
        if (!dt.isValid()) {
            out.byte(Null);
            return;
        }
        if (dt.timeSpec() == Qt::UTC) // the layer's wall-clock values: split without a zone
            return putWallClock(out, dt.toMSecsSinceEpoch());
        if (dt.time().msecsSinceStartOfDay() == 0 && dt.date().toJulianDay() >= 0 &&
            dt.date().toJulianDay() <= DayMost)
            return putDay(out, dt.date().toJulianDay());
        out.byte(DateTime);
        out.put<qint32>(qint32(dt.date().toJulianDay()));
        out.put<qint32>(dt.time().msecsSinceStartOfDay());
        return;
    }
    case QMetaType::QDate: {
        const QDate d = v.toDate();
        if (!d.isValid()) {
            out.byte(Null);
            return;
        }
        out.byte(Date);
        out.put<qint32>(qint32(d.toJulianDay()));
        return;
    }
    default:
        out.byte(Other);
        out.bytes(other.constData(), other.size());
        return;
    }
}

void skipValue(const char *&p) {
    const quint8 tag = quint8(*p++);
    if (tag > ShortDigits && tag < SmallInt) {
        p += (tag - ShortDigits + 1) / 2;
        return;
    }
    switch (tag) {
    case Int8:
        p += 1;
        return;
    case Day:
    case Int24:
        p += 3;
        return;
    case Seconds:
        p += 5;
        return;
    case Digits:
        p += (getLength(p) + 1) / 2;
        return;
    case Int16:
        p += 2;
        return;
    case Int32:
    case Date:
    case Cents:
        p += 4;
        return;
    case Int64:
    case Real:
    case DateTime:
        p += 8;
        return;
    case Text:
    case Blob:
    case Other: {
        const quint32 n = getLength(p);
        p += n;
        return;
    }
    default:
        return;
    }
}

// n decimal digits packed two a byte.
QString unpackDigits(const char *&p, quint32 n) {
    QString s(qsizetype(n), Qt::Uninitialized);
    QChar *out = s.data();
    for (quint32 i = 0; i < n; ++i)
        out[i] = QChar(u'0' + (quint8(p[i / 2]) >> (i % 2 * 4) & 0xf));
    p += (n + 1) / 2;
    return s;
}

QVariant decodeValue(const char *&p) {
    const quint8 tag = quint8(*p++);
    if (tag >= SmallInt)
        return QVariant(qlonglong(tag - SmallInt));
    if (tag > ShortDigits)
        return unpackDigits(p, tag - ShortDigits);
    switch (tag) {
    case Int8:
        return QVariant(qlonglong(get<qint8>(p)));
    case Int16:
        return QVariant(qlonglong(get<qint16>(p)));
    case Int24: {
        const qint32 n = qint32(quint32(quint8(p[0])) << 8 | quint32(quint8(p[1])) << 16 |
                                quint32(quint8(p[2])) << 24) >>
                         8;
        p += 3;
        return QVariant(qlonglong(n));
    }
    case Int32:
        return QVariant(qlonglong(get<qint32>(p)));
    case Int64:
        return QVariant(qlonglong(get<qint64>(p)));
    case Real:
        return QVariant(get<double>(p));
    case Cents:
        return QVariant(double(get<qint32>(p)) / 100);
    case Seconds: {
        quint64 bits = 0;
        std::memcpy(&bits, p, 5);
        p += 5;
        const qint64 seconds = qint64(qFromLittleEndian(bits) << 24) >> 24;
        constexpr qint64 SecondsPerDay = 86400, JulianDayOf1970 = 2440588;
        const qint64 days =
            seconds >= 0 ? seconds / SecondsPerDay : (seconds + 1) / SecondsPerDay - 1;
        return QDateTime(
            QDate::fromJulianDay(days + JulianDayOf1970),
            QTime::fromMSecsSinceStartOfDay(int(seconds - days * SecondsPerDay) * 1000), Qt::UTC);
    }
    case Text:
    case Other: {
        const quint32 n = getLength(p);
        const QString s = QString::fromUtf8(p, qsizetype(n));
        p += n;
        return s;
    }
    case EmptyText:
        return QVariant(QString(QLatin1String("")));
    case Blob: {
        const quint32 n = getLength(p);
        QByteArray b(p, qsizetype(n));
        p += n;
        return b;
    }
    case DateTime: {
        const QDate d = QDate::fromJulianDay(get<qint32>(p));
        const QTime t = QTime::fromMSecsSinceStartOfDay(get<qint32>(p));
        return QDateTime(d, t, Qt::UTC);
    }
    case Date:
        return QDate::fromJulianDay(get<qint32>(p));
    case Day: {
        const qint64 julianDay =
            qint64(quint8(p[0])) | qint64(quint8(p[1])) << 8 | qint64(quint8(p[2])) << 16;
        p += 3;
        return QDateTime(QDate::fromJulianDay(julianDay), QTime(0, 0), Qt::UTC);
    }
    case Digits: {
        const quint32 n = getLength(p);
        return unpackDigits(p, n);
    }
    case False:
        return false;
    case True:
        return true;
    default:
        return {};
    }
}

} // namespace

QVariant RowCache::value(int row, int column) const {
    if (row < 0 || row >= size() || column < 0)
        return {};
    const char *p = index_[size_t(row)];
    const quint32 columns = getLength(p);
    if (quint32(column) >= columns)
        return {};
    for (int c = 0; c < column;) {
        if (quint8(*p) == NullRun) {
            c += quint8(p[1]);
            if (c > column) // the column is one of the run's
                return {};
            p += 2;
        } else {
            skipValue(p);
            ++c;
        }
    }
    return quint8(*p) == NullRun ? QVariant() : decodeValue(p);
}

QVector<QVariant> RowCache::row(int row) const {
    if (row < 0 || row >= size())
        return {};
    const char *p = index_[size_t(row)];
    const quint32 columns = getLength(p);
    QVector<QVariant> out(columns);
    for (quint32 c = 0; c < columns;) {
        if (quint8(*p) == NullRun) { // the values stay null
            c += quint8(p[1]);
            p += 2;
        } else {
            out[c++] = decodeValue(p);
        }
    }
    return out;
}

void RowCache::RowWriter::null() {
    if (!run_) {
        run_ = p_;
        *p_++ = char(Null);
    } else if (*run_ == char(Null)) {
        *run_ = char(NullRun);
        *p_++ = char(2);
    } else if (quint8(run_[1]) < NullRunMost) {
        ++run_[1];
    } else { // a run of its own
        run_ = p_;
        *p_++ = char(Null);
    }
}

void RowCache::RowWriter::integer(qint64 n) {
    run_ = nullptr;
    Writer out{p_};
    putInteger(out, n);
    p_ = out.p;
}

void RowCache::RowWriter::real(double d) {
    run_ = nullptr;
    Writer out{p_};
    putReal(out, d);
    p_ = out.p;
}

void RowCache::RowWriter::utf8(const char *text, qsizetype bytes) {
    run_ = nullptr;
    Writer out{p_};
    if (bytes == 0) {
        out.byte(EmptyText);
    } else if (!packDigits(out, text, bytes)) {
        out.byte(Text);
        out.bytes(text, bytes);
    }
    p_ = out.p;
}

void RowCache::RowWriter::blob(const char *data, qsizetype bytes) {
    run_ = nullptr;
    Writer out{p_};
    out.byte(Blob);
    out.bytes(data, bytes);
    p_ = out.p;
}

void RowCache::RowWriter::wallClock(qint64 msecs) {
    run_ = nullptr;
    Writer out{p_};
    putWallClock(out, msecs);
    p_ = out.p;
}

namespace {

// A block of a long list: a mapping of its own on a boundary of a large page, asked for as one
// large page and made at once, so that its rows cost the system one page and one fault instead of
// 512 of each (on a virtual machine each small page the process first touches costs the host
// too); nullptr when it cannot be mapped. Where no large page is free, the system tries once to
// make one by moving pages and else gives small ones: the block works the same.
char *mapBlock() {
    const size_t size = size_t(LargeBlockBytes);
    void *m = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    char *const start = static_cast<char *>(m), *const end = start + 2 * size;
    char *const block =
        reinterpret_cast<char *>((quintptr(start) + size - 1) & ~quintptr(size - 1));
    if (block > start)
        munmap(start, size_t(block - start));
    if (end > block + size)
        munmap(block + size, size_t(end - block - size));
    madvise(block, size, MADV_HUGEPAGE);
    madvise(block, size, MADV_POPULATE_WRITE); // else its pages are made as rows are written
    return block;
}

} // namespace

namespace {

// An index this large is mapped apart; a list past LongIndexRows rows is given room for at
// least LongIndexRoom (their addresses only: the pages are made as rows fill them).
constexpr size_t MappedIndexBytes = 1 << 20;
constexpr size_t LongIndexRows = 1 << 16, LongIndexRoom = 1 << 24;

} // namespace

void *indexAllocate(size_t bytes) {
    if (bytes < MappedIndexBytes)
        return ::operator new(bytes);
    void *m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED)
        throw std::bad_alloc();
    madvise(m, bytes, MADV_HUGEPAGE); // its pages too are made large as the index fills them
    return m;
}

void indexFree(void *p, size_t bytes) noexcept {
    if (bytes < MappedIndexBytes)
        ::operator delete(p);
    else
        munmap(p, bytes);
}

void RowCache::roomFor(size_t rows) {
    if (rows > index_.capacity() && rows >= LongIndexRows)
        index_.reserve(std::max(2 * rows, LongIndexRoom));
}

RowCache::Block::Block(qsizetype size) {
    if (size == LargeBlockBytes) {
        p_ = mapBlock();
        if (p_) {
            mapped_ = size;
            return;
        }
    }
    p_ = new char[size_t(size)];
}

RowCache::Block::~Block() {
    if (!p_) // moved away
        return;
    if (mapped_)
        munmap(p_, size_t(mapped_));
    else
        delete[] p_;
}

RowCache::RowWriter RowCache::beginRow(int columns, qsizetype bound) {
    rowStart_ = reserve(bound);
    rowBound_ = bound;
    Writer out{rowStart_};
    out.length(quint32(columns));
    return RowWriter(out.p);
}

void RowCache::endRow(const RowWriter &row) {
    const qsizetype unused = rowBound_ - (row.p_ - rowStart_);
    free_ -= unused;
    left_ += unused;
    if (!staging_)
        roomFor(index_.size() + 1);
    (staging_ ? staged_ : index_).push_back(rowStart_);
}

char *RowCache::reserve(qsizetype n) {
    if (n > left_) {
        // A long list's blocks are mapped ones once it holds a few of its own.
        const qsizetype size =
            qMax(blocks_.size() >= LargeAfterBlocks ? LargeBlockBytes : blockSize_, n);
        free_ = blocks_.emplace_back(size).data();
        left_ = size;
    }
    char *p = free_;
    free_ += n;
    left_ -= n;
    return p;
}

const char *RowCache::encode(const QVector<QVariant> &values) {
    qsizetype bound = MaxLengthBytes;
    others_.resize(values.size());
    nulls_.resize(values.size());
    for (qsizetype i = 0; i < values.size(); ++i) {
        nulls_[i] = !values[i].isValid() || values[i].isNull();
        bound += maxBytes(values[i], nulls_[i], others_[i]);
    }
    char *start = reserve(bound);
    Writer out{start};
    out.length(quint32(values.size()));
    for (qsizetype i = 0; i < values.size();) {
        qsizetype run = 1;
        while (nulls_[i] && i + run < values.size() && nulls_[i + run] && run < NullRunMost)
            ++run;
        if (run > 1) {
            out.byte(NullRun);
            out.byte(quint8(run));
        } else {
            encodeValue(out, values[i], nulls_[i], utf8_, others_[i]);
        }
        i += run;
    }
    // The bytes the row did not need go back to the block.
    const qsizetype unused = bound - (out.p - start);
    free_ -= unused;
    left_ += unused;
    return start;
}

void RowCache::append(const QVector<QVariant> &values) {
    if (!staging_)
        roomFor(index_.size() + 1);
    (staging_ ? staged_ : index_).push_back(encode(values));
}

void RowCache::settle() {
    if (blocks_.empty() || !blocks_.back().mapped())
        return;
    // The pages of the block being written past its rows go back to the system (the block is the
    // last one unless another cache's blocks were taken after it).
    char *const start = blocks_.back().data(), *const end = start + LargeBlockBytes;
    if (free_ >= start && free_ <= end) {
        char *from = reinterpret_cast<char *>((quintptr(free_) + quintptr(PageBytes) - 1) &
                                              ~quintptr(PageBytes - 1));
        if (from < end)
            madvise(from, size_t(end - from), MADV_DONTNEED);
    }
}

void RowCache::commitStaged() {
    roomFor(index_.size() + staged_.size());
    index_.insert(index_.end(), staged_.begin(), staged_.end());
    dropStaged();
}

void RowCache::dropStaged() {
    staged_.clear();
    staging_ = false;
}

void RowCache::takeRows(RowCache &other, int first, int count) {
    first = qBound(0, first, other.size());
    count = qBound(0, count, other.size() - first);
    // The first rows taken: the rest are to follow, and the index grows once, not while they come.
    if (!other.blocks_.empty()) {
        const size_t rows = index_.size() + size_t(other.size() - first);
        if (rows >= LongIndexRows)
            roomFor(rows);
        else
            index_.reserve(rows);
    }
    index_.insert(index_.end(), other.index_.begin() + first, other.index_.begin() + first + count);
    for (Block &block : other.blocks_)
        blocks_.push_back(std::move(block));
    other.blocks_.clear();
    other.free_ = nullptr;
    other.left_ = 0;
}

void RowCache::insert(int row, const QVector<QVariant> &values) {
    const char *encoded = encode(values);
    roomFor(index_.size() + 1);
    index_.insert(index_.begin() + qBound(0, row, size()), encoded);
}

void RowCache::set(int row, const QVector<QVariant> &values) {
    if (row >= 0 && row < size())
        index_[size_t(row)] = encode(values);
}

void RowCache::setValue(int row, int column, const QVariant &value) {
    QVector<QVariant> values = this->row(row);
    if (column < 0 || column >= values.size())
        return;
    values[column] = value;
    set(row, values);
}

void RowCache::remove(int row) {
    if (row >= 0 && row < size())
        index_.erase(index_.begin() + row);
}

void RowCache::clear() {
    dropStaged();
    index_.clear();
    index_.shrink_to_fit();
    blocks_.clear();
    free_ = nullptr;
    left_ = 0;
}

} // namespace db::detail
