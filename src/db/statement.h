// One prepared statement of a backend, as Query drives it (the layer's own classes only).
#pragma once

#include "query.h"
#include "rowcache.h"
#include "sqltext.h"

#include <QVariant>
#include <QVector>
#include <span>

namespace db {
class Session;
}

namespace db::detail {

class Statement {
public:
    virtual ~Statement() = default;
    // Values follow ParsedSql::names, read during the call only: what the database reads later
    // the statement keeps itself. A QString holding the character 0 is refused (nulValueText).
    // Throws DbError.
    virtual void execute(std::span<const QVariant *const> values) = 0;
    virtual bool next() = 0;
    virtual int columnCount() const = 0;
    virtual QString columnName(int i) const = 0; // upper case
    virtual QVariant value(int i) const = 0;
    // The value i as value() would answer it, when that is a whole number or a text, read
    // without a QVariant; PlainValue::Other for anything else (value() reads it then).
    virtual PlainValue plainValue(int) const { return {}; }
    // The first count values as plainValue() reads each.
    virtual void plainRow(PlainValue *out, int count) const {
        for (int i = 0; i < count; ++i)
            out[i] = plainValue(i);
    }
    // Appends the current row's first `columns` values to the cache (null past the last column).
    virtual void appendRow(RowCache &to, int columns) const {
        QVector<QVariant> row(columns);
        for (int i = 0; i < columns; ++i)
            row[i] = value(i);
        to.append(row);
    }
    // Reads the answer first when the statement was sent ahead (may throw its failure).
    virtual qint64 rowsAffected() const = 0;
    // Sent ahead, its answer not read yet.
    virtual bool answerPending() const { return false; }
    virtual bool changesData() const = 0;
    // Frees what the statement holds in the database between executions (reads stop here).
    virtual void finish() = 0;
    // A statement that may only read: one that would change data is refused (DbError::ReadOnly).
    virtual void setReadOnly(bool on) = 0;
    // A list cursor: another statement on the session closes it instead of reading its rest
    // into memory; released() then says so until the next execution.
    virtual void setReleasable(bool on) = 0;
    virtual bool released() const = 0;
    // A statement whose rows are few: they are read in one answer instead of one at a time.
    virtual void setReadWhole(bool) {}
};

// Rows a cursor read ahead into memory when it had to let go of the connection.
struct ParkedRows {
    bool active = false;
    QVector<QVector<QVariant>> rows;
    qsizetype pos = 0;
    QVector<QVariant> current; // the row being read when the cursor was parked, then each next

    void start(QVector<QVector<QVariant>> read) {
        rows = std::move(read);
        pos = 0;
        active = true;
    }
    bool next() {
        if (pos >= rows.size()) {
            clear();
            return false;
        }
        current = std::move(rows[pos++]);
        return true;
    }
    void clear() {
        active = false;
        rows.clear();
        current.clear();
        pos = 0;
    }
};

// A statement that reads rows on the connection and may have to let go of them early.
class Cursor {
public:
    virtual ~Cursor() = default;
    // Reads the rest of the rows into memory and releases the connection's read snapshot.
    virtual void park() = 0;
    // The session closes: release every database resource now.
    virtual void detach() = 0;
    // PostgreSQL: the answer to a command the statement sent ahead (its preparation or its
    // execution), in the order sent; rows counts an execution's rows.
    virtual void answeredAhead(bool /*prepare*/, bool /*ok*/, qint64 /*rows*/) {}
};

std::unique_ptr<Statement> makeSqliteStatement(Session &s, const ParsedSql &sql,
                                               const QString &text);
std::unique_ptr<Statement> makePgStatement(Session &s, const ParsedSql &sql, const QString &text);

} // namespace db::detail
