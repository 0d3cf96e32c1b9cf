// What differs between the two backends, one small class each.
#pragma once

#include <QList>
#include <QString>
#include <utility>

namespace db {

class Query;
class Session;

// One database session working in the installation; serial tells a reused id apart.
struct SessionInfo {
    QString sid, serial, status, osUser, machine, program, process, module, action;
    bool isMy = false; // the asking session itself
    QString reason;    // told to a program asked to end (where a program is asked, not cut off)
};

// How long, in seconds, a program of a SQLite installation counts as at work after the last sign
// of life its row in WORKUSERS holds (60 until set).
void setProgramAliveSeconds(int seconds);
int programAliveSeconds();
// The token that names this program among the programs at work on the installation (SERIAL).
QString programSerial();

class Dialect {
public:
    virtual ~Dialect() = default;
    virtual QString name() const = 0;
    // Next value of the sequence SEQUENCE_<table> (or the name given); unique across sessions.
    virtual qint64 nextSequenceValue(Session &s, const QString &sequence) const = 0;
    // The next count values of the sequence in one draw, ascending; each unique across sessions.
    virtual QList<qint64> nextSequenceValues(Session &s, const QString &sequence,
                                             int count) const = 0;
    // Blocks of several sequences in one draw (one statement on PostgreSQL): for each sequence
    // and count, the values nextSequenceValues would give. A sequence appears once.
    virtual QList<QList<qint64>>
    nextSequenceValues(Session &s, const QList<std::pair<QString, int>> &blocks) const = 0;
    // Whether a sequence's draw for each row of a statement costs a write of its own (SQLite),
    // so that rows made together are better keyed from one block of nextSequenceValues.
    virtual bool drawsKeysInBlocks() const = 0;
    // Whether an INSERT can take its rows from the rows an UPDATE of the same statement changed
    // (WITH u AS (UPDATE ... RETURNING ...) INSERT ... SELECT ... FROM u).
    virtual bool insertsFromUpdatedRows() const = 0;
    // " FOR UPDATE NOWAIT" or nothing where the backend locks otherwise.
    virtual QString forUpdateNowait() const = 0;
    // " FOR UPDATE" (waiting), or " FOR UPDATE SKIP LOCKED" (rows others hold are left out),
    // or nothing where a write transaction already serialises the writers.
    virtual QString forUpdate(bool skipLocked) const = 0;
    // Count of other sessions using this installation (exclusive-use check).
    virtual int otherSessions(Session &s) const = 0;
    // Count of other running programs using this installation: the sessions this process
    // opened never count, however many it holds.
    virtual int otherPrograms(Session &s) const = 0;
    // The select of the programs at work on this installation for a list: the columns SID,
    // SERIAL, STATUS, OSUSER, USERID, MACHINE, PROGRAM, PROCESS, MODULE, ACTION and ISMY (1 on the
    // asking program's row, else NULL): on both databases the programs whose rows in WORKUSERS
    // are alive, a row per program (however many connections it holds), the asking program's own
    // always. prepareInstallationSessions binds its values on q before each reading.
    virtual QString installationSessionsSql(const Session &s) const = 0;
    virtual void prepareInstallationSessions(Session &s, Query &q) const = 0;
    // Asks the other program of the list (by its serial) to end, giving the target's reason; it
    // reads the request within about a second and ends by its one end, whichever connection it is
    // using. False when it is gone or is the asking one. The request is a write of the session's
    // transaction.
    virtual bool disconnectSession(Session &s, const SessionInfo &target) const = 0;
    // The statement that empties a session's work table: on PostgreSQL TRUNCATE, which also
    // drops the dead row versions earlier fills and rolled-back steps leave behind (no vacuum
    // ever reaches a temporary table, and every later scan would wade through them).
    virtual QString emptyTable(const QString &table) const = 0;
    // SQL expression of the current timestamp.
    virtual QString currentTimestamp() const = 0;
    // A condition that the column (of whole numbers) holds one of the numbers of the text bind,
    // joined by commas ("1,2,3"): a list of any length bound as one value.
    virtual QString inNumberList(const QString &column, const QString &bind) const = 0;
    // Oracle type name (VARCHAR2(40), NUMBER(32,12), DATE, TIMESTAMP(6), CLOB, BLOB) to this
    // backend's column type.
    virtual QString columnType(const QString &oracleType) const = 0;
    // Creates a sequence (SEQUENCE_<table>) in the working schema.
    virtual void createSequence(Session &s, const QString &sequence, qint64 start = 1) const = 0;
    // Moves the sequence on so that its next value is above the given one; true when it stood
    // at or below it, false when it was past it already (and is left as it is).
    virtual bool raiseSequence(Session &s, const QString &sequence, qint64 value) const = 0;
};

} // namespace db
