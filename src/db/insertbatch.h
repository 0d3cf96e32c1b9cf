// Rows of one INSERT gathered and sent as multi-row INSERTs, a round trip per block of rows, or
// on PostgreSQL as COPY.
#pragma once

#include "session.h"

#include <QDateTime>
#include <QStringView>
#include <QUtf8StringView>
#include <QVariant>
#include <QVector>
#include <map>
#include <memory>

namespace db {

class Query;
class CopyText;
enum class CopyColumn : quint8;
namespace detail {
class PgCopy;
}

// One value of a row handed to an InsertBatch without a QVariant of its own: a whole number, a
// real, an amount in whole hundredths (the real whole / 100.0, whose shortest text is the amount's
// own digits while it stays below 2^53 hundredths), a text (UTF-16, or UTF-8 as the database holds
// it: valid UTF-8, which the caller has checked), or a date-time the caller keeps until the batch
// has taken the row (add() returns), or a QVariant it keeps as long. The same row stores alike
// given either way.
struct RowValue {
    enum Kind : quint8 { Null, Whole, Real, Hundredths, Text, Utf8, DateTime, Variant } kind = Null;
    union {
        qint64 whole = 0; // Whole, Hundredths
        double real;
        const QDateTime *dateTime;
        const QVariant *variant;
        const char *utf8; // Utf8: bytes of them
    };
    // An empty text is NULL, as an empty QString is.
    QStringView text; // Text
    qsizetype bytes = 0;
    QUtf8StringView utf8Text() const { return {utf8, bytes}; }

    static RowValue null() { return {}; }
    static RowValue of(qint64 v) {
        RowValue r;
        r.kind = Whole;
        r.whole = v;
        return r;
    }
    static RowValue of(double v) {
        RowValue r;
        r.kind = Real;
        r.real = v;
        return r;
    }
    static RowValue hundredths(qint64 v) {
        RowValue r;
        r.kind = Hundredths;
        r.whole = v;
        return r;
    }
    static RowValue of(QStringView v) {
        RowValue r;
        r.kind = Text;
        r.text = v;
        return r;
    }
    static RowValue of(QUtf8StringView v) {
        RowValue r;
        r.kind = Utf8;
        r.utf8 = v.data();
        r.bytes = v.size();
        return r;
    }
    static RowValue of(const QDateTime &v) {
        RowValue r;
        r.kind = DateTime;
        r.dateTime = &v;
        return r;
    }
    static RowValue of(const QVariant &v) {
        RowValue r;
        r.kind = Variant;
        r.variant = &v;
        return r;
    }
};
// The QVariant a bind of the value holds.
QVariant toVariant(const RowValue &v);

// The rows of one INSERT: the head names the table and columns ("insert into T (A, B, C)"),
// the row gives one row's values with named binds ("(2, :A, :B)"). Rows are sent in blocks of
// up to 128 rows (fewer when a row has many binds) as soon as a block is full; flush() sends the
// rest in blocks of halving sizes, each size prepared once for the life of the batch. A block
// that fails throws DbError from the add() or flush() that sent it, and the rows not yet sent
// are dropped.
// On PostgreSQL, once a first block is full and the row is a list of binds and whole-number or
// NULL constants into a plain table, the rows go by COPY instead: one COPY that takes them in
// blocks of some hundred kilobytes as they come, so that the server writes them while the next
// are added, and ends at flush() or before the session's next statement (a COPY that failed
// throws its DbError from there, undone under its own savepoint); a row with a value its column
// would read otherwise from COPY's text than from the bound parameter (a fraction into an
// integer column ...) sends the rows before it and turns the batch back to INSERTs.
class InsertBatch {
public:
    InsertBatch(Session &s, const QString &head, const QString &row);
    ~InsertBatch();
    InsertBatch(const InsertBatch &) = delete;
    InsertBatch &operator=(const InsertBatch &) = delete;

    // The values of one row or of several rows one after another, in the order of the row's
    // binds' first use.
    void add(const QVector<QVariant> &values);
    void add(QVector<QVariant> &&values); // the same, the values moved in
    void add(std::initializer_list<QVariant> values);
    // The same for count values (whole rows): on a COPY under way they are written into it
    // without a QVariant each.
    void add(const RowValue *values, qsizetype count);
    // The caller is about to add at least this many rows: when they would fill a first block,
    // they go by COPY from the first row on (nothing on SQLite, after rows were added, or when
    // the COPY was tried).
    void expect(qsizetype rows);
    // What each bind of a row is read into while the rows go by a COPY with none queued before
    // them, so that a caller can write whole rows as COPY text (addLines()); null otherwise.
    const QVector<CopyColumn> *copyColumns() const;
    // Rows of COPY text made for copyColumns(), one line each; false, with nothing added, when
    // the rows no longer go by COPY.
    bool addLines(const CopyText &lines, qsizetype rows);
    void flush();
    // Sends the rest as flush() does, but leaves the answer of a COPY that ends it unread, so
    // that the caller works on while the server writes the rows: the session reads it before its
    // next statement, and a COPY that failed (undone under its savepoint as in flush()) throws
    // its DbError from that statement, which does not run. The same as flush() on SQLite and
    // when the rest goes as INSERTs.
    void flushAhead();
    // Forgets the rows not yet sent.
    void clear();
    qsizetype pending() const;

private:
    qsizetype queued() const { return width_ > 0 ? values_.size() / width_ : 0; }
    void write(qsizetype rows);
    void sendFull();
    bool startCopy();
    void copyQueued();
    // How the rows gathered go: a COPY ended and answered, ended with its answer left for the
    // session's next statement, or left open for more.
    enum CopyEnd { Answer, LeaveAnswer, Stream };
    void sendCopy(CopyEnd how = Answer);

    Session &s_;
    QString head_;
    QStringList chunks_;
    QVector<int> marks_;
    qsizetype width_ = 0; // binds per row
    qsizetype most_ = 1;  // rows per full block
    QVector<QVariant> values_;
    std::map<qsizetype, std::unique_ptr<Query>> statements_; // by number of rows
    // COPY: the table and columns of the head and the source of each column; empty when the
    // row is not a plain list.
    QString copyTable_, copyColumns_;
    QVector<QPair<int, QVariant>> copySources_;
    bool copyTried_ = false;
    std::unique_ptr<detail::PgCopy> copy_;
};

} // namespace db
