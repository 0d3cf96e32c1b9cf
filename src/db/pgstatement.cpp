// A statement on PostgreSQL through libpq: real typed parameters, one pipeline per execution
// (the per-statement savepoint travels with the statement), rows streamed one at a time.
#include "libpq.h"
#include "sessionstate.h"
#include "textroom.h"

#include <QRegularExpression>
#include <QVarLengthArray>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <poll.h>

using db::detail::pq;

namespace db::detail {

namespace {

// Type oids of the built-in types the layer sends or reads.
enum : Oid {
    BoolOid = 16,
    ByteaOid = 17,
    Int8Oid = 20,
    Int2Oid = 21,
    Int4Oid = 23,
    TextOid = 25,
    OidOid = 26,
    Float4Oid = 700,
    Float8Oid = 701,
    BpcharOid = 1042,
    VarcharOid = 1043,
    DateOid = 1082,
    TimestampOid = 1114,
    TimestampTzOid = 1184,
    NumericOid = 1700,
};

struct ResultFree {
    void operator()(PGresult *r) const { pq().PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// One bound value in the form libpq sends: text for all but blobs. Its bytes keep their
// storage from execution to execution.
struct Param {
    Oid type = 0;
    QByteArray bytes;
    bool null = true;
    bool binary = false;

    void setBytes(const char *p, qsizetype n) {
        if (!bytes.isDetached())
            bytes = QByteArray();
        bytes.resize(n);
        std::memcpy(bytes.data(), p, size_t(n));
    }
    // The bytes' own storage, at least n bytes long.
    char *room(qsizetype n) {
        if (!bytes.isDetached())
            bytes = QByteArray();
        bytes.resize(n);
        return bytes.data();
    }
    template <typename Day> void setDate(const Day &d) {
        bytes.truncate(dateBytes(d, room(DateBytesMax)));
    }
    // False when the text holds the character 0.
    bool setUtf8(const QString &s) {
        char *begin = room(s.size() * Utf8BytesPerUnit);
        bool nul = false;
        bytes.truncate(encodeUtf8(s, begin, &nul) - begin);
        return !nul;
    }

    // False for a QString value that holds the character 0, which the server cannot store.
    bool set(const QVariant &v) {
        null = false;
        binary = false;
        type = 0;
        switch (valueKind(v)) {
        case ValueKind::Null:
            null = true;
            break;
        case ValueKind::Integer: {
            // A whole number is typed as its literal would be, so that substr(x, :N) works.
            const qlonglong n = integerValue(v);
            type = n >= INT_MIN && n <= INT_MAX ? Int4Oid : Int8Oid;
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, n);
            setBytes(buf, r.ptr - buf);
            break;
        }
        case ValueKind::Real: {
            const double d = realValue(v);
            if (std::isfinite(d)) {
                type = NumericOid;
                char buf[32]; // the shortest text that reads back as the same double
                const auto r = std::to_chars(buf, buf + sizeof buf, d);
                setBytes(buf, r.ptr - buf);
            } else {
                type = Float8Oid;
                const char *t = std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
                setBytes(t, qsizetype(std::strlen(t)));
            }
            break;
        }
        case ValueKind::Blob:
            type = ByteaOid;
            bytes = *static_cast<const QByteArray *>(v.constData());
            binary = true;
            break;
        case ValueKind::Date:
            type = TimestampOid;
            setDate(*static_cast<const QDate *>(v.constData()));
            break;
        case ValueKind::DateTime:
            type = TimestampOid;
            setDate(*static_cast<const QDateTime *>(v.constData()));
            break;
        case ValueKind::Text: // untyped, as a quoted literal would be
            if (v.typeId() == QMetaType::QString)
                return setUtf8(*static_cast<const QString *>(v.constData()));
            setUtf8(v.toString());
            break;
        }
        return true;
    }
};

// numeric arrives as text (exact); whole values become integers as SQLite gives them.
QVariant numericValue(const char *s, int len) {
    const char *end = s + len;
    if (!std::memchr(s, '.', size_t(len)) && !std::memchr(s, 'e', size_t(len)) &&
        !std::memchr(s, 'E', size_t(len))) {
        qlonglong n = 0;
        const auto r = std::from_chars(s, end, n);
        if (r.ec == std::errc() && r.ptr == end)
            return n;
    }
    double d = 0;
    const auto r = std::from_chars(s, end, d);
    if (r.ec == std::errc() && r.ptr == end)
        return d;
    bool ok = false; // what the standard parse leaves to Qt's (a sign before NaN and the like)
    d = QByteArray::fromRawData(s, len).toDouble(&ok);
    return ok ? QVariant(d) : QVariant(QString::fromLatin1(s, len));
}

// The values of the hexadecimal digits by character, -1 for any other character.
constexpr auto HexDigits = [] {
    std::array<signed char, 256> v{};
    for (int c = 0; c < 256; ++c)
        v[size_t(c)] = static_cast<signed char>(c >= '0' && c <= '9'   ? c - '0'
                                                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                       : -1);
    return v;
}();

// What a column keeps from row to row: its text's storage and the last day it read.
struct ColumnMemo {
    QString text;
    DayMemo day;
};

// The digits of an integer column's text, read without the locale's conversion.
qint64 wholeText(const char *s, int len) {
    const bool minus = len > 0 && s[0] == '-';
    quint64 v = 0;
    for (int i = minus ? 1 : 0; i < len; ++i)
        v = v * 10 + quint64(s[i] - '0');
    return minus ? qint64(0 - v) : qint64(v);
}

QVariant pgValue(const PGresult *r, int row, int col, Oid type, ColumnMemo *memo = nullptr) {
    if (pq().PQgetisnull(r, row, col))
        return {};
    const char *s = pq().PQgetvalue(r, row, col);
    const int len = pq().PQgetlength(r, row, col);
    switch (type) {
    case BoolOid:
        return QVariant(s[0] == 't');
    case Int2Oid:
    case Int4Oid:
    case Int8Oid:
    case OidOid:
        return QVariant(qlonglong(wholeText(s, len)));
    case Float4Oid:
    case Float8Oid:
        return QVariant(std::strtod(s, nullptr));
    case NumericOid:
        return numericValue(s, len);
    case DateOid:
    case TimestampOid:
    case TimestampTzOid: {
        qint64 msecs;
        if (parseDateMsecs(s, len, &msecs, memo ? &memo->day : nullptr))
            return QVariant(wallClock(msecs));
        return QVariant(QString::fromUtf8(s, len));
    }
    case ByteaOid: {
        // The server's hex form decoded straight into the value; any other form by libpq.
        if (len >= 2 && s[0] == '\\' && s[1] == 'x' && len % 2 == 0) {
            QByteArray out(qsizetype(len / 2 - 1), Qt::Uninitialized);
            char *to = out.data();
            bool hex = true;
            for (int i = 2; i < len; i += 2) {
                const int high = HexDigits[uchar(s[i])], low = HexDigits[uchar(s[i + 1])];
                hex = hex && high >= 0 && low >= 0;
                *to++ = char(high << 4 | low);
            }
            if (hex)
                return out;
        }
        size_t n = 0;
        unsigned char *b = pq().PQunescapeBytea(reinterpret_cast<const unsigned char *>(s), &n);
        QByteArray out(reinterpret_cast<const char *>(b), qsizetype(n));
        pq().PQfreemem(b);
        return out;
    }
    default:
        if (memo)
            return QVariant(columnText(memo->text, s, len));
        return QVariant(QString::fromUtf8(s, len));
    }
}

// What pgValue answers as a whole number or a non-empty text, without a QVariant. Neither is
// ever an empty text, so the length alone tells them from NULL (whose length is 0).
PlainValue pgPlainValue(const LibPq &api, const PGresult *r, int row, int col, Oid type) {
    PlainValue out;
    switch (type) {
    case Int2Oid:
    case Int4Oid:
    case Int8Oid:
    case OidOid:
        if (const int n = api.PQgetlength(r, row, col); n > 0) {
            out.kind = PlainValue::Whole;
            out.whole = wholeText(api.PQgetvalue(r, row, col), n);
        }
        return out;
    case TextOid:
    case VarcharOid:
    case BpcharOid:
        if (const int n = api.PQgetlength(r, row, col); n > 0) {
            out.kind = PlainValue::Utf8;
            out.utf8 = api.PQgetvalue(r, row, col);
            out.bytes = n;
        }
        return out;
    default:
        return out;
    }
}

// A command sent in a statement's pipeline: its text, or the name it is prepared under.
struct Command {
    QByteArray sql;
    const char *prepared = nullptr;
};

// The most declared temporary tables one execution makes when the server misses them.
constexpr int MaxTemporaryMisses = 16;

// Rows a stopped stream may still read before it asks the server to cancel the rest.
constexpr int DrainBeforeCancel = 1000;

class PgStatement final : public Statement, public Cursor {
public:
    PgStatement(Session &s, const ParsedSql &parsed, const QString &text)
        : st_(&s.state()), s_(s), text_(text), sql_(parsed.withMarkers(u'$').toUtf8()),
          count_(int(parsed.names.size())), bindNames_(parsed.names),
          changes_(detail::changesData(text)), generation_(s.state().generation),
          temporary_(s.state().declaredTemporaryIn(text)) {
        const QString kw = firstKeyword(text);
        dropsPrepared_ = kw == u"DEALLOCATE" || kw == u"DISCARD";
        mayGoAhead_ = (kw == u"INSERT" || kw == u"UPDATE" || kw == u"DELETE") &&
                      !text.contains(QLatin1String("RETURNING"), Qt::CaseInsensitive);
        st_->cursors << this;
    }

