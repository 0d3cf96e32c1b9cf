// COPY of gathered rows into a PostgreSQL table, in COPY's text form.
#include "pgcopy.h"

#include "libpq.h"
#include "sessionstate.h"

#include <QElapsedTimer>
#include <atomic>

using db::detail::pq;

namespace db::detail {

namespace {

// Rows are turned into COPY text in memory and sent to the server in blocks, with the COPY's
// answer read later if the caller wishes. open() first checks the table and learns its column
// types, append() adds rows to the buffer, and push() starts a COPY under a savepoint or continues
// the one this object has open. The open COPY is recorded in the session's state, not in PgCopy,
// so the session can end it and read its answer through endCopy() and settleCopy() before the
// connection is used for anything else.
struct ResultFree {
    void operator()(PGresult *r) const { pq().PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

bool commandOk(PGconn *c, const char *sql) {
    Result r(pq().PQexec(c, sql));
    return r && pq().PQresultStatus(r.get()) == PGRES_COMMAND_OK;
}

// The undo rolls back and then also releases, because ROLLBACK TO leaves the savepoint itself in
// place.
constexpr char Savepoint[] = "SAVEPOINT TARV_COPY";
constexpr char Release[] = "RELEASE SAVEPOINT TARV_COPY";
constexpr char Undo[] = "ROLLBACK TO SAVEPOINT TARV_COPY; RELEASE SAVEPOINT TARV_COPY";

// The bytes of one COPY message at most, so that a large block goes in pieces.
constexpr qsizetype Piece = 1 << 20;

} // namespace

PgCopy::PgCopy(Session &s, QByteArray sql, QVector<Source> sources, QVector<Column> columns)
    : s_(s), sql_(std::move(sql)), sources_(std::move(sources)), columns_(std::move(columns)),
      dates_(size_t(sources_.size())) {
    // Atomic, so that objects made on different threads get different ids. The first id is 1,
    // which leaves 0 to mean that a COPY has no owner.
    static std::atomic<quint64> copies{0};
    id_ = ++copies;
}

PgCopy::~PgCopy() = default;

std::unique_ptr<PgCopy> PgCopy::open(Session &s, const QString &table, const QString &columns,
                                     QVector<Source> sources) {
    SessionState &st = s.state();
    if (s.backend() != Backend::PostgreSQL || !st.open || !st.pg || sources.isEmpty())
        return {};
    // A declared temporary table not made yet is made now, so that its rows go by COPY too.
    if (const QString key = table.trimmed().toUpper();
        st.declaredTemp.contains(key) && !st.tempTables.contains(key))
        st.makeDeclaredTemporary(key);
    st.settleSentAhead();
    st.parkCursors(nullptr);
    PGconn *c = st.pg;
    // Asking about a name the server does not know fails, and inside a transaction a failure
    // would end it: the questions run under a savepoint of their own.
    const bool guard = st.inTx;
    if (guard && !commandOk(c, (st.takeDeferred() + Savepoint).constData()))
        return {};
    const int n = int(sources.size());
    QVector<Column> types;
    const QByteArray name = table.toUtf8();
    const char *param = name.constData();
    Result kind(pq().PQexecParams(c,
                                  "select c.relkind, c.relhasrules from pg_class c where c.oid = "
                                  "to_regclass($1)",
                                  1, nullptr, &param, nullptr, nullptr, 0));
    // A view or a table with rules takes its rows from an INSERT otherwise than from a COPY.
    bool ok =
        kind && pq().PQresultStatus(kind.get()) == PGRES_TUPLES_OK &&
        pq().PQntuples(kind.get()) == 1 &&
        (*pq().PQgetvalue(kind.get(), 0, 0) == 'r' || *pq().PQgetvalue(kind.get(), 0, 0) == 'p') &&
        *pq().PQgetvalue(kind.get(), 0, 1) == 'f';
    if (ok) {
        // The types an INSERT gives its untyped parameters are the columns' own.
        QByteArray insert = "insert into " + name + " (" + columns.toUtf8() + ") values (";
        for (int i = 0; i < n; ++i)
            insert += (i ? ",$" : "$") + QByteArray::number(i + 1);
        insert += ')';
        // Preparing runs nothing: the server only parses the INSERT and, given no types, infers
        // one for each parameter, which the describe call then reads back.
        Result prepared(pq().PQprepare(c, "", insert.constData(), n, nullptr));
        ok = prepared && pq().PQresultStatus(prepared.get()) == PGRES_COMMAND_OK;
        Result described(ok ? pq().PQdescribePrepared(c, "") : nullptr);
        ok = ok && described && pq().PQresultStatus(described.get()) == PGRES_COMMAND_OK &&
             pq().PQnparams(described.get()) == n;
        for (int i = 0; ok && i < n; ++i) {
            switch (pq().PQparamtype(described.get(), i)) {
            case 20: // int8
            case 21: // int2
            case 23: // int4
                types << Column::Integer;
                break;
            case 1700:
                types << Column::Numeric;
                break;
            case 700: // float4
            case 701: // float8
                types << Column::Float;
                break;
            case 25:   // text
            case 1042: // bpchar
            case 1043: // varchar
                types << Column::Text;
                break;
            case 1114: // timestamp
                types << Column::Timestamp;
                break;
            case 17:
                types << Column::Bytea;
                break;
            default:
                types << Column::Other;
            }
        }
    }
    // After a failed question the transaction accepts little but a rollback, so RELEASE would be
    // refused there; the undo makes the caller's transaction usable again.
    if (guard)
        commandOk(c, ok ? Release : Undo);
    if (!ok)
        return {};
    QByteArray sql = "COPY " + name + " (" + columns.toUtf8() + ") FROM STDIN";
    return std::unique_ptr<PgCopy>(new PgCopy(s, std::move(sql), std::move(sources), types));
}

bool PgCopy::append(const QVariant *values) {
    const qsizetype start = data_.size();
    for (qsizetype i = 0; i < sources_.size(); ++i) {
        const Source &source = sources_.at(i);
        if (!data_.value(source.value >= 0 ? values[source.value] : source.constant, columns_.at(i),
                         i != 0, dates_[size_t(i)])) {
            // Cuts off the columns of this row already written, so the buffer again ends with a
            // whole line. If the third value is refused, the first two go as well.
            data_.truncate(start);
            return false;
        }
    }
    data_.put("\n", 1);
    ++rows_;
    return true;
}

bool PgCopy::append(const RowValue *values) {
    const qsizetype start = data_.size();
    for (qsizetype i = 0; i < sources_.size(); ++i) {
        const Source &source = sources_.at(i);
        const bool written =
            source.value >= 0
                ? data_.value(values[source.value], columns_.at(i), i != 0, dates_[size_t(i)])
                : data_.value(source.constant, columns_.at(i), i != 0, dates_[size_t(i)]);
        if (!written) {
            data_.truncate(start);
            return false;
        }
    }
    data_.put("\n", 1);
    ++rows_;
    return true;
}

void PgCopy::stream() {
    push(false);
}

void PgCopy::send(bool leaveAnswer) {
    if (!push(true))
        return;
    if (!leaveAnswer)
        s_.state().settleCopy();
}

bool PgCopy::push(bool end) {
    SessionState &st = s_.state();
    // The COPY is continued only while its owner is this object. Once the session has ended it,
    // the owner is 0 and the next rows start a new COPY.
    const bool going = st.ahead.copy && st.ahead.copy->owner == id_;
    // With no new rows an open COPY of this object still has to go on from here, as send() after
    // stream() must end it.
    if (rows_ == 0 && !going)
        return false;
    if (!st.open || !st.pg) {
        clear();
        throw DbError(DbError::Generic, QStringLiteral("Сессия закрыта"), QString::fromUtf8(sql_));
    }
    PGconn *c = st.pg;
    if (!going) {
        SentAhead::Copy sent{QString::fromUtf8(sql_), 0, true, false, id_, {}};
        sent.timer.start();
        // Code 0 means no error. Failures thrown by the preparing calls and those found in the
        // result are gathered here, so that both drop the rows and are traced before being thrown.
        DbError error(0, {});
        try {
            detail::beginForWrite(s_, QString::fromUtf8(sql_));
            st.settleSentAhead();
            st.parkCursors(nullptr);
            // PQexec returns at the COPY, so PGRES_COPY_IN also shows that the statements before
            // it in the same string succeeded.
            Result start(pq().PQexec(
                c, (st.takeDeferred() + QByteArray(Savepoint) + "; " + sql_).constData()));
            if (!start || pq().PQresultStatus(start.get()) != PGRES_COPY_IN) {
                error = start ? pgError(start.get(), sent.text) : pgConnectionLost(c, sent.text);
                if (pq().PQtransactionStatus(c) == PQTRANS_INERROR)
                    commandOk(c, Undo);
            }
        } catch (const DbError &e) {
            error = e;
        }
        if (error.code() != 0) {
            clear();
            if (st.tracing())
                st.trace(sent.text, {}, sent.timer.nsecsElapsed() / 1000, -1, tracedError(error));
            throw error;
        }
        st.ahead.copy = std::move(sent);
    }
    SentAhead::Copy &sent = *st.ahead.copy;
    // A buffer of 2.5 MiB goes as pieces of 1, 1 and 0.5 MiB, and a cut may fall inside a line. A
    // failed piece stops this loop and those of later blocks; the error surfaces in settleCopy().
    for (qsizetype at = 0; sent.sent && at < data_.size(); at += Piece)
        sent.sent =
            pq().PQputCopyData(c, data_.data() + at, int(qMin(Piece, data_.size() - at))) == 1;
    sent.rows += rows_;
    clear();
    if (end)
        st.endCopy();
    return true;
}

void SessionState::endCopy() {
    if (!ahead.copy || ahead.copy->ended)
        return;
    SentAhead::Copy &sent = *ahead.copy;
    // PQputCopyEnd with a message instead of null makes the server fail the COPY, so a partly sent
    // block is not kept. The last operand preserves an earlier failure even when the end itself
    // was sent.
    sent.sent = pg && pq().PQputCopyEnd(pg, sent.sent ? nullptr : "") == 1 && sent.sent;
    sent.ended = true;
    sent.owner = 0;
}

void SessionState::settleCopy(bool report) {
    if (!ahead.copy)
        return;
    endCopy();
    // The record is taken out of the session before anything can throw, so the same COPY is not
    // settled or reported twice.
    const SentAhead::Copy sent = std::move(*ahead.copy);
    ahead.copy.reset();
    PGconn *c = pg;
    if (!c)
        return;
    // The loop below keeps the first error but reads on until null, since libpq accepts no new
    // command before that.
    DbError error(0, {});
    // The COPY's result, then the end of the command.
    for (Result r(pq().PQgetResult(c)); r; r.reset(pq().PQgetResult(c))) {
        if (pq().PQresultStatus(r.get()) != PGRES_COMMAND_OK && error.code() == 0)
            error = pgError(r.get(), sent.text);
    }
    // A server's own error takes precedence; this covers data that could not be sent when no
    // result explains why.
    if (error.code() == 0 && !sent.sent)
        error = pgConnectionLost(c, sent.text);
    // The COPY's savepoint is released with the session's next command.
    if (error.code() == 0)
        pgDeferred << Release;
    // The undo runs only in a failed transaction that can still take commands; on a lost
    // connection the status is a different one.
    if (error.code() != 0 && pq().PQtransactionStatus(c) == PQTRANS_INERROR)
        commandOk(c, Undo);
    if (tracing())
        trace(sent.text, {}, sent.timer.nsecsElapsed() / 1000, error.code() ? -1 : sent.rows,
              error.code() ? tracedError(error) : QString());
    if (error.code() != 0 && report)
        throw error;
}

} // namespace db::detail
