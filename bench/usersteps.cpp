// The user's next step over 10 000 marked rows of a list (the mass route: the rows into
// TMP_STEPDOC and one MassChangeState) against a raw history INSERT plus UPDATE of the same rows,
// and the visa analysis of the same 10 000 documents (a prohibition, a visa, and documents no
// rule touches) against the same writes in set statements, on the lane's backend
// (TARV_TEST_BACKEND), the administrator signed on and granted both visa types. These run on a
// form that keeps no signatures.
// Then the same 10 000 payments of the installer's payment form, every one signed with the OpenSSL
// plug-in: the user's next step and the user's group visa each beside a peer that writes the same
// rows and history in set statements and checks each document's signature with the plug-in over
// the same bytes. Program and peer take turns, repetition by repetition; the medians and minima of
// both, wall and the process's CPU, and the statements and round trips per document of one more run
// of the program, are reported as counters.
#include "benchutil.h"
#include "core/core.h"
#include "core/messages.h"
#include "db/dataset.h"
#include "db/packages.h"
#include "db/query.h"
#include "documents/documents.h"
#include "forms/forms.h"
#include "platformtest.h"
#include "server/server.h"
#include "shell/frlogin.h"
#include "shell/maincnt.h"
#include "steps/steps.h"
#include "testdb.h"

#include <QApplication>
#include <QHash>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int Documents = 10000;
// Repetitions of each program-and-peer pair: TARV_BENCH_TURNS, else 5.
const int Turns = BenchTurns(5);

struct Env {
    const bool signedForm;
    testdb::TestDatabase database;
    QTemporaryDir home;
    TDM dm;
    qint64 form = 0;
    qint64 from = 0, to = 0;
    // The visa analysis: its target states and its two visa types.
    qint64 visaYes = 0, visaNo = 0, visaOk = 0, prohibition = 0, visa = 0;
    ParamList params;
    TFGrid grid;
    db::DataSet *list = nullptr;
    // The signed form: its signature type and each document's signed bytes.
    int signType = 0;
    QHash<qint64, QByteArray> signedBytes;
    QString error;

    explicit Env(bool signedForm) : signedForm(signedForm) {
        server::registerPackages();
        LOGSDIR = home.path() + QLatin1Char('/');
        NOFERROWIN = true;
        FIELDVERSION = QStringLiteral("VERSIONREC");
        DM->OSMain.open(database.database(), database.schema());
        server::installSchema(DM->OSMain);
        server::DemoOptions o;
        o.installDir = home.path();
        o.adminPassword = QStringLiteral("pw");
        server::createDemo(DM->OSMain, o);
        // The administrator signs on as a batch start of the program signs its user on (/L, /P)
        // and his sessions work for him: the visas are his, of the types granted to him below.
        BatchSignIn = true;
        BatchLogin = QStringLiteral("admin");
        BatchPassword = QStringLiteral("pw");
        if (!LoginUser(DM->OSMain) || CurrentUserId != BatchLogin) {
            error = QStringLiteral("the administrator is not signed on");
            return;
        }
        SetUserContext();
        form = scalar("select ID_NFORM from %1.NFORM where CODE = 1");
        // Unsigned: no form keeps signatures, as in the steps' tests, so that the steps move the
        // documents without a signature check. A payment form takes its signature table from the
        // base form of payments above it, so that form's table goes too.
        if (!signedForm)
            db::Query(DM->OSMain)
                .execute(
                    QStringLiteral("update %1.NFORM set TABSIGN = null").arg(DM->OSMain.schema()));
        from = scalar("select ID_SSTATE from %1.SSTATE where CODE = 1");
        to = scalar("select ID_SSTATE from %1.SSTATE where CODE = 2");
        visaOk = to;
        visaYes = scalar("select ID_SSTATE from %1.SSTATE where CODE = 4");
        visaNo = scalar("select ID_SSTATE from %1.SSTATE where CODE = 9");
        prohibition = visaType(1, "AMOUNT > 9900");
        visa = visaType(0, "AMOUNT > 5000");
        // Numbers far from the demo's own payments: no document is a copy of another.
        db::Query q(
            DM->OSMain,
            QStringLiteral("insert into %1.PAYM (ID_NFORM, ID_SSTATE, CURRSTATEDATE, NODEID, "
                           "NODEPAYMENTID, AMOUNT, PRIORITY) with recursive g(i) as "
                           "(select cast(1 as bigint) union all select i + 1 from g where "
                           "i < :N) select :F, :S, :D, 1, 100000 + i, i, 1 from g")
                .arg(DM->OSMain.schema()));
        q.bind(QStringLiteral("N"), Documents);
        q.bind(QStringLiteral("F"), form);
        q.bind(QStringLiteral("S"), from);
        q.bind(QStringLiteral("D"), QDateTime(QDate(2026, 12, 1), QTime(9, 0)));
        q.execute();
        DM->OSMain.commit();
        if (signedForm)
            signEveryDocument();
        params.ID_SSTATE = int(from);
        params.ID_SSTATENEXT = int(to);
        list = new db::DataSet(DM->OSMain, &grid);
        list->setApplyHook([](db::DataSet::ApplyAction) {});
        list->setSql(QStringLiteral("select p.ID_PAYM, p.VERSIONREC, p.ID_NFORM from %1.PAYM p "
                                    "where p.ID_SSTATE = :S and p.NODEPAYMENTID > 100000 order "
                                    "by p.ID_PAYM")
                         .arg(DM->OSMain.schema()));
        list->params().bind(QStringLiteral("S"), from);
        list->open();
        grid.setDataSet(list);
        grid.dbGrid()->setMultiSelect(true);
        forms::SetBoxHook(
            [](const QString &, const QString &, int) { return int(forms::AnswerYes); });
    }
    ~Env() {
        ReleaseAllDocs();
        for (const auto &p : CryptPlugins)
            p->SignOut();
    }