    ~PgStatement() override {
        if (!st_)
            return;
        if (pendingAhead_ > 0 && !name_.isEmpty()) // its prepared name must exist when dropped
            st_->settleSentAheadLater();
        forgetSentAhead();
        try {
            stop(false);
        } catch (...) {
        }
        st_->cursors.removeOne(this);
        if (!name_.isEmpty() && generation_ == st_->generation)
            st_->pgDeallocate << QString::fromLatin1(name_);
    }

    void setReadOnly(bool on) override { readOnly_ = on; }
    void setReleasable(bool on) override { releasable_ = on; }
    void setReadWhole(bool on) override { readWhole_ = on; }
    bool released() const override { return released_; }

    void execute(std::span<const QVariant *const> values) override {
        if (!st_ || !st_->open || !st_->pg)
            throw DbError(DbError::Generic, QStringLiteral("Сессия закрыта"), text_);
        finish(); // nothing of the previous execution (parked or whole rows) is read again

        // The parameters' buffers keep their storage from execution to execution. Set first: a
        // value refused here leaves the session as it was.
        params_.resize(count_);
        paramTypes_.resize(count_);
        data_.resize(count_);
        lengths_.resize(count_);
        formats_.resize(count_);
        for (int i = 0; i < count_; ++i) {
            if (!params_[i].set(size_t(i) < values.size() ? *values[size_t(i)] : QVariant()))
                throw DbError(DbError::Refused, nulValueText(bindNames_.value(i)), text_);
            paramTypes_[i] = params_[i].type;
            data_[i] = params_[i].null ? nullptr : params_[i].bytes.constData();
            lengths_[i] = int(params_[i].bytes.size());
            formats_[i] = params_[i].binary ? 1 : 0;
        }

        // The declared temporary tables it names are made before it, outside its transaction
        // when it has none yet.
        for (const QString &t : std::as_const(temporary_)) {
            if (!st_->tempTables.contains(t))
                st_->makeDeclaredTemporary(t);
        }
        // One the text does not show (or declared after the session read the list) is made
        // when the server misses it, and the statement runs again: where its failure undid only
        // itself (its guard, or no transaction), not where it ended a whole unit.
        for (int misses = 0;; ++misses) {
            missing_.clear();
            try {
                run();
                return;
            } catch (const DbError &) {
                if (missing_.isEmpty() || misses >= MaxTemporaryMisses || !st_ || !st_->pg ||
                    pq().PQtransactionStatus(st_->pg) !=
                        (st_->inTx ? PQTRANS_INTRANS : PQTRANS_IDLE) ||
                    !st_->makeDeclaredTemporary(missing_))
                    throw;
            }
        }
    }

