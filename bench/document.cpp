// The document object on a demo installation (SQLite): building a document against handing out
// an idle one from the pool, and opening, moving to another state and committing one payment
// through the document beside the same work in raw statements.
#include "benchutil.h"
#include "core/core.h"
#include "db/db.h"
#include "documents/documents.h"
#include "server/server.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

// Times work on one demo database that the first benchmark to run builds and the later ones share.
// Each benchmark fetches it before its timed loop, so the setup is never counted. Two benchmarks
// weigh making a document against taking one from the pool; the other two walk the same payment
// ids in the same order, one through a document and one through three prepared statements, so that
// their times compare. Payments changed by one benchmark stay changed for the next.
struct Env {
    // Declared before dm so that it is destroyed after it: the directory holding the database file
    // is removed only once the data module is gone.
    QTemporaryDir dir;
    std::unique_ptr<TDM> dm;
    int form = 0;
    QList<qint64> ids;
    int states[2] = {0, 0};

    Env() {
        dm = std::make_unique<TDM>();
        LOGSDIR = dir.path() + QStringLiteral("/");
        CurrentUserId = QStringLiteral("BENCH");
        DM->OSMain.open(dir.filePath(QStringLiteral("bench.db")));
        server::installSchema(DM->OSMain);
        server::DemoOptions o;
        o.installDir = dir.path();
        o.adminPassword = QStringLiteral("Bench-1234");
        o.documents = 200;
        server::createDemo(DM->OSMain, o);
        DM->OSMain.commit();
        db::Query q(DM->OSMain);
        form = q.scalar(QStringLiteral("select ID_NFORM from NFORM where CODE = 1")).toInt();
        q.execute(QStringLiteral("select ID_PAYM from PAYM order by ID_PAYM"));
        while (q.next())
            ids << q.field(0).toLongLong();
        q.execute(QStringLiteral("select ID_SSTATE from SSTATE order by ID_SSTATE"));
        // Takes the two lowest state ids; with fewer rows, the entries left over stay 0.
        for (int i = 0; i < 2 && q.next(); ++i)
            states[i] = q.field(0).toInt();
    }
};

Env &env() {
    static Env e;
    return e;
}

void BM_BuildDocument(benchmark::State &state) {
    Env &e = env();
    for (auto _ : state) {
        // Construction and destruction both fall within the timed iteration.
        TDoc doc(e.form, 0, 0);
        benchmark::DoNotOptimize(doc.Fields.size());
    }
}
TARV_BENCHMARK(BM_BuildDocument)->Unit(benchmark::kMicrosecond);

void BM_AcquireIdleDocument(benchmark::State &state) {
    Env &e = env();
    for (auto _ : state) {
        TDoc *doc = AcquireDoc(e.form, 0, 0);
        // Marks the document idle again, so that the next iteration can be handed the same one
        // instead of needing another.
        doc->InUse = false;
    }
}
TARV_BENCHMARK(BM_AcquireIdleDocument)->Unit(benchmark::kMicrosecond);

void BM_OpenChangeStateCommit(benchmark::State &state) {
    Env &e = env();
    // Acquired once, outside the loop, so the pool's cost stays out of the figure; every iteration
    // reuses this document.
    TDoc *doc = AcquireDoc(e.form, 0, 0);
    qint64 n = 0;
    for (auto _ : state) {
        const qint64 id = e.ids[int(n % e.ids.size())];
        // The target state flips after each full walk of the ids. With 200 ids, n = 0 to 199 gives
        // states[0] and n = 200 to 399 gives states[1], so a payment's next visit moves it to the
        // other state. Needs a non-empty ids, as its size is the divisor.
        const int to = e.states[(n / e.ids.size()) % 2];
        ++n;
        if (!doc->Open(id, 0) || !doc->ChangeState(to, 0, false, QDateTime(), QStringLiteral("B")))
            state.SkipWithError(doc->LastError.toUtf8().constData());
    }
    doc->InUse = false;
}
TARV_BENCHMARK(BM_OpenChangeStateCommit)->Unit(benchmark::kMicrosecond);

// The same work without the document: read the row, write state and version, add history.
void BM_RawStatements(benchmark::State &state) {
    Env &e = env();
    db::Session &s = DM->OSMain;
    db::Query read(s, QStringLiteral("select * from PAYM where ID_PAYM = :ID"));
    // Matches only while the row still has the version just read: read at 5, it writes 6 where the
    // version is still 5.
    db::Query write(s, QStringLiteral("update PAYM set ID_SSTATE = :ST, CURRSTATEDATE = :DT, "
                                      "ID_SERROR = null, VERSIONREC = :NV "
                                      "where ID_PAYM = :ID and VERSIONREC = :VR"));
    db::Query history(s, QStringLiteral("insert into PAYHST (ID_PAYM, ID_SSTATE, SYSTEMDATE, "
                                        "USERNICK, FRNDATE, VARLEN) values (:ID, :ST, :DT, "
                                        ":NICK, :FRN, :TXT)"));
    qint64 n = 0;
    for (auto _ : state) {
        const qint64 id = e.ids[int(n % e.ids.size())];
        const int to = e.states[(n / e.ids.size()) % 2];
        ++n;
        read.bind(QStringLiteral("ID"), id);
        read.execute();
        read.next();
        const qint64 version = read.field(QStringLiteral("VERSIONREC")).toLongLong();
        // One time for both the payment and its history row.
        const QDateTime now = QDateTime::currentDateTime();
        write.bind(QStringLiteral("ST"), to);
        write.bind(QStringLiteral("DT"), now);
        write.bind(QStringLiteral("NV"), version + 1);
        write.bind(QStringLiteral("ID"), id);
        write.bind(QStringLiteral("VR"), version);
        write.execute();
        history.bind(QStringLiteral("ID"), id);
        history.bind(QStringLiteral("ST"), to);
        history.bind(QStringLiteral("DT"), now);
        history.bind(QStringLiteral("NICK"), CurrentUserId);
        history.bind(QStringLiteral("FRN"), QDateTime(QDate(1899, 12, 30), QTime(0, 0)));
        history.bind(QStringLiteral("TXT"), QStringLiteral("B"));
        history.execute();
        // Committed per iteration, so each payment's update and history row form one transaction
        // and its cost is measured.
        s.commit();
    }
}
TARV_BENCHMARK(BM_RawStatements)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Pooled documents are released here, while the static Env and its database still exist; Env
    // is destroyed only after main returns.
    ReleaseAllDocs();
    benchmark::Shutdown();
    return 0;
}
