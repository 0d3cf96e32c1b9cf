// The grid frame over the demo payment list of 1 000 000 documents on SQLite, or on PostgreSQL
// with TARV_BENCH_PG=postgresql://… (a throw-away schema): first rows, an indexed filter,
// scrolling, counts and sums, finding the last row, and the same list's raw SELECT (sqlite3 or
// libpq) for comparison.
#include "benchutil.h"
#include "db/dataset.h"
#include "db/pool.h"
#include "db/query.h"
#include "db/session.h"
#include "forms/formquery.h"
#include "forms/forms.h"
#include "server/server.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <libpq-fe.h>
#include <sqlite3.h>

namespace {

QString pgUri() {
    return qEnvironmentVariable("TARV_BENCH_PG");
}

struct DemoList {
    QTemporaryDir dir;
    QString file;
    std::unique_ptr<db::Session> s;
    QString sql;
    QVector<FieldList> fields;
    QString mainTable, key;
    int stateId = 0;

    DemoList() {
        // TARV_BENCH_KEEP: a directory that keeps the SQLite list between runs, so that runs of the
        // list and of its raw read can alternate as processes of their own.
        const QString keep =
            pgUri().isEmpty() ? qEnvironmentVariable("TARV_BENCH_KEEP") : QString();
        file = (keep.isEmpty() ? dir.path() : keep) + QStringLiteral("/bench.db");
        const bool made = !keep.isEmpty() && QFile::exists(file);
        s = std::make_unique<db::Session>();
        if (pgUri().isEmpty())
            s->open(file, QStringLiteral("TARV"));
        else
            s->open(pgUri(), QStringLiteral("BENCHGRID%1").arg(QCoreApplication::applicationPid()));
        if (!made) {
            server::installSchema(*s);
            server::DemoOptions o;
            o.installDir = dir.path();
            o.adminPassword = QStringLiteral("Bench-1234");
            o.documents = BenchDocumentCount();
            QElapsedTimer t;
            t.start();
            server::createDemo(*s, o);
            s->commit();
            std::fprintf(stderr, "demo list of %d documents made in %lld ms\n",
                         BenchDocumentCount(), t.elapsed());
        }
        db::Query q(*s);
        const int form =
            q.scalar(QStringLiteral("select ID_NFORM from NFORM where CODE = 1")).toInt();
        stateId = q.scalar(QStringLiteral("select min(ID_SSTATE) from PAYM")).toInt();
        QString title, select, from, where;
        BuildFormQuery(*s, form, mainTable, key, title, fields, select, from, where);
        sql = select + QStringLiteral("\n") + from + QStringLiteral("\n") +
              (where.isEmpty() ? QStringLiteral("where 1=1") : where) + QStringLiteral("\n") +
              FilterSlotLine() + QStringLiteral("order by /*STARTORDERHINT*//*FINISHORDERHINT*/") +
              mainTable + QStringLiteral(".") + key;
    }
};

DemoList &demo() {
    static DemoList d;
    return d;
}

// A list screen: the frame over a data set of the list query, shown.
struct Screen {
    TFGrid grid;
    db::DataSet *ds;
    explicit Screen(DemoList &d) : ds(new db::DataSet(*d.s, &grid)) {
        grid.setDataSet(ds);
        ds->setSql(d.sql);
        ds->open();
        grid.ApplyFieldList(d.fields);
        grid.resize(1000, 600);
        grid.show();
        QApplication::processEvents();
    }
};

// The raw side: the list's text straight through sqlite3 or libpq, reading every value of the
// first `limit` rows (all rows for -1); `state` binds ?1 / $1 when not 0. Its SQLite connection
// takes no locks of its own, as the layer's connections (one thread per session) take none.
class Raw {
public:
    explicit Raw(DemoList &d) : schema_(d.s->schema().toLower().toUtf8()) {
        if (pgUri().isEmpty()) {
            sqlite3_open_v2(QFile::encodeName(d.file).constData(), &lite_,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
            return;
        }
        pg_ = PQconnectdb(pgUri().toUtf8().constData());
        command("SET search_path TO " + schema_);
    }
    ~Raw() {
        if (lite_)
            sqlite3_close(lite_);
        if (pg_)
            PQfinish(pg_);
    }
    bool isPg() const { return pg_ != nullptr; }
    void command(const QByteArray &sql) { PQclear(PQexec(pg_, sql.constData())); }
    void dropSchema() {
        command("SET client_min_messages TO warning");
        command("DROP SCHEMA " + schema_ + " CASCADE");
    }

    int read(const QByteArray &sql, int limit, int state = 0) {
        return pg_ ? readPg(sql, limit, state) : readLite(sql, limit, state);
    }

    // Every row of the text, each value read to its last byte.
    int readEveryByte(const QByteArray &sql) {
        return pg_ ? readEveryBytePg(sql) : readEveryByteLite(sql);
    }

private:
    int readEveryByteLite(const QByteArray &sql) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(lite_, sql.constData(), -1, &st, nullptr);
        int n = 0;
        qint64 sum = 0;
        const int columns = sqlite3_column_count(st);
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < columns; ++c) {
                switch (sqlite3_column_type(st, c)) {
                case SQLITE_INTEGER:
                    sum += sqlite3_column_int64(st, c);
                    break;
                case SQLITE_FLOAT:
                    sum += qint64(sqlite3_column_double(st, c));
                    break;
                case SQLITE_TEXT: {
                    const unsigned char *text = sqlite3_column_text(st, c);
                    for (int i = 0, len = sqlite3_column_bytes(st, c); i < len; ++i)
                        sum += text[i];
                    break;
                }
                default:
                    break;
                }
            }
            ++n;
        }
        sqlite3_finalize(st);
        benchmark::DoNotOptimize(sum);
        return n;
    }
    int readEveryBytePg(const QByteArray &sql) {
        PQsendQuery(pg_, sql.constData());
        PQsetSingleRowMode(pg_);
        int n = 0;
        qint64 sum = 0;
        while (PGresult *r = PQgetResult(pg_)) {
            if (PQresultStatus(r) == PGRES_SINGLE_TUPLE) {
                for (int c = 0; c < PQnfields(r); ++c) {
                    const char *text = PQgetvalue(r, 0, c);
                    for (int i = 0, len = PQgetlength(r, 0, c); i < len; ++i)
                        sum += text[i];
                }
                ++n;
            }
            PQclear(r);
        }
        benchmark::DoNotOptimize(sum);
        return n;
    }
    int readLite(const QByteArray &sql, int limit, int state) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(lite_, sql.constData(), -1, &st, nullptr);
        if (state)
            sqlite3_bind_int(st, 1, state);
        int n = 0;
        while (n != limit && sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(st); ++c)
                benchmark::DoNotOptimize(sqlite3_column_text(st, c));
            ++n;
        }
        sqlite3_finalize(st);
        return n;
    }
    int readPg(const QByteArray &sql, int limit, int state) {
        const QByteArray value = QByteArray::number(state);
        const char *param = value.constData();
        PQsendQueryParams(pg_, sql.constData(), state ? 1 : 0, nullptr, &param, nullptr, nullptr,
                          0);
        PQsetSingleRowMode(pg_);
        int n = 0;
        while (PGresult *r = PQgetResult(pg_)) {
            if (PQresultStatus(r) == PGRES_SINGLE_TUPLE && n != limit) {
                for (int c = 0; c < PQnfields(r); ++c)
                    benchmark::DoNotOptimize(PQgetvalue(r, 0, c));
                if (++n == limit) {
                    // Enough rows: the rest of the statement is cancelled.
                    PGcancel *cancel = PQgetCancel(pg_);
                    char why[256];
                    PQcancel(cancel, why, sizeof why);
                    PQfreeCancel(cancel);
                }
            }
            PQclear(r);
        }
        return n;
    }

    QByteArray schema_;
    sqlite3 *lite_ = nullptr;
    PGconn *pg_ = nullptr;
};

