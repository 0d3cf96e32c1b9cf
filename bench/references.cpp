// The reference-book engine on SQLite: borrowing a loaded book, loading a 40-column book,
// saving a row with two send nodes and the XML export at 100 and 10 000 exported records beside
// the raw statements a save runs, and choosing the last of 100 000 rows in the book's list beside
// a raw select that reads the book; the chooser's time and the memory it holds beside a bare data
// set that reads the whole book.
#include "references/references.h"
#include "benchutil.h"
#include "core/core.h"
#include "db/dataset.h"
#include "db/ddl.h"
#include "db/query.h"
#include "server/server.h"

#include <QApplication>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <malloc.h>

namespace {

enum { SmallBook = 1, WideBook = 2, BigBook = 3 };
constexpr int BigRows = 100000;

struct Installation {
    QTemporaryDir dir;
    TDM dm;

    Installation() {
        DM->OSMain.open(dir.filePath("bench.db"), "TARV");
        db::Session &s = DM->OSMain;
        server::installSchema(s);
        server::registerPackages();
        s.commit();
        QString wide = "CREATE TABLE WIDE (ID NUMBER NOT NULL";
        for (int i = 1; i < 40; ++i)
            wide += QString(", C%1 VARCHAR2(20)").arg(i);
        db::applyDdl(s, "CREATE TABLE SMALL (ID NUMBER NOT NULL, N NUMBER(10), T VARCHAR2(100), "
                        "VERSIONREC NUMBER DEFAULT 1, PRIMARY KEY (ID));\n" +
                            wide + ", PRIMARY KEY (ID));\n");
        exec("insert into TARV.stypefield (ID_STYPEFIELD, CODE) values (1, 1)");
        exec("insert into TARV.stypefield (ID_STYPEFIELD, CODE) values (2, 2)");
        exec("insert into TARV.ntable (ID_NTABLE, NAME) values (1, 'SMALL')");
        exec("insert into TARV.ntable (ID_NTABLE, NAME) values (2, 'WIDE')");
        exec("insert into TARV.form (ID_FORM, CODE, ID_NTABLE, ISEXPORT, FLEXPORT) values "
             "(1, 10, 1, 1, :F)",
             exportFile());
        exec("insert into TARV.form (ID_FORM, CODE, ID_NTABLE) values (2, 11, 2)");
        exec("insert into TARV.field (ID_FIELD, ID_FORM, NAME, ID_STYPEFIELD, ISREPL) values "
             "(1, 1, 'N', 2, 1)");
        exec("insert into TARV.field (ID_FIELD, ID_FORM, NAME, ID_STYPEFIELD, ISREPL) values "
             "(2, 1, 'T', 1, 1)");
        for (int i = 1; i < 40; ++i)
            exec(QString("insert into TARV.field (ID_FIELD, ID_FORM, NAME, ID_STYPEFIELD, "
                         "ISREPL) values (%1, 2, 'C%2', 1, 1)")
                     .arg(100 + i)
                     .arg(i));
        for (int node : {1, 2}) {
            exec(QString("insert into TARV.node (ID_NODE, CODE) values (%1, %1)").arg(node));
            exec(QString("insert into TARV.link (ID_LINK, ID_FORM, IO, ID_NODE) values "
                         "(%1, 1, 2, %1)")
                     .arg(node));
        }
        exec("insert into TARV.small (ID, N, T) values (1, 15, 'AB')");
        db::applyDdl(s, "CREATE TABLE BIG (ID NUMBER NOT NULL, CODE VARCHAR2(20), NAME "
                        "VARCHAR2(100), VERSIONREC NUMBER DEFAULT 1, PRIMARY KEY (ID));\n");
        exec("insert into TARV.ntable (ID_NTABLE, NAME) values (3, 'BIG')");
        exec("insert into TARV.form (ID_FORM, CODE, ID_NTABLE, ORDERFIELDS) values "
             "(3, 12, 3, 'BIG.ID')");
        int field = 200;
        for (const char *name : {"ID", "CODE", "NAME"})
            exec(QString("insert into TARV.field (ID_FIELD, ID_FORM, NAME, ID_STYPEFIELD, ISGRID) "
                         "values (%1, 3, '%2', 1, 1)")
                     .arg(++field)
                     .arg(name));
        db::Query big(s, "insert into TARV.big (ID, CODE, NAME) values (:ID, :CODE, :NAME)");
        for (int i = 1; i <= BigRows; ++i) {
            big.bind("ID", i);
            big.bind("CODE", QString("C%1").arg(i));
            big.bind("NAME", QString("Запись справочника номер %1").arg(i));
            big.execute();
        }
        s.commit();
    }

    QString exportFile() const { return dir.filePath("export.xml"); }

    void exec(const QString &sql, const QVariant &value = {}) {
        db::Query q(DM->OSMain, sql);
        if (value.isValid())
            q.bind("F", value);
        q.execute();
    }

