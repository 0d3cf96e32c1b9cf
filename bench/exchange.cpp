// The file gate end to end between two installations on the lane's backend (TARV_TEST_BACKEND):
// signed documents queued by the send step at A go out as sessions of MAX_SEANS_RECS rows, as
// files, and are read and loaded at B, in records per second; the same over loopback TCP, A's
// caller calling B's host; beside them the raw insert of the same received rows into B's gate
// buffer in one transaction: sqlite3 row by row on SQLite, and on PostgreSQL libpq's COPY and
// multi-row INSERTs, and the fair peer end to end: A's marking and reading of the rows into
// flushed files and B's COPY of them by libpq, alone and in turns with the file gate.
// TARV_BENCH_DOCS sets the number of documents (10 000).
#include "exchange/exchange.h"
#include "benchutil.h"
#include "core/core.h"
#include "db/packages.h"
#include "db/pool.h"
#include "db/query.h"
#include "documents/documents.h"
#include "exchange/tcpclnt.h"
#include "exchange/tcpserv.h"
#include "server/server.h"
#include "steps/steps.h"
#include "testdb.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <bit>
#include <charconv>
#include <condition_variable>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fcntl.h>
#include <libpq-fe.h>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int NodeOfB = 11; // at A: the node B (number 2)
constexpr int NodeOfA = 21; // at B: the node A (number 1)

int documents() {
    return BenchDocs(10000);
}

// One installation: its database, settings and caches.
struct Side {
    testdb::TestDatabase database;
    std::unique_ptr<db::Session> s = database.open();
    TReceiveCaches caches;
    std::unique_ptr<GateFile> gate;
    void exec(const QString &sql) { db::Query(*s).execute(sql.arg(s->schema())); }
    qint64 scalar(const QString &sql) {
        return db::Query(*s).scalar(sql.arg(s->schema())).toLongLong();
    }
};

struct Env {
    QTemporaryDir dir;
    Side a, b;
    const int n = documents();
    QString error;
    // B's received rows as the gate left them, for the raw inserts.
    struct Row {
        qint64 seans = 0, kind = 0;
        QByteArray typ, xml, head1, sign1;
    };
    std::vector<Row> received;
    // The IP gate's sessions: each installation's pool, kept for the life of the process as the
    // program keeps its own, so that an exchange takes the sessions the exchange before it left
    // open. Destroyed before the installations.
    db::Pool poolA{2}, poolB{4};

