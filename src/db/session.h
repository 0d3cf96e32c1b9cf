// One database connection: SQLite file or PostgreSQL URI, the working schema, transactions,
// the trace hook and the server-package context.
#pragma once

#include "dberror.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <atomic>
#include <functional>
#include <memory>

namespace db {

class Dialect;
namespace detail {
struct SessionState;
}

enum class Backend { SQLite, PostgreSQL };

// Values the server packages keep per session (the session context they read and set).
struct PackageContext {
    QString schema;
    QString module;
    QString computerName;
    QString userId;
    bool isUserAdmin = false;
    bool noFwn = false;
    bool isFrnAbs = false;
    int disableAudit = 0;
    QVariantMap values; // further values a server package keeps between its calls
};

// One statement as the trace hook sees it.
struct TraceEvent {
    QString sql;
    QList<QPair<QString, QVariant>> binds; // name without the colon, value as bound
    qint64 microseconds = 0;
    qint64 rowsAffected = -1;
    QString error;      // empty on success
    QString connection; // the session's connection name
};
using TraceHook = std::function<void(const TraceEvent &)>;

class Session {
public:
    Session();
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // A path (or file: URI) opens a SQLite installation attached under the schema name;
    // "postgresql://" opens PostgreSQL with the schema as search path. Throws DbError with a
    // Russian text naming what failed. The schema defaults to "TARV".
    void open(const QString &database, const QString &schema = {}, const QString &user = {},
              const QString &password = {});
    void close();
    bool isOpen() const;
    // Keeps the planner's statistics current as tables grow: on SQLite the tables this session
    // searched are measured again on a bounded sample when their size has moved far from the
    // last measure; PostgreSQL's own autovacuum does this there. Outside a transaction only;
    // close() does it, and so does the code after a large load.
    void refreshStatistics();

    Backend backend() const;
    const Dialect &dialect() const;
    QString database() const; // as given to open()
    QString schema() const;   // upper case
    QString connectionName() const;

    // Oracle-like transactions: the first statement that changes data begins one; it lasts
    // until commit() or rollback(). A failed statement undoes only itself.
    void commit();
    void rollback();
    bool inTransaction() const;
    void savepoint(const QString &name);
    void rollbackTo(const QString &name);
    void releaseSavepoint(const QString &name);

    // Two sessions that see the same rows: PostgreSQL begins this session's transaction (none
    // may be open) at repeatable read, so that every statement in it sees the database as its
    // start did, and answers the name under which another session of the database joins that
    // view (beginInSnapshot) while this transaction lasts. A row this transaction changes that
    // another one changed after its start fails the statement (DbError::Locked). SQLite, where a
    // second connection cannot read beside a writer, answers empty and begins nothing.
    QString beginSharedSnapshot();
    // Begins a read-only transaction that sees the database as the transaction that shared the
    // named view sees it at its start; rollback() ends it.
    void beginInSnapshot(const QString &name);
    // Opens this session on the database and schema of the other, under the same logon.
    void openLike(const Session &other);
    // Closes this session and takes over the connection of the other, which holds no statement
    // or transaction; the other is left closed. The connection may have been made on another
    // thread: it then goes on in this session's.
    void takeOver(Session &other);

    // How long a statement waits for a lock held by another session before it fails with
    // DbError::Locked and a Russian message that says so (15 s unless set).
    void setLockTimeout(int seconds);

    // The id of the server process serving this session (PostgreSQL), or of this program
    // (SQLite, which runs inside it).
    qint64 backendProcessId() const;

    // Refuses a schema name the installation cannot own (DbError::ConnectFailed with a Russian
    // text): not a plain Latin identifier, a reserved word, or a name the backend keeps.
    static void checkSchemaName(const QString &schema);

    // Cancels the statement running on this session; callable from any thread.
    void cancel();

