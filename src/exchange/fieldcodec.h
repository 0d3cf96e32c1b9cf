// Readers of the fixed-width fields of received sessions, records and handshakes.
#pragma once

#include "exchange.h"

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

// Every reader answers true and moves the cursor past the field's full width, or answers false
// and leaves the cursor where the field began; the output then means nothing. The one
// exception: GetDateTime whose date was read and whose time was not stands 10 bytes further.
bool GetDigit(FieldCursor &cursor, int &value);
// "%5d" and "%9d": blanks and one "-" may stand before the first non-zero digit. An Int5 is
// read into 32 bits, so that its whole range up to 99999 reads back.
bool GetInt5(FieldCursor &cursor, qint32 &value);
bool GetInt9(FieldCursor &cursor, qint32 &value);
bool GetHex8(FieldCursor &cursor, quint32 &value);       // either letter case, no blanks
bool GetNum20(FieldCursor &cursor, double &value);       // whole numbers, no decimal point
bool GetFloat20(FieldCursor &cursor, double &value);     // a text that is no number reads 0
bool GetDate(FieldCursor &cursor, QDate &value);         // "yyyy.mm.dd", a valid date
bool GetTime(FieldCursor &cursor, QTime &value);         // "hh-nn-ss", a valid time
bool GetDateTime(FieldCursor &cursor, QDateTime &value); // date and time without separator
// Texts of the given width: up to a zero byte, trailing blanks and tabs removed (see
// TrimmedFixedField). GetOemText gives the bytes in code page 866 as they came (key
// identifiers); GetOemString decodes them by the standard mapping of code page 866.
bool GetOemText(FieldCursor &cursor, int width, QByteArray &value);
bool GetOemString(FieldCursor &cursor, int width, QString &value);
// An Int5 length, then a text field of that width.
bool GetLenString(FieldCursor &cursor, QString &value);
