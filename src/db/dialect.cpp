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
    int a = -1, b = -1;
};

OracleType parseType(const QString &type) {
    static const QRegularExpression re(
        QStringLiteral(
            R"(^\s*([A-Za-z][A-Za-z0-9_ ]*?)\s*(?:\(\s*(\d+)\s*(?:BYTE|CHAR)?\s*(?:,\s*(-?\d+)\s*)?\))?\s*$)"),
        QRegularExpression::CaseInsensitiveOption);
    const auto m = re.match(type);
    OracleType t;
    if (!m.hasMatch()) {
        t.name = type.trimmed().toUpper();
        return t;
    }
    t.name = m.captured(1).toUpper().simplified();
    if (m.capturedLength(2))
        t.a = m.captured(2).toInt();
    if (m.capturedLength(3))
        t.b = m.captured(3).toInt();
    return t;
}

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
        if (count <= 0)
            return values;
        const qint64 last = draw(s, sequence, count);
        values.reserve(count);
        for (qint64 v = last - count + 1; v <= last; ++v)
            values << v;
        return values;
    }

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
        const QString sql = QStringLiteral("UPDATE %1.DBL_SEQUENCES SET VALUE = VALUE + ?2 "
                                           "WHERE NAME = ?1 RETURNING VALUE")
                                .arg(st.schema);
        if (!st.inTx)
            st.parkCursors(nullptr);
        QElapsedTimer t;
        t.start();
        // One prepared statement per session serves every sequence (the name is bound).
        int rc = SQLITE_OK;
        if (!st.sequenceStmt)
            rc = sqlite3_prepare_v3(st.lite, sql.toUtf8().constData(), -1,
                                    SQLITE_PREPARE_PERSISTENT, &st.sequenceStmt, nullptr);
        sqlite3_stmt *stmt = st.sequenceStmt;
        qint64 value = -1;
        if (rc == SQLITE_OK) {
            const QByteArray n = seq.toUtf8();
            sqlite3_bind_text(stmt, 1, n.constData(), int(n.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(stmt, 2, count);
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) {
                value = sqlite3_column_int64(stmt, 0);
                rc = sqlite3_step(stmt);
            }
        }
        DbError err(DbError::Generic, {});
        const bool failed = rc != SQLITE_DONE;
        if (failed)
            err = detail::sqliteError(st.lite, rc, sql);
        if (stmt) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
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
    QString forUpdate(bool) const override { return {}; }

    int otherSessions(Session &s) const override { return detail::countOtherSessions(s.state()); }
    int otherPrograms(Session &s) const override { return detail::countOtherPrograms(s.state()); }

    // The other programs whose rows are alive, and this program's own row as it stands now
    // (whether or not it keeps a row).
    QString installationSessionsSql(const Session &s) const override {
        return QStringLiteral(
                   "SELECT w.SID, w.SERIAL, CASE WHEN w.ENDREASON IS NULL THEN 'Активен' "
                   "ELSE 'Отключается' END AS STATUS, w.OSUSER, w.USERID, w.MACHINE, w.PROGRAM, "
                   "w.PROCESS, NULL AS MODULE, NULL AS ACTION, NULL AS ISMY FROM %1.WORKUSERS w "
                   "WHERE w.SERIAL <> :OWN AND w.ALIVE >= %2 "
                   "UNION ALL SELECT :SID, :OWN, 'Активен', :OSUSER, :USERID, :MACHINE, "
                   ":PROGRAM, :PROCESS, NULL, NULL, 1")
            .arg(s.schema(), aliveSince());
    }

    void prepareInstallationSessions(Session &s, Query &q) const override {
        const qint64 pid = QCoreApplication::applicationPid();
        q.bind(QStringLiteral("SID"), pid);
        q.bind(QStringLiteral("OWN"), detail::processToken());
        q.bind(QStringLiteral("OSUSER"), processLogin());
        q.bind(QStringLiteral("USERID"), s.context().userId);
        q.bind(QStringLiteral("MACHINE"), QSysInfo::machineHostName());
        q.bind(QStringLiteral("PROGRAM"), QCoreApplication::applicationName());
        q.bind(QStringLiteral("PROCESS"), QString::number(pid));
        q.bind(QStringLiteral("AGE"), QStringLiteral("-%1 seconds").arg(programAliveSeconds()));
    }

    bool disconnectSession(Session &s, const SessionInfo &target) const override {
        // A row no longer kept alive is asked too: it drops out of the list all the same.
        Query q(s, QStringLiteral("UPDATE %1.WORKUSERS SET ENDREASON = :REASON WHERE SERIAL = "
                                  ":SERIAL AND SERIAL <> :OWN")
                       .arg(s.schema()));
        q.bind(QStringLiteral("REASON"), target.reason.left(255));
        q.bind(QStringLiteral("SERIAL"), target.serial);
        q.bind(QStringLiteral("OWN"), detail::processToken());
        q.execute();
        return q.rowsAffected() > 0;
    }

private:
    // The oldest sign of life of a program at work (the bind :AGE holds "-N seconds").
    static QString aliveSince() {
        return QStringLiteral("strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime', :AGE)");
    }

public:
    QString currentTimestamp() const override {
        return QStringLiteral("strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime')");
    }

    // SQLite keeps the declared Oracle type: its affinity rules read it right, and the
    // dictionary reads it back.
    QString columnType(const QString &oracleType) const override {
        const OracleType t = parseType(oracleType);
        if (t.a < 0)
            return t.name;
        return t.b < 0 ? QStringLiteral("%1(%2)").arg(t.name).arg(t.a)
                       : QStringLiteral("%1(%2,%3)").arg(t.name).arg(t.a).arg(t.b);
    }

    void createSequence(Session &s, const QString &sequence, qint64 start) const override {
        ensureLayerTables(s);
        Query q(s, QStringLiteral("INSERT OR REPLACE INTO %1.DBL_SEQUENCES (NAME, VALUE) "
                                  "VALUES (:NAME, :VALUE)")
                       .arg(s.schema()));
        q.bind(QStringLiteral("NAME"), sequenceName(sequence));
        q.bind(QStringLiteral("VALUE"), start - 1);
        q.execute();
    }

    bool raiseSequence(Session &s, const QString &sequence, qint64 value) const override {
        Query q(s, QStringLiteral("UPDATE %1.DBL_SEQUENCES SET VALUE = :V WHERE NAME = :NAME AND "
                                  "VALUE < :V")
                       .arg(s.schema()));
        q.bind(QStringLiteral("NAME"), sequenceName(sequence));
        q.bind(QStringLiteral("V"), value);
        q.execute();
        return q.rowsAffected() > 0;
    }
};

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
        // The values in one text, "1,2,3": one field to read instead of a row each.
        Query q(s, QStringLiteral("SELECT string_agg(cast(nextval('%1') as varchar), ',') FROM "
                                  "generate_series(1, :N)")
                       .arg(s.state().qualified(sequenceName(sequence))));
        q.bind(QStringLiteral("N"), count);
        q.setReadWhole(true);
        q.execute();
        return valueList(q.next() ? q.field(0).toString() : QString());
    }

    // Each block's values in one text as above, a row per block.
    QList<QList<qint64>>
    nextSequenceValues(Session &s, const QList<std::pair<QString, int>> &blocks) const override {
        QList<QList<qint64>> out(blocks.size());
        QStringList selects;
        for (qsizetype i = 0; i < blocks.size(); ++i) {
            if (blocks.at(i).second > 0)
                selects << QStringLiteral("SELECT %1, string_agg(cast(nextval('%2') as varchar), "
                                          "',') FROM generate_series(1, :N%1)")
                               .arg(i)
                               .arg(s.state().qualified(sequenceName(blocks.at(i).first)));
        }
        if (selects.size() == 1) {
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

    // "1,2,3" as ascending values.
    static QList<qint64> valueList(const QString &list) {
        QList<qint64> values;
        qint64 value = 0;
        bool minus = false;
        for (const QChar c : list) {
            if (c == u',') {
                values << (minus ? -value : value);
                value = 0;
                minus = false;
            } else if (c == u'-') {
                minus = true;
            } else {
                value = value * 10 + (c.unicode() - u'0');
            }
        }
        if (!list.isEmpty())
            values << (minus ? -value : value);
        std::sort(values.begin(), values.end());
        return values;
    }

    bool drawsKeysInBlocks() const override { return false; }
    bool insertsFromUpdatedRows() const override { return true; }

    QString forUpdateNowait() const override { return QStringLiteral(" FOR UPDATE NOWAIT"); }
    QString emptyTable(const QString &table) const override {
        return QStringLiteral("truncate table ") + table;
    }
    QString forUpdate(bool skipLocked) const override {
        return skipLocked ? QStringLiteral(" FOR UPDATE SKIP LOCKED")
                          : QStringLiteral(" FOR UPDATE");
    }

    int otherSessions(Session &s) const override {
        Query q(s, QStringLiteral("SELECT count(*) FROM pg_stat_activity "
                                  "WHERE datname = current_database() "
                                  "AND split_part(application_name, '@', 1) = :APP "
                                  "AND pid <> pg_backend_pid()"));
        q.bind(QStringLiteral("APP"), detail::programName(s.schema()));
        q.execute();
        return q.next() ? q.field(0).toInt() : 0;
    }

    int otherPrograms(Session &s) const override {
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

    QString installationSessionsSql(const Session &) const override {
        return QStringLiteral(
            "SELECT pid AS SID, backend_start::text AS SERIAL, "
            "CASE state WHEN 'active' THEN 'Активен' WHEN 'idle' THEN 'Ожидает' "
            "WHEN 'idle in transaction' THEN 'Ожидает в транзакции' "
            "WHEN 'idle in transaction (aborted)' THEN 'Транзакция прервана' "
            "WHEN 'fastpath function call' THEN 'Активен' ELSE 'Нет сведений' END AS STATUS, "
            "coalesce(nullif(split_part(application_name, '@', 3), ''), usename) AS OSUSER, "
            "CASE WHEN pid = pg_backend_pid() THEN :USERID "
            "ELSE nullif(split_part(application_name, '@', 4), '') END AS USERID, "
            "coalesce(host(client_addr), '') AS MACHINE, "
            "split_part(application_name, '@', 1) AS PROGRAM, "
            "NULL AS PROCESS, NULL AS MODULE, NULL AS ACTION, "
            "CASE WHEN pid = pg_backend_pid() THEN 1 END AS ISMY FROM pg_stat_activity "
            "WHERE datname = current_database() AND split_part(application_name, '@', 1) = :APP");
    }

    void prepareInstallationSessions(Session &s, Query &q) const override {
        // The activity view is read once per transaction unless its snapshot is dropped.
        Query(s).execute(QStringLiteral("SELECT pg_stat_clear_snapshot()"));
        q.bind(QStringLiteral("APP"), detail::programName(s.schema()));
        q.bind(QStringLiteral("USERID"), s.context().userId);
    }

    bool disconnectSession(Session &s, const SessionInfo &target) const override {
        // The program the session belongs to is asked to end too: it would otherwise make a new
        // connection and go on. A connection of this program only loses its connection.
        Query ask(s, QStringLiteral("UPDATE %1.WORKUSERS SET ENDREASON = :REASON WHERE SERIAL = "
                                    "(SELECT split_part(application_name, '@', 2) "
                                    "FROM pg_stat_activity WHERE pid = :PID "
                                    "AND backend_start::text = :SERIAL "
                                    "AND datname = current_database() "
                                    "AND split_part(application_name, '@', 1) = :APP) "
                                    "AND SERIAL <> :OWN")
                         .arg(s.schema()));
        ask.bind(QStringLiteral("REASON"), target.reason.left(255));
        ask.bind(QStringLiteral("PID"), target.sid.toLongLong());
        ask.bind(QStringLiteral("SERIAL"), target.serial);
        ask.bind(QStringLiteral("APP"), detail::programName(s.schema()));
        ask.bind(QStringLiteral("OWN"), detail::processToken());
        ask.execute();
        const bool asked = ask.rowsAffected() > 0;
        Query q(s,
                QStringLiteral("SELECT CASE WHEN pg_terminate_backend(pid, 5000) THEN 1 ELSE 0 END "
                               "FROM pg_stat_activity "
                               "WHERE pid = :PID AND backend_start::text = :SERIAL "
                               "AND datname = current_database() "
                               "AND split_part(application_name, '@', 1) = :APP "
                               "AND pid <> pg_backend_pid()"));
        q.bind(QStringLiteral("PID"), target.sid.toLongLong());
        q.bind(QStringLiteral("SERIAL"), target.serial);
        q.bind(QStringLiteral("APP"), detail::programName(s.schema()));
        q.execute();
        return (q.next() && q.field(0).toInt() == 1) || asked;
    }

    QString currentTimestamp() const override { return QStringLiteral("LOCALTIMESTAMP(0)"); }

    QString columnType(const QString &oracleType) const override {
        const OracleType t = parseType(oracleType);
        const QString &n = t.name;
        if (n == u"NUMBER" || n == u"DECIMAL" || n == u"NUMERIC") {
            if (t.a < 0)
                return QStringLiteral("numeric");
            return QStringLiteral("numeric(%1,%2)").arg(t.a).arg(qMax(0, t.b));
        }
        if (n == u"INTEGER" || n == u"INT")
            return QStringLiteral("bigint");
        if (n == u"VARCHAR2" || n == u"NVARCHAR2" || n == u"VARCHAR")
            return t.a < 0 ? QStringLiteral("varchar") : QStringLiteral("varchar(%1)").arg(t.a);
        if (n == u"CHAR" || n == u"NCHAR")
            return QStringLiteral("char(%1)").arg(qMax(1, t.a));
        if (n == u"DATE")
            return QStringLiteral("timestamp(0)");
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
        q.execute(QStringLiteral("CREATE SEQUENCE %1 START WITH %2 MINVALUE %3")
                      .arg(s.state().qualified(sequenceName(sequence)))
                      .arg(start)
                      .arg(qMin<qint64>(start, 1)));
    }

    bool raiseSequence(Session &s, const QString &sequence, qint64 value) const override {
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
std::atomic<int> aliveSeconds{60};
}

void setProgramAliveSeconds(int seconds) {
    aliveSeconds = qMax(1, seconds);
}

int programAliveSeconds() {
    return aliveSeconds;
}

QString programSerial() {
    return detail::processToken();
}

std::unique_ptr<Dialect> makeDialect(Backend b) {
    if (b == Backend::SQLite)
        return std::make_unique<SqliteDialect>();
    return std::make_unique<PgDialect>();
}

} // namespace db