void BM_RawSelectFirstRows(benchmark::State &state) {
    DemoList &d = demo();
    Raw raw(d);
    const QByteArray text = d.sql.toUtf8();
    for (auto _ : state)
        benchmark::DoNotOptimize(raw.read(text, 200));
}

void BM_RawSelectAllRows(benchmark::State &state) {
    DemoList &d = demo();
    Raw raw(d);
    const QByteArray text = d.sql.toUtf8();
    for (auto _ : state)
        state.counters["rows"] = raw.read(text, -1);
}

// The scroll's own query read whole by sqlite3 (each value by its stored type) or by libpq
// (each value's text), every byte of it: the yardstick of BM_DataSetScrollToEnd.
void BM_RawScrollQueryAllRows(benchmark::State &state) {
    DemoList &d = demo();
    Raw raw(d);
    for (auto _ : state) {
        const BenchUsage usage;
        state.counters["rows"] = raw.readEveryByte("SELECT * FROM PAYM ORDER BY ID_PAYM");
        usage.report(state);
    }
}

void BM_GridFirstRows(benchmark::State &state) {
    DemoList &d = demo();
    for (auto _ : state) {
        Screen screen(d);
        benchmark::DoNotOptimize(screen.grid.gridModel()->rowCount());
        state.counters["fetched"] = screen.ds->fetchedRows();
        state.counters["rss_mb"] = BenchRssMb();
    }
}

