// The inside of a session, shared by the layer's own classes.
#pragma once

#include "dialect.h"
#include "processlogin.h"
#include "session.h"
#include "statement.h"

#include <QElapsedTimer>
#include <QHash>
#include <deque>
#include <mutex>
#include <optional>

struct sqlite3;
struct sqlite3_stmt;
struct pg_cancel;
struct pg_conn;
struct pg_result;

namespace db::detail {

struct SequenceStatements;

// A temporary table the schema declares (DBL_TEMPTABLES): each session makes it when it first
// needs it.
struct DeclaredTemporaryTable {
    QString name, columns;
    bool deleteOnCommit = true, valueChecks = true;
};

// PostgreSQL: the commands a session sent ahead in libpq's pipeline mode whose answers it has not
// read yet, in the order sent, and the syncs that end their blocks.
struct SentAhead {
    enum Kind { Other, Prepare, Execute };
    struct Command {
        Kind kind = Other;
        Cursor *owner = nullptr; // told its answer; null once it is gone
        QString text;            // for the error
    };
    std::deque<Command> commands;
    // A COPY whose rows went to the server outside pipeline mode and whose answer is not read
    // yet: ended (InsertBatch::flushAhead()), or still open for more rows from its owner while
    // the server writes the ones sent (PgCopy::stream()).
    struct Copy {
        QString text;
        qsizetype rows = 0;
        bool sent = true;   // every row (and the end, once ended) reached the connection
        bool ended = false; // its end was sent
        quint64 owner = 0;  // the PgCopy that sends more rows into it while open
        QElapsedTimer timer;
    };
    std::optional<Copy> copy;
    int unsynced = 0;                 // commands sent after the last sync
    int syncs = 0;                    // syncs sent whose blocks are not read
    bool pipeline = false;            // the connection is in pipeline mode for them
    static constexpr int Block = 500; // commands a sync ends
};

struct SessionState {
    Session *owner = nullptr;
    QString connName;
    QSqlDatabase db;
    Backend backend = Backend::SQLite;
    std::unique_ptr<Dialect> dialect;
    QString database, schema, user, password;
    bool open = false;
    bool inTx = false;
    quint64 transactions = 0;        // counts the transactions begun: tells one from the next
    int units = 0;                   // Transaction scopes alive: names their savepoints
    int wholeUnits = 0;              // WholeUnit scopes alive: statements run without their guard
    int runUnits = 0;                // RunUnit scopes alive
    bool unitsRequired = false;      // a write must run inside a unit (requireUnits)
    QString outsideUnit;             // the log line of an open transaction no unit will end
    bool unitUndone = false;         // a statement failed inside one: refused until rollback()
    std::optional<DbError> undoneBy; // that failure, when it has not reached the caller yet
    int sendAheadScopes = 0;         // SendAhead scopes alive
    SentAhead ahead;                 // PostgreSQL: what they sent
    int generation = 0;              // counts opens: statements of an earlier one are dead
    quint64 madeAtOutage = 0;        // outageMark() when the connection was made
    TraceHook hook;
    PackageContext ctx;
    // The savepoint of the caller-ends unit that began the open transaction, while it lives.
    QString openingUnit;
    // PostgreSQL: the user the connection's application name names (the context's user when it
    // was set), so that the sessions listed by other workstations name whoever is signed on now.
    QString namedUser;
    sqlite3 *lite = nullptr; // owned by the Qt driver
    QByteArray walFile;      // SQLite: the installation file, while the checkpoints know of it
    std::mutex cancelMutex;  // guards the two handles below against close()
    sqlite3 *liteCancel = nullptr;
    pg_cancel *pgCancel = nullptr;
    QList<Cursor *> cursors;  // every live statement of the session
    pg_conn *pg = nullptr;    // PostgreSQL: the connection, owned by the session
    int pgNames = 0;          // PostgreSQL: counter of prepared statement names
    QStringList pgDeallocate; // PostgreSQL: prepared names to drop in the next pipeline
    // PostgreSQL: savepoints set and released that the server runs before the session's next
    // command, in their order, sent with it.
    QList<QByteArray> pgDeferred;
    bool pgGuardPrepared = false;    // PostgreSQL: the statement guard's commands are prepared
    int lockTimeout = 15;            // seconds a statement waits for a lock
    int readTimeLimitMs = 120000;    // PostgreSQL: the longest a read-only (list) statement runs
    std::function<bool()> waitCheck; // PostgreSQL: asked while a statement waits, and
    int waitCheckEveryMs = 0;        // how often
    QHash<QString, bool> tempTables; // created temporary tables → rows deleted on commit
    QStringList tempCreatedInTx;     // undone by a rollback
    // PostgreSQL: the savepoints of the transaction, each with how many of tempCreatedInTx were
    // made before it (those made after it go with a rollback to it).
    QVector<QPair<QString, qsizetype>> tempSavepoints;
    // PostgreSQL: the declared temporary tables by name, read when the session opens.
    QHash<QString, DeclaredTemporaryTable> declaredTemp;
    bool makingTemp = false;                     // a declared temporary table is being made
    int lockFd = -1;                             // SQLite: the session-slot lock file
    sqlite3_stmt *sequenceStmt = nullptr;        // SQLite: the prepared draw of a sequence value
    SequenceStatements *sequenceDraws = nullptr; // SQLite: those of the nextval function
    int lockSlot = -1;
    QHash<QString, int> heldLocks; // named locks: SQLite lock file, -1 in memory, -2 PostgreSQL
    // Work to commit apart from the open transaction once it ends (commitApart), each with the
    // text that names it when it fails.
    QList<std::pair<std::function<void(Session &)>, QString>> apart;

