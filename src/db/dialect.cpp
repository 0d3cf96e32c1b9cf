// The SQLite and PostgreSQL dialects: sequences, locking, sessions, timestamps, column types.
#include "dialect.h"

#include "ddl.h"
#include "query.h"
#include "sessionlock.h"
#include "sessionstate.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSysInfo>
#include <algorithm>
#include <atomic>
#include <sqlite3.h>

namespace db {

namespace {

// Trims and upper-cases the name and drops everything up to the last dot, so "app.order_seq" gives
// "ORDER_SEQ"; each caller then adds the session's own schema. The identifier check has to stay:
// PgDialect pastes the result into SQL text, inside quotes in nextval('...'), where it cannot be
// bound.
QString sequenceName(const QString &sequence) {
    QString name = sequence.trimmed().toUpper();
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot >= 0)
        name = name.mid(dot + 1);
    if (!detail::isIdentifier(name))
        throw DbError(DbError::Generic,
                      QStringLiteral("Недопустимое имя последовательности: %1").arg(sequence));
    return name;
}

// An Oracle type split into its name and the numbers in parentheses.
struct OracleType {
    QString name;
    // -1 means the number was not written. It keeps NUMBER(10), where b is -1, apart from
    // NUMBER(10,0), where b is 0.
    int a = -1, b = -1;
};

OracleType parseType(const QString &type) {
    // The name part is lazy, so blanks before the parenthesis stay out of it, and a BYTE or CHAR
    // after the length is matched but not captured: "varchar2(20 char)" gives VARCHAR2 with a =
    // 20.
    static const QRegularExpression re(
        QStringLiteral(
            R"(^\s*([A-Za-z][A-Za-z0-9_ ]*?)\s*(?:\(\s*(\d+)\s*(?:BYTE|CHAR)?\s*(?:,\s*(-?\d+)\s*)?\))?\s*$)"),
        QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(type);
    OracleType t;
    if (!m.hasMatch()) {
        // Text of another shape, such as "TIMESTAMP(6) WITH TIME ZONE", becomes the name as a
        // whole with no numbers. SqliteDialect::columnType then writes it back upper-cased, while
        // PgDialect::columnType refuses it as unknown.
        t.name = type.trimmed().toUpper();
        return t;
    }
    // Inner runs of blanks shrink to one, so "long   raw" still equals the "LONG RAW" that
    // PgDialect::columnType compares with.
    t.name = m.captured(1).toUpper().simplified();
    if (m.capturedLength(2))
        t.a = m.captured(2).toInt();
    if (m.capturedLength(3))
        t.b = m.captured(3).toInt();
    return t;
}

// The programs at work on the installation, a row per program, from the rows they keep alive in
// WORKUSERS (every program keeps one, on either database): the other programs whose rows are alive
// since aliveSince, and this program's own row as it stands now (whether or not it keeps a row).
QString programsAtWorkSql(const QString &schema, const QString &aliveSince) {
    // Two halves joined by UNION ALL: the first skips this program's serial, so its own row comes
    // only from the second half, built from binds, and only there is ISMY 1. The columns must keep
    // the same order in both halves. The binds of the second half are cast because a bare bind in
    // a select list gives PostgreSQL no column to take its type from. aliveSince is SQL text and
    // may hold a bind of its own, :AGE.
    return QStringLiteral(
               "SELECT w.SID, w.SERIAL, CASE WHEN w.ENDREASON IS NULL THEN 'Активен' "
               "ELSE 'Отключается' END AS STATUS, w.OSUSER, w.USERID, w.MACHINE, w.PROGRAM, "
               "w.PROCESS, NULL AS MODULE, NULL AS ACTION, NULL AS ISMY FROM %1.WORKUSERS w "
               "WHERE w.SERIAL <> :OWN AND w.ALIVE >= %2 "
               "UNION ALL SELECT CAST(:SID AS NUMERIC), CAST(:OWN AS VARCHAR(32)), 'Активен', "
               "CAST(:OSUSER AS VARCHAR(64)), CAST(:USERID AS VARCHAR(32)), "
               "CAST(:MACHINE AS VARCHAR(255)), CAST(:PROGRAM AS VARCHAR(255)), "
               "CAST(:PROCESS AS VARCHAR(64)), NULL, NULL, 1")
        .arg(schema, aliveSince);
}

// Fills the binds that programsAtWorkSql writes itself. :AGE is left to the caller, since SQLite
// wants it as a text modifier and PostgreSQL as a number.
void bindOwnProgram(Session &s, Query &q) {
    const qint64 pid = QCoreApplication::applicationPid();
    q.bind(QStringLiteral("SID"), pid);
    q.bind(QStringLiteral("OWN"), detail::processToken());
    q.bind(QStringLiteral("OSUSER"), processLogin());
    q.bind(QStringLiteral("USERID"), s.context().userId);
    q.bind(QStringLiteral("MACHINE"), QSysInfo::machineHostName());
    q.bind(QStringLiteral("PROGRAM"), QCoreApplication::applicationName());
    q.bind(QStringLiteral("PROCESS"), QString::number(pid));
}

// Writes the request to end, with its reason, into the row of the program of that serial (not
// this program's own); a row no longer kept alive is asked too: it drops out of the list all the
// same. False when no such row is there.
bool askProgramToEnd(Session &s, const SessionInfo &target) {
    // A filled ENDREASON is the whole request: programsAtWorkSql shows such a row as 'Отключается'
    // instead of 'Активен'. A later request overwrites the reason of an earlier one.
    Query q(s, QStringLiteral("UPDATE %1.WORKUSERS SET ENDREASON = :REASON WHERE SERIAL = "
                              ":SERIAL AND SERIAL <> :OWN")
                   .arg(s.schema()));
    q.bind(QStringLiteral("REASON"), target.reason.left(255));
    q.bind(QStringLiteral("SERIAL"), target.serial);
    q.bind(QStringLiteral("OWN"), detail::processToken());
    q.execute();
    return q.rowsAffected() > 0;
}

// Sequences are rows of DBL_SEQUENCES moved on by an UPDATE, and the row-locking clauses are
// empty, because SQLite lets one writer at a time into a database instead of locking rows. The
// class has no fields; what a draw keeps between calls, the prepared statement, lives in the
// session's state.
class SqliteDialect final : public Dialect {
public:
    QString name() const override { return QStringLiteral("SQLite"); }

    // An autocommit increment when no transaction is open, so that a value is never drawn
    // twice and the draw takes no lock that outlives it; inside a transaction the writer lock
    // is held already.
    qint64 nextSequenceValue(Session &s, const QString &sequence) const override {
        return draw(s, sequence, 1);
    }

    // A block is one increment by its size: its values follow each other.
    QList<qint64> nextSequenceValues(Session &s, const QString &sequence,
                                     int count) const override {
        QList<qint64> values;
        // Must come before the draw: a negative count would move the sequence back and hand out
        // values a second time.
        if (count <= 0)
            return values;
        // draw returns the last value of the block, and the loop counts up to it: with the
        // sequence at 10 and a count of 5 it returns 15, and the values are 11 to 15.
        const qint64 last = draw(s, sequence, count);
        values.reserve(count);
        for (qint64 v = last - count + 1; v <= last; ++v)
            values << v;
        return values;
    }

    // One list per block in the order asked, an empty one for a count of zero or less, so that
    // positions in the result match positions in blocks. Each block is a draw of its own; outside
    // a transaction an error in a later block does not give back the values of earlier ones.
    QList<QList<qint64>>
    nextSequenceValues(Session &s, const QList<std::pair<QString, int>> &blocks) const override {
        QList<QList<qint64>> out;
        for (const auto &[sequence, count] : blocks)
            out << nextSequenceValues(s, sequence, count);
        return out;
    }

    bool drawsKeysInBlocks() const override { return true; }
    bool insertsFromUpdatedRows() const override { return false; }

private:
    // The sequence moved on by count; the value it stands at then.
    static qint64 draw(Session &s, const QString &sequence, int count) {
        detail::SessionState &st = s.state();
        const QString seq = sequenceName(sequence);
        // RETURNING reads the new value in the same statement that raises it, so no other writer
        // can come between the increment and the read. The text is built at each call because
        // tracing and errors quote it, though it is compiled only when the session has no
        // statement yet.
        const QString sql = QStringLiteral("UPDATE %1.DBL_SEQUENCES SET VALUE = VALUE + ?2 "
                                           "WHERE NAME = ?1 RETURNING VALUE")
                                .arg(st.schema);
        if (!st.inTx)
            st.parkCursors(nullptr);
        QElapsedTimer t;
        t.start();
        // One prepared statement per session serves every sequence (the name is bound).
        int rc = SQLITE_OK;
        // A failed prepare leaves the pointer null, so the next draw tries again; that is also why
        // the reset below tests stmt. The schema is part of the compiled text, so the statement
        // serves that schema for as long as it is kept.
        if (!st.sequenceStmt)
            rc = sqlite3_prepare_v3(st.lite, sql.toUtf8().constData(), -1,
                                    SQLITE_PREPARE_PERSISTENT, &st.sequenceStmt, nullptr);
        sqlite3_stmt *stmt = st.sequenceStmt;
        // Stays -1 when no row has that name: the UPDATE then ends with SQLITE_DONE at the first
        // step, which is no SQLite error, and the test at the end turns it into "not found".
        qint64 value = -1;
        if (rc == SQLITE_OK) {
            const QByteArray n = seq.toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the bytes; n is gone at the end of this block,
            // while the statement keeps its bindings until they are cleared below.
            sqlite3_bind_text(stmt, 1, n.constData(), int(n.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(stmt, 2, count);
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) {
                value = sqlite3_column_int64(stmt, 0);
                // The second step runs the statement to its end. Outside a transaction the
                // increment is committed only then, so a failure to commit shows up in this rc and
                // not in the first one.
                rc = sqlite3_step(stmt);
            }
        }
        DbError err(DbError::Generic, {});
        const bool failed = rc != SQLITE_DONE;
        // Taken before the reset, because further calls on the connection can change the error it
        // reports.
        if (failed)
            err = detail::sqliteError(st.lite, rc, sql);
        // Done after a failure too: a statement that was stepped and not reset refuses new
        // bindings, and the next draw reuses this one.
        if (stmt) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
        // Traced before the throw, so failed draws appear as well, with -1 for the row count. The
        // time is in microseconds.
        if (st.tracing())
            st.trace(sql, {{QStringLiteral("1"), seq}, {QStringLiteral("2"), count}},
                     t.nsecsElapsed() / 1000, failed ? -1 : 1, failed ? err.message() : QString());
        if (failed)
            throw err;
        if (value < 0)
            throw DbError(DbError::Generic,
                          QStringLiteral("Последовательность %1 не найдена").arg(seq), sql);
        return value;
    }

public:
    QString forUpdateNowait() const override { return {}; }
    QString emptyTable(const QString &table) const override {
        return QStringLiteral("delete from ") + table;
    }
    // The bind is one text of numbers with commas: "1,2,3" becomes the JSON array [1,2,3]. The SQL
    // stays the same for a list of any length, and an empty text gives [], which matches nothing.
    QString inNumberList(const QString &column, const QString &bind) const override {
        return QStringLiteral("%1 in (select value from json_each('[' || :%2 || ']'))")
            .arg(column, bind);
    }
    QString forUpdate(bool) const override { return {}; }

    int otherSessions(Session &s) const override { return detail::countOtherSessions(s.state()); }
    int otherPrograms(Session &s) const override { return detail::countOtherPrograms(s.state()); }

    QString installationSessionsSql(const Session &s) const override {
        return programsAtWorkSql(s.schema(), aliveSince());
    }

    void prepareInstallationSessions(Session &s, Query &q) const override {
        bindOwnProgram(s, q);
        // Negative, because strftime adds the modifier to the current time: 60 seconds becomes
        // "-60 seconds". The text from installationSessionsSql cannot be run as meant without this
        // bind.
        q.bind(QStringLiteral("AGE"), QStringLiteral("-%1 seconds").arg(programAliveSeconds()));
    }

    // True means that the request was written into the target's row, not that the program has
    // ended.
    bool disconnectSession(Session &s, const SessionInfo &target) const override {
        return askProgramToEnd(s, target);
    }

private:
    // The oldest sign of life of a program at work (the bind :AGE holds "-N seconds").
    static QString aliveSince() {
        // The modifiers apply from left to right: local time first, then the step back by :AGE.
        // The result is text with the year first and fixed widths, so comparing it as text with
        // times in the same format gives their order in time.
        return QStringLiteral("strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime', :AGE)");
    }

public:
    QString currentTimestamp() const override {
        return QStringLiteral("strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime')");
    }

    // SQLite keeps the declared Oracle type: its affinity rules read it right, and the
    // dictionary reads it back.
    QString columnType(const QString &oracleType) const override {
        // The type is rebuilt from its parts, which evens out its spelling: "varchar2(20 char)"
        // becomes VARCHAR2(20), "number(10, 2)" becomes NUMBER(10,2), and a type without numbers
        // is its bare name.
        const OracleType t = parseType(oracleType);
        if (t.a < 0)
            return t.name;
        return t.b < 0 ? QStringLiteral("%1(%2)").arg(t.name).arg(t.a)
                       : QStringLiteral("%1(%2,%3)").arg(t.name).arg(t.a).arg(t.b);
    }

    void createSequence(Session &s, const QString &sequence, qint64 start) const override {
        // Has to run first, since DBL_SEQUENCES is one of the layer's own tables and may not exist
        // yet.
        ensureLayerTables(s);
        Query q(s, QStringLiteral("INSERT OR REPLACE INTO %1.DBL_SEQUENCES (NAME, VALUE) "
                                  "VALUES (:NAME, :VALUE)")
                       .arg(s.schema()));
        q.bind(QStringLiteral("NAME"), sequenceName(sequence));
        // The row holds the last value drawn, and draw adds before it returns: a start of 1 is
        // stored as 0, and the first draw gives 1.
        q.bind(QStringLiteral("VALUE"), start - 1);
        q.execute();
    }

    bool raiseSequence(Session &s, const QString &sequence, qint64 value) const override {
        // The condition on VALUE lets the sequence only go up. Raised to 50 from 20, it gives 51
        // next; at 50 or above, or when no such sequence exists, no row changes and the result is
        // false.
        Query q(s, QStringLiteral("UPDATE %1.DBL_SEQUENCES SET VALUE = :V WHERE NAME = :NAME AND "
                                  "VALUE < :V")
                       .arg(s.schema()));
        q.bind(QStringLiteral("NAME"), sequenceName(sequence));
        q.bind(QStringLiteral("V"), value);
        q.execute();
        return q.rowsAffected() > 0;
    }
};

// Uses the server's own sequences, whose draws are not undone by a rollback, so gaps are normal.
// Like SqliteDialect it has no fields and works on the session passed in.
class PgDialect final : public Dialect {
public:
    QString name() const override { return QStringLiteral("PostgreSQL"); }

    qint64 nextSequenceValue(Session &s, const QString &sequence) const override {
        Query q(s);
        return q
            .scalar(QStringLiteral("SELECT nextval('%1')")
                        .arg(s.state().qualified(sequenceName(sequence))))
            .toLongLong();
    }

    QList<qint64> nextSequenceValues(Session &s, const QString &sequence,
                                     int count) const override {
        QList<qint64> values;
        if (count <= 0)
            return values;
        // The whole block is drawn in one statement and comes back as one text of runs, which
        // valueList spreads out again. The values need not be consecutive, as other sessions may
        // draw in between.
        Query q(s, drawSql(s.state().qualified(sequenceName(sequence)), QStringLiteral("N")));
        q.bind(QStringLiteral("N"), count);
        q.setReadWhole(true);
        q.execute();
        return valueList(q.next() ? q.field(0).toString() : QString());
    }

    // Each block's runs in one text as above, a row per block.
    QList<QList<qint64>>
    nextSequenceValues(Session &s, const QList<std::pair<QString, int>> &blocks) const override {
        // Sized at once, so a block with a count of zero or less keeps an empty list at its own
        // index although no SELECT is made for it.
        QList<QList<qint64>> out(blocks.size());
        QStringList selects;
        for (qsizetype i = 0; i < blocks.size(); ++i) {
            // The block's index is sent along as the first column, since the rows of a UNION ALL
            // have no promised order, and it also makes the bind names differ: N0, N1 and so on.
            if (blocks.at(i).second > 0)
                selects << QStringLiteral("SELECT %1, d.RUNS FROM (%2) d(RUNS)")
                               .arg(i)
                               .arg(drawSql(s.state().qualified(sequenceName(blocks.at(i).first)),
                                            QStringLiteral("N%1").arg(i)));
        }
        if (selects.size() == 1) {
            // With a single block to draw, the one-block statement does the work; the other blocks
            // return empty at once because of their counts.
            for (qsizetype i = 0; i < blocks.size(); ++i)
                out[i] = nextSequenceValues(s, blocks.at(i).first, blocks.at(i).second);
        }
        if (selects.size() <= 1)
            return out;
        Query q(s, selects.join(QStringLiteral(" UNION ALL ")));
        for (qsizetype i = 0; i < blocks.size(); ++i) {
            if (blocks.at(i).second > 0)
                q.bind(QStringLiteral("N%1").arg(i), blocks.at(i).second);
        }
        q.setReadWhole(true);
        q.execute();
        while (q.next())
            out[q.field(0).toInt()] = valueList(q.field(1).toString());
        return out;
    }

    // The draw of :bind values of the sequence as one text of their runs of consecutive values,
    // "1:5,9:12": one short field to read instead of a value each.
    static QString drawSql(const QString &sequence, const QString &bind) {
        // Within a run of consecutive values, the value less its row number is constant, so
        // grouping by it finds the runs. For 1 to 5 and 9 to 12 the row numbers are 1 to 9: G is 0
        // for the first five and 3 for the other four, which gives "1:5,9:12".
        return QStringLiteral(
                   "SELECT string_agg(LO || ':' || HI, ',' ORDER BY LO) FROM (SELECT min(V) AS LO, "
                   "max(V) AS HI FROM (SELECT V, V - row_number() OVER (ORDER BY V) AS G FROM "
                   "(SELECT nextval('%1') AS V FROM generate_series(1, :%2)) a) b GROUP BY G) c")
            .arg(sequence, bind);
    }

    // "1:5,9:12" (runs, a value alone standing for its own run) as ascending values.
    static QList<qint64> valueList(const QString &list) {
        QList<qint64> values;
        qint64 value = 0, first = 0;
        bool minus = false, run = false;
        // Closes one run. In "9:12" the colon has moved 9 into first and the digits after it left
        // 12 in value, so 9 to 12 are added; for a lone "7" run is false and the loop starts at
        // its own end.
        const auto end = [&] {
            const qint64 last = minus ? -value : value;
            for (qint64 v = run ? first : last; v <= last; ++v)
                values << v;
            value = 0;
            minus = run = false;
        };
        for (const QChar c : list) {
            if (c == u',') {
                end();
            } else if (c == u':') {
                first = minus ? -value : value;
                value = 0;
                minus = false;
                run = true;
            } else if (c == u'-') {
                minus = true;
            } else {
                value = value * 10 + (c.unicode() - u'0');
            }
        }
        // The last run has no comma after it and is closed here. An empty text is skipped, since
        // closing it would add a 0 that was never drawn.
        if (!list.isEmpty())
            end();
        if (!std::is_sorted(values.cbegin(), values.cend())) // the runs come in order
            std::sort(values.begin(), values.end());
        return values;
    }

    bool drawsKeysInBlocks() const override { return false; }
    bool insertsFromUpdatedRows() const override { return true; }

    QString forUpdateNowait() const override { return QStringLiteral(" FOR UPDATE NOWAIT"); }
    // Truncate can be rolled back with the transaction, but it locks the table against readers and
    // writers until the transaction ends.
    QString emptyTable(const QString &table) const override {
        return QStringLiteral("truncate table ") + table;
    }
    // Takes the same comma-separated text as the SQLite form, so callers bind alike on both. An
    // empty text becomes an empty array, which matches nothing.
    QString inNumberList(const QString &column, const QString &bind) const override {
        return QStringLiteral("%1 = any(cast(string_to_array(:%2, ',') as bigint[]))")
            .arg(column, bind);
    }
    // With skipLocked, rows held by others are left out of the result; without it the query waits
    // for them.
    QString forUpdate(bool skipLocked) const override {
        return skipLocked ? QStringLiteral(" FOR UPDATE SKIP LOCKED")
                          : QStringLiteral(" FOR UPDATE");
    }

    int otherSessions(Session &s) const override {
        // The part of application_name before '@' is compared with the program name, the part
        // after it with the process token in otherPrograms. Here only this connection is left out,
        // so the program's further connections count: two programs with three connections each
        // give 5 here and 1 in otherPrograms.
        Query q(s, QStringLiteral("SELECT count(*) FROM pg_stat_activity "
                                  "WHERE datname = current_database() "
                                  "AND split_part(application_name, '@', 1) = :APP "
                                  "AND pid <> pg_backend_pid()"));
        q.bind(QStringLiteral("APP"), detail::programName(s.schema()));
        q.execute();
        return q.next() ? q.field(0).toInt() : 0;
    }

    int otherPrograms(Session &s) const override {
        // Inside a transaction PostgreSQL keeps showing the activity it read first; dropping that
        // snapshot lets a repeated count see programs that came or went since.
        Query(s).execute(QStringLiteral("SELECT pg_stat_clear_snapshot()"));
        Query q(s, QStringLiteral("SELECT count(DISTINCT split_part(application_name, '@', 2)) "
                                  "FROM pg_stat_activity WHERE datname = current_database() "
                                  "AND split_part(application_name, '@', 1) = :APP "
                                  "AND split_part(application_name, '@', 2) <> :OWN"));
        q.bind(QStringLiteral("APP"), detail::programName(s.schema()));
        q.bind(QStringLiteral("OWN"), detail::processToken());
        q.execute();
        return q.next() ? q.field(0).toInt() : 0;
    }

    // A row per program, as on SQLite: the server's sessions of one program (the shared one, the
    // workers', the beat's) are one program, which the request to end reaches whichever of its
    // connections it is using.
    QString installationSessionsSql(const Session &s) const override {
        return programsAtWorkSql(s.schema(),
                                 QStringLiteral("LOCALTIMESTAMP(0) - make_interval(secs => "
                                                "CAST(:AGE AS INTEGER))"));
    }

    void prepareInstallationSessions(Session &s, Query &q) const override {
        bindOwnProgram(s, q);
        // A plain number here, which make_interval turns into seconds, unlike the text modifier
        // that SQLite needs.
        q.bind(QStringLiteral("AGE"), programAliveSeconds());
    }

    bool disconnectSession(Session &s, const SessionInfo &target) const override {
        return askProgramToEnd(s, target);
    }

    QString currentTimestamp() const override { return QStringLiteral("LOCALTIMESTAMP(0)"); }

    QString columnType(const QString &oracleType) const override {
        const OracleType t = parseType(oracleType);
        const QString &n = t.name;
        if (n == u"NUMBER" || n == u"DECIMAL" || n == u"NUMERIC") {
            if (t.a < 0)
                return QStringLiteral("numeric");
            // A missing scale of -1 becomes 0, so NUMBER(10) gives numeric(10,0).
            return QStringLiteral("numeric(%1,%2)").arg(t.a).arg(qMax(0, t.b));
        }
        if (n == u"INTEGER" || n == u"INT")
            return QStringLiteral("bigint");
        if (n == u"VARCHAR2" || n == u"NVARCHAR2" || n == u"VARCHAR")
            return t.a < 0 ? QStringLiteral("varchar") : QStringLiteral("varchar(%1)").arg(t.a);
        // CHAR without a length means one character: qMax(1, -1) is 1.
        if (n == u"CHAR" || n == u"NCHAR")
            return QStringLiteral("char(%1)").arg(qMax(1, t.a));
        // An Oracle DATE carries the time of day to the second, which PostgreSQL's date type would
        // drop.
        if (n == u"DATE")
            return QStringLiteral("timestamp(0)");
        // Six digits of a second are Oracle's default when no precision is written.
        if (n == u"TIMESTAMP")
            return QStringLiteral("timestamp(%1)").arg(t.a < 0 ? 6 : t.a);
        if (n == u"CLOB" || n == u"NCLOB" || n == u"LONG")
            return QStringLiteral("text");
        if (n == u"BLOB" || n == u"RAW" || n == u"LONG RAW")
            return QStringLiteral("bytea");
        if (n == u"FLOAT" || n == u"BINARY_DOUBLE")
            return QStringLiteral("double precision");
        throw DbError(DbError::Generic,
                      QStringLiteral("Неизвестный тип столбца: %1").arg(oracleType));
    }

    void createSequence(Session &s, const QString &sequence, qint64 start) const override {
        Query q(s);
        // PostgreSQL refuses a start below the minimum, which is 1 by default. A start of 0
        // therefore gets MINVALUE 0, while a start of 100 keeps MINVALUE 1.
        q.execute(QStringLiteral("CREATE SEQUENCE %1 START WITH %2 MINVALUE %3")
                      .arg(s.state().qualified(sequenceName(sequence)))
                      .arg(start)
                      .arg(qMin<qint64>(start, 1)));
    }

    bool raiseSequence(Session &s, const QString &sequence, qint64 value) const override {
        // setval runs only if the WHERE lets the sequence's single row through, so a row returned
        // means it was raised, and the next draw gives V + 1. The second condition covers a
        // sequence not yet drawn from: with last_value 1 and is_called false it would still hand
        // out 1, so raising it to 1 must mark that value as used.
        const QString seq = s.state().qualified(sequenceName(sequence));
        // A value drawn meanwhile stood below the new one: the sequence never goes back.
        Query q(s, QStringLiteral("SELECT setval('%1', :V) FROM %1 WHERE last_value < :V OR NOT "
                                  "is_called AND last_value = :V")
                       .arg(seq));
        q.bind(QStringLiteral("V"), value);
        q.execute();
        return q.next();
    }
};

} // namespace

namespace {
// Atomic, so it can be set and read from different threads without a lock.
std::atomic<int> aliveSeconds{60};
}

void setProgramAliveSeconds(int seconds) {
    // At least one second, so that the window for signs of life is never empty or in the future.
    aliveSeconds = qMax(1, seconds);
}

int programAliveSeconds() {
    return aliveSeconds;
}

QString programSerial() {
    // The same token that is bound as :OWN and compared with WORKUSERS.SERIAL, so a caller can
    // recognise this program in the list.
    return detail::processToken();
}

std::unique_ptr<Dialect> makeDialect(Backend b) {
    if (b == Backend::SQLite)
        return std::make_unique<SqliteDialect>();
    return std::make_unique<PgDialect>();
}

} // namespace db