    Env() {
        server::registerPackages();
        PLUGINDIR = QStringLiteral(TARV_PLUGIN_DIR "/");
        LoadCryptoPluginRows({{1, 1, 1, QStringLiteral("C_ZERO"), QStringLiteral("C_ZERO")}});
        if (!ActiveCryptPlugin || !InitCryptPlugin(ActiveCryptPlugin, true)) {
            error = QStringLiteral("no crypto plug-in");
            return;
        }
        for (const char *sub : {"ab", "ba", "tA", "tB", "err"})
            QDir(dir.path()).mkdir(QLatin1String(sub));
        for (Side *side : {&a, &b}) {
            server::installSchema(*side->s);
            const char *setup[] = {
                "insert into %1.ntable (ID_NTABLE, NAME) values (1, 'PAYM')",
                "insert into %1.nform (ID_NFORM, CODE, ID_NTABLE) values (1, 1, 1)",
                "insert into %1.nform (ID_NFORM, ID_NFORM_PARENT, CODE, ID_NTABLE) values (2, 1, "
                "5, 1)",
                "insert into %1.sstate (ID_SSTATE, CODE) values (1, 1)",
                "insert into %1.sstate (ID_SSTATE, CODE) values (2, 2)",
                "insert into %1.spclass (ID_SPCLASS, CODE) values (1, 2)",
                "insert into %1.sfi (ID_SFI, CODE, TEXT) values (1, '810', 'Рубль')",
                "insert into %1.ssign (ID_SSIGN, CODE) values (1, 7)",
                "insert into %1.scryptosys (ID_SCRYPTOSYS, CODE, MODULE, TEXT) values (1, 1, 'c', "
                "'TEST')",
                "insert into %1.srec (ID_SREC, CODE) values (1, 1)",
                "insert into %1.nrec (LETTER, ID_SREC, ID_SSTATE_TOOK, ID_SSTATE_TOFOO) values "
                "('D', 1, 2, 1)",
            };
            for (const char *sql : setup)
                side->exec(QString::fromLatin1(sql));
        }
        const QString ab = dir.filePath(QStringLiteral("ab")),
                      ba = dir.filePath(QStringLiteral("ba"));
        a.exec(QStringLiteral("insert into %1.setup (ID_SETUP, NAME, VALUE) values (1, 'OWNNODE', "
                              "'1')"));
        // The plug-in signs under the key id "null": the nodes' sessions are taken under it.
        a.exec(QStringLiteral("insert into %1.node (ID_NODE, CODE, DIRINP, DIROUT, KEYID) values "
                              "(%2, 2, '%3', '%4', 'null')")
                   .arg(QStringLiteral("%1"), QString::number(NodeOfB), ba, ab));
        b.exec(QStringLiteral("insert into %1.node (ID_NODE, CODE, DIRINP, DIROUT, KEYID) values "
                              "(%2, 1, '%3', '%4', 'null')")
                   .arg(QStringLiteral("%1"), QString::number(NodeOfA), ab, ba));
        db::Query q(*a.s, QStringLiteral(
                              "insert into %1.PAYM (ID_PAYM, ID_NFORM, ID_SSTATE, NODEID, "
                              "NODEPAYMENTID, ID_SPCLASS, DC, ID_SFI, AMOUNT, VALUEDATE, "
                              "INPUTDATE, PRIORITY, ID_NODEOUTPUT) with recursive g(i) as (select "
                              "cast(1 as bigint) union all select i + 1 from g where i < :N) "
                              "select i, 2, 1, 1, i, 1, 1, 1, i / 100.0, :D, :D, 5, %2 from g")
                              .arg(a.s->schema())
                              .arg(NodeOfB));
        q.bind(QStringLiteral("N"), n);
        q.bind(QStringLiteral("D"), QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)));
        q.execute();
        q.setSql(QStringLiteral("insert into %1.SIGN (ID_PAYM, ID_SSIGN, ID_SCRYPTOSYS, KEYID, "
                                "SIGNLENGTH, SIGN) select ID_PAYM, 1, 1, 'key', 64, :S from "
                                "%1.PAYM")
                     .arg(a.s->schema()));
        q.bind(QStringLiteral("S"), QByteArray(64, 'x'));
        q.execute();
        SendStep(*a.s, 1, 2, prmSend{1, QStringLiteral("D"), QStringLiteral("E"), 1, 0},
                 QStringLiteral("VERSIONREC"), [](const QString &) {});
        a.s->commit();
        b.s->commit();
        const auto gate = [this](Side &side, int own, const char *temp) {
            side.gate =
                std::make_unique<GateFile>(*side.s, settings(side, own, temp), &side.caches);
            side.gate->SetLogSink([](const QString &) {});
            side.gate->Start();
        };
        gate(a, 1, "tA");
        gate(b, 2, "tB");
        poolA.setLogon(a.database.database(), a.s->schema(), {}, {});
        poolB.setLogon(b.database.database(), b.s->schema(), {}, {});
    }

    ExchangeSettings settings(Side &side, int own, const char *temp) {
        ExchangeSettings e;
        e.Schema = side.s->schema();
        e.OwnNode = own;
        e.TempDir = dir.filePath(QLatin1String(temp));
        e.ErrorDir = dir.filePath(QStringLiteral("err"));
        e.MaxSeansRecs = MAX_SEANS_RECS > 0 ? MAX_SEANS_RECS : 1000;
        // The sessions sent are recorded beside the database, as an installation's program does.
        e.SentFile = sentFile(own);
        e.Database = side.database.database();
        return e;
    }
    QString sentFile(int own) const {
        return dir.filePath(QStringLiteral("tarvolt%1.sent").arg(own));
    }

    // Both installations as before the pass: A's rows pending again, B without received rows.
    void reset() {
        // Numbered from 1 again, the sessions are recorded again.
        for (int own : {1, 2})
            QFile::remove(sentFile(own));
        a.exec(QStringLiteral("update %1.gbuf set SEANS = 0, NAMEFILE = null, DTFILE = null"));
        a.exec(QStringLiteral("update %1.node set LASTOUT = 0"));
        b.exec(QStringLiteral("delete from %1.gbuf"));
        b.exec(QStringLiteral("update %1.node set LASTINP = 0, LASTSEEN = 0"));
        a.s->commit();
        b.s->commit();
        // The pages of the reset reach the database files before the pass; the logs keep their
        // length and the next writer writes over them from their beginning, as in an
        // installation that has been running.
        // On PostgreSQL the gate buffers are vacuumed instead: the rows a pass left dead would
        // otherwise make each pass read past more of them than the one before.
        if (testdb::postgresLane()) {
            for (Side *side : {&a, &b}) {
                PGconn *c = PQconnectdb(side->database.database().toUtf8().constData());
                const QByteArray sql =
                    "vacuum " + side->database.schema().toLower().toUtf8() + ".gbuf";
                PQclear(PQexec(c, sql.constData()));
                PQfinish(c);
            }
            return;
        }
        for (Side *side : {&a, &b}) {
            sqlite3 *raw = nullptr;
            if (sqlite3_open_v2(QFile::encodeName(side->database.database()).constData(), &raw,
                                SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
                sqlite3_busy_timeout(raw, 15000);
                sqlite3_exec(raw, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
                sqlite3_wal_checkpoint_v2(raw, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr,
                                          nullptr);
            }
            sqlite3_close(raw);
        }
    }

    // The received rows of one pass, for the raw inserts that run without the gates.
    void keepReceivedOnce() {
        if (!received.empty())
            return;
        a.gate->SendSessions(0);
        b.gate->ReceiveSessions(0);
        keepReceived();
        reset();
    }

    void keepReceived() {
        db::Query q(*b.s, QStringLiteral("select SEANS, KIND, TYP, VARLENXML, HSGN1, SGN1 from "
                                         "%1.gbuf where IO = 2 order by ID_GBUF")
                              .arg(b.s->schema()));
        q.execute();
        received.clear();
        while (q.next())
            received.push_back(Row{q.field(0).toLongLong(), q.field(1).toLongLong(),
                                   q.field(2).toString().toUtf8(), q.field(3).toString().toUtf8(),
                                   q.field(4).toString().toUtf8(), q.field(5).toByteArray()});
    }
};

Env &env() {
    static Env e;
    return e;
}

void BM_FileGateEndToEnd(benchmark::State &state) {
    Env &e = env();
    if (!e.error.isEmpty())
        return state.SkipWithError(e.error.toStdString().c_str());
    qint64 records = 0;
    for (auto _ : state) {
        e.a.gate->SendSessions(0);
        e.b.gate->ReceiveSessions(0);
        state.PauseTiming();
        records += e.b.scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 2"));
        if (e.received.empty())
            e.keepReceived();
        e.reset();
        state.ResumeTiming();
    }
    if (records != qint64(e.n) * state.iterations())
        state.SkipWithError("not every record arrived");
    state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}

// The same documents over loopback TCP: A's caller calls B's host, each on a pooled session of
// its own installation; a pass ends when the host has closed its connection. As in the program,
// whose pools outlive its exchanges, each exchange takes the sessions the exchange before it
// gave back: one exchange that nothing waits for, untimed, runs first (the peers' connections
// are opened before their passes too).
void BM_IpGateEndToEnd(benchmark::State &state) {
    Env &e = env();
    if (!e.error.isEmpty())
        return state.SkipWithError(e.error.toStdString().c_str());
    db::Pool &poolA = e.poolA, &poolB = e.poolB;
    // The host's connections that ended; the pass waits for the next without taking a core.
    int ended = 0;
    std::mutex endedMutex;
    std::condition_variable endedChanged;
    IpHostConfig host;
    host.Address = QStringLiteral("127.0.0.1");
    host.WaitStepMs = 100;
    host.AcceptWaitMs = 200;
    host.Pool = &poolB;
    host.Settings = e.settings(e.b, 2, "tB");
    host.Options.ReadTimeoutMs = 30000;
    host.Caches = &e.b.caches;
    host.Log = [&](const QString &line) {
        if (!line.startsWith(QStringLiteral("Клиентский сокет отключен и закрыт")))
            return;
        std::lock_guard g(endedMutex);
        ++ended;
        endedChanged.notify_all();
    };
    IpHostThread listener(host);
    if (!listener.Start())
        return state.SkipWithError("the host does not listen");
    e.a.exec(QStringLiteral("update %1.node set CONNECTTYPE = 1, ISCALL = 1, ADDRESS = "
                            "'127.0.0.1', KEYID = 'null', PORT = ") +
             QString::number(listener.Port()));
    e.b.exec(QStringLiteral("update %1.node set CONNECTTYPE = 1, KEYID = 'null'"));
    e.a.s->commit();
    e.b.s->commit();
    IpCallerConfig caller;
    caller.Pool = &poolA;
    caller.Settings = e.settings(e.a, 1, "tA");
    caller.Options.ReadTimeoutMs = 30000;
    caller.Caches = &e.a.caches;
    QString failure;
    caller.Log = [&failure](const QString &line) {
        if (line.startsWith(QStringLiteral("Исключение")))
            failure = line;
    };
    const auto exchange = [&] {
        int before = 0;
        {
            std::lock_guard g(endedMutex);
            before = ended;
        }
        CallNodes(caller, 0);
        std::unique_lock lk(endedMutex);
        endedChanged.wait_for(lk, std::chrono::seconds(60), [&] { return ended != before; });
    };
    exchange();
    e.reset();
    qint64 records = 0;
    for (auto _ : state) {
        exchange();
        state.PauseTiming();
        records += e.b.scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 2"));
        e.reset();
        state.ResumeTiming();
    }
    listener.Stop(2000);
    e.a.exec(QStringLiteral("update %1.node set CONNECTTYPE = 0, ISCALL = 0, LASTINP = 0"));
    e.b.exec(QStringLiteral("update %1.node set CONNECTTYPE = 0, LASTOUT = 0"));
    e.a.s->commit();
    e.b.s->commit();
    if (!failure.isEmpty())
        state.SkipWithError(failure.toStdString().c_str());
    else if (records != qint64(e.n) * state.iterations())
        state.SkipWithError("not every record arrived");
    state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}

// The same received rows written into B's gate buffer by sqlite3 itself, prepared once, bound
// row by row, in one transaction.
void BM_RawSqliteInsertOfTheReceivedRows(benchmark::State &state) {
    if (testdb::postgresLane())
        return state.SkipWithError("not the SQLite lane");
    Env &e = env();
    if (!e.error.isEmpty())
        return state.SkipWithError(e.error.toStdString().c_str());
    e.keepReceivedOnce();
    sqlite3 *raw = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(e.b.database.database()).constData(), &raw,
                        SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return state.SkipWithError("the database does not open");
    sqlite3_busy_timeout(raw, 15000);
    const QByteArray sql = "insert into GBUF (ID_GBUF, IO, ID_NODE, SEANS, KIND, TYP, VARLENXML, "
                           "HSGN1, SGN1) values (?7, 2, " +
                           QByteArray::number(NodeOfA) + ", ?1, ?2, ?3, ?4, ?5, ?6)";
    for (auto _ : state) {
        sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(raw, sql.constData(), -1, &stmt, nullptr);
        sqlite3_int64 id = 1000000000;
        for (const Env::Row &r : e.received) {
            sqlite3_bind_int64(stmt, 7, ++id);
            sqlite3_bind_int64(stmt, 1, r.seans);
            sqlite3_bind_int64(stmt, 2, r.kind);
            sqlite3_bind_text(stmt, 3, r.typ.constData(), int(r.typ.size()), SQLITE_STATIC);
            sqlite3_bind_text(stmt, 4, r.xml.constData(), int(r.xml.size()), SQLITE_STATIC);
            sqlite3_bind_text(stmt, 5, r.head1.constData(), int(r.head1.size()), SQLITE_STATIC);
            sqlite3_bind_blob(stmt, 6, r.sign1.constData(), int(r.sign1.size()), SQLITE_STATIC);
            sqlite3_step(stmt);
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        state.PauseTiming();
        sqlite3_exec(raw, "delete from GBUF", nullptr, nullptr, nullptr);
        state.ResumeTiming();
    }
    sqlite3_close(raw);
    state.counters["records/s"] = benchmark::Counter(
        double(e.received.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// PostgreSQL: a connection of libpq's own to B's schema, with the gate buffer emptied of the
// rows a raw pass wrote.
struct RawPg {
    PGconn *c = nullptr;
    explicit RawPg(const Side &b) {
        c = PQconnectdb(b.database.database().toUtf8().constData());
        if (PQstatus(c) != CONNECTION_OK)
            return;
        exec("set search_path to " + b.database.schema().toLower().toUtf8());
    }
    ~RawPg() { PQfinish(c); }
    bool ok() const { return PQstatus(c) == CONNECTION_OK; }
    bool exec(const QByteArray &sql) {
        PGresult *r = PQexec(c, sql.constData());
        const ExecStatusType status = PQresultStatus(r);
        PQclear(r);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }
    // The first value of the statement's rows; empty when it failed or has none.
    QByteArray value(const QByteArray &sql) {
        PGresult *r = PQexec(c, sql.constData());
        QByteArray v;
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0)
            v = QByteArray(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0));
        PQclear(r);
        return v;
    }
};

constexpr char RawColumns[] = "ID_GBUF, IO, ID_NODE, SEANS, KIND, TYP, VARLENXML, HSGN1, SGN1";
constexpr qint64 RawFirstKey = 1000000000;

// Where the next byte COPY's text form escapes (backslash, tab, line feed, carriage return)
// stands from p on, or end: sixteen bytes a step.
const char *nextToEscape(const char *p, const char *const end) {
#if defined(__SSE2__)
    const __m128i backslash = _mm_set1_epi8('\\'), tab = _mm_set1_epi8('\t'),
                  lineFeed = _mm_set1_epi8('\n'), carriageReturn = _mm_set1_epi8('\r');
    for (; end - p >= 16; p += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(b, backslash), _mm_cmpeq_epi8(b, tab)),
            _mm_or_si128(_mm_cmpeq_epi8(b, lineFeed), _mm_cmpeq_epi8(b, carriageReturn)));
        if (const int mask = _mm_movemask_epi8(hit))
            return p + std::countr_zero(unsigned(mask));
    }
#endif
    while (p != end && *p != '\\' && *p != '\t' && *p != '\n' && *p != '\r')
        ++p;
    return p;
}

// A text value in COPY's text form: backslash, tab, line feed and carriage return escaped; an
// empty one is NULL, as the gate binds it.
void copyText(QByteArray &line, const QByteArray &value) {
    if (value.isEmpty()) {
        line += "\\N";
        return;
    }
    // The runs between the characters to escape go in whole.
    const char *run = value.constData();
    const char *const end = run + value.size();
    for (const char *p = nextToEscape(run, end); p != end; p = nextToEscape(run, end)) {
        const char ch = *p;
        line.append(run, p - run);
        line += ch == '\\' ? "\\\\" : ch == '\t' ? "\\t" : ch == '\n' ? "\\n" : "\\r";
        run = p + 1;
    }
    line.append(run, end - run);
}

// A binary value in COPY's text form of bytea: its hex form, whose backslash is escaped; an
// empty one is NULL, as the gate binds it.
void copyBytes(QByteArray &line, const QByteArray &value) {
    if (value.isEmpty()) {
        line += "\\N";
        return;
    }
    static constexpr char digits[] = "0123456789abcdef";
    qsizetype at = line.size();
    line.resize(at + 3 + 2 * value.size());
    char *out = line.data() + at;
    std::memcpy(out, "\\\\x", 3);
    out += 3;
    for (const char c : value) {
        *out++ = digits[uchar(c) >> 4];
        *out++ = digits[uchar(c) & 15];
    }
}

// One received row as a line of COPY's text form, under the key given (none: the column's
// default draws it).
void copyLine(QByteArray &line, const Env::Row &r, qint64 key) {
    // A number and its tab, without a text of its own.
    const auto number = [&line](qint64 v) {
        char digits[24];
        line.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr - digits);
        line += '\t';
    };
    line.clear();
    if (key > 0)
        number(key);
    line += "2\t";
    number(NodeOfA);
    number(r.seans);
    number(r.kind);
    copyText(line, r.typ);
    line += '\t';
    copyText(line, r.xml);
    line += '\t';
    copyText(line, r.head1);
    line += '\t';
    copyBytes(line, r.sign1);
    line += '\n';
}