    bool tracing() const;
    void trace(const QString &sql, const QList<QPair<QString, QVariant>> &binds, qint64 us,
               qint64 rows, const QString &error) const;
    // Parks every open cursor but `except` so that none keeps an old read snapshot.
    void parkCursors(const Cursor *except);
    // A statement failed: inside a WholeUnit the transaction goes back whole, at once.
    void statementFailed();
    // Throws while a failed WholeUnit's transaction waits for the caller's rollback(): the
    // failure itself when it has not reached the caller yet.
    void checkNotUndone(const QString &sql);
    // PostgreSQL: reads the answers of the commands sent ahead and leaves pipeline mode. A
    // failure among them undoes the transaction (statementFailed()) and is thrown when report,
    // kept for the next call (undoneBy) when not; without report and without a unit around (a
    // rollback, a closing session) it is dropped.
    // A COPY sent ahead is read first, before them (settleCopy()).
    void settleSentAhead(bool report = true);
    // PostgreSQL: reads the answer of the COPY sent ahead, if any: a COPY that failed is undone
    // under its savepoint and its failure thrown when report, dropped when not.
    void settleCopy(bool report = true);
    // PostgreSQL: sends the end of the COPY sent ahead when it is still open.
    void endCopy();
    void settleSentAheadLater();
    // Ends the block of commands sent ahead with a sync and reads the blocks before it.
    void syncSentAhead();
    // BEGIN, COMMIT, SAVEPOINT and the like, outside the statement machinery; traced.
    void control(const QString &sql);
    // The same, answering the first value of the last statement's rows (PostgreSQL; empty when
    // it has none).
    QByteArray controlValue(const QString &sql);
    // PostgreSQL, outside a transaction: gives the connection's application name the context's
    // user when another user (or nobody) signed on since it was set. One command, only then.
    void nameContextUser();
    // PostgreSQL: a savepoint set or released, sent with the session's next command instead of
    // waiting for an answer of its own. What was sent before it is answered first, so that its
    // failure is thrown from here as from control().
    void deferControl(const QString &sql);
    // PostgreSQL: the commands deferred, joined for a command of the simple protocol that runs
    // them first, and forgotten (they go with that command).
    QByteArray takeDeferred();
    // PostgreSQL: a connection the server dropped (stopped, restarted, ended the session) is
    // made anew before the statement: the same address, settings and temporary tables, the held
    // locks taken again, every statement prepared anew. Inside the transaction the connection
    // took with it nothing runs (the lost text is thrown) until the caller rolls back; a server
    // that does not answer yet throws the lost text too. A rollback runs as it is.
    void reviveIfLost(const QString &sql);
    // A connection idle outside any transaction whose server ended it meanwhile (restarted, or
    // the session ended by its administrator) counts as lost, so that the statement about to
    // be prepared (the first action after the server is back) runs on a new connection. Only
    // before a statement is prepared: a statement already made for the connection would lose
    // it under its feet.
    void noticeEndedWhileIdle();
    QString qualified(const QString &name) const; // SCHEMA.NAME as the backend wants it
    // SQLite, after a rollback to the transaction's start or to a savepoint: the temporary
    // tables made in what was undone are gone; the declared ones are made again at once, so that
    // the statements prepared on them go on, and the others are forgotten.
    void remakeTemporaryTables(const QStringList &madeInTransaction);
    // PostgreSQL: the declared temporary tables that the statement's text names.
    QStringList declaredTemporaryIn(const QString &sql) const;
    // Makes the declared temporary table not made yet (inside a transaction under a savepoint
    // of its own, so that a failure leaves the transaction as it was); false when the schema
    // does not declare it or it could not be made (the statement's own error then says what is
    // missing).
    bool makeDeclaredTemporary(const QString &name);
};

// Session::beginIfNeeded() for a statement that changes data: the unit rule (requireUnits) is kept
// first.
void beginForWrite(Session &s, const QString &sql);

// Session::ensureTemporaryTable. Without valueChecks SQLite puts no checks on the table's
// number and date columns: only for a work table that the program's own statements fill from
// columns already checked.
void createTemporaryTable(Session &s, const QString &name, const QString &columnsDdl,
                          bool deleteRowsOnCommit, bool valueChecks);
// SQLite: a statement refused with `message` for a missing table that the schema declares as
// temporary gets it made; true when it was, and the statement may be prepared again.
bool createMissingTemporaryTable(Session &s, const char *message);

// Error texts of the backends as DbError.
DbError sqliteError(sqlite3 *db, int rc, const QString &sql);
// The names of SQLite's checks that a number or date column holds a number or a date: the
// kind, a blank and the column.
inline constexpr char NumberCheck[] = "NUMBER";
inline constexpr char DateCheck[] = "DATE";
// The PostgreSQL application name of a session is the program's name for the schema, "@", a
// token drawn once per process, so that the programs at work can be told apart, "@" and the
// login of the account running the process (cut where the server cuts the name).
QString programName(const QString &schema);
QString processToken();
// The whole application name: the three parts above and, once a user has signed on to the
// program, "@" and his login; at most the 63 bytes the server keeps.
QByteArray applicationName(const QString &schema, const QString &userId);
// The text of a value that does not convert to its column's type.
QString badValueText(bool date, const QString &what);
DbError pgError(const pg_result *r, const QString &sql);
// The Russian text of a refused change (required field, a value a unique key holds already,
// foreign key, a text in a number or date column) naming the field or the record that blocks; other
// errors keep the backend's text.
QString sqliteConstraintText(sqlite3 *db, int extendedCode, const QString &native,
                             const QString &sql);
QString pgConstraintText(const QString &sqlState, const QString &native, const QString &detail,
                         const QString &table, const QString &column);
// The tables whose records may still refer to the record a refused delete would take away
// (DbError::referringTables), upper case.
QStringList sqliteReferringTables(sqlite3 *db, const QString &sql);
QStringList pgReferringTables(const QString &detail);
// A refused insert or update whose key names a record that does not exist: the table, the key's
// columns and the table without that record (DbError::setRefusedColumns). PostgreSQL names them
// in its detail. SQLite names none: the statement, its refusal just undone and its values still
// bound, runs again under a savepoint with the keys checked only at the end, the key the new
// rows break is read from the check of the table's keys, and the savepoint is rolled back.
void pgNameMissingParent(DbError &e, const QString &table, const QString &detail);
void sqliteNameMissingParent(sqlite3 *db, sqlite3_stmt *stmt, DbError &e);
// Commits the work waiting to be committed apart (commitApart) once no transaction is open; never
// throws.
void runApart(Session &session);
// Writes the text to the log set by setServerTextLog (nothing when none is set, or while that
// log is itself writing on this thread).
void logServerText(const QString &text);
// A failure told in the program's words: the server's own text stays in the error's serverText
// and the SQL trace (tracedError) only. A connection lost or not made is also logged: an outage
// fails every statement until the server is back, so the log gets the program's text alone, once
// for the outage (until serverAnswered()).
DbError serverFailure(int code, const QString &text, const QString &serverText, const QString &sql);
// A statement naming a table the database lacks ("no such table: main.WORKUSERS", 'relation
// "x.workusers" does not exist'): the table's name, without its schema, in the program's words.
DbError noSuchTable(QString name, const QString &serverText, const QString &sql);
// A session reached the server again: the next lost connection is a new outage.
void serverAnswered();
// The number of outages told so far: a connection keeps it from when it was made.
quint64 outageMark();
// The connection the statements of this thread go to now, by the outage mark it was made at;
// none while a connection is being made. A lost connection made before the last told outage is
// that outage met late, not a new one.
void workingOnConnection(std::optional<quint64> madeAt);
// A failed statement's result in the SQL trace: the message and the server's own words.
QString tracedError(const DbError &e);
// The connection to the server is gone: the program's text, libpq's in the log.
QString connectionLostText();
DbError pgConnectionLost(pg_conn *pg, const QString &sql);
// Why a PostgreSQL server could not be reached or refused the session, and what to do.
QString pgConnectFailureText(const QString &server);
// The failures a user meets at work on PostgreSQL by their SQLSTATE (the connection, a
// cancelled or timed-out statement, a lock wait, a deadlock, an overloaded server); nothing for
// other states.
std::optional<DbError> pgServerFailure(const QString &state, const QString &server,
                                       const QString &sql);
// The message for a data change refused by a read-only statement.
QString readOnlyText();
// The message of a read-only statement that the server stopped at its time limit (as
// DbError::Cancelled).
QString timedOutText();

// Date text stored by SQLite and its parse; an invalid value gives a null string / variant.
QString dateText(const QDateTime &dt);
QString dateText(const QDate &d);
// The same text's bytes written at out: their count, 0 where dateText() is null.
constexpr int DateBytesMax = 23;
int dateBytes(const QDateTime &dt, char out[DateBytesMax]);
int dateBytes(const QDate &d, char out[DateBytesMax]);
// The UTF-8 of s written at out (Utf8BytesPerUnit a UTF-16 unit at most), as Qt's encoder writes
// it (a lone surrogate as U+FFFD): its end. *nul tells whether s holds the character 0.
constexpr int Utf8BytesPerUnit = 3;
char *encodeUtf8(QStringView s, char *out, bool *nul);
// 'YYYY-MM-DD', 'YYYY-MM-DD HH:MM:SS' with an optional fraction; a wall-clock value (marked
// Qt::UTC, so that no time of day falls into a daylight-saving gap).
QVariant parseDateText(const char *s, int len);
// The last day a column read, so that the rows of one day convert their date once.
struct DayMemo {
    bool set = false;
    char text[10] = {};
    qint64 days = 0;
};
// The same parse as milliseconds since 1970-01-01 00:00 of the wall clock; false when the text
// is not a date. The memo, when given, keeps the day between calls.
bool parseDateMsecs(const char *s, int len, qint64 *msecs, DayMemo *memo = nullptr);
// The wall-clock value of milliseconds since 1970-01-01 00:00 (marked Qt::UTC).
QDateTime wallClock(qint64 msecs);
// A column's UTF-8 text decoded into the column's own string, whose storage is reused for the
// next row once no caller holds the previous value any more; answers that string (the empty
// one for no bytes), for the caller to copy.
const QString &columnText(QString &column, const char *p, int len);

} // namespace db::detail
