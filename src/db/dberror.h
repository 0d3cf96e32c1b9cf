// The database layer's error: the backend's code and text, or our own Russian text with the
// server's words kept for the log.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <stdexcept>

namespace db {

class DbError : public std::runtime_error {
public:
    // Codes of our own, beside the backend's native codes.
    enum Code : int {
        Generic = -1,
        ConnectFailed = -2,   // the database cannot be opened or reached
        Cancelled = -3,       // the statement was cancelled from another thread
        NoSuchProcedure = -4, // a server-package name that is not registered
        RecordChanged = -5,   // record-version check failed on apply
        Locked = -6,          // row lock could not be taken (NOWAIT)
        UniqueViolation = -7, // a unique or primary key was violated
        ReadOnly = -8,        // a read-only statement would change data
        Refused = -9,         // the statement text is not acceptable (several statements …)
        NoSuchTable = -10,    // the statement names a table the database does not have
        ForeignKey = -11,     // a foreign key refused the change (a record still referred to,
                              // or a reference to a record that does not exist)
        NotNull = -12,        // a column that must hold a value was left empty
    };

    DbError(int code, const QString &message, const QString &sql = {},
            const QString &serverText = {})
        : std::runtime_error(message.toStdString()), code_(code), message_(message), sql_(sql),
          serverText_(serverText) {}

    int code() const noexcept { return code_; }
    const QString &message() const noexcept { return message_; }
    const QString &sql() const noexcept { return sql_; }
    // The server's own words when the message is the program's text for them.
    const QString &serverText() const noexcept { return serverText_; }
    // ForeignKey, a delete refused: the tables whose records may still refer to the record, upper
    // case (the one PostgreSQL met; on SQLite every table whose key points at the record's table).
    const QStringList &referringTables() const noexcept { return referring_; }
    void setReferringTables(const QStringList &tables) { referring_ = tables; }
    // NotNull, and ForeignKey refusing an insert or update: the table the change writes and its
    // columns the refusal names (the empty column; the key's columns), and for the key the table
    // that holds no record its value names; upper case, empty when the database did not tell.
    const QString &table() const noexcept { return table_; }
    const QStringList &columns() const noexcept { return columns_; }
    const QString &parentTable() const noexcept { return parent_; }
    void setRefusedColumns(const QString &table, const QStringList &columns,
                           const QString &parentTable = {}) {
        table_ = table;
        columns_ = columns;
        parent_ = parentTable;
    }

private:
    int code_;
    QString message_;
    QString sql_;
    QString serverText_;
    QStringList referring_;
    QString table_;
    QStringList columns_;
    QString parent_;
};

// Whether the failure is the database out of reach: the connection lost or not made.
inline bool isConnectionLost(const std::exception &e) {
    const auto *db = dynamic_cast<const DbError *>(&e);
    return db && db->code() == DbError::ConnectFailed;
}

// Where the server's own words go when a failure is told in the program's text: the program's
// log, set once by the floor above; called on any thread.
void setServerTextLog(std::function<void(const QString &)> log);

} // namespace db
