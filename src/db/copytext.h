// Values written in PostgreSQL COPY's text form, each as the text its column reads into the same
// value as the bound parameter of an INSERT: the rows of a COPY, or one row a caller makes ahead.
#pragma once

#include "insertbatch.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QStringView>
#include <QUtf8StringView>
#include <QVariant>
#include <cstring>

namespace db {

// What a column of a COPY reads its text into.
enum class CopyColumn : quint8 { Integer, Numeric, Float, Text, Timestamp, Bytea, Other };

// The date-time a column's text was written for last and that text: rows mostly share their
// dates, whose text is then made once. at is the caller's own object when it keeps its dates
// where they are (the same object is the same value), else null.
struct CopyDate {
    const QDateTime *at = nullptr;
    QDateTime value;
    char text[32];
    int bytes = 0;
};

// COPY text gathered, with room beyond it that grows by doubling, so that a value is written into
// place without a call per piece. Each value's writer puts a tab before it when tab is set (every
// value of a row but its first) and answers false for a value its column would read otherwise
// from COPY's text than from the bound parameter (a fraction into an integer column, a date into
// a text column, a text holding a zero ...): the row it was written for is then not whole, and
// its writer drops it.
class CopyText {
public:
    CopyText() = default;
    CopyText(const CopyText &) = delete;
    CopyText &operator=(const CopyText &) = delete;
    CopyText(CopyText &&o) noexcept
        : bytes_(std::move(o.bytes_)), base_(o.base_), used_(o.used_), room_(o.room_) {
        o.base_ = nullptr;
        o.used_ = o.room_ = 0;
    }

    qsizetype size() const { return used_; }
    const char *data() const { return base_; }
    // Room for n more bytes at the end: the caller writes there and ends with commit().
    char *room(qsizetype n) {
        if (n > room_ - used_)
            grow(used_ + n);
        return base_ + used_;
    }
    // The bytes end where the caller's writing into room() ended.
    void commit(const char *end) { used_ = end - base_; }
    void put(const char *bytes, qsizetype n) {
        char *out = room(n);
        std::memcpy(out, bytes, size_t(n));
        used_ += n;
    }
    void truncate(qsizetype n) { used_ = n; }

    void null(bool tab);
    bool whole(qint64 v, CopyColumn column, bool tab);
    // A whole number given by its digits as a text holds them (an optional minus sign and 1 to 18
    // digits) and their value: the digits as they stand where they are the number's own text.
    bool digits(QByteArrayView text, qint64 v, CopyColumn column, bool tab);
    bool real(double d, CopyColumn column, bool tab);
    // An amount in whole hundredths, as the real v / 100.0 goes.
    bool hundredths(qint64 v, CopyColumn column, bool tab);
    // A text; an empty one is NULL.
    bool text(QStringView s, bool tab);
    // A text in valid UTF-8; an empty one is NULL.
    bool utf8(QUtf8StringView s, bool tab);
    // A date-time; an invalid one is NULL.
    bool dateTime(const QDateTime &dt, CopyColumn column, bool tab, CopyDate &memo);
    // The same for a date-time the caller keeps where it is, unchanged, as long as the memo: the
    // text written for it last is written again without a look at the value.
    bool keptDateTime(const QDateTime &dt, CopyColumn column, bool tab, CopyDate &memo);
    bool value(const QVariant &v, CopyColumn column, bool tab, CopyDate &memo);
    bool value(const RowValue &v, CopyColumn column, bool tab, CopyDate &memo);

private:
    void grow(qsizetype least);
    QByteArray bytes_;
    char *base_ = nullptr;
    qsizetype used_ = 0, room_ = 0;
};

} // namespace db