// The same list filtered on the state column by the raw interface: first 200 rows.
void BM_RawFilteredFirstRows(benchmark::State &state) {
    DemoList &d = demo();
    Raw raw(d);
    // The condition goes in with a named parameter, as the grid's filter writes it, and the
    // name is then replaced by the raw interface's placeholder.
    const QByteArray text = ApplyFilterText(d.sql, QStringLiteral("PAYM.ID_SSTATE = :BENCHSTATE"))
                                .replace(QStringLiteral(":BENCHSTATE"),
                                         raw.isPg() ? QStringLiteral("$1") : QStringLiteral("?1"))
                                .toUtf8();
    for (auto _ : state)
        benchmark::DoNotOptimize(raw.read(text, 200, d.stateId));
}

// The database's statistics, as an administrator gathers them after loading the documents:
// with them the planner walks the key order for the first rows instead of sorting a third
// of the table that the state index finds.
void BM_Analyze(benchmark::State &state) {
    for (auto _ : state) {
        if (!pgUri().isEmpty()) {
            Raw(demo()).command("ANALYZE");
            continue;
        }
        db::Query q(*demo().s);
        q.execute(QStringLiteral("ANALYZE ") + demo().s->schema());
        demo().s->commit();
    }
}

void BM_GridIndexedFilter(benchmark::State &state) {
    DemoList &d = demo();
    Screen screen(d);
    const int column = screen.ds->fieldIndex(QStringLiteral("PAYM8ID_SSTATE"));
    for (auto _ : state) {
        screen.grid.dbGrid()->filterHeader()->setFilterValue(column, QString::number(d.stateId));
        screen.grid.filter()->headerChanged();
        QApplication::processEvents();
        state.counters["fetched"] = screen.ds->fetchedRows();
        state.PauseTiming();
        screen.grid.dbGrid()->filterHeader()->setFilterValue(column, QString());
        screen.grid.filter()->headerChanged();
        state.ResumeTiming();
    }
}

// Page-down to the end of what is fetched, 50 times: each step fetches one more block.
void BM_GridScrollDown(benchmark::State &state) {
    DemoList &d = demo();
    for (auto _ : state) {
        state.PauseTiming();
        Screen screen(d);
        state.ResumeTiming();
        for (int i = 0; i < 50; ++i) {
            screen.grid.dbGrid()->scrollToBottom();
            QApplication::processEvents();
        }
        state.counters["fetched"] = screen.ds->fetchedRows();
        state.counters["rss_mb"] = BenchRssMb();
    }
}

void BM_GridCountsAndSums(benchmark::State &state) {
    DemoList &d = demo();
    Screen screen(d);
    for (auto _ : state) {
        const CountsAndSums r = screen.grid.countRecords();
        state.counters["count"] = double(r.countAll);
        state.counters["fetched"] = screen.ds->fetchedRows();
    }
}

// One block of 1000 rows read from the open list cursor once the list stands at the offset:
// it costs the same far down the list as near its top.
void BM_DataSetBlockAt(benchmark::State &state) {
    DemoList &d = demo();
    const int offset = int(qMin<qint64>(state.range(0), BenchDocumentCount() - 1000));
    db::DataSet ds(*d.s);
    ds.setSql(QStringLiteral("SELECT * FROM PAYM ORDER BY ID_PAYM"));
    ds.open();
    ds.fetchMore(offset - ds.fetchedRows());
    for (auto _ : state)
        ds.fetchMore(1000);
    state.counters["fetched"] = ds.fetchedRows();
}

