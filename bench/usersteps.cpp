// The user's next step over 10 000 marked rows of a list (the mass route: one insert per row
// into TMP_STEPDOC and one MassChangeState) against a raw history INSERT plus UPDATE of the same
// rows, on the lane's backend (TARV_TEST_BACKEND).
#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"
#include "forms/forms.h"
#include "server/server.h"
#include "steps/steps.h"
#include "testdb.h"

#include <QApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <memory>

namespace {

constexpr int Documents = 10000;

struct Env {
    testdb::TestDatabase database;
    QTemporaryDir home;
    TDM dm;
    qint64 from = 0, to = 0;
    ParamList params;
    TFGrid grid;
    db::DataSet *list = nullptr;

    Env() {
        server::registerPackages();
        LOGSDIR = home.path() + QLatin1Char('/');
        NOFERROWIN = true;
        FIELDVERSION = QStringLiteral("VERSIONREC");
        CurrentUserId = QStringLiteral("admin");
        DM->OSMain.open(database.database(), database.schema());
        server::installSchema(DM->OSMain);
        server::DemoOptions o;
        o.installDir = home.path();
        o.adminPassword = QStringLiteral("pw");
        server::createDemo(DM->OSMain, o);
        from = scalar("select ID_SSTATE from %1.SSTATE where CODE = 1");
        to = scalar("select ID_SSTATE from %1.SSTATE where CODE = 2");
        db::Query q(
            DM->OSMain,
            QStringLiteral("insert into %1.PAYM (ID_NFORM, ID_SSTATE, CURRSTATEDATE, NODEID, "
                           "NODEPAYMENTID, AMOUNT, PRIORITY) with recursive g(i) as "
                           "(select cast(1 as bigint) union all select i + 1 from g where "
                           "i < :N) select (select min(ID_NFORM) from %1.NFORM), :S, :D, 1, "
                           "i, i, 1 from g")
                .arg(DM->OSMain.schema()));
        q.bind(QStringLiteral("N"), Documents);
        q.bind(QStringLiteral("S"), from);
        q.bind(QStringLiteral("D"), QDateTime(QDate(2026, 12, 1), QTime(9, 0)));
        q.execute();
        DM->OSMain.commit();
        params.ID_SSTATE = int(from);
        params.ID_SSTATENEXT = int(to);
        list = new db::DataSet(DM->OSMain, &grid);
        list->setApplyHook([](db::DataSet::ApplyAction) {});
        list->setSql(QStringLiteral("select p.ID_PAYM, p.VERSIONREC, p.ID_NFORM from %1.PAYM p "
                                    "where p.ID_SSTATE = :S order by p.ID_PAYM")
                         .arg(DM->OSMain.schema()));
        list->params().bind(QStringLiteral("S"), from);
        list->open();
        grid.setDataSet(list);
        grid.dbGrid()->setMultiSelect(true);
        forms::SetBoxHook(
            [](const QString &, const QString &, int) { return int(forms::AnswerYes); });
    }

    qint64 scalar(const char *sql) {
        db::Query q(DM->OSMain);
        return q.scalar(QString::fromLatin1(sql).arg(DM->OSMain.schema())).toLongLong();
    }
    void reset() {
        db::Query q(DM->OSMain,
                    QStringLiteral("update %1.PAYM set ID_SSTATE = :S").arg(DM->OSMain.schema()));
        q.bind(QStringLiteral("S"), from);
        q.execute();
        q.execute(QStringLiteral("delete from %1.PAYHST").arg(DM->OSMain.schema()));
        DM->OSMain.commit();
        list->refresh();
        list->fetchAll();
        grid.dbGrid()->selectAll();
    }
};

std::unique_ptr<Env> Instance;

Env &env() {
    if (!Instance)
        Instance = std::make_unique<Env>();
    return *Instance;
}

void BM_UserMassNext(benchmark::State &state) {
    Env &e = env();
    for (auto _ : state) {
        state.PauseTiming();
        e.reset();
        if (e.grid.dbGrid()->markedRows().size() != Documents)
            state.SkipWithError("not every row marked");
        state.ResumeTiming();
        StepNextGroup(QStringLiteral("ID_PAYM"), *e.list, e.grid.dbGrid(),
                      QStringLiteral("Провести"), e.params);
    }
    if (e.scalar("select count(*) from %1.PAYHST") != Documents)
        state.SkipWithError("not every document moved once");
    state.SetItemsProcessed(state.iterations() * Documents);
}

void BM_RawUpdateAndHistory(benchmark::State &state) {
    Env &e = env();
    db::Session &s = DM->OSMain;
    const QString S = s.schema();
    for (auto _ : state) {
        state.PauseTiming();
        e.reset();
        state.ResumeTiming();
        db::Query q(s, QStringLiteral("insert into %1.PAYHST (ID_PAYM, ID_SSTATE, SYSTEMDATE) "
                                      "select ID_PAYM, :T, :D from %1.PAYM where ID_SSTATE = :S")
                           .arg(S));
        q.bind(QStringLiteral("T"), e.to);
        q.bind(QStringLiteral("D"), QDateTime::currentDateTime());
        q.bind(QStringLiteral("S"), e.from);
        q.execute();
        q.setSql(QStringLiteral("update %1.PAYM set ID_SSTATE = :T, VERSIONREC = VERSIONREC + 1 "
                                "where ID_SSTATE = :S")
                     .arg(S));
        q.bind(QStringLiteral("T"), e.to);
        q.bind(QStringLiteral("S"), e.from);
        q.execute();
        s.commit();
    }
    state.SetItemsProcessed(state.iterations() * Documents);
}

BENCHMARK(BM_UserMassNext)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawUpdateAndHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The list and its grid go before the application object.
    Instance.reset();
    return 0;
}