    // One execution with the parameters set.
    void run() {
        released_ = false;
        waitCancelled_ = false;
        if (!st_->inTx)
            st_->nameContextUser();
        const bool ahead = mayGoAhead_ && !readOnly_ && st_->sendAheadScopes > 0;
        if (!ahead)
            st_->settleSentAhead();
        st_->parkCursors(this);
        if (changes_ && !readOnly_ && !st_->inTx)
            detail::beginForWrite(s_, text_);
        PGconn *c = st_->pg;

        // The guard's savepoint and its release are prepared once per connection: they run with
        // every statement of a transaction, and parsing them each time costs the server.
        static const QByteArray Savepoint = QByteArrayLiteral("SAVEPOINT TARV_STMT"),
                                Release = QByteArrayLiteral("RELEASE SAVEPOINT TARV_STMT"),
                                RollbackTo = QByteArrayLiteral("ROLLBACK TO SAVEPOINT TARV_STMT");
        static const Command PreparedSavepoint{{}, "tarv_guard_savepoint"},
            PreparedRelease{{}, "tarv_guard_release"};
        // A statement that drops prepared statements is guarded by the commands' text.
        const Command &SavepointCmd = dropsPrepared_ ? Command{Savepoint} : PreparedSavepoint;
        const Command &ReleaseCmd = dropsPrepared_ ? Command{Release} : PreparedRelease;
        // Inside a transaction a statement runs under the guard, so that when it fails it
        // undoes only itself; a read-only one also to confine its settings. The statements of
        // a WholeUnit run without it: their failure takes the whole transaction.
        const bool guarded = st_->inTx && (readOnly_ || st_->wholeUnits == 0);
        QVarLengthArray<Command, 4> pre, post;
        recover_.clear();
        for (const QString &n : std::as_const(st_->pgDeallocate))
            pre.append({"DEALLOCATE " + n.toLatin1()});
        st_->pgDeallocate.clear();
        for (const QByteArray &command : std::exchange(st_->pgDeferred, {}))
            pre.append({command});
        if (readOnly_ && st_->inTx) {
            pre.append(SavepointCmd);
            pre.append({QByteArrayLiteral("SET LOCAL transaction_read_only = on")});
            if (st_->readTimeLimitMs > 0)
                pre.append(
                    {"SET LOCAL statement_timeout = " + QByteArray::number(st_->readTimeLimitMs)});
            post.append({RollbackTo});
            post.append(ReleaseCmd);
            recover_ << RollbackTo << Release;
        } else if (readOnly_) {
            pre.append({QByteArrayLiteral("BEGIN TRANSACTION READ ONLY")});
            if (st_->readTimeLimitMs > 0)
                pre.append(
                    {"SET LOCAL statement_timeout = " + QByteArray::number(st_->readTimeLimitMs)});
            post.append({QByteArrayLiteral("COMMIT")});
            recover_ << QByteArrayLiteral("ROLLBACK");
        } else if (guarded) {
            pre.append(SavepointCmd);
            post.append(ReleaseCmd);
            recover_ << RollbackTo << Release;
        }
        if (dropsPrepared_) // the guard's prepared commands may go with it
            st_->pgGuardPrepared = false;
        const bool prepareGuard = guarded && !st_->pgGuardPrepared && !dropsPrepared_;

        // The first execution goes unnamed; a statement run again is prepared once by name.
        const bool reprepare = !name_.isEmpty() && paramTypes_ != preparedTypes_;
        if (reprepare) {
            pre.append({"DEALLOCATE " + name_});
            name_.clear();
        }
        const bool prepareNow = name_.isEmpty() && executions_ > 0;
        if (prepareNow)
            name_ = "tarv_" + QByteArray::number(++st_->pgNames);
        ++executions_;
        if (ahead && st_->inTx && !guarded)
            return sendAhead(pre, prepareNow);

        if (!pq().PQenterPipelineMode(c))
            throw connectionError();
        bool sent = true;
        if (prepareGuard)
            sent = pq().PQsendPrepare(c, PreparedSavepoint.prepared, Savepoint.constData(), 0,
                                      nullptr) &&
                   pq().PQsendPrepare(c, PreparedRelease.prepared, Release.constData(), 0, nullptr);
        for (const Command &p : std::as_const(pre))
            sent = sent && send(p);
        if (prepareNow) {
            sent = sent && pq().PQsendPrepare(c, name_.constData(), sql_.constData(), count_,
                                              paramTypes_.constData());
            preparedTypes_ = paramTypes_;
        }
        if (name_.isEmpty())
            sent = sent && pq().PQsendQueryParams(c, sql_.constData(), count_,
                                                  paramTypes_.constData(), data_.constData(),
                                                  lengths_.constData(), formats_.constData(), 0);
        else
            sent = sent && pq().PQsendQueryPrepared(c, name_.constData(), count_, data_.constData(),
                                                    lengths_.constData(), formats_.constData(), 0);
        for (const Command &p : std::as_const(post))
            sent = sent && send(p);
        sent = sent && pq().PQpipelineSync(c);
        if (!sent) {
            DbError e = connectionError();
            drain(nullptr);
            throw e;
        }
        pipeline_ = true;

        // Results of the commands before the statement.
        const int guardPrepares = prepareGuard ? 2 : 0;
        const int before = guardPrepares + int(pre.size()) + (prepareNow ? 1 : 0);
        for (int i = 0; i < before; ++i) {
            awaitResult(c); // the server sends them together with the statement's own result
            Result r(pq().PQgetResult(c));
            if (!r || pq().PQresultStatus(r.get()) != PGRES_COMMAND_OK) {
                DbError e = r ? pgError(r.get(), text_) : connectionError();
                if (prepareNow) { // not prepared: the next execution prepares it
                    name_.clear();
                    preparedTypes_.clear();
                }
                noteMissing(r.get());
                fail(e);
            }
            if (i == guardPrepares - 1)
                st_->pgGuardPrepared = true;
            pq().PQclear(pq().PQgetResult(c)); // the NULL that closes each command
        }
        if (!changes_ && !readWhole_)
            pq().PQsetSingleRowMode(c);
        awaitResult(c);
        Result r(pq().PQgetResult(c));
        const ExecStatusType status = r ? pq().PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        switch (status) {
        case PGRES_SINGLE_TUPLE:
            readColumns(r.get());
            row_ = std::move(r);
            pending_ = true;
            streaming_ = true;
            return;
        case PGRES_TUPLES_OK:
            readColumns(r.get());
            whole_ = std::move(r);
            wholeRow_ = -1;
            affected_ = pq().PQntuples(whole_.get());
            break;
        case PGRES_COMMAND_OK:
            affected_ = QByteArray(pq().PQcmdTuples(r.get())).toLongLong();
            break;
        default: {
            DbError e = r ? pgError(r.get(), text_) : connectionError();
            noteMissing(r.get());
            r.reset();
            fail(e);
        }
        }
        pq().PQclear(pq().PQgetResult(c));
        endPipeline();
    }

