// The inside of a session, shared by the layer's own classes.
#pragma once

#include "dialect.h"
#include "session.h"
#include "statement.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSqlQuery>
#include <mutex>

struct sqlite3;
struct pg_cancel;

namespace db::detail {

struct SessionState {
    Session *owner = nullptr;
    QString connName;
    QSqlDatabase db;
    Backend backend = Backend::SQLite;
    std::unique_ptr<Dialect> dialect;
    QString database, schema, user, password;
    bool open = false;
    bool inTx = false;
    int generation = 0;                  // counts opens: statements of an earlier one are dead
    TraceHook hook;
    PackageContext ctx;
    sqlite3 *lite = nullptr;             // owned by the Qt driver
    std::mutex cancelMutex;              // guards the two handles below against close()
    sqlite3 *liteCancel = nullptr;
    pg_cancel *pgCancel = nullptr;
    QList<Cursor *> cursors;             // every live statement of the session
    std::unique_ptr<QSqlQuery> ctl;      // PostgreSQL control statements
    QHash<QString, bool> tempTables;     // created temporary tables → rows deleted on commit
    QStringList tempCreatedInTx;         // PostgreSQL: undone by a rollback
    int lockFd = -1;                     // SQLite: the session-slot lock file
    int lockSlot = -1;

    bool tracing() const;
    void trace(const QString &sql, const QList<QPair<QString, QVariant>> &binds, qint64 us,
               qint64 rows, const QString &error) const;
    // Parks every open cursor but `except` so that none keeps an old read snapshot.
    void parkCursors(const Cursor *except);
    // BEGIN, COMMIT, SAVEPOINT and the like, outside the statement machinery; traced.
    void control(const QString &sql);
    QString qualified(const QString &name) const;   // SCHEMA.NAME as the backend wants it
};

// Error texts of the backends as DbError.
DbError sqliteError(sqlite3 *db, int rc, const QString &sql);
DbError pgError(const QSqlError &e, const QString &sql);

// Date text stored by SQLite and its parse; an invalid value gives a null string / variant.
QString dateText(const QDateTime &dt);
QString dateText(const QDate &d);
QVariant parseDateText(const char *s, int len);

} // namespace db::detail
