// Rows written into one PostgreSQL table by COPY, each value in the text its column reads into
// the same value as the bound parameter of an INSERT (the layer's own classes only).
#pragma once

#include "copytext.h"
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
    // Whole rows of COPY text made ahead for the columns (one line each, its values in the
    // sources' order).
    void appendLines(const CopyText &lines, qsizetype rows) {
        data_.put(lines.data(), lines.size());
        rows_ += rows;
    }
    const QVector<CopyColumn> &columns() const { return columns_; }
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
    using Column = CopyColumn;
    PgCopy(Session &s, QByteArray sql, QVector<Source> sources, QVector<Column> columns);
    // Sends the rows added into this one's open COPY, or a new one, and with end ends it; false
    // when there was nothing to send.
    bool push(bool end);

    Session &s_;
    QByteArray sql_;
    QVector<Source> sources_;
    QVector<Column> columns_;
    CopyText data_;
    qsizetype rows_ = 0;
    std::vector<CopyDate> dates_; // per column
    quint64 id_ = 0;              // its own, never another's: the owner of the COPY it leaves open
};

} // namespace db::detail
