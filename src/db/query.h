// SQL text with named binds, typed values, execute and fetch.
#pragma once

#include "session.h"

#include <QVariant>
#include <QVector>

namespace db {

namespace detail {
class RowCache;
}

// A value of a query's current row as the database holds it, for a reader that makes no
// QVariant of it: a whole number (what field() answers as a qlonglong), or a text's UTF-8 (what
// field() answers as a non-empty QString; the bytes stay valid until the next row).
struct PlainValue {
    enum Kind { Other, Whole, Utf8 } kind = Other; // Other: read it with field()
    qint64 whole = 0;
    const char *utf8 = nullptr;
    int bytes = 0;
};

class Query {
public:
    explicit Query(Session &session, const QString &sql = {});
    ~Query();

    Session &session() const { return s_; }

    void setSql(const QString &sql); // clears binds
    const QString &sql() const { return sql_; }

    // ":NAME" in the text; name given with or without the colon, any case.
    // An empty string binds as NULL. Values: int, qint64, double, QString, QDate, QDateTime,
    // QByteArray (blob), null QVariant. bindNull gives the NULL its type.
    void bind(const QString &name, const QVariant &value);
    void bind(const QString &name, QVariant &&value); // the same, the value moved in
    void bindNull(const QString &name, QMetaType::Type type = QMetaType::QString);
    void removeBind(const QString &name);
    // Binds the values to the text's bind names in their order of first use, in place of every
    // bind set before: a statement with many binds (a multi-row insert) without a look-up per
    // name. Prepares the statement; throws DbError as execute() would.
    void bindInOrder(const QVector<QVariant> &values);
    QStringList bindNames() const;
    QVariant bindValue(const QString &name) const;
    void clearBinds();

    // Runs the statement; throws DbError (message with the backend's text).
    void execute();
    // Shorthand: setSql + execute.
    void execute(const QString &sql) {
        setSql(sql);
        execute();
    }

    bool next(); // next row; false at the end
    bool isActive() const;
    int fieldCount() const;
    QString fieldName(int i) const;            // upper case
    int fieldIndex(const QString &name) const; // -1 when absent, any case
    QVariant field(int i) const;               // DATE/TIMESTAMP columns come back as QDateTime
    QVariant field(const QString &name) const; // throws DbError when there is no such column
    PlainValue plainField(int i) const;        // Other when there is no row
    // The row's first count fields as plainField() reads them, at once; false, with none read,
    // when there is no row.
    bool plainRow(PlainValue *out, int count) const;
    bool isNull(const QString &name) const;
    // Appends the current row's first `columns` values to a data set's row cache (null past the
    // last field), as field() reads them.
    void appendRow(detail::RowCache &to, int columns) const;
    qint64 rowsAffected() const;

    // A statement that may only read (the list of a grid with a condition typed by the user):
    // one that would change data is refused with DbError::ReadOnly and a message, on both
    // backends. Set before execute().
    void setReadOnly(bool on);
    // A list cursor: another statement on the session closes it instead of reading all its
    // rows into memory; released() then says so, and the list re-opens it where it stopped.
    void setReleasable(bool on);
    bool released() const;
    // A statement whose rows are few (bounded by the caller): on PostgreSQL they are read in one
    // answer instead of one at a time. Set before execute().
    void setReadWhole(bool on);

    // Convenience: first column of the first row (null when no row).
    QVariant scalar(const QString &sql);

private:
    struct Impl;
    void prepare();
    QVariant &bindSlot(const QString &name); // the bind's value, a null one added when new

    Session &s_;
    QString sql_;
    QVector<QPair<QString, QVariant>> binds_;
    std::unique_ptr<Impl> d;
};

} // namespace db
