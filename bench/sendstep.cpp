// The send step and the old-format receive on the lane's backend (TARV_TEST_BACKEND), each
// beside raw SQL doing the same rows in the same run: signed documents into gate-buffer rows
// against a raw INSERT ... SELECT into GBUF and against the floor of the writes the step must
// make (those rows, the history rows and the documents' move), that floor again with the
// records made as the wire needs them, and received document rows made
// into documents against a prepared INSERT into PAYM run per row (and, for scale, one INSERT ...
// SELECT). TARV_BENCH_DOCS sets the number of documents sent (100 000); the receive runs 10 000
// and 100 000 rows. On PostgreSQL both also run beside their pipelined peer: the statements the
// program sent, sent again by libpq without waiting for any answer before the next; the receive
// also in turns with its peer, both sides' times and their ratios in one line.
#include "benchutil.h"
#include "core/datamodule.h"
#include "core/globals.h"
#include "core/settings.h"
#include "db/packages.h"
#include "db/query.h"
#include "exchange/exchange.h"
#include "pipelinedpeer.h"
#include "server/server.h"
#include "steps/steps.h"
#include "testdb.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <numeric>

namespace {

int documents() {
    return BenchDocs(100000);
}

struct Env {
    testdb::TestDatabase database;
    std::unique_ptr<db::Session> s;
    const int n = documents();

    Env() {
        server::registerPackages();
        s = database.open();
        server::installSchema(*s);
        const char *setup[] = {
            "insert into %1.ntable (ID_NTABLE, NAME) values (1, 'PAYM')",
            "insert into %1.nform (ID_NFORM, CODE, ID_NTABLE) values (1, 1, 1)",
            "insert into %1.nform (ID_NFORM, ID_NFORM_PARENT, CODE, ID_NTABLE) values (2, 1, 5, "
            "1)",
            "insert into %1.sstate (ID_SSTATE, CODE) values (1, 1)",
            "insert into %1.sstate (ID_SSTATE, CODE) values (2, 2)",
            "insert into %1.spclass (ID_SPCLASS, CODE) values (1, 2)",
            "insert into %1.sfi (ID_SFI, CODE, TEXT) values (1, '810', 'Рубль')",
            "insert into %1.ssign (ID_SSIGN, CODE) values (1, 7)",
            "insert into %1.scryptosys (ID_SCRYPTOSYS, CODE, MODULE, TEXT) values (1, 1, 'c', "
            "'TEST')",
            "insert into %1.node (ID_NODE, CODE) values (11, 2)",
            "insert into %1.srec (ID_SREC, CODE) values (1, 1)",
            "insert into %1.nrec (LETTER, ID_SREC, ID_SSTATE_TOOK, ID_SSTATE_TOFOO) values ('D', "
            "1, 2, 1)",
            "insert into %1.setup (ID_SETUP, NAME, VALUE) values (1, 'OWNNODE', '1')",
        };
        for (const char *sql : setup)
            exec(sql);
        db::Query q(*s, QStringLiteral(
                            "insert into %1.PAYM (ID_NFORM, ID_SSTATE, NODEID, NODEPAYMENTID, "
                            "ID_SPCLASS, DC, ID_SFI, AMOUNT, VALUEDATE, INPUTDATE, PRIORITY, "
                            "ID_NODEOUTPUT) with recursive g(i) as (select cast(1 as bigint) "
                            "union all select i + 1 from g where i < :N) select 2, 1, 1, i, 1, 1, "
                            "1, i / 100.0, :D, :D, 5, 11 from g")
                            .arg(s->schema()));
        q.bind(QStringLiteral("N"), n);
        q.bind(QStringLiteral("D"), QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)));
        q.execute();
        q.setSql(QStringLiteral("insert into %1.SIGN (ID_PAYM, ID_SSIGN, ID_SCRYPTOSYS, KEYID, "
                                "SIGNLENGTH, SIGN) select ID_PAYM, 1, 1, 'key', 64, :S from "
                                "%1.PAYM")
                     .arg(s->schema()));
        q.bind(QStringLiteral("S"), QByteArray(64, 'x'));
        q.execute();
        s->commit();
        // Measured as a running server keeps its tables measured, not as just loaded. The
        // statistics are committed: the first rollback of a benchmark would take them away.
        exec("analyze %1.PAYM");
        exec("analyze %1.SIGN");
        s->commit();
        settle();
        // A benchmark that failed leaves its work undone for the next. Told only now: a setup
        // that failed leaves no Env behind to undo (the next benchmark makes it anew).
        BenchRecoveries().push_back([this] {
            s->rollback();
            settle();
        });
    }
    void exec(const char *sql) { db::Query(*s).execute(QString::fromLatin1(sql).arg(s->schema())); }
    void settle() {
        BenchSettle(database.database(), s->schema(),
                    {QStringLiteral("PAYM"), QStringLiteral("PAYHST"), QStringLiteral("GBUF")});
    }
};