    // The installation's plug-in signs with the test key store's key, which NSIGN permits for
    // the payments' first signature on their node; every document is signed by the program.
    void signEveryDocument() {
        NEEDCHKSGN = true;
        db::Query q(DM->OSMain);
        const int plugin =
            int(scalar("select ID_SCRYPTOSYS from %1.SCRYPTOSYS where MODULE = 'C_OPENSSL'"));
        signType = int(scalar("select ID_SSIGN from %1.SSIGN where CODE = 1"));
        keyStoreDirectory();
        PLUGINDIR = QStringLiteral(TARV_PLUGIN_DIR "/");
        LoadCryptoPluginRows(
            {{plugin, 1, 1, QStringLiteral("C_OPENSSL"), QStringLiteral("C_OPENSSL")}});
        BatchCryptoUser = QStringLiteral("alice");
        BatchCryptoPassword = AlicePassword;
        BatchSignIn = true;
        if (!ActiveCryptPlugin || !InitCryptPlugin(ActiveCryptPlugin, true)) {
            error = QStringLiteral("plug-in not signed in");
            return;
        }
        q.setSql(QStringLiteral("insert into %1.NSIGN (KEYID, ID_SSIGN, ID_SCRYPTOSYS, NODEID) "
                                "values ('alice', :T, :P, 1)")
                     .arg(DM->OSMain.schema()));
        q.bind(QStringLiteral("T"), signType);
        q.bind(QStringLiteral("P"), plugin);
        q.execute();
        DM->OSMain.commit();
        std::vector<qint64> ids;
        q.execute(QStringLiteral("select ID_PAYM from %1.PAYM where NODEPAYMENTID > 100000 order "
                                 "by ID_PAYM")
                      .arg(DM->OSMain.schema()));
        while (q.next())
            ids.push_back(q.field(0).toLongLong());
        TDoc *doc = AcquireDoc(int(form), 0, 0);
        for (size_t i = 0; i < ids.size(); ++i) {
            if (!doc->Open(ids[i], 0) || !doc->SetSign(signType, 0, nullptr, false)) {
                error = doc->LastError;
                break;
            }
            const char *data = nullptr;
            const qint32 length = doc->GetSignBuffer(&data);
            signedBytes.insert(ids[i], QByteArray(data, length));
            if (i % 1000 == 999)
                DM->OSMain.commit();
        }
        doc->DataSet->close();
        doc->InUse = false;
        DM->OSMain.commit();
    }