    bool next() override {
        if (parked_.active)
            return parked_.next();
        if (whole_)
            return ++wholeRow_ < pq().PQntuples(whole_.get());
        if (pending_) {
            pending_ = false;
            return true;
        }
        if (!streaming_)
            return false;
        row_.reset();
        awaitResult(st_->pg);
        Result r(pq().PQgetResult(st_->pg));
        const ExecStatusType status = r ? pq().PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_SINGLE_TUPLE) {
            row_ = std::move(r);
            return true;
        }
        streaming_ = false;
        if (status == PGRES_TUPLES_OK) {
            r.reset();
            pq().PQclear(pq().PQgetResult(st_->pg));
            endPipeline();
            return false;
        }
        DbError e = r ? pgError(r.get(), text_) : connectionError();
        r.reset();
        fail(e);
    }

    int columnCount() const override { return int(names_.size()); }
    QString columnName(int i) const override { return names_.value(i); }

    QVariant value(int i) const override {
        if (i < 0 || i >= names_.size())
            return {};
        if (parked_.active)
            return parked_.current.value(i);
        if (whole_) {
            if (wholeRow_ < 0 || wholeRow_ >= pq().PQntuples(whole_.get()))
                return {};
            return pgValue(whole_.get(), wholeRow_, i, types_.at(i), &memos_[i]);
        }
        if (!row_ || pq().PQntuples(row_.get()) < 1)
            return {};
        return pgValue(row_.get(), 0, i, types_.at(i), &memos_[i]);
    }