// Starts a COPY of the received rows' columns of GBUF (with the key column when keyed), the
// commands before (each ended by "; ") sent with it; false when the server did not take it.
bool copyStarted(RawPg &raw, bool keyed, const QByteArray &before = {}) {
    static const QByteArray keyedCopy =
        QByteArray("copy GBUF (") + RawColumns + ") from stdin with (format text)";
    static const QByteArray defaultCopy = QByteArray("copy GBUF (") +
                                          (RawColumns + sizeof "ID_GBUF, " - 1) +
                                          ") from stdin with (format text)";
    PGresult *start = PQexec(raw.c, (before + (keyed ? keyedCopy : defaultCopy)).constData());
    const bool copying = PQresultStatus(start) == PGRES_COPY_IN;
    PQclear(start);
    return copying;
}

// Hands lines to the COPY started, in pieces of about 256 KiB rather than a call each.
bool copyPut(RawPg &raw, const QByteArray &lines) {
    constexpr qsizetype Piece = 256 * 1024;
    bool put = true;
    for (qsizetype at = 0; put && at < lines.size(); at += Piece)
        put =
            PQputCopyData(raw.c, lines.constData() + at, int(qMin(Piece, lines.size() - at))) == 1;
    return put;
}

// Reads the answers due on the connection (a COPY ended, commands sent without waiting): true
// when the server carried out every one.
bool answered(RawPg &raw) {
    bool done = true;
    for (PGresult *r = PQgetResult(raw.c); r; r = PQgetResult(raw.c)) {
        done = PQresultStatus(r) == PGRES_COMMAND_OK && done;
        PQclear(r);
    }
    return done;
}