    // True when this session holds a lock that the session served by the given server process
    // (its backendProcessId()) is waiting for. PostgreSQL asks the server; SQLite answers false.
    bool holdsLockAwaitedBy(qint64 processId);

    // While a statement of this session waits for the server longer than everyMs, the check
    // runs every everyMs in the statement's own thread; once it answers true the statement is
    // cancelled and fails with DbError::Cancelled. PostgreSQL only; without a check (the
    // default) a statement simply waits.
    void setWaitCheck(int everyMs, std::function<bool()> check);

    // A lock of the installation named by the text (a plain name such as "node7"), held by this
    // session until released or until the session ends, also when its process dies. False when
    // another session holds it; holding it again from the same session answers true.
    // PostgreSQL: an advisory lock on a key from the schema and the name; SQLite: an exclusive
    // lock on the file "<database>-<name>.lock". Throws DbError when it cannot be asked.
    bool tryHoldLock(const QString &name);
    void releaseHeldLock(const QString &name);

    // Sees every statement of this session. The process-wide hook sees every session's.
    void setTraceHook(TraceHook hook);
    static void setGlobalTraceHook(TraceHook hook);

    PackageContext &context();
    const PackageContext &context() const;

    // Creates a temporary table of this session once (the DDL as for a table, Oracle types);
    // it is then addressed without the schema. Its rows last for the session unless
    // deleteRowsOnCommit (then commit and rollback empty it).
    void ensureTemporaryTable(const QString &name, const QString &columnsDdl,
                              bool deleteRowsOnCommit = false);

    // For the layer's own classes only.
    QSqlDatabase &connection();
    void traceStatement(const TraceEvent &e) const;
    void beginIfNeeded();
    detail::SessionState &state() const;

private:
    std::unique_ptr<detail::SessionState> d;
};

// While it lives, a read that passes over a SQLite file's pages once (a long list fetched from
// its first row to its last) leaves the connection keeping no more of them than SQLite's own
// bound, where it otherwise keeps up to 128 MiB for the work that reads the same pages again;
// the pages kept above that bound are given back. Inside a transaction, whose written pages the
// connection holds until its end, and on PostgreSQL it changes nothing.
class PassingRead {
public:
    explicit PassingRead(Session &s);
    ~PassingRead();
    PassingRead(const PassingRead &) = delete;
    PassingRead &operator=(const PassingRead &) = delete;

private:
    detail::SessionState *st_ = nullptr; // the session whose bound was lowered
};

// A unit of work, the one guard of every piece of work that must be stored whole or not at all.
// Outside a transaction it begins one; inside one it sets a savepoint. commit() keeps the work:
// it commits the transaction the unit began, or releases its savepoint into the transaction
// around it, which its owner ends. Leaving the scope otherwise (an exception, an early return)
// or rollback() goes back to where the unit began and, when it began the transaction, ends it:
// no refusal leaves the session inside a transaction nobody will end. Units nest. When the
// transaction a nested unit lived in is gone already (work inside committed it, or a failed
// WholeUnit took it back whole), the nested unit leaves the session to the unit around it.
class Transaction {
public:
    explicit Transaction(Session &s);
    // A unit inside its caller's transaction: it begins one when none is open and always works
    // under a savepoint, so that commit() only releases it and the transaction is the caller's to
    // commit or roll back with the rest of his work; a failure still goes back to where it began.
    struct CallerEnds {};
    Transaction(Session &s, CallerEnds);
    ~Transaction();
    void commit();
    void rollback();
    // Whether the unit began the session's transaction (else it is a savepoint inside one).
    bool began() const { return savepoint_.isEmpty(); }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

private:
    bool sameTransaction() const;
    // Counts the unit in and asks the acting right; a refusal ends what the unit began.
    void enterUnit();
    void end();

    Session &s_;
    QString savepoint_;       // empty when the unit began the transaction
    quint64 transaction_ = 0; // the transaction it lives in
    bool done_ = false;
};

} // namespace db
