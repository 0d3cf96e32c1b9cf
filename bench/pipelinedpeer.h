// The pipelined peer of a piece of the program's work on PostgreSQL: the statements the work sent
// through a session, recorded once by the session's trace hook with the values bound to them, and
// sent again by libpq in pipeline mode on the session's own connection (its temporary tables and
// search path included): the same statements with the same values, each sent without waiting for
// the answer of the one before, the values already in the server's text form. Rows the work wrote
// by COPY go in by one COPY a table, from rows the bench captures after the work (the trace holds
// only the COPY's text). What the program adds over it is its own client work and every answer it
// waits for.
#pragma once

#include "db/session.h"
#include "db/sessionstate.h"
#include "db/sqltext.h"

#include <QDateTime>
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <libpq-fe.h>
#include <vector>

namespace benchpeer {

// One statement as libpq takes it.
struct Statement {
    QByteArray sql; // "$1" ... in place of the binds
    std::vector<Oid> types;
    std::vector<QByteArray> values;
    std::vector<bool> nulls;
    std::vector<int> formats;
};

// One COPY ... FROM STDIN the work ran, and the rows captureCopies found for it.
struct Copy {
    QByteArray statement;
    QByteArray data;
};

struct Recording {
    std::vector<Statement> statements;
    std::vector<Copy> copies; // each COPY statement once
    int failed = 0;           // statements that failed in the work: left out
};

// The value in the form the layer gives it to the server.
inline void encode(const QVariant &v, Statement &st) {
    using db::detail::ValueKind;
    Oid type = 0;
    QByteArray bytes;
    int format = 0;
    bool null = false;
    switch (db::detail::valueKind(v)) {
    case ValueKind::Null:
        null = true;
        break;
    case ValueKind::Integer: {
        const qint64 n = db::detail::integerValue(v);
        type = n >= INT_MIN && n <= INT_MAX ? 23 : 20;
        bytes = QByteArray::number(n);
        break;
    }
    case ValueKind::Real: {
        const double d = db::detail::realValue(v);
        char buf[32];
        type = std::isfinite(d) ? 1700 : 701;
        bytes = std::isfinite(d)
                    ? QByteArray(buf, std::to_chars(buf, buf + sizeof buf, d).ptr - buf)
                : std::isnan(d) ? QByteArray("NaN")
                : d > 0         ? QByteArray("Infinity")
                                : QByteArray("-Infinity");
        break;
    }
    case ValueKind::Blob:
        type = 17;
        bytes = v.toByteArray();
        format = 1;
        break;
    case ValueKind::Date:
    case ValueKind::DateTime: {
        char buf[db::detail::DateBytesMax];
        type = 1114;
        const int n = db::detail::valueKind(v) == ValueKind::Date
                          ? db::detail::dateBytes(v.toDate(), buf)
                          : db::detail::dateBytes(v.toDateTime(), buf);
        bytes = QByteArray(buf, n);
        break;
    }
    case ValueKind::Text:
        bytes = v.toString().toUtf8();
        break;
    }
    st.types.push_back(type);
    st.values.push_back(bytes);
    st.nulls.push_back(null);
    st.formats.push_back(format);
}

// The highest $N of a statement's text outside its quoted texts; 0 when it has none.
inline qsizetype highestMarker(const QByteArray &sql) {
    qsizetype most = 0;
    char quote = 0;
    for (qsizetype i = 0; i < sql.size(); ++i) {
        const char c = sql.at(i);
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '$' && i + 1 < sql.size() && sql.at(i + 1) >= '1' && sql.at(i + 1) <= '9') {
            qsizetype n = 0;
            while (i + 1 < sql.size() && sql.at(i + 1) >= '0' && sql.at(i + 1) <= '9')
                n = n * 10 + (sql.at(++i) - '0');
            most = std::max(most, n);
        }
    }
    return most;
}