    // A visa type of the kind (1 a prohibition) with one rule, granted to the signed-on user by
    // the row the users' rights window writes for a ticked visa type (no call outside the window
    // grants one).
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
        q.setSql(
            QStringLiteral("insert into %1.UVISA (USERNICK, ID_NVTYP, KIND) values (:U, :T, 0)")
                .arg(S));
        q.bind(QStringLiteral("U"), CurrentUserId);
        q.bind(QStringLiteral("T"), id);
        q.execute();
        DM->OSMain.commit();
        return id;
    }

    qint64 scalar(const char *sql) {
        db::Query q(DM->OSMain);
        return q.scalar(QString::fromLatin1(sql).arg(DM->OSMain.schema())).toLongLong();
    }
    // Every document in the state (with an open visa of the visa type when it is the visa's
    // state), no history, the list read again and every row marked.
    void reset(qint64 state = 0) {
        if (state == 0)
            state = from;
        const QString S = DM->OSMain.schema();
        db::Query q(DM->OSMain, QStringLiteral("update %1.PAYM set ID_SSTATE = :S where "
                                               "NODEPAYMENTID > 100000")
                                    .arg(S));
        q.bind(QStringLiteral("S"), state);
        q.execute();
        q.execute(QStringLiteral("delete from %1.PAYHST").arg(S));
        q.execute(QStringLiteral("delete from %1.VISA").arg(S));
        if (state == visaYes) {
            q.setSql(QStringLiteral("insert into %1.VISA (ID_PAYM, ID_NVTYP, STATE) select "
                                    "ID_PAYM, :T, 0 from %1.PAYM where NODEPAYMENTID > 100000")
                         .arg(S));
            q.bind(QStringLiteral("T"), visa);
            q.execute();
        }
        DM->OSMain.commit();
        list->params().bind(QStringLiteral("S"), state);
        list->refresh();
        list->fetchAll();
        grid.dbGrid()->selectAll();
    }
};

std::unique_ptr<Env> Instance;

Env &env(bool signedForm = false) {
    if (!Instance || Instance->signedForm != signedForm) {
        Instance.reset();
        Instance = std::make_unique<Env>(signedForm);
    }
    return *Instance;
}

// The environment of the form, or null (the benchmark skipped with the reason) when it could not
// be made.
Env *ready(benchmark::State &state, bool signedForm = false) {
    Env &e = env(signedForm);
    if (e.error.isEmpty())
        return &e;
    state.SkipWithError(e.error.toUtf8().constData());
    return nullptr;
}

void BM_UserMassNext(benchmark::State &state) {
    Env *made = ready(state);
    if (!made)
        return;
    Env &e = *made;
    for (auto _ : state) {
        state.PauseTiming();
        e.reset();
        if (e.grid.dbGrid()->markedRows().size() != Documents)
            state.SkipWithError("not every row marked");
        state.ResumeTiming();
        StepNextGroup(e.grid, QStringLiteral("ID_PAYM"), *e.list, e.grid.dbGrid(),
                      QStringLiteral("Провести"), e.params);
    }
    if (e.scalar("select count(*) from %1.PAYHST") != Documents)
        state.SkipWithError("not every document moved once");
    state.SetItemsProcessed(state.iterations() * Documents);
}

// The history rows and the moves of the documents in the state, each as one statement.
void rawUpdateAndHistory(Env &e, qint64 target) {
    db::Session &s = DM->OSMain;
    const QString S = s.schema();
    db::Query q(s, QStringLiteral("insert into %1.PAYHST (ID_PAYM, ID_SSTATE, SYSTEMDATE) "
                                  "select ID_PAYM, :T, :D from %1.PAYM where ID_SSTATE = :S and "
                                  "NODEPAYMENTID > 100000")
                       .arg(S));
    q.bind(QStringLiteral("T"), target);
    q.bind(QStringLiteral("D"), QDateTime::currentDateTime());
    q.bind(QStringLiteral("S"), e.list->params().bindValue(QStringLiteral("S")));
    q.execute();
    q.setSql(QStringLiteral("update %1.PAYM set ID_SSTATE = :T, VERSIONREC = VERSIONREC + 1 "
                            "where ID_SSTATE = :S and NODEPAYMENTID > 100000")
                 .arg(S));
    q.bind(QStringLiteral("T"), target);
    q.bind(QStringLiteral("S"), e.list->params().bindValue(QStringLiteral("S")));
    q.execute();
}

