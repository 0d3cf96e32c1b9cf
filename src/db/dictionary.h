// The data dictionary: columns, primary and foreign keys of a table, on both backends.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>
#include <memory>

namespace db {

class Query;
class Session;

struct ColumnInfo {
    QString name;      // upper case
    QString type;      // Oracle-style: NUMBER, VARCHAR2, CHAR, DATE, TIMESTAMP(6), CLOB, BLOB
    int length = 0;    // character length of VARCHAR2/CHAR
    int precision = 0; // NUMBER precision, 0 when not declared
    int scale = 0;     // NUMBER scale
    bool nullable = true;
    QString comment;
    QString defaultValue; // the default's expression as the database keeps it; empty for none
    int position = 0;     // 1-based
};

struct ForeignKey {
    QString name;
    QStringList columns; // in this table
    QString refTable;    // upper case
    QStringList refColumns;
};

class Dictionary {
public:
    explicit Dictionary(Session &s) : s_(s) {}
    bool tableExists(const QString &table) const;
    QStringList tables() const; // upper case names of the working schema
    QVector<ColumnInfo> columns(const QString &table) const;
    QStringList primaryKey(const QString &table) const;
    QVector<ForeignKey> foreignKeys(const QString &table) const;
    QString tableComment(const QString &table) const;
    // The columns of an index of the working schema in its order, upper case; empty when there
    // is no such index.
    QStringList indexColumns(const QString &index) const;
    bool sequenceExists(const QString &sequence) const; // SEQUENCE_<table> and the like
    QStringList sequences() const;                      // upper case names
    // A schema of the database (PostgreSQL); on SQLite the working schema is the file itself.
    bool schemaExists(const QString &schema) const;

private:
    Session &s_;
};

// The state of some tables' definitions, read by one statement prepared once: what a cache of
// their columns compares with to learn that it is out of date.
class DictionaryStamp {
public:
    DictionaryStamp(Session &s, const QStringList &tables);
    ~DictionaryStamp();
    DictionaryStamp(const DictionaryStamp &) = delete;
    DictionaryStamp &operator=(const DictionaryStamp &) = delete;

    // Equal readings mean the same columns: a column of the tables added, dropped or retyped
    // on any connection, or the session opened again, gives another reading. On SQLite every
    // change of the file's schema does. Throws DbError.
    QByteArray read();

private:
    Session &s_;
    QString tables_; // upper case, comma-separated
    std::unique_ptr<Query> q_;
};

} // namespace db
