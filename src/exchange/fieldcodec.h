// Readers of the fixed-width fields of received sessions, records and handshakes, and the
// record writer.
#pragma once

#include "exchange.h"
#include "fieldbytes.h"

// The next unread byte of a received buffer and the buffer's end. A reader never looks past
// the end: a field that does not lie wholly inside the buffer is not read.
class FieldCursor {
public:
    FieldCursor(const char *data, qsizetype size) : pos_(data), end_(data + size) {}
    explicit FieldCursor(const QByteArray &data) : FieldCursor(data.constData(), data.size()) {}

    const char *pos() const { return pos_; }
    qsizetype remaining() const { return end_ - pos_; }
    bool has(qsizetype width) const { return width >= 0 && width <= remaining(); }
    // Passes over bytes the caller does not read; false (unmoved) when they are not there.
    bool skip(qsizetype width) {
        if (!has(width))
            return false;
        pos_ += width;
        return true;
    }

private:
    const char *pos_;
    const char *end_;
};

namespace fieldbytes {

template <typename T, typename Parse>
Q_ALWAYS_INLINE bool readField(FieldCursor &cursor, int width, T &value, Parse parse) {
    if (!cursor.has(width) || !parse(cursor.pos(), value))
        return false;
    cursor.skip(width);
    return true;
}

// A decimal field of Width bytes ("%5d", "%9d", "%20.0lf"): by the masks where they decide,
// else byte by byte.
template <int Width, typename T> Q_ALWAYS_INLINE bool getDecimal(FieldCursor &cursor, T &value) {
    const char *p = cursor.pos();
#if defined(__SSE2__)
    // A short field with sixteen bytes to read lies inside the buffer: one test for both.
    bool read;
    if constexpr (Width == 20)
        read = cursor.has(Width) && readDecimal20(p, value);
    else
        read = cursor.has(16) && readShortDecimal<Width>(p, value);
    if (!read && (!cursor.has(Width) || !readDecimal(p, Width, value)))
        return false;
#else
    if (!cursor.has(Width) || !readDecimal(p, Width, value))
        return false;
#endif
    cursor.skip(Width);
    return true;
}

} // namespace fieldbytes

// Every reader answers true and moves the cursor past the field's full width, or answers false
// and leaves the cursor where the field began; the output then means nothing. The one
// exception: GetDateTime whose date was read and whose time was not stands 10 bytes further.
// The readers of numbers, dates, times and texts are inline: a record's fields are read one
// behind the other without a call each.
Q_ALWAYS_INLINE bool GetDigit(FieldCursor &cursor, int &value) {
    return fieldbytes::readField(cursor, 1, value, [](const char *p, int &v) {
        if (*p < '0' || *p > '9')
            return false;
        v = *p - '0';
        return true;
    });
}
// "%5d" and "%9d": blanks and one "-" may stand before the first non-zero digit. An Int5 is
// read into 32 bits, so that its whole range up to 99999 reads back.
Q_ALWAYS_INLINE bool GetInt5(FieldCursor &cursor, qint32 &value) {
    return fieldbytes::getDecimal<5>(cursor, value);
}
Q_ALWAYS_INLINE bool GetInt9(FieldCursor &cursor, qint32 &value) {
    return fieldbytes::getDecimal<9>(cursor, value);
}
bool GetHex8(FieldCursor &cursor, quint32 &value); // either letter case, no blanks
// Whole numbers, no decimal point.
Q_ALWAYS_INLINE bool GetNum20(FieldCursor &cursor, double &value) {
    return fieldbytes::getDecimal<20>(cursor, value);
}
// A text that is no number reads 0.
Q_ALWAYS_INLINE bool GetFloat20(FieldCursor &cursor, double &value) {
    return fieldbytes::readField(cursor, 20, value, [](const char *p, double &v) {
#if defined(__SSE2__)
        if (fieldbytes::readWrittenFloat20(p, v))
            return true;
#endif
        fieldbytes::readFloat20Text(p, v);
        return true;
    });
}
// "yyyy.mm.dd", a valid date.
Q_ALWAYS_INLINE bool GetDate(FieldCursor &cursor, QDate &value) {
    return fieldbytes::readField(
        cursor, 10, value, [](const char *p, QDate &v) { return fieldbytes::parseDate(p, v); });
}
// "hh-nn-ss", a valid time.
Q_ALWAYS_INLINE bool GetTime(FieldCursor &cursor, QTime &value) {
    return fieldbytes::readField(
        cursor, 8, value, [](const char *p, QTime &v) { return fieldbytes::parseTime(p, v); });
}
bool GetDateTime(FieldCursor &cursor, QDateTime &value); // date and time without separator
// Texts of the given width: up to a zero byte, trailing blanks and tabs removed (see
// TrimmedFixedField). GetOemText gives the bytes in code page 866 as they came (key
// identifiers); GetOemString decodes them by the standard mapping of code page 866.
bool GetOemText(FieldCursor &cursor, int width, QByteArray &value);
Q_ALWAYS_INLINE bool GetOemString(FieldCursor &cursor, int width, QString &value) {
    if (!cursor.has(width))
        return false;
    StandardOemFieldToText(cursor.pos(), width, value);
    cursor.skip(width);
    return true;
}
// An Int5 length, then a text field of that width.
Q_ALWAYS_INLINE bool GetLenString(FieldCursor &cursor, QString &value) {
    const FieldCursor start = cursor;
    qint32 length = 0;
    if (GetInt5(cursor, length) && length >= 0 && GetOemString(cursor, length, value))
        return true;
    cursor = start;
    return false;
}