void BM_RawUpdateAndHistory(benchmark::State &state) {
    Env *made = ready(state);
    if (!made)
        return;
    Env &e = *made;
    for (auto _ : state) {
        state.PauseTiming();
        e.reset();
        state.ResumeTiming();
        rawUpdateAndHistory(e, e.to);
        DM->OSMain.commit();
    }
    state.SetItemsProcessed(state.iterations() * Documents);
}

void BM_VisaAnalysis(benchmark::State &state) {
    Env *made = ready(state);
    if (!made)
        return;
    Env &e = *made;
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
    Env *made = ready(state);
    if (!made)
        return;
    Env &e = *made;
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

TARV_BENCHMARK(BM_UserMassNext)->Unit(benchmark::kMillisecond)->Iterations(3);
TARV_BENCHMARK(BM_RawUpdateAndHistory)->Unit(benchmark::kMillisecond)->Iterations(3);
TARV_BENCHMARK(BM_VisaAnalysis)->Unit(benchmark::kMillisecond)->Iterations(3);
TARV_BENCHMARK(BM_RawVisaAnalysis)->Unit(benchmark::kMillisecond)->Iterations(3);

// The peer's check: the stored signature of every document in the state read by one statement,
// each checked by the plug-in over the document's signed bytes. False when one does not verify.
bool peerChecks(Env &e) {
    CryptPlugin &p = *ActiveCryptPlugin;
    db::Query q(DM->OSMain, QStringLiteral("select g.ID_PAYM, g.SIGN, g.KEYID from %1.SIGN g join "
                                           "%1.PAYM p on p.ID_PAYM = g.ID_PAYM where "
                                           "p.ID_SSTATE = :S and p.NODEPAYMENTID > 100000 and "
                                           "g.ID_SSIGN = :T")
                                .arg(DM->OSMain.schema()));
    q.bind(QStringLiteral("S"), e.list->params().bindValue(QStringLiteral("S")));
    q.bind(QStringLiteral("T"), e.signType);
    q.execute();
    int checked = 0;
    CryptPluginLock guard(p);
    while (q.next()) {
        const QByteArray &bytes = e.signedBytes[q.field(0).toLongLong()];
        const QByteArray signature = q.field(1).toByteArray();
        const QByteArray key = q.field(2).toString().toLatin1();
        auto length = int32_t(signature.size());
        if (p.CryptCheck(bytes.constData(), int32_t(bytes.size()), signature.constData(), &length,
                         key.constData()) != 0)
            return false;
        ++checked;
    }
    return checked == Documents;
}

// Counts the statements of the main session, and those that waited for the server's answer.
struct StatementCount {
    qint64 statements = 0, roundTrips = 0;
    StatementCount() {
        DM->OSMain.setTraceHook([this](const db::TraceEvent &t) {
            ++statements;
            // A write sent ahead answers later, with the next statement that waits: it is
            // traced before its rows are known.
            const QString verb = t.sql.trimmed().section(QLatin1Char(' '), 0, 0).toLower();
            const bool write = verb == QLatin1String("insert") || verb == QLatin1String("update") ||
                               verb == QLatin1String("delete");
            if (!(write && t.rowsAffected == -1 && t.error.isEmpty()))
                ++roundTrips;
        });
    }
    ~StatementCount() { DM->OSMain.setTraceHook({}); }
};

// Program and peer in turns from the same starting rows (the program first in even turns), then
// one more run of the program counted statement by statement. The iteration time is the
// program's.
void runPair(benchmark::State &state, qint64 startState, const std::function<void()> &program,
             const std::function<bool()> &peer, const char *moved) {
    Env &e = env(true);
    if (!e.error.isEmpty())
        return state.SkipWithError(e.error.toUtf8().constData());
    BenchSide programSide, peerSide;
    const auto ready = [&] {
        e.reset(startState);
        return e.grid.dbGrid()->markedRows().size() == Documents;
    };
    const auto check = [&](const char *what) {
        if (e.scalar(moved) != Documents)
            state.SkipWithError(what);
    };
    int turn = 0;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            if (!ready())
                return state.SkipWithError("not every row marked");
            if ((side == 0) == (turn % 2 == 0)) {
                programSide.run(program);
                state.SetIterationTime(programSide.wallMs.back() / 1000);
                check("the program did not move every document");
            } else {
                bool verified = false;
                peerSide.run([&] { verified = peer(); });
                if (!verified)
                    return state.SkipWithError("the peer's check refused a signature");
                check("the peer did not move every document");
            }
        }
        ++turn;
    }
    if (!ready())
        return state.SkipWithError("not every row marked");
    qint64 statements = 0, roundTrips = 0;
    {
        StatementCount count;
        program();
        statements = count.statements;
        roundTrips = count.roundTrips;
    }
    check("the counted run did not move every document");
    BenchReportPair(state, programSide, peerSide);
    state.counters["statements_per_doc"] = double(statements) / Documents;
    state.counters["round_trips_per_doc"] = double(roundTrips) / Documents;
    state.SetItemsProcessed(state.iterations() * Documents);
}