// Copies the rows from..to of the received rows by one COPY, each under a key from
// RawFirstKey on, the lines handed over as they are made; false when the server refused them.
bool copyRows(RawPg &raw, const Env &e, size_t from, size_t to) {
    if (!copyStarted(raw, true))
        return false;
    constexpr qsizetype Chunk = 256 * 1024;
    QByteArray line, chunk;
    chunk.reserve(Chunk + 4096);
    bool put = true;
    for (size_t i = from; i < to; ++i) {
        copyLine(line, e.received[i], RawFirstKey + qint64(i) + 1);
        chunk += line;
        if (chunk.size() >= Chunk || i + 1 == to) {
            put = copyPut(raw, chunk) && put;
            chunk.resize(0); // the storage stays
        }
    }
    put = PQputCopyEnd(raw.c, nullptr) == 1 && put;
    return answered(raw) && put;
}

// Copies the received rows into B's gate buffer by libpq's COPY in one transaction, under keys
// from RawFirstKey on; false when the server refused them.
bool rawCopy(RawPg &raw, const Env &e) {
    raw.exec("begin");
    const bool done = copyRows(raw, e, 0, e.received.size());
    return raw.exec("commit") && done;
}

void clearRawCopy(RawPg &raw) {
    raw.exec("delete from GBUF where ID_GBUF > " + QByteArray::number(RawFirstKey));
    raw.exec("vacuum GBUF");
}