    PlainValue plainValue(int i) const override {
        if (i < 0 || i >= names_.size() || parked_.active)
            return {};
        const PGresult *r = whole_ ? whole_.get() : row_.get();
        const int row = whole_ ? wholeRow_ : 0;
        if (!r || row < 0 || row >= pq().PQntuples(r))
            return {};
        return pgPlainValue(pq(), r, row, i, types_.at(i));
    }

    void plainRow(PlainValue *out, int count) const override {
        const PGresult *r = whole_ ? whole_.get() : row_.get();
        const int row = whole_ ? wholeRow_ : 0;
        const LibPq &api = pq();
        const int n = parked_.active || !r || row < 0 || row >= api.PQntuples(r)
                          ? 0
                          : qMin(count, int(names_.size()));
        const Oid *types = types_.constData();
        for (int i = 0; i < n; ++i)
            out[i] = pgPlainValue(api, r, row, i, types[i]);
        for (int i = n; i < count; ++i)
            out[i] = {};
    }

    qint64 rowsAffected() const override {
        if (pendingAhead_ > 0 && st_)
            st_->settleSentAhead();
        return changes_ ? affected_ : 0;
    }
    bool answerPending() const override { return pendingAhead_ > 0; }

    void answeredAhead(bool prepare, bool ok, qint64 rows) override {
        --pendingAhead_;
        if (prepare) {
            if (!ok) { // the name was not made: the next execution prepares again
                name_.clear();
                preparedTypes_.clear();
            }
            return;
        }
        affected_ = rows;
    }
    bool changesData() const override { return changes_ && !readOnly_; }

    void finish() override {
        if (st_)
            stop(false);
        whole_.reset();
        row_.reset();
        parked_.clear();
    }

    void park() override {
        if (!streaming_ && !pipeline_)
            return;
        if (releasable_) {
            stop(true);
            released_ = true;
            return;
        }
        QVector<QVector<QVariant>> rows;
        if (pending_)
            rows << readRow();
        else if (row_)
            parked_.current = readRow();
        pending_ = false;
        while (streaming_) {
            row_.reset();
            Result r(pq().PQgetResult(st_->pg));
            const ExecStatusType status = r ? pq().PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
            if (status == PGRES_SINGLE_TUPLE) {
                row_ = std::move(r);
                rows << readRow();
                continue;
            }
            streaming_ = false;
            if (status != PGRES_TUPLES_OK) {
                DbError e = r ? pgError(r.get(), text_) : connectionError();
                r.reset();
                fail(e);
            }
            r.reset();
            pq().PQclear(pq().PQgetResult(st_->pg));
        }
        row_.reset();
        endPipeline();
        parked_.start(std::move(rows));
    }

    void detach() override {
        pendingAhead_ = 0;
        row_.reset();
        whole_.reset();
        streaming_ = pipeline_ = pending_ = false;
        st_ = nullptr;
    }

private:
    // Its commands sent ahead are answered to nobody once it is gone: the session reads and
    // checks their answers as before. They are among the last sent, so looked for from the end.
    void forgetSentAhead() {
        std::deque<SentAhead::Command> &commands = st_->ahead.commands;
        for (auto it = commands.rbegin(); pendingAhead_ > 0 && it != commands.rend(); ++it) {
            if (it->owner == this) {
                it->owner = nullptr;
                --pendingAhead_;
            }
        }
    }

    // Sends the statement after the commands before it without waiting for any answer; the
    // session reads the answers later (settleSentAhead).
    void sendAhead(const QVarLengthArray<Command, 4> &pre, bool prepareNow) {
        PGconn *c = st_->pg;
        SentAhead &a = st_->ahead;
        st_->settleCopy();
        if (!a.pipeline) {
            if (!pq().PQenterPipelineMode(c))
                throw connectionError();
            a.pipeline = true;
        }
        const auto sent = [&](bool ok, SentAhead::Kind kind, const QString &what) {
            if (!ok)
                return false;
            a.commands.push_back({kind, kind == SentAhead::Other ? nullptr : this, what});
            ++a.unsynced;
            if (kind != SentAhead::Other)
                ++pendingAhead_;
            return true;
        };
        bool ok = true;
        for (const Command &p : pre)
            ok = ok && sent(send(p), SentAhead::Other, QString::fromLatin1(p.sql));
        if (prepareNow) {
            ok = ok && sent(pq().PQsendPrepare(c, name_.constData(), sql_.constData(), count_,
                                               paramTypes_.constData()),
                            SentAhead::Prepare, text_);
            preparedTypes_ = paramTypes_;
        }
        if (name_.isEmpty())
            ok = ok && sent(pq().PQsendQueryParams(c, sql_.constData(), count_,
                                                   paramTypes_.constData(), data_.constData(),
                                                   lengths_.constData(), formats_.constData(), 0),
                            SentAhead::Execute, text_);
        else
            ok =
                ok && sent(pq().PQsendQueryPrepared(c, name_.constData(), count_, data_.constData(),
                                                    lengths_.constData(), formats_.constData(), 0),
                           SentAhead::Execute, text_);
        affected_ = 0;
        if (!ok) {
            const DbError e = connectionError();
            st_->settleSentAhead(false);
            throw e;
        }
        if (a.unsynced >= SentAhead::Block)
            st_->syncSentAhead();
    }

