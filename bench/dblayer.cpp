// The database layer against the raw SQLite C interface on the same table: 100 000 inserts (beside
// a peer that encodes the same QString and QDateTime values itself) and
// a full fetch (alone, and in turns with the raw one, whose connection keeps the layer's page
// cache), and the time until a grid model over a 1 000 000-row table shows its rows; on
// PostgreSQL, a full fetch and inserts against raw libpq and a list's count on a worker against
// its own session.
#include "benchutil.h"
#include "db/db.h"
#include "db/ddl.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <libpq-fe.h>
#include <optional>
#include <sqlite3.h>

namespace {

constexpr int Rows = 100000;
constexpr int BigRows = 1000000;

const char *kDdl = R"(
CREATE TABLE BENCH (
    ID NUMBER(10) NOT NULL,
    NAME VARCHAR2(40),
    AMOUNT NUMBER(18,2),
    DATEDOC DATE,
    PRIMARY KEY (ID)
);
CREATE TABLE BIG (
    ID NUMBER(10) NOT NULL,
    NAME VARCHAR2(40),
    AMOUNT NUMBER(18,2),
    DATEDOC DATE,
    PRIMARY KEY (ID)
);
)";

struct Env {
    QTemporaryDir dir;
    QString file;
    std::unique_ptr<db::Session> session;
    sqlite3 *raw = nullptr;