// The same received rows copied into B's gate buffer by libpq's COPY in one transaction.
void BM_RawPgCopyOfTheReceivedRows(benchmark::State &state) {
    if (!testdb::postgresLane())
        return state.SkipWithError("not the PostgreSQL lane");
    Env &e = env();
    if (!e.error.isEmpty())
        return state.SkipWithError(e.error.toStdString().c_str());
    e.keepReceivedOnce();
    RawPg raw(e.b);
    if (!raw.ok())
        return state.SkipWithError("the database does not open");
    bool done = true;
    for (auto _ : state) {
        done = rawCopy(raw, e) && done;
        state.PauseTiming();
        clearRawCopy(raw);
        state.ResumeTiming();
    }
    if (!done)
        return state.SkipWithError(PQerrorMessage(raw.c));
    state.counters["records/s"] = benchmark::Counter(
        double(e.received.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Writes the bytes into a new file at the path and starts its writing to disk; false when it
// could not.
bool writeStarted(const QString &path, const QByteArray &bytes) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
    return ok;
}

// Flushes the file or directory at the path to disk.
bool flushed(const QString &path, int flags) {
    const int fd = ::open(QFile::encodeName(path).constData(), flags);
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Threads kept for the life of the peer that flush the files handed to them: a pass's flushes
// run together as the file gate runs them, without a thread made and ended for each file.
class FlushPool {
public:
    // Files flushed at the same time at the most, as the gate flushes them.
    static constexpr size_t Together = 16;

    FlushPool() {
        for (size_t i = 1; i < Together; ++i)
            threads_.emplace_back([this] { work(); });
    }
    ~FlushPool() {
        {
            std::lock_guard g(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread &t : threads_)
            t.join();
    }

    // Flushes the files sixteen at a time, the first of each sixteen on the calling thread and
    // the others on the pool's; true when every one was flushed.
    bool flush(const std::vector<QString> &paths) {
        bool ok = true;
        for (size_t from = 0; from < paths.size(); from += Together) {
            const size_t to = std::min(paths.size(), from + Together);
            {
                std::lock_guard g(mutex_);
                queue_.insert(queue_.end(), paths.begin() + qsizetype(from) + 1,
                              paths.begin() + qsizetype(to));
                pending_ += to - from - 1;
            }
            wake_.notify_all();
            ok = flushed(paths[from], O_RDONLY) && ok;
            std::unique_lock lk(mutex_);
            finished_.wait(lk, [this] { return pending_ == 0; });
            ok = !std::exchange(failed_, false) && ok;
        }
        return ok;
    }

private:
    void work() {
        std::unique_lock lk(mutex_);
        for (;;) {
            wake_.wait(lk, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty())
                return; // stopped
            const QString path = std::move(queue_.back());
            queue_.pop_back();
            lk.unlock();
            const bool ok = flushed(path, O_RDONLY);
            lk.lock();
            failed_ = failed_ || !ok;
            if (--pending_ == 0)
                finished_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::vector<QString> queue_;
    size_t pending_ = 0;
    bool failed_ = false, stop_ = false;
    std::vector<std::thread> threads_;
};

// The least that moving the documents from A to B through files takes, by libpq and plain file
// calls: at A the waiting rows are given their session, time and file name in one UPDATE and
// committed (a row leaves only under a number kept at A, so that it can be sent again and dropped
// once acknowledged), the UPDATE sent without a thread to wait for its answer, while a second
// connection reads their records as they were in the UPDATE's view of the database by a COPY out
// (a row a message, written as it comes, where a whole answer would be held and parsed first)
// and writes them, MAX_SEANS_RECS to a file, each file's writing to disk started as soon as it
// is written; once all are written the files are flushed as the gate flushes them (sixteen at a
// time, the first of each sixteen on the calling thread and the others on threads kept for the
// peer's life, where a thread per file would cost more than the gate pays), then the directory; at
// B each file is read and its rows copied by a COPY of their own under a savepoint, keys drawn by
// the column's default, all in one transaction, and the files are deleted once it is committed;
// commands that wait for no answer between them go in one round trip, as the layer joins them for
// the gates, and a file is read while the server takes the COPY before it, as a gate leaves a
// COPY's answer for its next command. The gates do the same with the same rows, types and
// durability (B loads a pass's sessions in one transaction, each under a savepoint) and more:
// session formats, checksums, signatures, acknowledgements and counters. This is their fair peer
// end to end, where the COPY alone leaves out A's part and the files.
class RawPeerPass {
public:
    explicit RawPeerPass(Env &e) : e_(e), a_(e.a), aRead_(e.a), b_(e.b) {
        const QByteArray node = QByteArray::number(NodeOfB);
        mark_ = "update GBUF set SEANS = 1, DTFILE = localtimestamp, NAMEFILE = 'peer' where "
                "ID_NODE = " +
                node + " and IO = 1 and SEANS = 0";
        read_ = "copy (select VARLEN, HSGN1, SGN1, HSGN2, SGN2, VARLENEXP, VARLENFILE, COUNTREC "
                "from GBUF where ID_NODE = " +
                node + " and IO = 1 and SEANS = 0 order by ID_GBUF) to stdout";
        perFile_ = size_t(e.settings(e.a, 1, "tA").MaxSeansRecs);
        dir_ = e.dir.filePath(QStringLiteral("peer"));
        QDir().mkpath(dir_);
    }
    bool ok() const { return a_.ok() && aRead_.ok() && b_.ok(); }

    // One pass from A's pending rows to B's loaded ones; false when a statement or file failed.
    bool run() {
        // A: the UPDATE sent, its answer read once the rows, as they were in its view, have come
        // to a file of each MAX_SEANS_RECS.
        // Commands that follow one another without a look at the answer between them go in
        // one round trip.
        const QByteArray view =
            a_.value("begin isolation level repeatable read; select pg_export_snapshot()");
        bool done = !view.isEmpty() &&
                    aRead_.exec("begin isolation level repeatable read read only; set transaction "
                                "snapshot '" +
                                view + "'");
        const bool marking = PQsendQuery(a_.c, (mark_ + "; commit").constData()) == 1;
        std::vector<QString> written;
        QByteArray bytes;
        size_t rows = 0, files = 0;
        const auto writeFile = [&] {
            const QString path = fileOf(files++);
            done = writeStarted(path, bytes) && done;
            written.push_back(path);
            bytes.resize(0); // the storage stays for the next file
        };
        PGresult *copying = PQexec(aRead_.c, read_.constData());
        done = PQresultStatus(copying) == PGRES_COPY_OUT && done;
        PQclear(copying);
        char *row = nullptr;
        for (int n; (n = PQgetCopyData(aRead_.c, &row, 0)) > 0; PQfreemem(row)) {
            bytes.append(row, n);
            if (++rows % perFile_ == 0)
                writeFile();
        }
        done = answered(aRead_) && done;
        if (!bytes.isEmpty())
            writeFile();
        done = flushes_.flush(written) && flushed(dir_, O_RDONLY | O_DIRECTORY) && done;
        done = aRead_.exec("rollback") && marking && answered(a_) && rows == e_.received.size() &&
               done;
        // B: each file read and its rows copied under a savepoint, in one transaction; the
        // transaction's start, each savepoint and the release of the one before go with the
        // COPY, the last release with the commit. A file is read and its lines made while the
        // server takes the COPY before it, whose answer is read only then.
        QByteArray before = "begin; ", lines, line;
        bool answerDue = false;
        for (size_t f = 0; f < files; ++f) {
            QFile in(fileOf(f));
            done = in.open(QIODevice::ReadOnly) && !in.readAll().isEmpty() && done;
            const size_t from = f * perFile_, to = qMin(from + perFile_, e_.received.size());
            lines.resize(0);
            for (size_t i = from; i < to; ++i) {
                copyLine(line, e_.received[i], 0);
                lines += line;
            }
            if (answerDue)
                done = answered(b_) && done;
            answerDue = copyStarted(b_, false, before + "savepoint PEER; ");
            done = answerDue && copyPut(b_, lines) && PQputCopyEnd(b_.c, nullptr) == 1 && done;
            before = "release savepoint PEER; ";
        }
        if (answerDue)
            done = answered(b_) && done;
        done = b_.exec(before + "commit") && done;
        for (size_t f = 0; f < files; ++f)
            done = QFile::remove(fileOf(f)) && done;
        return done;
    }

private:
    QString fileOf(size_t n) const { return dir_ + QStringLiteral("/%1").arg(n); }

    Env &e_;
    RawPg a_, aRead_, b_;
    QByteArray mark_, read_;
    size_t perFile_ = 0;
    QString dir_;
    FlushPool flushes_;
};

// The PostgreSQL lane's installations with their received rows kept, and the fair peer over
// them; null, the benchmark skipped with the reason, when one is missing.
std::unique_ptr<RawPeerPass> fairPeer(benchmark::State &state) {
    if (!testdb::postgresLane()) {
        state.SkipWithError("not the PostgreSQL lane");
        return nullptr;
    }
    Env &e = env();
    if (!e.error.isEmpty()) {
        state.SkipWithError(e.error.toStdString().c_str());
        return nullptr;
    }
    e.keepReceivedOnce();
    auto peer = std::make_unique<RawPeerPass>(e);
    if (!peer->ok()) {
        state.SkipWithError("the database does not open");
        return nullptr;
    }
    return peer;
}

void BM_RawPgMarkReadAndCopy(benchmark::State &state) {
    const std::unique_ptr<RawPeerPass> peer = fairPeer(state);
    if (!peer)
        return;
    Env &e = env();
    bool done = true;
    for (auto _ : state) {
        done = peer->run() && done;
        state.PauseTiming();
        e.reset();
        state.ResumeTiming();
    }
    if (!done)
        return state.SkipWithError("the peer's statements or files failed");
    state.counters["records/s"] = benchmark::Counter(
        double(e.received.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The file gate's pass and its fair peer's in turns (the gate first in even turns), each from
// the same pending rows: medians and minima of both, wall and CPU of this process (the peer's
// work is mostly the server's, the gates' mostly this process's), and their ratios. The iteration
// time is the gate's.
void BM_FileGateBesidePeer(benchmark::State &state) {
    const std::unique_ptr<RawPeerPass> peer = fairPeer(state);
    if (!peer)
        return;
    Env &e = env();
    BenchSide gate, raw;
    bool done = true;
    int turn = 0;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (turn % 2 == 0)) {
                gate.run([&e] {
                    e.a.gate->SendSessions(0);
                    e.b.gate->ReceiveSessions(0);
                });
                state.SetIterationTime(gate.wallMs.back() / 1000);
                done = e.b.scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 2")) ==
                           qint64(e.n) &&
                       done;
            } else {
                raw.run([&] { done = peer->run() && done; });
            }
            e.reset();
        }
        ++turn;
    }
    if (!done)
        return state.SkipWithError("a pass did not move every record");
    BenchReportPair(state, gate, raw);
}

// The same received rows written by libpq as INSERTs of 100 rows each, prepared once, in one
// transaction.
void BM_RawPgInsertOfTheReceivedRows(benchmark::State &state) {
    if (!testdb::postgresLane())
        return state.SkipWithError("not the PostgreSQL lane");
    Env &e = env();
    if (!e.error.isEmpty())
        return state.SkipWithError(e.error.toStdString().c_str());
    e.keepReceivedOnce();
    RawPg raw(e.b);
    if (!raw.ok())
        return state.SkipWithError("the database does not open");
    constexpr int Rows = 100, Width = 7;
    QByteArray sql = QByteArray("insert into GBUF (") + RawColumns + ") values ";
    for (int i = 0; i < Rows; ++i) {
        const int p = i * Width;
        sql += (i ? ",(" : "(") + QByteArray("$%1, 2, %2, $%3, $%4, $%5, $%6, $%7, $%8::bytea)")
                                      .replace("%1", QByteArray::number(p + 1))
                                      .replace("%2", QByteArray::number(NodeOfA))
                                      .replace("%3", QByteArray::number(p + 2))
                                      .replace("%4", QByteArray::number(p + 3))
                                      .replace("%5", QByteArray::number(p + 4))
                                      .replace("%6", QByteArray::number(p + 5))
                                      .replace("%7", QByteArray::number(p + 6))
                                      .replace("%8", QByteArray::number(p + 7));
    }
    PQclear(PQprepare(raw.c, "raw_rows", sql.constData(), Rows * Width, nullptr));
    const qsizetype n = qsizetype(e.received.size()) / Rows * Rows;
    std::vector<QByteArray> numbers(size_t(3 * Rows));
    std::vector<const char *> values(size_t(Rows * Width));
    std::vector<int> lengths(size_t(Rows * Width)), formats(size_t(Rows * Width));
    bool done = true;
    for (auto _ : state) {
        raw.exec("begin");
        qint64 id = RawFirstKey;
        for (qsizetype at = 0; at < n; at += Rows) {
            for (int i = 0; i < Rows; ++i) {
                const Env::Row &r = e.received[size_t(at + i)];
                QByteArray *num = &numbers[size_t(3 * i)];
                num[0] = QByteArray::number(++id);
                num[1] = QByteArray::number(r.seans);
                num[2] = QByteArray::number(r.kind);
                const QByteArray *texts[] = {&num[0], &num[1],  &num[2], &r.typ,
                                             &r.xml,  &r.head1, &r.sign1};
                for (int k = 0; k < Width; ++k) {
                    const size_t at = size_t(i * Width + k);
                    values[at] = texts[k]->isEmpty() ? nullptr : texts[k]->constData();
                    lengths[at] = int(texts[k]->size());
                    formats[at] = k == Width - 1 ? 1 : 0;
                }
            }
            PGresult *r = PQexecPrepared(raw.c, "raw_rows", Rows * Width, values.data(),
                                         lengths.data(), formats.data(), 0);
            done = done && PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
        }
        done = raw.exec("commit") && done;
        state.PauseTiming();
        raw.exec("delete from GBUF where ID_GBUF > " + QByteArray::number(RawFirstKey));
        raw.exec("vacuum GBUF");
        state.ResumeTiming();
    }
    if (!done)
        return state.SkipWithError(PQerrorMessage(raw.c));
    state.counters["records/s"] =
        benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
}

TARV_BENCHMARK(BM_FileGateEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
TARV_BENCHMARK(BM_IpGateEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
TARV_BENCHMARK(BM_RawSqliteInsertOfTheReceivedRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
TARV_BENCHMARK(BM_RawPgCopyOfTheReceivedRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
TARV_BENCHMARK(BM_RawPgMarkReadAndCopy)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
// Turns of the gate and its peer: TARV_BENCH_TURNS, else 5.
TARV_BENCHMARK(BM_FileGateBesidePeer)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(BenchTurns(5))
    ->UseManualTime();
TARV_BENCHMARK(BM_RawPgInsertOfTheReceivedRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
