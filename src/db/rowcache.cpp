// The compact row cache of a data set: encoding, decoding and the blocks that hold the rows.
#include "rowcache.h"

#include <QDateTime>
#include <QStringEncoder>
#include <cstring>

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
    Other, // any other type, kept as its text
};

void putLength(QByteArray &out, quint32 n) {
    while (n >= 0x80) {
        out.append(char(n | 0x80));
        n >>= 7;
    }
    out.append(char(n));
}

quint32 getLength(const char *&p) {
    quint32 n = 0;
    for (int shift = 0;; shift += 7) {
        const quint8 b = quint8(*p++);
        n |= quint32(b & 0x7f) << shift;
        if (!(b & 0x80))
            return n;
    }
}

template <typename T> void put(QByteArray &out, T v) {
    out.append(reinterpret_cast<const char *>(&v), sizeof v);
}

template <typename T> T get(const char *&p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
}

// The text's UTF-8 in buffer (its storage reused from value to value).
void toUtf8(QStringView s, QByteArray &buffer) {
    QStringEncoder encoder(QStringEncoder::Utf8);
    const qsizetype need = encoder.requiredSpace(s.size());
    if (buffer.size() < need)
        buffer.resize(need);
    buffer.truncate(encoder.appendToBuffer(buffer.data(), s) - buffer.constData());
}

void encodeValue(QByteArray &out, const QVariant &v, QByteArray &text) {
    if (!v.isValid() || v.isNull()) {
        out.append(char(Null));
        return;
    }
    switch (v.typeId()) {
    case QMetaType::Bool:
        out.append(char(v.toBool() ? True : False));
        return;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::UShort: {
        const qint64 n = v.toLongLong();
        if (n >= -128 && n <= 127) {
            out.append(char(Int8));
            put<qint8>(out, qint8(n));
        } else if (n >= -32768 && n <= 32767) {
            out.append(char(Int16));
            put<qint16>(out, qint16(n));
        } else if (n >= INT_MIN && n <= INT_MAX) {
            out.append(char(Int32));
            put<qint32>(out, qint32(n));
        } else {
            out.append(char(Int64));
            put<qint64>(out, n);
        }
        return;
    }
    case QMetaType::Double:
    case QMetaType::Float:
        out.append(char(Real));
        put<double>(out, v.toDouble());
        return;
    case QMetaType::QString: {
        const QString *s = static_cast<const QString *>(v.constData());
        if (s->isEmpty()) {
            out.append(char(EmptyText));
            return;
        }
        toUtf8(*s, text);
        out.append(char(Text));
        putLength(out, quint32(text.size()));
        out.append(text);
        return;
    }
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        out.append(char(Blob));
        putLength(out, quint32(b.size()));
        out.append(b);
        return;
    }
    case QMetaType::QDateTime: {
        const QDateTime dt = v.toDateTime();
        if (!dt.isValid()) {
            out.append(char(Null));
            return;
        }
        out.append(char(DateTime));
        if (dt.timeSpec() == Qt::UTC) { // the layer's wall-clock values: split without a zone
            constexpr qint64 MsecsPerDay = 86400000, JulianDayOf1970 = 2440588;
            const qint64 ms = dt.toMSecsSinceEpoch();
            const qint64 days = ms >= 0 ? ms / MsecsPerDay : (ms + 1) / MsecsPerDay - 1;
            put<qint32>(out, qint32(days + JulianDayOf1970));
            put<qint32>(out, qint32(ms - days * MsecsPerDay));
            return;
        }
        put<qint32>(out, qint32(dt.date().toJulianDay()));
        put<qint32>(out, dt.time().msecsSinceStartOfDay());
        return;
    }
    case QMetaType::QDate: {
        const QDate d = v.toDate();
        if (!d.isValid()) {
            out.append(char(Null));
            return;
        }
        out.append(char(Date));
        put<qint32>(out, qint32(d.toJulianDay()));
        return;
    }
    default: {
        const QByteArray u = v.toString().toUtf8();
        out.append(char(Other));
        putLength(out, quint32(u.size()));
        out.append(u);
        return;
    }
    }
}

void skipValue(const char *&p) {
    switch (quint8(*p++)) {
    case Int8:
        p += 1;
        return;
    case Int16:
        p += 2;
        return;
    case Int32:
    case Date:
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

QVariant decodeValue(const char *&p) {
    switch (quint8(*p++)) {
    case Int8:
        return QVariant(qlonglong(get<qint8>(p)));
    case Int16:
        return QVariant(qlonglong(get<qint16>(p)));
    case Int32:
        return QVariant(qlonglong(get<qint32>(p)));
    case Int64:
        return QVariant(qlonglong(get<qint64>(p)));
    case Real:
        return QVariant(get<double>(p));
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
    for (int c = 0; c < column; ++c)
        skipValue(p);
    return decodeValue(p);
}

QVector<QVariant> RowCache::row(int row) const {
    if (row < 0 || row >= size())
        return {};
    const char *p = index_[size_t(row)];
    const quint32 columns = getLength(p);
    QVector<QVariant> out(columns);
    for (quint32 c = 0; c < columns; ++c)
        out[c] = decodeValue(p);
    return out;
}

char *RowCache::reserve(qsizetype n) {
    if (n > left_) {
        const qsizetype size = qMax(blockSize_, n);
        blocks_.push_back(std::make_unique_for_overwrite<char[]>(size_t(size)));
        free_ = blocks_.back().get();
        left_ = size;
    }
    char *p = free_;
    free_ += n;
    left_ -= n;
    return p;
}

const char *RowCache::encode(const QVector<QVariant> &values) {
    scratch_.clear();
    putLength(scratch_, quint32(values.size()));
    for (const QVariant &v : values)
        encodeValue(scratch_, v, text_);
    char *p = reserve(scratch_.size());
    std::memcpy(p, scratch_.constData(), size_t(scratch_.size()));
    return p;
}

void RowCache::append(const QVector<QVariant> &values) {
    index_.push_back(encode(values));
}

void RowCache::appendRows(const RowCache &other) {
    for (const char *row : other.index_) {
        const char *end = row;
        const quint32 columns = getLength(end);
        for (quint32 c = 0; c < columns; ++c)
            skipValue(end);
        const qsizetype n = end - row;
        char *p = reserve(n);
        std::memcpy(p, row, size_t(n));
        index_.push_back(p);
    }
}

void RowCache::insert(int row, const QVector<QVariant> &values) {
    index_.insert(index_.begin() + qBound(0, row, size()), encode(values));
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
    index_.clear();
    index_.shrink_to_fit();
    blocks_.clear();
    free_ = nullptr;
    left_ = 0;
}

} // namespace db::detail