    bool send(const Command &cmd) const {
        return cmd.prepared ? pq().PQsendQueryPrepared(st_->pg, cmd.prepared, 0, nullptr, nullptr,
                                                       nullptr, 0)
                            : pq().PQsendQueryParams(st_->pg, cmd.sql.constData(), 0, nullptr,
                                                     nullptr, nullptr, nullptr, 0);
    }

    DbError connectionError() const { return pgConnectionLost(st_->pg, text_); }

    // A relation the server does not know ('relation "tmp_ids" does not exist') is kept in
    // missing_ when its name may be a temporary table's.
    void noteMissing(const PGresult *r) {
        if (!r || qstrcmp(pq().PQresultErrorField(r, PG_DIAG_SQLSTATE), "42P01") != 0)
            return;
        const QString text = QString::fromUtf8(pq().PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY));
        const qsizetype open = text.indexOf(u'"'), close = text.indexOf(u'"', open + 1);
        if (open < 0 || close < 0)
            return;
        QString name = text.mid(open + 1, close - open - 1).toUpper();
        if (name.startsWith(QLatin1String("PG_TEMP.")))
            name.remove(0, 8);
        if (isIdentifier(name))
            missing_ = name;
    }

    // Every execution: a statement prepared again for other parameter types may type its
    // columns otherwise.
    void readColumns(const PGresult *r) {
        names_.clear();
        types_.clear();
        const int n = pq().PQnfields(r);
        for (int i = 0; i < n; ++i) {
            names_ << QString::fromUtf8(pq().PQfname(r, i)).toUpper();
            types_ << pq().PQftype(r, i);
        }
        memos_.resize(n);
    }

    QVector<QVariant> readRow() const {
        QVector<QVariant> row(names_.size());
        for (int i = 0; i < names_.size(); ++i)
            row[i] = pgValue(row_.get(), 0, i, types_.at(i));
        return row;
    }

    // Waits for the next result while the session's wait check says to go on waiting; once it
    // says not to, asks the server to cancel the statement (its result then holds the error).
    void awaitResult(PGconn *c) {
        if (!st_->waitCheck || waitCancelled_)
            return;
        const std::function<bool()> check = st_->waitCheck;
        const int everyMs = st_->waitCheckEveryMs;
        pollfd p{pq().PQsocket(c), POLLIN, 0};
        while (pq().PQisBusy(c)) {
            const int ready = ::poll(&p, 1, everyMs);
            if (ready < 0 && errno != EINTR)
                return;
            if (ready > 0) {
                if (!pq().PQconsumeInput(c))
                    return; // the connection's failure comes with the result
                continue;
            }
            bool stop = false;
            try {
                stop = ready == 0 && check();
            } catch (...) {
                // a check that cannot answer lets the statement wait on
            }
            if (stop) {
                waitCancelled_ = true; // one cancel per execution
                std::lock_guard g(st_->cancelMutex);
                char err[256];
                if (st_->pgCancel)
                    pq().PQcancel(st_->pgCancel, err, sizeof err);
                return;
            }
        }
    }

    // Reads every result up to the pipeline's end; remembers the first error in *error.
    void drain(DbError *error) {
        PGconn *c = st_->pg;
        int discarded = 0;
        bool cancelled = false;
        for (;;) {
            Result r(pq().PQgetResult(c));
            if (!r) {
                if (pq().PQstatus(c) != CONNECTION_OK)
                    break;
                continue;
            }
            const ExecStatusType status = pq().PQresultStatus(r.get());
            if (status == PGRES_PIPELINE_SYNC)
                break;
            if (status == PGRES_SINGLE_TUPLE && ++discarded > DrainBeforeCancel && !cancelled) {
                std::lock_guard g(st_->cancelMutex);
                char err[256];
                if (st_->pgCancel)
                    pq().PQcancel(st_->pgCancel, err, sizeof err);
                cancelled = true;
            }
            if (status == PGRES_FATAL_ERROR && error && error->code() == 0)
                *error = pgError(r.get(), text_);
        }
        pq().PQexitPipelineMode(c);
        pipeline_ = false;
        streaming_ = false;
        pending_ = false;
    }