Env &env() {
    static Env e;
    return e;
}

void BM_SendStep(benchmark::State &state) {
    Env &e = env();
    const prmSend params{1, QStringLiteral("D"), QStringLiteral("E"), 1, 0};
    for (auto _ : state) {
        SendStep(*e.s, 1, 2, params, QStringLiteral("VERSIONREC"), [](const QString &) {});
        state.PauseTiming();
        e.s->rollback();
        e.settle();
        state.ResumeTiming();
    }
    state.counters["docs/s"] =
        benchmark::Counter(double(e.n) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The send step's own statements of one pass, recorded and sent again in one pipeline.
void BM_SendStepPipelinedPeer(benchmark::State &state) {
    if (!testdb::postgresLane())
        return state.SkipWithError("not the PostgreSQL lane");
    Env &e = env();
    benchpeer::Recording recorded;
    {
        benchpeer::Recorder recorder(*e.s);
        SendStep(*e.s, 1, 2, prmSend{1, QStringLiteral("D"), QStringLiteral("E"), 1, 0},
                 QStringLiteral("VERSIONREC"), [](const QString &) {});
        recorded = recorder.take();
    }
    e.s->rollback();
    e.settle();
    QString error;
    for (auto _ : state) {
        error = benchpeer::replay(*e.s, recorded);
        state.PauseTiming();
        e.settle();
        state.ResumeTiming();
        if (!error.isEmpty())
            break;
    }
    if (!error.isEmpty())
        return state.SkipWithError(error.left(200).toUtf8().constData());
    state.counters["statements"] = double(recorded.statements.size());
    state.counters["docs/s"] =
        benchmark::Counter(double(e.n) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_RawInsertIntoGbuf(benchmark::State &state) {
    Env &e = env();
    for (auto _ : state) {
        db::Query(*e.s).execute(
            QStringLiteral(
                "insert into %1.GBUF (IO, ID_NODE, SEANS, KIND, TYP, COUNTREC, VARLEN, "
                "HSGN1, SGN1) select 1, p.ID_NODEOUTPUT, 0, 0, 'D', 1, '0D' || "
                "lpad(cast(p.ID_PAYM as varchar), 300, ' '), 'TEST', g.SIGN from %1.PAYM "
                "p join %1.SIGN g on g.ID_PAYM = p.ID_PAYM where p.ID_SSTATE = 1")
                .arg(e.s->schema()));
        state.PauseTiming();
        e.s->rollback();
        e.settle();
        state.ResumeTiming();
    }
    state.counters["docs/s"] =
        benchmark::Counter(double(e.n) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The writes no send step can avoid for the same documents, in plain SQL: their gate-buffer
// rows by the INSERT ... SELECT gbuf, a history row for each, and each moved to the next state
// with its version and state date. The history rows are keyed without a draw per row, as the
// step keys them from one block where a draw is a write of its own.
void RunSendFloor(benchmark::State &state, Env &e, const QString &gbuf) {
    const QDateTime now(QDate(2024, 3, 6), QTime(9, 0, 0));
    for (auto _ : state) {
        db::Query(*e.s).execute(gbuf);
        db::Query h(
            *e.s,
            QStringLiteral(
                "insert into %1.PAYHST (ID_PAYHST, ID_PAYM, ID_SSTATE, SYSTEMDATE, "
                "USERNICK) select 1000000000 + ID_PAYM, ID_PAYM, 2, :NOW, 'bench' from %1.PAYM "
                "where ID_SSTATE = 1")
                .arg(e.s->schema()));
        h.bind(QStringLiteral("NOW"), now);
        h.execute();
        db::Query u(*e.s, QStringLiteral("update %1.PAYM set ID_SSTATE = 2, VERSIONREC = "
                                         "VERSIONREC + 1, CURRSTATEDATE = :NOW where ID_SSTATE = 1")
                              .arg(e.s->schema()));
        u.bind(QStringLiteral("NOW"), now);
        u.execute();
        state.PauseTiming();
        e.s->rollback();
        e.settle();
        state.ResumeTiming();
    }
    state.counters["docs/s"] =
        benchmark::Counter(double(e.n) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The floor with the gate-buffer rows as BM_RawInsertIntoGbuf makes them.
void BM_RawSendFloor(benchmark::State &state) {
    Env &e = env();
    RunSendFloor(
        state, e,
        QStringLiteral("insert into %1.GBUF (IO, ID_NODE, SEANS, KIND, TYP, COUNTREC, VARLEN, "
                       "HSGN1, SGN1) select 1, p.ID_NODEOUTPUT, 0, 0, 'D', 1, '0D' || "
                       "lpad(cast(p.ID_PAYM as varchar), 300, ' '), 'TEST', g.SIGN from %1.PAYM "
                       "p join %1.SIGN g on g.ID_PAYM = p.ID_PAYM where p.ID_SSTATE = 1")
            .arg(e.s->schema()));
}

// The floor with each gate-buffer row as the wire needs it: the record its form's record SQL
// makes (the same fields, widths and joins) under the record head with its length, and the head
// of the document's signature beside the signature. What it adds to BM_RawSendFloor is the
// making of the records, which no send step can leave out: the step's own cost is what it takes
// over this one.
void BM_RawSendFloorWithRecords(benchmark::State &state) {
    Env &e = env();
    const TSendSql sql = SendSqlWithExtensionCount(
        QrySendList().GetSendSql(*e.s, 2, QStringLiteral("1")), QStringLiteral("0"));
    RunSendFloor(
        state, e,
        QStringLiteral(
            "insert into %1.GBUF (IO, ID_NODE, SEANS, KIND, TYP, COUNTREC, VARLEN, HSGN1, SGN1) "
            "select 1, PAYM.ID_NODEOUTPUT, 0, 0, 'D', 1, '0' || rpad('D', 9, ' ') || "
            "lpad(cast(%2 + 5 + 56 + length(g.SIGN) as varchar), 9, ' ') || %3 || lpad('1', 5, "
            "' '), rpad(c.TEXT, 10, ' ') || rpad(g.KEYID, 32, ' ') || lpad(cast(y.CODE as "
            "varchar), 9, ' ') || lpad(cast(length(g.SIGN) as varchar), 5, ' '), g.SIGN from %4 "
            "join %1.SIGN g on g.ID_PAYM = PAYM.ID_PAYM and g.ID_SSIGN = 1 join %1.SSIGN y on "
            "y.ID_SSIGN = g.ID_SSIGN join %1.SCRYPTOSYS c on c.ID_SCRYPTOSYS = g.ID_SCRYPTOSYS "
            "where PAYM.ID_SSTATE = 1 and (%5)")
            .arg(e.s->schema(), sql.Length, sql.Select, sql.From, sql.Where));
}

// Received document rows of node 21 (an old-format node, installation 7), one per document
// number.
void queueReceived(Env &e, qint64 rows) {
    e.exec("insert into %1.node (ID_NODE, CODE) values (21, 7)");
    db::Query q(*e.s,
                QStringLiteral(
                    "insert into %1.GBUF (IO, ID_NODE, SEANS, KIND, TYP, VARLENXML) with "
                    "recursive g(i) as (select cast(1 as bigint) union all select i + 1 from g "
                    "where i < :N) select 2, 21, 1, 1, 'D', '<DATAREC><DATA><PAYM><NODEID>7"
                    "</NODEID><NODEPAYMENTID>' || i || '</NODEPAYMENTID><ID_NFORM><CODE>5</CODE>"
                    "</ID_NFORM><ID_SPCLASS><CODE>2</CODE></ID_SPCLASS><ISINF>0</ISINF><DC>1</DC>"
                    "<ID_SFI><CODE>810</CODE></ID_SFI><AMOUNT>12345</AMOUNT><VALUEDATE>2024.03.05"
                    "</VALUEDATE><INPUTDATE>2024.03.0514-07-09</INPUTDATE><PRIORITY>5</PRIORITY>"
                    "</PAYM></DATA><DATATYPE>D</DATATYPE></DATAREC>' from g")
                    .arg(e.s->schema()));
    q.bind(QStringLiteral("N"), rows);
    q.execute();
}

// The receive of the queued rows: what it reports (empty when it refused nothing).
QString receiveQueued(Env &e) {
    return db::Packages::call(*e.s, QStringLiteral("QVT_GATE.RECEIVEMAIN"),
                              {{QStringLiteral("P_KIND"), 1}})
        .result.toString();
}

// Every queued row became its document: a refused row is no measure of the receive.
bool allReceived(Env &e) {
    return db::Query(*e.s)
               .scalar(QStringLiteral("select count(*) from %1.GBUF").arg(e.s->schema()))
               .toInt() == 0;
}

void BM_ReceiveMain(benchmark::State &state, qint64 rows) {
    Env &e = env();
    for (auto _ : state) {
        state.PauseTiming();
        queueReceived(e, rows);
        state.ResumeTiming();
        const QString report = receiveQueued(e);
        state.PauseTiming();
        if (!report.isEmpty() || !allReceived(e)) {
            state.SkipWithError(report.left(200).toUtf8().constData());
            break;
        }
        e.s->rollback();
        e.settle();
        state.ResumeTiming();
    }
    state.counters["docs/s"] =
        benchmark::Counter(double(rows) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The receive's pipelined peer on the PostgreSQL lane: the receive's own statements for the rows
// queued, recorded once (the COPYs' rows captured) and the receive undone; error holds what
// stopped it, if anything.
struct ReceivePeer {
    Env &e = env();
    const qint64 rows;
    benchpeer::Recording recorded;
    QString error;

    explicit ReceivePeer(qint64 rows) : rows(rows) {
        if (!testdb::postgresLane()) {
            error = QStringLiteral("not the PostgreSQL lane");
            return;
        }
        queueReceived(e, rows);
        // The documents and history rows the receive makes are those above the keys before it.
        const auto lastKey = [&](const char *table, const char *key) {
            return db::Query(*e.s)
                .scalar(QStringLiteral("select coalesce(max(%2), 0) from %1.%3")
                            .arg(e.s->schema(), QLatin1String(key), QLatin1String(table)))
                .toLongLong();
        };
        const qint64 lastPaym = lastKey("PAYM", "ID_PAYM"),
                     lastHistory = lastKey("PAYHST", "ID_PAYHST");
        {
            benchpeer::Recorder recorder(*e.s);
            receiveQueued(e);
            recorded = recorder.take();
        }
        error = benchpeer::captureCopies(
            *e.s, recorded, [&](const QByteArray &table, const QByteArray &first) {
                const qint64 last = table.toUpper().endsWith(".PAYHST") ? lastHistory : lastPaym;
                return first + " > " + QByteArray::number(last);
            });
        e.s->rollback();
        e.settle();
    }
};

// The receive's own statements for the same rows, recorded and sent again in one pipeline, the
// received rows queued before each pass as for the receive.
void BM_ReceiveMainPipelinedPeer(benchmark::State &state, qint64 rows) {
    ReceivePeer peer(rows);
    Env &e = peer.e;
    for (auto _ : state) {
        if (!peer.error.isEmpty())
            break;
        state.PauseTiming();
        queueReceived(e, peer.rows);
        state.ResumeTiming();
        peer.error = benchpeer::replay(*e.s, peer.recorded);
        state.PauseTiming();
        e.s->rollback();
        e.settle();
        state.ResumeTiming();
    }
    if (!peer.error.isEmpty())
        return state.SkipWithError(peer.error.left(200).toUtf8().constData());
    const benchpeer::Recording &recorded = peer.recorded;
    state.counters["statements"] = double(recorded.statements.size());
    state.counters["copied_bytes"] = double(
        std::accumulate(recorded.copies.begin(), recorded.copies.end(), qsizetype(0),
                        [](qsizetype n, const benchpeer::Copy &c) { return n + c.data.size(); }));
    state.counters["docs/s"] = benchmark::Counter(double(peer.rows) * double(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

// The receive and its pipelined peer in turns on the same queued rows (each pass on rows queued
// afresh, undone and settled untimed; which side goes first alternates), five passes each: their
// wall and CPU medians and minima and the ratios in one line. The CPU is the process's, every
// thread's: the peer's is libpq's sending, the receive's its reading, parsing and sending.
void BM_ReceiveMainBesidePeer(benchmark::State &state, qint64 rows) {
    ReceivePeer peer(rows);
    Env &e = peer.e;
    QString &error = peer.error;
    BenchSide program, pipelined;
    for (auto _ : state) {
        for (int turn = 0; turn < 10 && error.isEmpty(); ++turn) {
            queueReceived(e, peer.rows);
            if (turn % 4 == 0 || turn % 4 == 3) {
                program.run([&] { error = receiveQueued(e); });
                if (error.isEmpty() && !allReceived(e))
                    error = QStringLiteral("rows left unreceived");
            } else {
                pipelined.run([&] { error = benchpeer::replay(*e.s, peer.recorded); });
            }
            e.s->rollback();
            e.settle();
        }
    }
    if (!error.isEmpty())
        return state.SkipWithError(error.left(200).toUtf8().constData());
    BenchReportPair(state, program, pipelined);
}

// The same documents as one INSERT ... SELECT: the floor no per-row receive can reach.
void BM_RawInsertSelectIntoPaym(benchmark::State &state, qint64 rows) {
    Env &e = env();
    for (auto _ : state) {
        db::Query q(*e.s,
                    QStringLiteral("insert into %1.PAYM (ID_PAYM, ID_NFORM, ID_SSTATE, NODEID, "
                                   "NODEPAYMENTID, ID_SPCLASS, DC, ID_SFI, AMOUNT, VALUEDATE, "
                                   "INPUTDATE, PRIORITY) with recursive g(i) as (select cast(1 as "
                                   "bigint) union all select i + 1 from g where i < :N) select "
                                   "10000000 + i, 2, 2, 7, i, 1, 1, 1, 123.45, :D, :D, 5 from g")
                        .arg(e.s->schema()));
        q.bind(QStringLiteral("N"), rows);
        q.bind(QStringLiteral("D"), QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9)));
        q.execute();
        state.PauseTiming();
        e.s->rollback();
        e.settle();
        state.ResumeTiming();
    }
    state.counters["docs/s"] =
        benchmark::Counter(double(rows) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// The baseline of the receive: one prepared INSERT into PAYM executed per received row with the
// values the receive makes, all in one transaction.
void BM_RawInsertIntoPaym(benchmark::State &state, qint64 rows) {
    Env &e = env();
    const QDateTime date(QDate(2024, 3, 5), QTime(14, 7, 9));
    for (auto _ : state) {
        db::Query q(*e.s, QStringLiteral("insert into %1.PAYM (ID_PAYM, ID_NFORM, ID_SSTATE, "
                                         "CURRSTATEDATE, NODEID, NODEPAYMENTID, ID_SPCLASS, "
                                         "ISINF, DC, ID_SFI, AMOUNT, VALUEDATE, INPUTDATE, "
                                         "PRIORITY) values (:ID, :F, :S, :NOW, :N, :P, :C, :I, "
                                         ":DC, :FI, :A, :V, :D, :PR)")
                              .arg(e.s->schema()));
        for (qint64 i = 1; i <= rows; ++i) {
            q.bind(QStringLiteral("ID"), qint64(10000000 + i));
            q.bind(QStringLiteral("F"), 2);
            q.bind(QStringLiteral("S"), 2);
            q.bind(QStringLiteral("NOW"), date);
            q.bind(QStringLiteral("N"), 7);
            q.bind(QStringLiteral("P"), qint64(i));
            q.bind(QStringLiteral("C"), 1);
            q.bind(QStringLiteral("I"), 0);
            q.bind(QStringLiteral("DC"), 1);
            q.bind(QStringLiteral("FI"), 1);
            q.bind(QStringLiteral("A"), 123.45);
            q.bind(QStringLiteral("V"), QDateTime(QDate(2024, 3, 5), QTime(0, 0)));
            q.bind(QStringLiteral("D"), date);
            q.bind(QStringLiteral("PR"), 5);
            q.execute();
        }
        state.PauseTiming();
        e.s->rollback();
        e.settle();
        state.ResumeTiming();
    }
    state.counters["docs/s"] =
        benchmark::Counter(double(rows) * double(state.iterations()), benchmark::Counter::kIsRate);
}

TARV_BENCHMARK(BM_SendStep)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
TARV_BENCHMARK(BM_SendStepPipelinedPeer)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
TARV_BENCHMARK(BM_RawInsertIntoGbuf)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
TARV_BENCHMARK(BM_RawSendFloor)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
TARV_BENCHMARK(BM_RawSendFloorWithRecords)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
// The sizes are named 10k and 100k, so that a filter names one size alone.
TARV_BENCHMARK_CAPTURE(BM_ReceiveMain, 10k, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
TARV_BENCHMARK_CAPTURE(BM_ReceiveMain, 100k, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
TARV_BENCHMARK_CAPTURE(BM_ReceiveMainPipelinedPeer, 10k, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
TARV_BENCHMARK_CAPTURE(BM_ReceiveMainPipelinedPeer, 100k, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
TARV_BENCHMARK_CAPTURE(BM_ReceiveMainBesidePeer, 10k, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
TARV_BENCHMARK_CAPTURE(BM_ReceiveMainBesidePeer, 100k, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();
TARV_BENCHMARK_CAPTURE(BM_RawInsertIntoPaym, 10k, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
TARV_BENCHMARK_CAPTURE(BM_RawInsertIntoPaym, 100k, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
TARV_BENCHMARK_CAPTURE(BM_RawInsertSelectIntoPaym, 10k, 10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
TARV_BENCHMARK_CAPTURE(BM_RawInsertSelectIntoPaym, 100k, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
