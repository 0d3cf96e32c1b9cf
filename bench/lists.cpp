// The document lists over 1 000 000 demo documents on SQLite: a state list's first rows and its
// memory beside the raw SELECT of that page, and the documents-present monitor's refresh beside
// a raw count of the state's payments.
#include "benchutil.h"
#include "core/datamodule.h"
#include "db/dataset.h"
#include "db/query.h"
#include "db/session.h"
#include "documents/alldoc.h"
#include "documents/documents.h"
#include "documents/frhotinf.h"
#include "server/server.h"
#include "steps/steps.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <sqlite3.h>

namespace {

// The demo installation on the shared session, its state list item and the monitor's choice.
struct Demo {
    QTemporaryDir dir;
    QString file;
    TDM dm;
    int controlItem = 0;
    int controlState = 0;

    Demo() {
        file = dir.path() + QStringLiteral("/bench.db");
        db::Session &s = DM->OSMain;
        s.open(file, QStringLiteral("TARV"));
        server::registerPackages();
        RegisterDocumentSteps();
        server::installSchema(s);
        server::DemoOptions o;
        o.installDir = dir.path();
        o.adminPassword = QStringLiteral("Bench-1234");
        o.documents = BenchDocumentCount();
        QElapsedTimer t;
        t.start();
        server::createDemo(s, o);
        s.commit();
        std::fprintf(stderr, "demo of %d documents made in %lld ms\n", BenchDocumentCount(),
                     t.elapsed());
        db::Query q(s);
        controlItem = q.scalar(QStringLiteral("select ID_NMENU from NMENU where MENUNAME = "
                                              "'Документы на контроле'"))
                          .toInt();
        controlState = q.scalar(QStringLiteral("select ID_SSTATE from NMENU_PARAMLIST where "
                                               "ID_NMENU = %1")
                                    .arg(controlItem))
                           .toInt();
        // The monitor watches every list item of the demo (no user signed in).
        q.execute(QStringLiteral("insert into SETUPU (ID_NMENU, CODE, NAME) select ID_NMENU, 1, "
                                 "'bench' from NMENU_PARAMLIST where coalesce(ID_SSTATE, 0) <> 0"));
        s.commit();
        q.execute(QStringLiteral("ANALYZE ") + s.schema());
        s.commit();
    }
};

Demo &demo() {
    static Demo d;
    return d;
}

TfrmAllDoc *shownList() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *l = qobject_cast<TfrmAllDoc *>(w); l && l->isVisible())
            return l;
    return nullptr;
}

QWidget *shownMonitor() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == QStringLiteral("Наличие документов"))
            return w;
    return nullptr;
}

// The state list window opened from its menu item until its first rows show.
void BM_StateListFirstRows(benchmark::State &state) {
    Demo &d = demo();
    for (auto _ : state) {
        const double before = BenchRssMb();
        ShowAllDocList(0, d.controlItem);
        QApplication::processEvents();
        TfrmAllDoc *list = shownList();
        if (!list) {
            state.SkipWithError("no list window");
            return;
        }
        state.counters["fetched"] = list->tbPay->fetchedRows();
        state.counters["rss_mb"] = BenchRssMb();
        state.counters["list_mb"] = BenchRssMb() - before;
        state.PauseTiming();
        delete list;
        ReleaseAllDocs();
        state.ResumeTiming();
    }
}

// The same list's page read by sqlite3 with the list's own text: every value of the rows the
// list fetched first.
void BM_RawStatePage(benchmark::State &state) {
    Demo &d = demo();
    ShowAllDocList(0, d.controlItem);
    TfrmAllDoc *list = shownList();
    if (!list) {
        state.SkipWithError("no list window");
        return;
    }
    QString text = list->tbPay->sql();
    const int page = list->tbPay->fetchedRows();
    text.replace(QStringLiteral(":State"), QStringLiteral("?1"));
    delete list;
    ReleaseAllDocs();
    sqlite3 *raw = nullptr;
    sqlite3_open_v2(QFile::encodeName(d.file).constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const QByteArray sql = text.toUtf8();
    for (auto _ : state) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(raw, sql.constData(), -1, &st, nullptr) != SQLITE_OK) {
            state.SkipWithError(sqlite3_errmsg(raw));
            break;
        }
        sqlite3_bind_int(st, 1, d.controlState);
        int n = 0;
        while (n < page && sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(st); ++c)
                benchmark::DoNotOptimize(sqlite3_column_text(st, c));
            ++n;
        }
        sqlite3_finalize(st);
        state.counters["fetched"] = n;
    }
    sqlite3_close(raw);
}

// One refresh of the open monitor (its timer's work): every watched state counted again.
void BM_MonitorRefresh(benchmark::State &state) {
    demo();
    ShowDocPresenceMonitor();
    QWidget *monitor = shownMonitor();
    if (!monitor) {
        state.SkipWithError("no monitor window");
        return;
    }
    auto *grid = monitor->findChild<TFGrid *>();
    for (auto _ : state) {
        grid->dataSet()->refresh();
        state.counters["rows"] = grid->dataSet()->fetchedRows();
    }
    monitor->close();
    QApplication::processEvents();
}

// The raw count of the payments of each watched state, one subquery per item as the monitor's.
void BM_RawMonitorCount(benchmark::State &state) {
    Demo &d = demo();
    sqlite3 *raw = nullptr;
    sqlite3_open_v2(QFile::encodeName(d.file).constData(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const char *sql = "select (select count(*) from PAYM p where p.ID_SSTATE = l.ID_SSTATE) "
                      "from SETUPU u, NMENU_PARAMLIST l where l.ID_NMENU = u.ID_NMENU";
    for (auto _ : state) {
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(raw, sql, -1, &st, nullptr);
        qint64 total = 0;
        while (sqlite3_step(st) == SQLITE_ROW)
            total += sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        state.counters["counted"] = double(total);
    }
    sqlite3_close(raw);
}

} // namespace

TARV_BENCHMARK(BM_RawStatePage)->Unit(benchmark::kMillisecond);
TARV_BENCHMARK(BM_StateListFirstRows)->Unit(benchmark::kMillisecond)->Iterations(5);
TARV_BENCHMARK(BM_RawMonitorCount)->Unit(benchmark::kMillisecond);
TARV_BENCHMARK(BM_MonitorRefresh)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    demo();
    std::fprintf(stderr, "rss after making the demo: %.0f MB\n", BenchRssMb());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ReleaseAllDocs();
    DM->OSMain.close();
    return 0;
}