    // The statement's rows are done: read the commands after it and the end of the pipeline.
    void endPipeline() {
        DbError e(0, {});
        drain(&e);
        if (e.code() != 0)
            fail(e, false);
    }

    [[noreturn]] void fail(const DbError &e, bool mustDrain = true) {
        row_.reset();
        if (mustDrain && pipeline_)
            drain(nullptr);
        recover();
        throw e;
    }

    // Undoes what the failed statement began, so that only the statement is lost.
    void recover() {
        if (recover_.isEmpty() || pq().PQtransactionStatus(st_->pg) != PQTRANS_INERROR)
            return;
        Result r(pq().PQexec(st_->pg, recover_.join(';').constData()));
    }

    // Stops reading rows early (the rest is discarded) and closes the pipeline.
    void stop(bool cancelNow) {
        if (!pipeline_)
            return;
        if (cancelNow && streaming_) {
            pq().PQconsumeInput(st_->pg);
            if (pq().PQisBusy(st_->pg)) {
                std::lock_guard g(st_->cancelMutex);
                char err[256];
                if (st_->pgCancel)
                    pq().PQcancel(st_->pgCancel, err, sizeof err);
            }
        }
        row_.reset();
        drain(nullptr);
        recover();
    }

    SessionState *st_; // null once the session has closed
    Session &s_;
    QString text_;
    QByteArray sql_;
    int count_;
    QStringList bindNames_;
    bool changes_;
    bool dropsPrepared_;
    int generation_;
    QStringList temporary_; // the declared temporary tables the text names
    QString missing_;       // the relation the last execution's server did not know
    bool readOnly_ = false;
    bool releasable_ = false;
    bool released_ = false;
    bool waitCancelled_ = false; // the session's wait check stopped this execution
    bool mayGoAhead_ = false;    // a plain data change: sent ahead inside a SendAhead scope
    int pendingAhead_ = 0;       // its commands sent ahead whose answers are not read
    QByteArray name_;
    QVector<Oid> preparedTypes_;
    int executions_ = 0;
    QByteArrayList recover_;
    QVector<Param> params_;
    QVector<Oid> paramTypes_;
    QVector<const char *> data_;
    QVector<int> lengths_, formats_;
    QStringList names_;
    QVector<Oid> types_;
    mutable QVector<ColumnMemo> memos_;
    bool pipeline_ = false;
    bool streaming_ = false;
    bool readWhole_ = false;
    bool pending_ = false;
    Result row_;
    Result whole_;
    int wholeRow_ = -1;
    qint64 affected_ = 0;
    ParkedRows parked_;
};

} // namespace

std::unique_ptr<Statement> makePgStatement(Session &s, const ParsedSql &sql, const QString &text) {
    return std::make_unique<PgStatement>(s, sql, text);
}

namespace {

// Reads the answers of the commands sent ahead up to the next sync's; the first failure goes to
// *error. False when the connection is gone.
bool readSentAheadBlock(SessionState &st, DbError *error) {
    PGconn *c = st.pg;
    SentAhead &a = st.ahead;
    for (;;) {
        Result r(pq().PQgetResult(c));
        if (!r) {
            if (pq().PQstatus(c) != CONNECTION_OK) {
                if (error->code() == 0)
                    *error = pgConnectionLost(c, a.commands.empty() ? QString()
                                                                    : a.commands.front().text);
                return false;
            }
            continue; // the end of one command's answer
        }
        const ExecStatusType status = pq().PQresultStatus(r.get());
        if (status == PGRES_PIPELINE_SYNC) {
            --a.syncs;
            return true;
        }
        if (a.commands.empty())
            continue;
        const SentAhead::Command cmd = std::move(a.commands.front());
        a.commands.pop_front();
        const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (status == PGRES_FATAL_ERROR && error->code() == 0)
            *error = pgError(r.get(), cmd.text);
        if (cmd.owner)
            cmd.owner->answeredAhead(cmd.kind == SentAhead::Prepare, ok,
                                     ok ? QByteArray(pq().PQcmdTuples(r.get())).toLongLong() : 0);
    }
}

} // namespace

void SessionState::syncSentAhead() {
    if (!ahead.pipeline || ahead.unsynced == 0)
        return;
    if (!pq().PQpipelineSync(pg)) {
        const DbError e = pgConnectionLost(pg, {});
        settleSentAhead(false);
        statementFailed();
        throw e;
    }
    ++ahead.syncs;
    ahead.unsynced = 0;
    // The block before this one has most likely been answered while this one was sent.
    DbError error(0, {});
    while (ahead.syncs > 1 && readSentAheadBlock(*this, &error) && error.code() == 0) {
    }
    if (error.code() != 0)
        settleSentAhead(); // the rest is read and the failure reported
}