// A record written field by field at the end of a code-page-866 buffer, by the rules of the
// Append writers: the buffer's room is taken once, as the record begins (at least width bytes:
// its fields' widths and its texts' lengths), and each field is written into it without a growth
// check of its own. More room is taken on the way when the
// record outgrows it. The buffer ends behind the last field written when the writer ends, also
// when a value was refused. Its fields are written inline, without a call each.
class RecordWriter {
public:
    RecordWriter(QByteArray &bytes, qsizetype width) : bytes_(bytes) {
        QByteArray::DataPointer &d = bytes.data_ptr();
        if (d.needsDetach() || d.freeSpaceAtEnd() < width) {
            widen(width);
            return;
        }
        pos_ = d.data() + d.size;
        end_ = pos_ + d.freeSpaceAtEnd();
    }
    ~RecordWriter() {
        QByteArray::DataPointer &d = bytes_.data_ptr();
        d.size = pos_ - d.data();
        *pos_ = '\0'; // the zero a QByteArray keeps behind its bytes, in room it always has
    }
    RecordWriter(const RecordWriter &) = delete;
    RecordWriter &operator=(const RecordWriter &) = delete;

    RecordWriter &digit(qint32 value) {
        return put(1, [value](fieldbytes::FieldPlace &p) { fieldbytes::appendDigit(p, value); });
    }
    RecordWriter &int5(qint32 value) {
        return put(5, [value](fieldbytes::FieldPlace &p) { fieldbytes::appendInt<5>(p, value); });
    }
    RecordWriter &int9(qint32 value) {
        return put(9, [value](fieldbytes::FieldPlace &p) { fieldbytes::appendInt<9>(p, value); });
    }
    RecordWriter &num20(double value) {
        return put(20,
                   [value](fieldbytes::FieldPlace &p) { fieldbytes::appendFixed<0>(p, value); });
    }
    RecordWriter &float20(double value) {
        return put(20,
                   [value](fieldbytes::FieldPlace &p) { fieldbytes::appendFixed<6>(p, value); });
    }
    RecordWriter &date(const QDate &date) {
        return put(10, [&date](fieldbytes::FieldPlace &p) { fieldbytes::appendDate(p, date); });
    }
    RecordWriter &time(const QTime &time) {
        return put(8, [&time](fieldbytes::FieldPlace &p) { fieldbytes::appendTime(p, time); });
    }
    RecordWriter &dateTime(const QDateTime &dateTime) {
        return put(18, [&dateTime](fieldbytes::FieldPlace &p) {
            fieldbytes::appendDateTime(p, dateTime);
        });
    }
    // The text's bytes go in behind room for the length, which is then written in front of
    // them: one byte per code point, so the length is the byte count.
    RecordWriter &lenString(const QString &value) {
        char *field = room(5 + value.size());
        const qsizetype length = WriteTextToOem(value, field + 5);
        if (quint64(length) > 99999) // a count: never below 0
            fieldbytes::refuseNumber(length, 5);
        fieldbytes::placeShortNumber<5>(field, quint32(length), false);
        pos_ += 5 + length;
        return *this;
    }
    RecordWriter &text(const QByteArray &oem, int width) { // cut or padded with blanks
        pos_ = fieldbytes::placeText(room(width), oem, width);
        return *this;
    }

private:
    // The field that append(FieldPlace &) writes, in the room taken for its width; the writer
    // then stands behind it.
    template <typename Append> Q_ALWAYS_INLINE RecordWriter &put(qsizetype width, Append append) {
        fieldbytes::FieldPlace place{room(width)};
        append(place);
        pos_ = place.pos;
        return *this;
    }
    char *room(qsizetype width) {
        if (Q_UNLIKELY(end_ - pos_ < width))
            widen(width);
        return pos_;
    }
    void widen(qsizetype width);

    QByteArray &bytes_;
    char *pos_ = nullptr; // behind the last field written
    char *end_ = nullptr; // the end of the room
};