// The whole list read into the row cache, as scrolling to its end does; resident memory after.
// Its yardstick is BM_RawScrollQueryAllRows; the first run in a process is the user's first scroll
// (run them alternately as processes of their own, with TARV_BENCH_KEEP, to compare first scrolls).
void BM_DataSetScrollToEnd(benchmark::State &state) {
    DemoList &d = demo();
    for (auto _ : state) {
        const BenchUsage usage;
        const double before = BenchRssMb();
        db::DataSet ds(*d.s);
        ds.setSql(QStringLiteral("SELECT * FROM PAYM ORDER BY ID_PAYM"));
        ds.open();
        while (!ds.allFetched())
            ds.fetchMore(1000);
        state.counters["fetched"] = ds.fetchedRows();
        state.counters["rss_mb"] = BenchRssMb();
        state.counters["list_mb"] = BenchRssMb() - before; // what the list itself holds
        usage.report(state);
    }
}

// The find dialog's search for the account of the list's last row, on a worker session of a
// pool: the longest time the event loop stood blocked while it ran (the largest gap between the
// ticks of a 5 ms timer, in stall_ms), the time until the row was current and the resident memory
// with the list fetched on to it.
void BM_GridFindLastRow(benchmark::State &state) {
    DemoList &d = demo();
    db::Pool pool;
    pool.setLogon(d.s->database(), d.s->schema(), {}, {});
    const QString account =
        db::Query(*d.s)
            .scalar(QStringLiteral("select PAYERACCOUNT from PAYM where ID_PAYM = "
                                   "(select max(ID_PAYM) from PAYM)"))
            .toString();
    for (auto _ : state) {
        state.PauseTiming();
        auto screen = std::make_unique<Screen>(d);
        screen->grid.setPool(&pool);
        const int column = screen->ds->fieldIndex(QStringLiteral("PAYM8PAYERACCOUNT"));
        GridSearch *search = screen->grid.search();
        QEventLoop loop;
        bool found = false;
        QObject::connect(search, &GridSearch::finished, &loop, [&](bool f) {
            found = f;
            loop.quit();
        });
        QElapsedTimer gap;
        qint64 longest = 0;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(5);
        QObject::connect(&tick, &QTimer::timeout, [&] { longest = qMax(longest, gap.restart()); });
        state.ResumeTiming();
        tick.start();
        gap.start();
        search->find(column, account, false);
        if (search->isRunning())
            loop.exec();
        longest = qMax(longest, gap.elapsed());
        tick.stop();
        state.PauseTiming();
        state.counters["stall_ms"] = double(longest);
        state.counters["found_row"] = found ? screen->grid.currentRow() : -1;
        state.counters["rss_mb"] = BenchRssMb();
        screen.reset();
        state.ResumeTiming();
    }
}

} // namespace

TARV_BENCHMARK(BM_RawSelectFirstRows)->Unit(benchmark::kMillisecond);
TARV_BENCHMARK(BM_RawSelectAllRows)->Unit(benchmark::kMillisecond)->Iterations(1);
TARV_BENCHMARK(BM_GridFirstRows)->Unit(benchmark::kMillisecond);
TARV_BENCHMARK(BM_GridIndexedFilter)->Unit(benchmark::kMillisecond);
TARV_BENCHMARK(BM_RawFilteredFirstRows)->Unit(benchmark::kMillisecond);
TARV_BENCHMARK(BM_Analyze)->Unit(benchmark::kMillisecond)->Iterations(1);
TARV_BENCHMARK(BM_GridIndexedFilter)
    ->Name("BM_GridIndexedFilter_Analyzed")
    ->Unit(benchmark::kMillisecond);
TARV_BENCHMARK(BM_RawFilteredFirstRows)
    ->Name("BM_RawFilteredFirstRows_Analyzed")
    ->Unit(benchmark::kMillisecond);
TARV_BENCHMARK(BM_GridScrollDown)->Unit(benchmark::kMillisecond)->Iterations(3);
TARV_BENCHMARK(BM_GridCountsAndSums)->Unit(benchmark::kMillisecond)->Iterations(3);
TARV_BENCHMARK(BM_DataSetBlockAt)
    ->Arg(1000)
    ->Arg(900000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
TARV_BENCHMARK(BM_RawScrollQueryAllRows)->Unit(benchmark::kMillisecond)->Iterations(1);
TARV_BENCHMARK(BM_DataSetScrollToEnd)->Unit(benchmark::kMillisecond)->Iterations(1);
TARV_BENCHMARK(BM_GridFindLastRow)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    demo();
    std::fprintf(stderr, "rss after making the list: %.0f MB\n", BenchRssMb());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!pgUri().isEmpty()) {
        DemoList &d = demo();
        Raw raw(d);
        d.s->close();
        raw.dropSchema();
    }
    return 0;
}
