// Rows written into one PostgreSQL table by COPY, each value in the text its column reads into
// the same value as the bound parameter of an INSERT (the layer's own classes only).
#pragma once

#include "insertbatch.h"
#include "session.h"

#include <QByteArray>
#include <QDateTime>
#include <QVariant>
#include <QVector>
#include <cstring>
#include <memory>
#include <vector>

namespace db::detail {

// The bytes of a COPY gathered, with room beyond them that grows by doubling, so that a value is
// written into place without a call per piece.
class CopyBytes {
public:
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

private:
    void grow(qsizetype least);
    QByteArray bytes_;
    char *base_ = nullptr;
    qsizetype used_ = 0, room_ = 0;
};

class PgCopy {
public:
    // One column of the rows: a value of the row (its index) or a constant.
    struct Source {
        int value = -1; // index into the row's values; -1 for the constant
        QVariant constant;
    };

    // The table (as the INSERT names it) and its columns in the INSERT's order, with their types
    // asked of the server. Null when the target is not a plain table (a view, a table with
    // rules) or the server cannot describe it: the rows then go as INSERTs, which report why.
    static std::unique_ptr<PgCopy> open(Session &s, const QString &table, const QString &columns,
                                        QVector<Source> sources);
    ~PgCopy();

    // Adds one row (values indexed by the sources). False, with nothing added, when a value would
    // reach its column otherwise than as a bound parameter does (a fraction into an integer
    // column, a date into a text column ...): such a row goes as an INSERT.
    bool append(const QVariant *values);
    // The same for a row of RowValues, each written without a QVariant of its own.
    bool append(const RowValue *values);
    qsizetype rows() const { return rows_; }
    qsizetype bytes() const { return data_.size(); }
    // Sends the rows added in one COPY under a savepoint of its own, so that a COPY that fails
    // undoes only itself and throws DbError; the rows are gone in either case. With leaveAnswer
    // the COPY's answer is left for the session's next statement to read
    // (SessionState::settleCopy()): its failure is thrown from there.
    // A COPY this one left open (stream()) takes the rest and ends.
    void send(bool leaveAnswer = false);
    // Sends the rows added so far into a COPY left open for the rows added next, started first
    // under its savepoint when this one has none open, so that the server writes them while the
    // caller adds more; the rows are gone from here. The session ends it before its next
    // statement and reads its answer as for send()'s leaveAnswer.
    void stream();
    void clear() {
        data_.truncate(0);
        rows_ = 0;
    }

private:
    enum class Column { Integer, Numeric, Float, Text, Timestamp, Bytea, Other };
    // Per column the date-time written last and its text.
    struct DateMemo {
        QDateTime value;
        char text[32];
        int bytes = 0;
    };
    PgCopy(Session &s, QByteArray sql, QVector<Source> sources, QVector<Column> columns);
    bool value(const QVariant &v, Column column, bool tab, DateMemo &date);
    bool value(const RowValue &v, Column column, bool tab, DateMemo &date);
    // The pieces of value(): each puts the tab before the value when tab is set.
    void putNull(bool tab);
    bool putInteger(qint64 v, Column column, bool tab);
    bool putReal(double d, Column column, bool tab);
    bool putHundredths(qint64 v, Column column, bool tab);
    bool putText(QStringView s, bool tab);
    bool putDateTime(const QDateTime &dt, Column column, bool tab, DateMemo &date);
    // Sends the rows added into this one's open COPY, or a new one, and with end ends it; false
    // when there was nothing to send.
    bool push(bool end);

    Session &s_;
    QByteArray sql_;
    QVector<Source> sources_;
    QVector<Column> columns_;
    CopyBytes data_;
    qsizetype rows_ = 0;
    std::vector<DateMemo> dates_;
    quint64 id_ = 0; // its own, never another's: the owner of the COPY it leaves open
};

} // namespace db::detail
