// The user's next step over 10 000 marked rows of a list (the mass route: the rows into
// TMP_STEPDOC and one MassChangeState) against a raw history INSERT plus UPDATE of the same rows,
// and the visa analysis of the same 10 000 documents (a prohibition, a visa, and documents no
// rule touches) against the same writes in set statements, on the lane's backend
// (TARV_TEST_BACKEND).
#include "core/core.h"
#include "db/dataset.h"
#include "db/packages.h"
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
    // The visa analysis: its target states and its two visa types.
    qint64 visaYes = 0, visaNo = 0, visaOk = 0, prohibition = 0, visa = 0;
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
        // The documents are not signed: their form keeps no signatures, as in the steps' tests,
        // so that the steps move them without a signature check.
        db::Query(DM->OSMain)
            .execute(QStringLiteral("update %1.NFORM set TABSIGN = null where ID_NFORM = "
                                    "(select min(ID_NFORM) from %1.NFORM)")
                         .arg(DM->OSMain.schema()));
        from = scalar("select ID_SSTATE from %1.SSTATE where CODE = 1");
        to = scalar("select ID_SSTATE from %1.SSTATE where CODE = 2");
        visaOk = to;
        visaYes = scalar("select ID_SSTATE from %1.SSTATE where CODE = 4");
        visaNo = scalar("select ID_SSTATE from %1.SSTATE where CODE = 9");
        prohibition = visaType(1, "AMOUNT > 9900");
        visa = visaType(0, "AMOUNT > 5000");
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

    // A visa type of the kind (1 a prohibition) with one rule.
    qint64 visaType(int kind, const char *rule) {
        const QString S = DM->OSMain.schema();
        db::Query q(
            DM->OSMain,
            QStringLiteral("insert into %1.NVTYP (TYP, TEXT, ISBLK) values (:K, :R, 0)").arg(S));
        q.bind(QStringLiteral("K"), kind);
        q.bind(QStringLiteral("R"), QString::fromLatin1(rule));
        q.execute();
        const qint64 id = scalar("select max(ID_NVTYP) from %1.NVTYP");
        q.setSql(QStringLiteral("insert into %1.NVRUL (ID_NVTYP, TEXT, ISBLK, RULES) values (:T, "
                                ":R, 0, :R)")
                     .arg(S));
        q.bind(QStringLiteral("T"), id);
        q.bind(QStringLiteral("R"), QString::fromLatin1(rule));
        q.execute();
        DM->OSMain.commit();
        return id;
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
        q.execute(QStringLiteral("delete from %1.VISA").arg(DM->OSMain.schema()));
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

void BM_VisaAnalysis(benchmark::State &state) {
    Env &e = env();
    for (auto _ : state) {
        state.PauseTiming();
        e.reset();
        state.ResumeTiming();
        db::Packages::call(DM->OSMain, QStringLiteral("QVT_STEPS.VS_STEPVISAANALYSIS"),
                           {{QStringLiteral("P_FROM"), e.from},
                            {QStringLiteral("P_YES"), e.visaYes},
                            {QStringLiteral("P_NO"), e.visaNo},
                            {QStringLiteral("P_OK"), e.visaOk}});
        DM->OSMain.commit();
    }
    if (e.scalar("select count(*) from %1.PAYHST") != Documents ||
        e.scalar("select count(*) from %1.VISA") != 4900)
        state.SkipWithError("not every document analysed once");
    state.SetItemsProcessed(state.iterations() * Documents);
}

// The analysis's writes with its two rules written as SQL: the open visas, the history rows and
// the moves.
void BM_RawVisaAnalysis(benchmark::State &state) {
    Env &e = env();
    db::Session &s = DM->OSMain;
    const QString S = s.schema();
    const QString target = QStringLiteral("case when AMOUNT > 9900 then :NO when AMOUNT > 5000 "
                                          "then :YES else :OK end");
    const auto bindTargets = [&e](db::Query &q) {
        q.bind(QStringLiteral("NO"), e.visaNo);
        q.bind(QStringLiteral("YES"), e.visaYes);
        q.bind(QStringLiteral("OK"), e.visaOk);
        q.bind(QStringLiteral("S"), e.from);
    };
    for (auto _ : state) {
        state.PauseTiming();
        e.reset();
        state.ResumeTiming();
        db::Query q(s, QStringLiteral("insert into %1.VISA (ID_PAYM, ID_NVTYP, STATE) select "
                                      "ID_PAYM, :T, 0 from %1.PAYM where ID_SSTATE = :S and "
                                      "AMOUNT > 5000 and not AMOUNT > 9900")
                           .arg(S));
        q.bind(QStringLiteral("T"), e.visa);
        q.bind(QStringLiteral("S"), e.from);
        q.execute();
        q.setSql(QStringLiteral("insert into %1.PAYHST (ID_PAYM, ID_SSTATE, SYSTEMDATE) select "
                                "ID_PAYM, %2, :D from %1.PAYM where ID_SSTATE = :S")
                     .arg(S, target));
        bindTargets(q);
        q.bind(QStringLiteral("D"), QDateTime::currentDateTime());
        q.execute();
        q.setSql(QStringLiteral("update %1.PAYM set ID_SSTATE = %2, VERSIONREC = VERSIONREC + 1 "
                                "where ID_SSTATE = :S")
                     .arg(S, target));
        bindTargets(q);
        q.execute();
        s.commit();
    }
    state.SetItemsProcessed(state.iterations() * Documents);
}

BENCHMARK(BM_UserMassNext)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawUpdateAndHistory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VisaAnalysis)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawVisaAnalysis)->Unit(benchmark::kMillisecond)->Iterations(3);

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