void SessionState::settleSentAhead(bool report) {
    settleCopy(report);
    if (!ahead.pipeline || !pg)
        return;
    DbError error(0, {});
    if (ahead.unsynced > 0) {
        if (pq().PQpipelineSync(pg)) {
            ++ahead.syncs;
            ahead.unsynced = 0;
        } else {
            error = pgConnectionLost(pg, {});
        }
    }
    bool connected = ahead.unsynced == 0;
    while (connected && ahead.syncs > 0)
        connected = readSentAheadBlock(*this, &error);
    // The answers of the first failed block still count as read: every later one was skipped.
    for (const SentAhead::Command &cmd : ahead.commands) {
        if (cmd.owner)
            cmd.owner->answeredAhead(cmd.kind == SentAhead::Prepare, false, 0);
    }
    ahead.commands.clear();
    ahead.unsynced = ahead.syncs = 0;
    ahead.pipeline = false;
    pq().PQexitPipelineMode(pg);
    if (error.code() == 0 && !(connected && pq().PQstatus(pg) == CONNECTION_OK))
        error = pgConnectionLost(pg, {});
    if (error.code() == 0)
        return;
    statementFailed();
    if (report)
        throw error;
    if (wholeUnits > 0)
        undoneBy = error;
}

void SessionState::settleSentAheadLater() {
    try {
        settleSentAhead();
    } catch (const DbError &e) {
        undoneBy = e;
    }
}

DbError pgError(const PGresult *r, const QString &sql) {
    const QString state = QString::fromLatin1(pq().PQresultErrorField(r, PG_DIAG_SQLSTATE));
    QString text = QString::fromUtf8(pq().PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)).trimmed();
    if (text.isEmpty())
        text = QString::fromUtf8(pq().PQresultErrorMessage(r)).trimmed();
    if (std::optional<DbError> met = pgServerFailure(state, text, sql))
        return *met;
    // The client library's own words, without a state, when the connection went away under the
    // statement (the server stopped or ended the session).
    if (state.isEmpty()) {
        for (const char *lost :
             {"server closed the connection", "no connection to the server", "could not send data",
              "could not receive data", "connection to server was lost"})
            if (text.contains(QLatin1String(lost), Qt::CaseInsensitive))
                return serverFailure(DbError::ConnectFailed, connectionLostText(), text, sql);
    }
    if (state == u"42P01") {
        // 'relation "tarv.workusers" does not exist'
        const qsizetype open = text.indexOf(u'"'), close = text.indexOf(u'"', open + 1);
        if (open >= 0 && close > open)
            return noSuchTable(text.mid(open + 1, close - open - 1), text, sql);
    }
    int code = DbError::Generic;
    if (state == u"23505" || state == u"23502" || state == u"23503") {
        const QString native = text;
        const QString detail =
            QString::fromUtf8(pq().PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL));
        const QString table = QString::fromUtf8(pq().PQresultErrorField(r, PG_DIAG_TABLE_NAME));
        const QString column = QString::fromUtf8(pq().PQresultErrorField(r, PG_DIAG_COLUMN_NAME));
        text = pgConstraintText(state, text, detail, table, column);
        if (state == u"23505")
            return DbError(DbError::UniqueViolation, text, sql, native + u' ' + detail);
        if (state == u"23503") {
            DbError e(DbError::ForeignKey, text, sql, native + u' ' + detail);
            e.setReferringTables(pgReferringTables(detail));
            pgNameMissingParent(e, table, detail);
            return e;
        }
        if (!column.isEmpty()) {
            DbError e(DbError::NotNull, text, sql, native);
            e.setRefusedColumns(table.toUpper(), {column.toUpper()});
            return e;
        }
    } else if (state == u"25006") {
        code = DbError::ReadOnly;
        text = readOnlyText();
    } else if (state == u"22001") {
        // 'value too long for type character varying(20)': the server names no column.
        static const QRegularExpression room(QStringLiteral(R"re(\((\d+)\)\s*$)re"));
        return serverFailure(code, tooLongForColumnText(room.match(text).captured(1).toInt()), text,
                             sql);
    } else if (state == u"22003") {
        // 'numeric field overflow' with 'A field with precision 32, scale 12 must round to an
        // absolute value less than 10^20.'; 'integer out of range' tells no room.
        static const QRegularExpression room(QStringLiteral(R"re(less than 10\^(\d+))re"));
        const QString detail =
            QString::fromUtf8(pq().PQresultErrorField(r, PG_DIAG_MESSAGE_DETAIL));
        return serverFailure(code, tooWideForColumnText(room.match(detail).captured(1).toInt()),
                             text, sql);
    } else if (state == u"22P02" || state == u"22007" || state == u"22008") {
        // 'invalid input syntax for type numeric: "12abc,5"', 'date/time field value out of
        // range: "31.02.2026"'
        const QString value = text.section(QLatin1String(": "), -1);
        static const QRegularExpression numberType(
            QStringLiteral("type (numeric|integer|bigint|smallint|double precision|real):"));
        const bool number = numberType.match(text).hasMatch();
        if (number || state != u"22P02")
            text = badValueText(!number, value);
    }
    return DbError(code, text, sql);
}

QString timedOutText() {
    return QStringLiteral("Запрос списка выполнялся дольше допустимого времени и остановлен");
}

QString readOnlyText() {
    return QStringLiteral("Запрос списка может только читать данные: изменять их в условии "
                          "отбора нельзя");
}

} // namespace db::detail