// Records the statements the session runs while it lives; the transaction's own begin and end
// are left to the replay (savepoints stay).
class Recorder {
public:
    explicit Recorder(db::Session &s) : s_(s) {
        s_.setTraceHook([this](const db::TraceEvent &e) { add(e); });
    }
    ~Recorder() { s_.setTraceHook({}); }
    Recording take() { return std::move(r_); }

private:
    void add(const db::TraceEvent &e) {
        if (!e.error.isEmpty()) {
            ++r_.failed;
            return;
        }
        const QString kw = db::detail::firstKeyword(e.sql);
        if (kw == u"BEGIN" || kw == u"COMMIT" || kw == u"END" ||
            (kw == u"ROLLBACK" && !e.sql.contains(QLatin1String("SAVEPOINT"), Qt::CaseInsensitive)))
            return;
        if (kw == u"COPY" || e.sql.contains(QLatin1String("FROM STDIN"), Qt::CaseInsensitive)) {
            const QByteArray text = e.sql.toUtf8();
            if (std::none_of(r_.copies.begin(), r_.copies.end(),
                             [&](const Copy &c) { return c.statement == text; }))
                r_.copies.push_back({text, {}});
            return;
        }
        Statement st;
        const db::detail::ParsedSql parsed = db::detail::parseSql(e.sql);
        if (parsed.names.isEmpty()) { // numbered already ($1 ...), the binds in their order
            st.sql = e.sql.toUtf8();
            // A query object keeps the binds of the statement it ran before: only as many as the
            // text numbers are this statement's.
            const qsizetype used = std::min(highestMarker(st.sql), e.binds.size());
            for (qsizetype i = 0; i < used; ++i)
                encode(e.binds.at(i).second, st);
        } else {
            st.sql = parsed.withMarkers(u'$').toUtf8();
            for (const QString &name : parsed.names) {
                QVariant value;
                for (const auto &b : e.binds) {
                    if (db::detail::bindKey(b.first) == name) {
                        value = b.second;
                        break;
                    }
                }
                encode(value, st);
            }
        }
        r_.statements.push_back(std::move(st));
    }

    db::Session &s_;
    Recording r_;
};

// The sequences of the session's schema as they stand: set back before each replay, so that keys
// the statements draw from them in SQL are the keys later statements were recorded with.
inline QByteArray sequencesNow(db::Session &s) {
    PGconn *c = s.state().pg;
    const QByteArray schema = s.schema().toLower().toUtf8();
    const char *param = schema.constData();
    PGresult *r =
        PQexecParams(c,
                     "select string_agg(format('select setval(%L, %s, %s)', "
                     "schemaname || '.' || sequencename, coalesce(last_value, "
                     "start_value), (last_value is not null)::text), '; ') from pg_sequences "
                     "where schemaname = $1",
                     1, nullptr, &param, nullptr, nullptr, 0);
    QByteArray restore;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
        restore = PQgetvalue(r, 0, 0);
    PQclear(r);
    return restore;
}

inline void setSequences(db::Session &s, const QByteArray &restore) {
    if (!restore.isEmpty())
        PQclear(PQexec(s.state().pg, restore.constData()));
}

// Reads, in COPY's text form, the rows each recorded COPY wrote: those of its table that
// condition(table, first column) selects, in the session's transaction, after the work and before
// it is undone. Empty, or the first failure.
template <typename Condition>
QString captureCopies(db::Session &s, Recording &r, Condition condition) {
    PGconn *c = s.state().pg;
    for (Copy &copy : r.copies) {
        // "COPY table (columns) FROM STDIN"
        const qsizetype open = copy.statement.indexOf('('), close = copy.statement.indexOf(')');
        if (open < 0 || close < open)
            return QStringLiteral("unexpected COPY: ") + QString::fromUtf8(copy.statement);
        const QByteArray table = copy.statement.mid(5, open - 5).trimmed();
        const QByteArray columns = copy.statement.mid(open + 1, close - open - 1);
        const QByteArray first = columns.split(',').value(0).trimmed();
        const QByteArray read = "COPY (select " + columns + " from " + table + " where " +
                                condition(table, first) + ") TO STDOUT";
        PGresult *start = PQexec(c, read.constData());
        const bool out = PQresultStatus(start) == PGRES_COPY_OUT;
        const QString failure = QString::fromUtf8(PQresultErrorMessage(start));
        PQclear(start);
        if (!out)
            return failure;
        copy.data.clear();
        char *line = nullptr;
        int n = 0;
        while ((n = PQgetCopyData(c, &line, 0)) > 0) {
            copy.data.append(line, n);
            PQfreemem(line);
        }
        while (PGresult *end = PQgetResult(c))
            PQclear(end);
    }
    return {};
}