    Env() {
        file = dir.path() + QStringLiteral("/bench.db");
        session = std::make_unique<db::Session>();
        session->open(file, QStringLiteral("TARV"));
        db::applyDdl(*session, QString::fromLatin1(kDdl));
        // One thread uses each connection: opened without SQLite's own locking, as the layer
        // opens its sessions.
        sqlite3_open_v2(QFile::encodeName(file).constData(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_busy_timeout(raw, 10000);
        // The same page cache as the layer gives its connections (32 MiB), so that neither
        // side reads from the file what the other finds in its cache.
        exec("PRAGMA cache_size = -32768");
        makeValues();
    }
    ~Env() {
        sqlite3_close(raw);
        session.reset();
    }

    void exec(const char *sql) const { sqlite3_exec(raw, sql, nullptr, nullptr, nullptr); }

    // The same values for both sides, made before timing: the benchmark compares the layer,
    // not the formatting of test data. Every row has its own date and time.
    std::vector<QString> names;
    std::vector<QDateTime> days;
    std::vector<std::string> rawNames, rawDays;

    void makeValues() {
        const QDateTime first(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
        for (int i = 1; i <= Rows; ++i) {
            names.push_back(QStringLiteral("Платёж %1").arg(i));
            days.push_back(first.addSecs(qint64(i) * 317));
            rawNames.push_back(names.back().toStdString());
            rawDays.push_back(
                days.back().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString());
        }
    }

    // The 1 000 000-row table, filled once for the benchmarks that read it (not for a run of the
    // inserts alone, which a run under callgrind then reaches at once).
    bool bigFilled = false;
    void fillBig() {
        if (bigFilled)
            return;
        bigFilled = true;
        exec("BEGIN IMMEDIATE");
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(raw, "INSERT INTO BIG VALUES (?1, ?2, ?3, ?4)", -1, &st, nullptr);
        for (int i = 1; i <= BigRows; ++i) {
            const std::string &name = rawNames[(i - 1) % Rows];
            const std::string &day = rawDays[(i - 1) % Rows];
            sqlite3_bind_int64(st, 1, i);
            sqlite3_bind_text(st, 2, name.data(), int(name.size()), SQLITE_STATIC);
            sqlite3_bind_double(st, 3, i * 1.25);
            sqlite3_bind_text(st, 4, day.data(), int(day.size()), SQLITE_STATIC);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        exec("COMMIT");
    }
};

Env &env() {
    static Env e;
    return e;
}

Env &envWithBig() {
    env().fillBig();
    return env();
}

void clearBench(benchmark::State &state) {
    state.PauseTiming();
    env().exec("DELETE FROM BENCH");
    state.ResumeTiming();
}

void BM_InsertLayer(benchmark::State &state) {
    db::Session &s = *env().session;
    const QString id = QStringLiteral("ID"), name = QStringLiteral("NAME"),
                  amount = QStringLiteral("AMOUNT"), date = QStringLiteral("DATEDOC");
    for (auto _ : state) {
        clearBench(state);
        db::Query q(s, QStringLiteral("INSERT INTO BENCH (ID, NAME, AMOUNT, DATEDOC) "
                                      "VALUES (:ID, :NAME, :AMOUNT, :DATEDOC)"));
        const Env &e = env();
        for (int i = 1; i <= Rows; ++i) {
            q.bind(id, i);
            q.bind(name, e.names[i - 1]);
            q.bind(amount, i * 1.25);
            q.bind(date, e.days[i - 1]);
            q.execute();
        }
        s.commit();
    }
    state.SetItemsProcessed(state.iterations() * Rows);
}

// The peers' inserts through the C interface, in one transaction as the layer's: bind(st, i)
// binds the values of row i.
template <typename Bind> void insertThroughC(benchmark::State &state, Bind bind) {
    sqlite3 *raw = env().raw;
    for (auto _ : state) {
        clearBench(state);
        env().exec("BEGIN IMMEDIATE");
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(raw,
                           "INSERT INTO BENCH (ID, NAME, AMOUNT, DATEDOC) VALUES (?1, ?2, ?3, ?4)",
                           -1, &st, nullptr);
        for (int i = 1; i <= Rows; ++i) {
            sqlite3_bind_int64(st, 1, i);
            sqlite3_bind_double(st, 3, i * 1.25);
            bind(st, i);
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        env().exec("COMMIT");
    }
    state.SetItemsProcessed(state.iterations() * Rows);
}

// The values encoded before timing.
void BM_InsertRaw(benchmark::State &state) {
    const Env &e = env();
    insertThroughC(state, [&](sqlite3_stmt *st, int i) {
        const std::string &name = e.rawNames[i - 1];
        const std::string &day = e.rawDays[i - 1];
        sqlite3_bind_text(st, 2, name.data(), int(name.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 4, day.data(), int(day.size()), SQLITE_STATIC);
    });
}

// Writes n decimal digits of v at p.
char *putDigits(char *p, int v, int n) {
    for (int i = n - 1; i >= 0; --i, v /= 10)
        p[i] = char('0' + v % 10);
    return p + n;
}

// The fair peer of BM_InsertLayer: the C interface given the same QString and QDateTime values as
// the layer, encoding them itself as a careful C++ caller would (the name's UTF-8 by QString, the
// wall-clock date-time's 'yyyy-MM-dd HH:mm:ss' text by digits). BM_InsertRaw binds values encoded
// before timing and so leaves out work the layer cannot.
void BM_InsertRawEncoding(benchmark::State &state) {
    const Env &e = env();
    QByteArray name;
    char day[19];
    insertThroughC(state, [&](sqlite3_stmt *st, int i) {
        name = e.names[i - 1].toUtf8();
        const QDateTime &dt = e.days[i - 1];
        int y, m, d;
        dt.date().getDate(&y, &m, &d);
        const QTime t = dt.time();
        char *p = putDigits(day, y, 4);
        *p++ = '-';
        p = putDigits(p, m, 2);
        *p++ = '-';
        p = putDigits(p, d, 2);
        *p++ = ' ';
        p = putDigits(p, t.hour(), 2);
        *p++ = ':';
        p = putDigits(p, t.minute(), 2);
        *p++ = ':';
        putDigits(p, t.second(), 2);
        sqlite3_bind_text(st, 2, name.constData(), int(name.size()), SQLITE_STATIC);
        sqlite3_bind_text(st, 4, day, int(sizeof day), SQLITE_STATIC);
    });
}

int twoDigits(const unsigned char *p) {
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// Days from 1970-01-01 to a date of the Gregorian calendar.
qint64 daysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    return qint64(era) * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

// What a peer sums of one row: the id, each character of the name decoded from UTF-8, the
// amount, and the wall-clock date-time (marked Qt::UTC) of a 'yyyy-MM-dd HH:mm:ss' text.
qint64 peerRowSum(qint64 id, const char *name, int nameBytes, double amount,
                  const unsigned char *d) {
    qint64 sum = id;
    for (QChar c : QString::fromUtf8(name, nameBytes))
        sum += c.unicode();
    sum += qint64(amount);
    const qint64 days =
        daysFromCivil(twoDigits(d) * 100 + twoDigits(d + 2), twoDigits(d + 5), twoDigits(d + 8));
    const int seconds = twoDigits(d + 11) * 3600 + twoDigits(d + 14) * 60 + twoDigits(d + 17);
    return sum + QDateTime::fromMSecsSinceEpoch((days * 86400 + seconds) * 1000, Qt::UTC)
                     .toMSecsSinceEpoch();
}

// The same sum through the layer, from the values it gives its callers.
qint64 layerRowSum(const db::Query &q) {
    qint64 sum = q.field(0).toLongLong();
    const QString name = q.field(1).toString(); // read as a caller keeps it: no copy
    for (QChar c : name)
        sum += c.unicode();
    sum += qint64(q.field(2).toDouble());
    return sum + q.field(3).toDateTime().toMSecsSinceEpoch();
}

// Runs the query of the given rows once and sums every row as the peers do.
void fetchOnceThroughLayer(db::Query &q) {
    q.execute();
    qint64 sum = 0;
    while (q.next())
        sum += layerRowSum(q);
    benchmark::DoNotOptimize(sum);
}

// Runs the query of the given rows once per iteration and sums every row as the peers do.
void fetchThroughLayer(benchmark::State &state, db::Query &q, int rows) {
    q.bind(QStringLiteral("N"), rows);
    for (auto _ : state)
        fetchOnceThroughLayer(q);
    state.SetItemsProcessed(state.iterations() * rows);
}

// Both sides read every value: each character of the name, and the date-time whole.
void BM_FetchLayer(benchmark::State &state) {
    db::Query q(*envWithBig().session,
                QStringLiteral("SELECT ID, NAME, AMOUNT, DATEDOC FROM BIG WHERE ID <= :N"));
    fetchThroughLayer(state, q, Rows);
}

// The same typed values as the layer gives its callers: the name as a QString, the date-time as
// a wall-clock QDateTime (marked Qt::UTC). The peer trusts its column's 'yyyy-MM-dd HH:mm:ss' form,
// where the layer checks each text (a date column may hold another text).
void fetchOnceRaw(sqlite3_stmt *st) {
    sqlite3_bind_int64(st, 1, Rows);
    qint64 sum = 0;
    while (sqlite3_step(st) == SQLITE_ROW)
        sum += peerRowSum(
            sqlite3_column_int64(st, 0), reinterpret_cast<const char *>(sqlite3_column_text(st, 1)),
            sqlite3_column_bytes(st, 1), sqlite3_column_double(st, 2), sqlite3_column_text(st, 3));
    sqlite3_reset(st);
    benchmark::DoNotOptimize(sum);
}

sqlite3_stmt *rawFetchStatement() {
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(envWithBig().raw, "SELECT ID, NAME, AMOUNT, DATEDOC FROM BIG WHERE ID <= ?1",
                       -1, &st, nullptr);
    return st;
}

void BM_FetchRaw(benchmark::State &state) {
    sqlite3_stmt *st = rawFetchStatement();
    for (auto _ : state)
        fetchOnceRaw(st);
    sqlite3_finalize(st);
    state.SetItemsProcessed(state.iterations() * Rows);
}

// The layer's fetch and the raw one in turns (the layer first in even turns), both connections
// with the same page cache: medians and minima of both, wall and CPU, and their ratios. The
// iteration time is the layer's.
void BM_FetchLayerBesideRaw(benchmark::State &state) {
    db::Query q(*envWithBig().session,
                QStringLiteral("SELECT ID, NAME, AMOUNT, DATEDOC FROM BIG WHERE ID <= :N"));
    q.bind(QStringLiteral("N"), Rows);
    sqlite3_stmt *st = rawFetchStatement();
    // each side once untimed, so that both start with the rows in their caches
    fetchOnceThroughLayer(q);
    fetchOnceRaw(st);
    BenchSide layer, raw;
    int turn = 0;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (turn % 2 == 0)) {
                layer.run([&q] { fetchOnceThroughLayer(q); });
                state.SetIterationTime(layer.wallMs.back() / 1000);
            } else {
                raw.run([st] { fetchOnceRaw(st); });
            }
        }
        ++turn;
    }
    sqlite3_finalize(st);
    BenchReportPair(state, layer, raw);
    state.SetItemsProcessed(state.iterations() * Rows);
}

long residentKb() {
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.size() > 1 ? parts[1].toLong() * 4 : 0;
}

// The time until a grid over the 1 000 000-row table has its first rows to show.
void BM_DataSetFirstRows(benchmark::State &state) {
    db::Session &s = *envWithBig().session;
    long grown = 0;
    int fetched = 0;
    for (auto _ : state) {
        const long before = residentKb();
        db::DataSet ds(s);
        ds.setSql(QStringLiteral("SELECT ID, NAME, AMOUNT, DATEDOC FROM BIG ORDER BY ID"));
        db::DataSetModel model(&ds);
        ds.open();
        QVariant v;
        for (int r = 0; r < 40 && r < model.rowCount(); ++r)
            for (int c = 0; c < model.columnCount(); ++c)
                v = model.data(model.index(r, c));
        benchmark::DoNotOptimize(v);
        fetched = model.rowCount();
        grown = std::max(grown, residentKb() - before);
    }
    state.counters["rows_held"] = fetched;
    state.counters["rss_growth_kb"] = double(grown);
}

// PostgreSQL (TARV_BENCH_PG=postgresql://…): 10 000 inserts of (int8, varchar, numeric,
// timestamp) rows in one transaction, through the layer and through libpq. The layer sends them
// ahead (SendAhead): in libpq's pipeline mode, a failure undoing the whole transaction. Its peer
// does the same in one pipeline (BEGIN, the inserts by a prepared statement, COMMIT, one sync),
// with the same guarantee, and checks every answer; it writes the date's text by snprintf
// (QDateTime::toString costs it more than all the rest of its client work). Beside them, for
// reference, the layer with an answer to each insert before the next, each under a savepoint of its
// own so that a failure undoes only its row (one round trip a row).
constexpr int PgRows = 10000;

QString pgUri() {
    return qEnvironmentVariable("TARV_BENCH_PG");
}

void pgInsertThroughLayer(benchmark::State &state, bool ahead) {
    if (pgUri().isEmpty())
        return state.SkipWithError("TARV_BENCH_PG not set");
    db::Session s;
    s.open(pgUri(), QStringLiteral("public"));
    db::Query(s, QStringLiteral("DROP TABLE IF EXISTS bench_pg")).execute();
    db::Query(s, QStringLiteral("CREATE TABLE bench_pg (id int8 PRIMARY KEY, name varchar(40), "
                                "amount numeric(18,2), datedoc timestamp(0))"))
        .execute();
    s.commit();
    const QDateTime day(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    for (auto _ : state) {
        db::Query(s, QStringLiteral("TRUNCATE bench_pg")).execute();
        s.commit();
        std::optional<db::SendAhead> scope;
        if (ahead)
            scope.emplace(s);
        db::Query q(s, QStringLiteral("INSERT INTO bench_pg VALUES (:ID, :NAME, :AMOUNT, :D)"));
        for (int i = 1; i <= PgRows; ++i) {
            q.bind(QStringLiteral("ID"), i);
            q.bind(QStringLiteral("NAME"), QStringLiteral("name %1").arg(i));
            q.bind(QStringLiteral("AMOUNT"), i * 1.25);
            q.bind(QStringLiteral("D"), day.addDays(i % 365));
            q.execute();
        }
        s.commit();
    }
    state.SetItemsProcessed(state.iterations() * PgRows);
}

void BM_PgInsertLayer(benchmark::State &state) {
    pgInsertThroughLayer(state, true);
}

void BM_PgInsertLayerEachAnswered(benchmark::State &state) {
    pgInsertThroughLayer(state, false);
}

void BM_PgInsertRaw(benchmark::State &state) {
    if (pgUri().isEmpty())
        return state.SkipWithError("TARV_BENCH_PG not set");
    PGconn *c = PQconnectdb(pgUri().toUtf8().constData());
    PQclear(PQexec(c, "DROP TABLE IF EXISTS bench_pg; CREATE TABLE bench_pg (id int8 PRIMARY "
                      "KEY, name varchar(40), amount numeric(18,2), datedoc timestamp(0))"));
    PQclear(PQprepare(c, "ins", "INSERT INTO bench_pg VALUES ($1, $2, $3, $4)", 4, nullptr));
    const QDateTime day(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    bool done = true;
    for (auto _ : state) {
        PQclear(PQexec(c, "TRUNCATE bench_pg"));
        PQenterPipelineMode(c);
        PQsendQueryParams(c, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0);
        for (int i = 1; i <= PgRows; ++i) {
            const QByteArray id = QByteArray::number(i);
            const QByteArray name = QStringLiteral("name %1").arg(i).toUtf8();
            const QByteArray amount = QByteArray::number(i * 1.25);
            const QDateTime at = day.addDays(i % 365);
            const QDate date = at.date();
            const QTime time = at.time();
            char d[32];
            std::snprintf(d, sizeof d, "%04d-%02d-%02d %02d:%02d:%02d", date.year(), date.month(),
                          date.day(), time.hour(), time.minute(), time.second());
            const char *values[] = {id.constData(), name.constData(), amount.constData(), d};
            PQsendQueryPrepared(c, "ins", 4, values, nullptr, nullptr, 0);
        }
        PQsendQueryParams(c, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0);
        PQpipelineSync(c);
        for (;;) {
            PGresult *r = PQgetResult(c);
            if (!r)
                continue;
            const ExecStatusType status = PQresultStatus(r);
            PQclear(r);
            if (status == PGRES_PIPELINE_SYNC)
                break;
            done = done && status == PGRES_COMMAND_OK;
        }
        PQexitPipelineMode(c);
    }
    if (!done)
        state.SkipWithError("an insert failed");
    PQfinish(c);
    state.SetItemsProcessed(state.iterations() * PgRows);
}

// 100 000 rows read on PostgreSQL through the layer and through libpq, each reading every value
// as the SQLite pair does. Both stream the rows (libpq's single-row mode, as the layer reads),
// so that neither holds the whole result in memory.
constexpr int PgFetchRows = 100000;

void makePgFetchTable() {
    db::Session s;
    s.open(pgUri(), QStringLiteral("public"));
    db::Query(s, QStringLiteral("DROP TABLE IF EXISTS bench_fetch")).execute();
    db::Query(s, QStringLiteral("CREATE TABLE bench_fetch (id int8 PRIMARY KEY, name varchar(40), "
                                "amount numeric(18,2), datedoc timestamp(0))"))
        .execute();
    db::Query(s, QStringLiteral("INSERT INTO bench_fetch SELECT g, 'Платёж ' || g, g * 1.25, "
                                "timestamp '2024-01-01' + g * interval '317 seconds' "
                                "FROM generate_series(1, %1) g")
                     .arg(PgFetchRows))
        .execute();
    s.commit();
}

void BM_PgFetchLayer(benchmark::State &state) {
    if (pgUri().isEmpty())
        return state.SkipWithError("TARV_BENCH_PG not set");
    makePgFetchTable();
    db::Session s;
    s.open(pgUri(), QStringLiteral("public"));
    db::Query q(s, QStringLiteral("SELECT ID, NAME, AMOUNT, DATEDOC FROM bench_fetch "
                                  "WHERE ID <= :N ORDER BY ID"));
    fetchThroughLayer(state, q, PgFetchRows);
}

// The same typed values from libpq's texts: the number as a double, the name as a QString, the
// date-time as a wall-clock QDateTime (trusting the server's 'yyyy-MM-dd HH:mm:ss' form).
void BM_PgFetchRaw(benchmark::State &state) {
    if (pgUri().isEmpty())
        return state.SkipWithError("TARV_BENCH_PG not set");
    makePgFetchTable();
    PGconn *c = PQconnectdb(pgUri().toUtf8().constData());
    PQclear(PQprepare(c, "fetch",
                      "SELECT id, name, amount, datedoc FROM bench_fetch WHERE id <= $1 "
                      "ORDER BY id",
                      1, nullptr));
    const QByteArray n = QByteArray::number(PgFetchRows);
    const char *values[] = {n.constData()};
    for (auto _ : state) {
        PQsendQueryPrepared(c, "fetch", 1, values, nullptr, nullptr, 0);
        PQsetSingleRowMode(c);
        qint64 sum = 0;
        while (PGresult *r = PQgetResult(c)) {
            if (PQresultStatus(r) == PGRES_SINGLE_TUPLE)
                sum +=
                    peerRowSum(std::strtoll(PQgetvalue(r, 0, 0), nullptr, 10), PQgetvalue(r, 0, 1),
                               PQgetlength(r, 0, 1), std::strtod(PQgetvalue(r, 0, 2), nullptr),
                               reinterpret_cast<const unsigned char *>(PQgetvalue(r, 0, 3)));
            PQclear(r);
        }
        benchmark::DoNotOptimize(sum);
    }
    PQfinish(c);
    state.SetItemsProcessed(state.iterations() * PgFetchRows);
}

// A list's count on PostgreSQL: on the list's own session, and on a worker of the pool as the
// grids count (the answer arrives as a signal), over the same 100 000 rows.
constexpr int PgCountRows = 100000;

struct PgCountList {
    db::Session s;
    db::DataSet list{s};

    PgCountList() {
        s.open(pgUri(), QStringLiteral("public"));
        db::Query(s, QStringLiteral("DROP TABLE IF EXISTS bench_count")).execute();
        db::Query(s, QStringLiteral("CREATE TABLE bench_count AS SELECT g AS id, 'name ' || g "
                                    "AS name FROM generate_series(1, %1) g")
                         .arg(PgCountRows))
            .execute();
        s.commit();
        list.setSql(QStringLiteral("SELECT ID, NAME FROM bench_count"));
    }
};

void BM_PgCountMain(benchmark::State &state) {
    if (pgUri().isEmpty())
        return state.SkipWithError("TARV_BENCH_PG not set");
    PgCountList l;
    for (auto _ : state)
        if (l.list.countAll() != PgCountRows)
            return state.SkipWithError("wrong count");
}

void BM_PgCountWorker(benchmark::State &state) {
    if (pgUri().isEmpty())
        return state.SkipWithError("TARV_BENCH_PG not set");
    PgCountList l;
    db::Pool pool;
    pool.setLogon(pgUri(), QStringLiteral("public"), {}, {});
    QEventLoop loop;
    qint64 counted = 0;
    QObject::connect(&l.list, &db::DataSet::countReady, &loop, [&](qint64 n, double) {
        counted = n;
        loop.quit();
    });
    QObject::connect(&l.list, &db::DataSet::countFailed, &loop, [&] { loop.quit(); });
    l.list.countInBackground(pool); // a list counted before: a worker of the pool may be waiting
    loop.exec();
    for (auto _ : state) {
        counted = 0;
        l.list.countInBackground(pool);
        loop.exec();
        if (counted != PgCountRows)
            return state.SkipWithError("the count failed");
    }
}

} // namespace

TARV_BENCHMARK(BM_PgCountMain)->Unit(benchmark::kMillisecond)->Iterations(20);
TARV_BENCHMARK(BM_PgCountWorker)->Unit(benchmark::kMillisecond)->Iterations(20);
TARV_BENCHMARK(BM_InsertLayer)->Unit(benchmark::kMillisecond)->Iterations(3);
TARV_BENCHMARK(BM_InsertRaw)->Unit(benchmark::kMillisecond)->Iterations(3);
TARV_BENCHMARK(BM_InsertRawEncoding)->Unit(benchmark::kMillisecond)->Iterations(3);
TARV_BENCHMARK(BM_FetchLayer)->Unit(benchmark::kMillisecond)->Iterations(5);
TARV_BENCHMARK(BM_FetchRaw)->Unit(benchmark::kMillisecond)->Iterations(5);
TARV_BENCHMARK(BM_FetchLayerBesideRaw)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15)
    ->UseManualTime();
TARV_BENCHMARK(BM_PgFetchLayer)->Unit(benchmark::kMillisecond)->Iterations(5);
TARV_BENCHMARK(BM_PgFetchRaw)->Unit(benchmark::kMillisecond)->Iterations(5);
TARV_BENCHMARK(BM_PgInsertLayer)->Unit(benchmark::kMillisecond)->Iterations(3);
TARV_BENCHMARK(BM_PgInsertLayerEachAnswered)->Unit(benchmark::kMillisecond)->Iterations(3);
TARV_BENCHMARK(BM_PgInsertRaw)->Unit(benchmark::kMillisecond)->Iterations(3);
TARV_BENCHMARK(BM_DataSetFirstRows)->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    env();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