// The user's "Провести" over every row of the signed list, beside the peer: the plug-in's check
// of each signature, the history and the moves. The peer is lean: it moves the documents in
// the state by two set statements, where the program moves the marked rows through TMP_STEPDOC
// and checks in the move's transaction the signatures of each as that transaction reads it.
void BM_SignedUserNextAndPeer(benchmark::State &state) {
    Env &e = env(true);
    runPair(
        state, e.from,
        [&e] {
            StepNextGroup(e.grid, QStringLiteral("ID_PAYM"), *e.list, e.grid.dbGrid(),
                          QStringLiteral("Провести"), e.params);
        },
        [&e] {
            const bool verified = peerChecks(e);
            rawUpdateAndHistory(e, e.to);
            DM->OSMain.commit();
            return verified;
        },
        "select count(*) from %1.PAYHST");
}

// The user's group visa ("Визировать") over every row of the signed list in "На визировании",
// beside the peer: the plug-in's check of each signature, the visas closed, the history and the
// moves. The peer is lean: it asks neither whether the user still holds the visa type nor each
// document's version and open visas, which the program checks in the visa's transaction.
void BM_SignedVisaGroupAndPeer(benchmark::State &state) {
    Env &e = env(true);
    runPair(
        state, e.visaYes,
        [&e] {
            VisaGroup(e.grid, QStringLiteral("ID_PAYM"), *e.list, e.grid.dbGrid()->markedRows(),
                      int(e.to), int(e.visa), QString());
        },
        [&e] {
            const bool verified = peerChecks(e);
            db::Query q(DM->OSMain,
                        QStringLiteral("update %1.VISA set STATE = 1, USERNICK = :U, VISADATE = "
                                       ":D where ID_NVTYP = :T and STATE = 0 and ID_PAYM in "
                                       "(select ID_PAYM from %1.PAYM where ID_SSTATE = :S and "
                                       "NODEPAYMENTID > 100000)")
                            .arg(DM->OSMain.schema()));
            q.bind(QStringLiteral("U"), CurrentUserId);
            q.bind(QStringLiteral("D"), QDateTime::currentDateTime());
            q.bind(QStringLiteral("T"), e.visa);
            q.bind(QStringLiteral("S"), e.visaYes);
            q.execute();
            rawUpdateAndHistory(e, e.to);
            DM->OSMain.commit();
            return verified;
        },
        "select count(*) from %1.PAYHST");
}

TARV_BENCHMARK(BM_SignedUserNextAndPeer)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(Turns)
    ->UseManualTime();
TARV_BENCHMARK(BM_SignedVisaGroupAndPeer)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(Turns)
    ->UseManualTime();

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // No one answers a box here: its text goes to the output and the answer is OK (no to a
    // question), so that a step that refuses documents fails its benchmark instead of waiting.
    SetMessageBoxHook([](const QString &text, const QString &caption, int) {
        std::fprintf(stderr, "box %s: %s\n", qPrintable(caption), qPrintable(text));
        return int(AnswerOk);
    });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The list and its grid go before the application object.
    Instance.reset();
    return 0;
}