    // An export file that already holds the given number of records.
    void prefillExport(int records) {
        QFile f(exportFile());
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write("<?xml version=\"1.0\" encoding=\"utf-8\"?><Table Name=\"SMALL\">");
        for (int i = 0; i < records; ++i)
            f.write("<Record Mode=\"UPDATE\"><Field Name=\"N\" Value=\"15\"/><Field Name=\"T\" "
                    "Value=\"AB\"/></Record>");
        f.write("</Table>");
    }
};

// Heap bytes in use, in megabytes (what freed memory the process keeps is not counted).
double heapInUseMb() {
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd) / (1024.0 * 1024.0);
}

Installation &installation() {
    static Installation *i = new Installation;
    return *i;
}

void BM_GetSprRelease(benchmark::State &state) {
    installation();
    GetSpr(SmallBook)->Release();
    for (auto _ : state)
        GetSpr(SmallBook)->Release();
}
TARV_BENCHMARK(BM_GetSprRelease);

void BM_Load40ColumnBook(benchmark::State &state) {
    installation();
    for (auto _ : state) {
        ResetAllSpr();
        GetSpr(WideBook)->Release();
    }
}
TARV_BENCHMARK(BM_Load40ColumnBook)->Unit(benchmark::kMillisecond);

void BM_SaveWithTwoNodesAndExport(benchmark::State &state) {
    Installation &inst = installation();
    inst.prefillExport(int(state.range(0)));
    PSpr *spr = GetSpr(SmallBook, "1=1");
    int n = 0;
    for (auto _ : state) {
        spr->DataSet().edit();
        spr->DataSet().setValue("N", ++n);
        spr->Save();
        DM->OSMain.commit();
    }
    spr->Release();
}
TARV_BENCHMARK(BM_SaveWithTwoNodesAndExport)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

// What a save runs, as plain statements: the row's update and one gate-buffer row per node.
void BM_RawUpdateAndInserts(benchmark::State &state) {
    installation();
    db::Query update(DM->OSMain, "update TARV.small set N = :N, VERSIONREC = VERSIONREC + 1 "
                                 "where ID = 1");
    db::Query insert(DM->OSMain, "insert into TARV.gbuf (IO, ID_NODE, ISKVI, SEKVI, VARLEN) "
                                 "values (1, :NODE, 4, 10, :V)");
    int n = 0;
    for (auto _ : state) {
        update.bind("N", ++n);
        update.execute();
        for (int node : {1, 2}) {
            insert.bind("NODE", node);
            insert.bind("V",
                        QStringLiteral("4       10       35        2       170       15    2AB"));
            insert.execute();
        }
        DM->OSMain.commit();
    }
}
TARV_BENCHMARK(BM_RawUpdateAndInserts)->Unit(benchmark::kMillisecond);

// The list in choose mode positioned on the last row by its key; the user confirms at once.
// held_mb: the heap the open book holds after the choice (its rows stay for the caller).
void BM_ChooseLastOf100000(benchmark::State &state) {
    installation();
    double held = 0;
    for (auto _ : state) {
        const double before = heapInUseMb();
        PSpr *spr = GetSpr(BigBook);
        QTimer::singleShot(0, [] {
            if (auto *grid = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                grid->accept();
        });
        const bool chosen = ChooseSprRecordAt("ID", BigRows, spr);
        if (!chosen || spr->DataSet().value("ID").toInt() != BigRows)
            state.SkipWithError("the last row was not chosen");
        held = std::max(held, heapInUseMb() - before);
        spr->Release();
    }
    state.counters["held_mb"] = held;
    state.counters["rss_mb"] = BenchRssMb();
}
TARV_BENCHMARK(BM_ChooseLastOf100000)->Unit(benchmark::kMillisecond);

// The book's own query read whole by a bare data set: the time and memory of its row cache.
void BM_DataSetReadsTheBook(benchmark::State &state) {
    installation();
    PSpr *spr = GetSpr(BigBook);
    const QString sql = spr->SqlText;
    spr->Release();
    double held = 0;
    for (auto _ : state) {
        const double before = heapInUseMb();
        db::DataSet ds(DM->OSMain);
        ds.setSql(sql);
        ds.open();
        ds.fetchAll();
        if (ds.fetchedRows() != BigRows)
            state.SkipWithError("the book was not read whole");
        held = std::max(held, heapInUseMb() - before);
    }
    state.counters["held_mb"] = held;
}
TARV_BENCHMARK(BM_DataSetReadsTheBook)->Unit(benchmark::kMillisecond);

// The rows of the book read by a plain select, every value.
void BM_RawSelectOf100000(benchmark::State &state) {
    installation();
    for (auto _ : state) {
        db::Query q(DM->OSMain, "select ID, CODE, NAME, VERSIONREC from TARV.big order by ID");
        q.execute();
        qint64 sum = 0;
        while (q.next())
            sum += q.field(0).toLongLong() + q.field(1).toString().size() +
                   q.field(2).toString().size() + q.field(3).toLongLong();
        benchmark::DoNotOptimize(sum);
    }
}
TARV_BENCHMARK(BM_RawSelectOf100000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true); // the list's layout is not kept for the user
    NOFERROWIN = true; // the first administrator of an empty registry may read every book
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