// How replay ends a transaction of its own.
enum class Ending { Rollback, Commit };

// Copies the captured rows, one COPY a table, then sends the statements in pipeline mode on the
// session's connection, a sync after every block of 500 with one block in flight, and reads every
// answer. Inside the session's transaction when it has one (the caller ends it), else inside a
// transaction of its own that ends as ending says. Empty, or the first failure.
inline QString replay(db::Session &s, const Recording &r, Ending ending = Ending::Rollback) {
    PGconn *c = s.state().pg;
    if (!c)
        return QStringLiteral("no PostgreSQL connection");
    const bool own = !s.state().inTx;
    QString error;
    const auto command = [&](const char *sql, ExecStatusType expected) {
        PGresult *res = PQexec(c, sql);
        const bool ok = PQresultStatus(res) == expected;
        if (!ok && error.isEmpty())
            error = QString::fromUtf8(PQresultErrorMessage(res));
        PQclear(res);
        return ok;
    };
    if (own && !command("BEGIN", PGRES_COMMAND_OK))
        return error;
    for (const Copy &copy : r.copies) {
        if (copy.data.isEmpty() || !command(copy.statement.constData(), PGRES_COPY_IN))
            continue;
        PQputCopyData(c, copy.data.constData(), int(copy.data.size()));
        PQputCopyEnd(c, nullptr);
        while (PGresult *res = PQgetResult(c)) {
            if (PQresultStatus(res) != PGRES_COMMAND_OK && error.isEmpty())
                error = QString::fromUtf8(PQresultErrorMessage(res));
            PQclear(res);
        }
    }
    int syncs = 0;
    const auto readBlock = [&] {
        for (;;) {
            PGresult *res = PQgetResult(c);
            if (!res) {
                if (PQstatus(c) != CONNECTION_OK)
                    return false;
                continue;
            }
            const ExecStatusType status = PQresultStatus(res);
            if (status == PGRES_FATAL_ERROR && error.isEmpty())
                error = QString::fromUtf8(PQresultErrorMessage(res));
            PQclear(res);
            if (status == PGRES_PIPELINE_SYNC) {
                --syncs;
                return true;
            }
        }
    };
    const auto sync = [&] {
        PQpipelineSync(c);
        ++syncs;
        while (syncs > 1 && readBlock()) {
        }
    };
    if (!PQenterPipelineMode(c))
        return QStringLiteral("pipeline mode refused");
    int inBlock = 0;
    std::vector<const char *> values;
    std::vector<int> lengths;
    for (const Statement &st : r.statements) {
        const int n = int(st.values.size());
        values.resize(size_t(n));
        lengths.resize(size_t(n));
        for (int i = 0; i < n; ++i) {
            values[size_t(i)] = st.nulls[size_t(i)] ? nullptr : st.values[size_t(i)].constData();
            lengths[size_t(i)] = int(st.values[size_t(i)].size());
        }
        PQsendQueryParams(c, st.sql.constData(), n, st.types.data(), values.data(), lengths.data(),
                          st.formats.data(), 0);
        if (++inBlock == 500) {
            sync();
            inBlock = 0;
        }
    }
    if (own)
        PQsendQueryParams(c, ending == Ending::Commit ? "COMMIT" : "ROLLBACK", 0, nullptr, nullptr,
                          nullptr, nullptr, 0);
    sync();
    while (syncs > 0 && readBlock()) {
    }
    PQexitPipelineMode(c);
    if (PQstatus(c) != CONNECTION_OK && error.isEmpty())
        error = QStringLiteral("connection lost");
    // A failure in the last block skipped the transaction's own end: it is undone here, so that
    // the session is not left in a transaction it does not know of.
    if (own && PQtransactionStatus(c) != PQTRANS_IDLE)
        command("ROLLBACK", PGRES_COMMAND_OK);
    return error;
}

} // namespace benchpeer
