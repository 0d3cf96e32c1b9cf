// Two installations, each a process of its own on its own database with its own key, through a
// bank day: documents entered with two signatures through the card and an extension, sent by the
// send step, carried by the file gate and then by the IP gate, made at the receiver with their
// signatures holding there, receipts back moving the originals, acknowledgements emptying the
// buffers; and the same day among hostile peers: a forged signature, an over-long session file,
// a third party's document and receipt under another's numbers, a replayed handshake. The
// processes run the program's own entry points on the program's settings.
#include "programside.h"
#include "relay.h"
#include "seanstest.h"

#include "core/frlog.h"
#include "db/packages.h"
#include "exchange/gateip.h"
#include "exchange/tcpserv.h"
#include "server/server.h"
#include "steps/steps.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <functional>
#include <unistd.h>

using namespace seanstest;

namespace {

constexpr int NodeOfB = 11; // at A: the node B (number 2)
constexpr int NodeOfA = 21; // at B: the node A (number 1)
constexpr int NodeOfC = 13; // at A and at B: the node C (number 3)
constexpr int Entered = 1, Sent = 2, Receipted = 3;

QString env(const char *name) {
    return qEnvironmentVariable(name);
}

// An installation's process: its number, its key in the test key store, the id of its row of
// the node B, and what its cycle sends. A, B and C are three installations; M is another
// installation that poses as A (number 1) under C's key.
struct Role {
    int own;
    const char *key;
    const QString &password;
    int nodeOfB;
    bool sendsDocuments, sendsReceipts;
};
Role roleOf(const QString &name) {
    if (name == QLatin1String("A"))
        return {1, "alice", AlicePassword, NodeOfB, true, false};
    if (name == QLatin1String("B"))
        return {2, "bob", BobPassword, 0, false, true};
    if (name == QLatin1String("C"))
        return {3, "carol", CarolPassword, 31, true, true};
    return {1, "carol", CarolPassword, 41, true, false};
}

bool exists(const QString &path) {
    return QFile::exists(path);
}

// A generic text to the node (its id), pending.
void queueText(db::Session &s, int node, const QString &text) {
    db::Query q(s,
                QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, COUNTREC, KIND, VARLEN) "
                               "values (1, :N, 0, 1, 0, :V)")
                    .arg(s.schema()));
    q.bind(QStringLiteral("N"), node);
    q.bind(QStringLiteral("V"), QStringLiteral("0") + QString::fromLatin1(str("TXT", 9)) +
                                    QString::fromLatin1(int9(oem(text).size())) + text);
    q.execute();
}

// Documents first..last with the installation A's numbers 1/first..1/last, to B, entered and
// signed twice through the card at the installation. The installation A enters its own amounts
// and extensions; any other one that takes A's numbers enters 999 999.99 and an extension of
// its own.
void enterDocuments(const Role &role, int first, int last) {
    db::Session &s = DM->OSMain;
    const bool own = role.key == QByteArray("alice");
    for (int id = first; id <= last; ++id) {
        const auto exec = [&](const QString &sql, const QVariantMap &binds) {
            db::Query q(s, sql.arg(s.schema()));
            q.bind(QStringLiteral("I"), id);
            for (auto it = binds.cbegin(); it != binds.cend(); ++it)
                q.bind(it.key(), it.value());
            q.execute();
        };
        exec(QStringLiteral("insert into %1.paym (ID_PAYM, ID_NFORM, ID_SSTATE, NODEID, "
                            "NODEPAYMENTID, ID_SPCLASS, DC, ID_SFI, AMOUNT, VALUEDATE, INPUTDATE, "
                            "PRIORITY, ID_NODEOUTPUT) values (:I, 3, 1, 1, :I, 1, 1, 1, :S, :V, "
                            ":D, :P, :N)"),
             {{"S", own ? id * 10 + 0.45 : 999999.99},
              // Every second payment without a priority.
              {"P", id % 2 ? QVariant(5) : QVariant()},
              {"V", QDateTime(QDate(2024, 3, 5), QTime(0, 0))},
              {"D", QDateTime(QDate(2024, 3, 5), QTime(14, 7, 9))},
              {"N", role.nodeOfB}});
        exec(QStringLiteral("insert into %1.paymadd (ID_PAYM, NOTE, SUMMA) values (:I, :T, :S)"),
             {{"T", QStringLiteral("день%1").arg(id)}, {"S", id + 0.01}});
        exec(QStringLiteral("insert into %1.pexp (ID_PEXP, ID_PAYM, ID_NFORM, ID_SFI, AMOUNT, "
                            "TEXT) values (:I, :I, 11, 1, 0.5, :T)"),
             {{"T", (own ? QStringLiteral("дополнение %1") : QStringLiteral("чужое %1")).arg(id)}});
        // Signed before it is committed: a running send step never sees it unsigned.
        TDoc *doc = AcquireDoc(3, 0, 0);
        ASSERT_NE(doc, nullptr);
        ASSERT_TRUE(doc->Open(id, 0)) << doc->LastError.toStdString();
        EXPECT_TRUE(doc->SetSign(1, 1, nullptr, false)) << doc->LastError.toStdString();
        EXPECT_TRUE(doc->SetSign(2, 1, nullptr, false)) << doc->LastError.toStdString();
        ReleaseAllDocs();
        s.commit();
    }
}

// Both signatures of every received document checked through the card; one line per document.
void checkSignatures() {
    db::Session &s = DM->OSMain;
    QList<qint64> ids;
    {
        db::Query q(
            s,
            QStringLiteral("select ID_PAYM from %1.paym order by NODEPAYMENTID").arg(s.schema()));
        q.execute();
        while (q.next())
            ids << q.field(0).toLongLong();
    }
    for (qint64 id : ids) {
        TDoc *doc = AcquireDoc(3, 0, 0);
        ASSERT_NE(doc, nullptr);
        ASSERT_TRUE(doc->Open(id, 0)) << doc->LastError.toStdString();
        const bool first = doc->ChkSign(1, 1, nullptr, false);
        const bool second = doc->ChkSign(2, 1, nullptr, false);
        std::printf("SIGNATURES %lld %s\n", id, first && second ? "hold" : "fail");
        ReleaseAllDocs();
        s.commit();
    }
}

// The background cycle of the installation until its stop file appears (once only: one pass):
// the send step of its documents and of the receipts of the documents it got, the file gate's
// passes or the IP exchange (B hosting, A calling), the receive pass. A, when it owes B
// acknowledgements and has nothing to send, answers with a text, so that they travel.
void runCycle(const QString &dir, const QString &role, bool overTcp, bool once) {
    const Role r = roleOf(role);
    const bool a = role == QLatin1String("A");
    std::unique_ptr<GateFile> gate;
    IpHostThread *host = nullptr;
    if (!overTcp) {
        gate = std::make_unique<GateFile>(DM->OSMain.schema());
        gate->SetLogSink([](const QString &line) { LogMessage(line); });
        gate->Start();
    } else if (!a) {
        host = StartIpHost(0);
        ASSERT_NE(host, nullptr);
        QSaveFile port(dir + QStringLiteral("/port"));
        ASSERT_TRUE(port.open(QIODevice::WriteOnly));
        port.write(QByteArray::number(host->Port()));
        ASSERT_TRUE(port.commit());
    }
    db::Session &s = DM->OSMain;
    const auto count = [&](const QString &sql) {
        return db::Query(s).scalar(sql.arg(s.schema())).toLongLong();
    };
    const auto guarded = [&](const char *what, const std::function<void()> &work) {
        try {
            work();
            s.commit();
        } catch (const std::exception &e) {
            s.rollback();
            std::printf("%s: %s\n", what, ExceptionText(e).toUtf8().constData());
        }
    };
    const QString stop = dir + QStringLiteral("/stop") + role;
    for (bool first = true; once ? first : !exists(stop); first = false) {
        guarded("send step", [&] {
            if (r.sendsDocuments)
                SendStep(Entered, Sent, prmSend{1, QStringLiteral("D"), QStringLiteral("E"), 1, 2});
            if (r.sendsReceipts)
                SendStep(Sent, Receipted, prmSend{2, QStringLiteral("K"), {}, 0, 0});
        });
        if (gate) {
            gate->SendSessions(0);
            gate->ReceiveSessions(0);
        } else if (a) {
            CallNodes(0);
        }
        ReceiveOldGateRecords([](const QString &, const QString &, int, const QString &,
                                 const QString &) { return true; });
        guarded("answer", [&] {
            if (a &&
                count(QStringLiteral("select count(*) from %1.gbuf where IO = 1 and ID_NODE = 11 "
                                     "and KIND = 1 and coalesce(SEANS, 0) = 0")) > 0 &&
                count(QStringLiteral("select count(*) from %1.gbuf where IO = 1 and ID_NODE = 11 "
                                     "and KIND <> 1 and coalesce(SEANS, 0) = 0")) == 0)
                queueText(s, NodeOfB, QStringLiteral("ответ"));
        });
        QThread::msleep(30);
    }
    if (host)
        StopIpHost(host);
}

} // namespace

// One installation's process, started by the tests below: its entry of documents, its
// background cycle ("file" or "tcp"; one pass: "once" or "tcp-once") or its signature check, as
// its environment says. Without that environment it
// does nothing.
TEST(BankDayInstallation, RunsItsPart) {
    const QString dir = env("TARV_BANKDAY_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "run by BankDay";
    server::registerPackages();
    const QString role = env("TARV_BANKDAY_ROLE");
    const Role r = roleOf(role);
    const QString logs = dir + QStringLiteral("/logs") + role;
    QDir().mkpath(logs);
    Program program(env("TARV_BANKDAY_DB"), env("TARV_BANKDAY_SCHEMA"), r.own, logs,
                    QString::fromLatin1(r.key), r.password);
    SetLogWindowSink([](const QString &line) {
        std::printf("%s\n", line.toUtf8().constData());
        std::fflush(stdout);
    });
    const QString part = env("TARV_BANKDAY_PART");
    if (part == QLatin1String("enter"))
        enterDocuments(r, env("TARV_BANKDAY_FIRST").toInt(), env("TARV_BANKDAY_LAST").toInt());
    else if (part == QLatin1String("check"))
        checkSignatures();
    else
        runCycle(dir, role, part.startsWith(QLatin1String("tcp")),
                 part.endsWith(QLatin1String("once")));
    SetLogWindowSink({});
}

namespace {

class BankDay : public ::testing::Test {
protected:
    void SetUp() override {
        keyStoreDirectory(); // the children find it in their environment
        server::registerPackages();
        ASSERT_TRUE(dir.isValid());
        for (const char *sub : {"ab", "ba"})
            QDir(dir.path()).mkdir(QLatin1String(sub));
        seed(A);
        seed(B);
        // At B documents arrive into state 2 (refused ones stay in 1) and texts go to a macro;
        // at A a receipt moves the sent document from 2 to 3.
        B.exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC, ID_SSTATE_TOOK, "
                              "ID_SSTATE_TOFOO) values ('D', 1, 2, 1)"));
        B.exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values ('E', 10)"));
        B.exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC, MACROFILE, MACROPROC) values "
                              "('TXT', 20, 'day.mac', 'Take')"));
        A.exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC, ID_SSTATE_FROM, "
                              "ID_SSTATE_TOOK) values ('K', 2, 2, 3)"));
        // Each knows the other's key; A writes into "ab", which B reads, B answers through "ba".
        addNode(A, NodeOfB, 2, "bob", path("ba"), path("ab"));
        addNode(B, NodeOfA, 1, "alice", path("ab"), path("ba"));
        for (Installation *i : {&A, &B})
            i->session->commit();
    }

    // Forms, states, sign types and reception classes; the installation's number.
    static void seed(Installation &i) {
        SeedPaymentForms(i);
        for (int code : {1, 2, 10, 20})
            i.exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE) values (:C, :C)"),
                   {{"C", code}});
        i.exec(QStringLiteral("insert into %1.setup (ID_SETUP, NAME, VALUE) values (1, 'OWNNODE', "
                              ":N)"),
               {{"N", QString::number(i.settings.OwnNode)}});
    }
    static void addNode(Installation &i, int id, int code, const char *key, const QString &in,
                        const QString &out) {
        i.exec(QStringLiteral("insert into %1.node (ID_NODE, CODE, KEYID, DIRINP, DIROUT) values "
                              "(:I, :C, :K, :D, :O)"),
               {{"I", id}, {"C", code}, {"K", QString::fromLatin1(key)}, {"D", in}, {"O", out}});
    }

    // C, a third installation that B takes as a router of A's documents and that A knows, and M,
    // an installation posing as A under C's key; each writes where B (and A) read.
    void addThirdParties() {
        C = std::make_unique<Installation>(3);
        M = std::make_unique<Installation>(1);
        for (const char *sub : {"ca", "ac", "cb", "bc", "bm"})
            QDir(dir.path()).mkdir(QLatin1String(sub));
        seed(*C);
        seed(*M);
        addNode(*C, 31, 2, "bob", path("bc"), path("cb"));
        addNode(*C, 32, 1, "alice", path("ac"), path("ca"));
        addNode(*M, 41, 2, "bob", path("bm"), path("ab"));
        addNode(A, NodeOfC, 3, "carol", path("ca"), path("ac"));
        addNode(B, NodeOfC, 3, "carol", path("cb"), path("bc"));
        B.exec(QStringLiteral("insert into %1.nkorr (ID_NKORR, CODE, ID_NODE) values (1, 1, :N)"),
               {{"N", NodeOfC}});
        for (Installation *i : {&A, &B, C.get(), M.get()})
            i->session->commit();
    }

    QString path(const char *sub) const { return dir.path() + u'/' + QLatin1String(sub); }
    Installation &installation(const QString &role) {
        if (role == QLatin1String("A"))
            return A;
        if (role == QLatin1String("B"))
            return B;
        return role == QLatin1String("C") ? *C : *M;
    }
    // Where a part's output goes: the signature checks apart, the rest together per role.
    QString outputFile(const QString &role, const QString &part = {}) const {
        return dir.path() +
               (part == QLatin1String("check") ? QStringLiteral("/check")
                                               : QStringLiteral("/out")) +
               role;
    }
    QString outputOf(const QString &role, const QString &part = {}) const {
        QFile f(outputFile(role, part));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // The log files of an installation: where the lines of the host's connections go, which do
    // not run on the main thread.
    QString logFilesOf(const QString &role) const {
        const QDir logs(dir.path() + QStringLiteral("/logs") + role);
        QString all;
        for (const QString &name : logs.entryList({QStringLiteral("*.Ptk")}, QDir::Files)) {
            QFile f(logs.filePath(name));
            if (f.open(QIODevice::ReadOnly))
                all += QStringDecoder("windows-1251").decode(f.readAll());
        }
        return all;
    }

    std::unique_ptr<QProcess> start(const QString &role, const QString &part, int first = 0,
                                    int last = 0) {
        Installation &i = installation(role);
        auto p = StartThisProgram(QStringLiteral("BankDayInstallation.*"),
                                  {{QStringLiteral("TARV_BANKDAY_DIR"), dir.path()},
                                   {QStringLiteral("TARV_BANKDAY_ROLE"), role},
                                   {QStringLiteral("TARV_BANKDAY_DB"), i.database->database()},
                                   {QStringLiteral("TARV_BANKDAY_SCHEMA"), i.database->schema()},
                                   {QStringLiteral("TARV_BANKDAY_PART"), part},
                                   {QStringLiteral("TARV_BANKDAY_FIRST"), QString::number(first)},
                                   {QStringLiteral("TARV_BANKDAY_LAST"), QString::number(last)}},
                                  outputFile(role, part));
        EXPECT_NE(p, nullptr);
        return p;
    }
    // Runs a part to its end; answers whether it ended well.
    bool run(const QString &role, const QString &part, int first = 0, int last = 0) {
        auto p = start(role, part, first, last);
        if (!p || !p->waitForFinished(60000))
            return false;
        return p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0;
    }

    qint64 count(Installation &i, const QString &sql) {
        const qint64 n = i.scalar(sql).toLongLong();
        i.session->rollback(); // no snapshot held while the other processes write
        return n;
    }
    // Every document up to last receipted at A, A's document rows and B's receipt rows
    // acknowledged.
    bool dayDone(int last) {
        return count(A, QStringLiteral("select count(*) from %1.paym where ID_SSTATE = 3")) ==
                   last &&
               count(A, QStringLiteral("select count(*) from %1.gbuf where IO = 1 and TYP = "
                                       "'D'")) == 0 &&
               count(B, QStringLiteral("select count(*) from %1.gbuf where IO = 1 and TYP = "
                                       "'K'")) == 0;
    }

    // Both cycles running until the day is done up to the document last (or the time is up).
    bool cycle(const QString &part, int last, int timeoutMs = 60000) {
        QFile::remove(path("stopA"));
        auto b = startB(part);
        if (!b)
            return false;
        auto a = start(QStringLiteral("A"), part);
        QElapsedTimer t;
        t.start();
        bool done = false;
        while (!(done = dayDone(last)) && t.elapsed() < timeoutMs)
            QThread::msleep(50);
        stop(*a, QStringLiteral("A"));
        stop(*b, QStringLiteral("B"));
        return done;
    }
    // B's cycle; over TCP once its host listens, its port in A's node row (null when it does not).
    std::unique_ptr<QProcess> startB(const QString &part) {
        QFile::remove(path("stopB"));
        QFile::remove(path("port"));
        auto b = start(QStringLiteral("B"), part);
        if (part == QLatin1String("tcp") && !hostPortToA(*b))
            return nullptr;
        return b;
    }
    quint16 portAtA() {
        return quint16(count(A, QStringLiteral("select PORT from %1.node where CODE = 2")));
    }
    // The port B's host listens on, written into A's node row.
    bool hostPortToA(QProcess &host) {
        QElapsedTimer t;
        t.start();
        while (!exists(path("port")) && t.elapsed() < 30000 && host.state() != QProcess::NotRunning)
            QThread::msleep(20);
        QFile f(path("port"));
        if (!f.open(QIODevice::ReadOnly))
            return false;
        A.exec(QStringLiteral("update %1.node set PORT = :P where CODE = 2"),
               {{"P", f.readAll().toInt()}});
        A.session->commit();
        return true;
    }
    void stop(QProcess &p, const QString &role) {
        QFile f(dir.path() + QStringLiteral("/stop") + role);
        f.open(QIODevice::WriteOnly);
        f.close();
        if (!p.waitForFinished(30000)) {
            p.kill();
            p.waitForFinished(5000);
        }
        EXPECT_EQ(p.exitCode(), 0) << outputOf(role).toStdString();
    }
    void toTcp() {
        A.exec(QStringLiteral("update %1.node set CONNECTTYPE = 1, ISCALL = 1, ADDRESS = "
                              "'127.0.0.1', ISCRYP = 1 where CODE = 2"));
        B.exec(QStringLiteral("update %1.node set CONNECTTYPE = 1, ISCRYP = 1 where CODE = 1"));
        A.session->commit();
        B.session->commit();
    }
    // What B made of A's documents 1..last: each once, with A's numbers, values, extension and
    // both signatures, which hold at B.
    void receivedAtB(int last) {
        const QList<QVariantList> docs = B.rows(QStringLiteral(
            "select p.NODEID, p.NODEPAYMENTID, p.ID_SSTATE, p.AMOUNT, a.NOTE, a.SUMMA, (select "
            "count(*) from %1.sign g where g.ID_PAYM = p.ID_PAYM), (select max(e.TEXT) from "
            "%1.pexp e where e.ID_PAYM = p.ID_PAYM), p.PRIORITY from %1.paym p join %1.paymadd a "
            "on "
            "a.ID_PAYM = p.ID_PAYM order by p.NODEPAYMENTID"));
        B.session->rollback();
        ASSERT_EQ(docs.size(), last) << outputOf(QStringLiteral("B")).toStdString();
        for (int id = 1; id <= last; ++id) {
            const QVariantList &d = docs[id - 1];
            EXPECT_EQ(d[0].toInt(), 1);
            EXPECT_EQ(d[1].toInt(), id);
            EXPECT_EQ(d[2].toInt(), Receipted) << "the receipt was sent";
            EXPECT_DOUBLE_EQ(d[3].toDouble(), id * 10 + 0.45);
            EXPECT_EQ(d[4].toString(), QStringLiteral("день%1").arg(id));
            EXPECT_DOUBLE_EQ(d[5].toDouble(), id + 0.01);
            EXPECT_EQ(d[6].toInt(), 2) << id;
            EXPECT_EQ(d[7].toString().trimmed(), QStringLiteral("дополнение %1").arg(id));
            // A payment sent without a priority is stored without one.
            EXPECT_EQ(d[8].isNull() ? -1 : d[8].toInt(), id % 2 ? 5 : -1) << id;
        }
        const QString check = QStringLiteral("check");
        QFile::remove(outputFile(QStringLiteral("B"), check));
        ASSERT_TRUE(run(QStringLiteral("B"), check));
        const QString out = outputOf(QStringLiteral("B"), check);
        EXPECT_EQ(out.count(QStringLiteral(" hold")), last) << out.toStdString();
        EXPECT_EQ(out.count(QStringLiteral(" fail")), 0) << out.toStdString();
    }
    void nothingSetAside() {
        for (Installation *i : {&A, &B})
            EXPECT_EQ(count(*i, QStringLiteral("select count(*) from %1.gbuf where IO = 3")), 0);
        for (const char *logs : {"logsA", "logsB"})
            EXPECT_EQ(QDir(path(logs)).entryList({QStringLiteral("GT*")}, QDir::Files),
                      QStringList())
                << "no received file was set aside";
    }

    QTemporaryDir dir;
    Installation A{1}, B{2};
    std::unique_ptr<Installation> C, M; // made by the tests that need them
};

} // namespace

TEST_F(BankDay, DocumentsTravelThroughBothGatesAndTheirReceiptsComeBack) {
    ASSERT_TRUE(run(QStringLiteral("A"), QStringLiteral("enter"), 1, 3))
        << outputOf(QStringLiteral("A")).toStdString();
    ASSERT_TRUE(cycle(QStringLiteral("file"), 3)) << outputOf(QStringLiteral("A")).toStdString()
                                                  << outputOf(QStringLiteral("B")).toStdString();
    receivedAtB(3);

    toTcp();
    ASSERT_TRUE(run(QStringLiteral("A"), QStringLiteral("enter"), 4, 6));
    ASSERT_TRUE(cycle(QStringLiteral("tcp"), 6)) << outputOf(QStringLiteral("A")).toStdString()
                                                 << outputOf(QStringLiteral("B")).toStdString();
    receivedAtB(6);
    nothingSetAside();
}

// The processes of both installations killed with SIGKILL at random moments and started again,
// over the file gate (sender A, receiver B) and then over TCP (caller A, host B), while documents
// keep being entered: at the end every document arrived once and its receipt came back. A
// measurement outside CI: TARV_BANKDAY_KILL_TRIALS names the number of kills
// (scripts/exchange-kill).
TEST_F(BankDay, KilledAtRandomMomentsNothingIsLostOrDoubled) {
    const int trials = env("TARV_BANKDAY_KILL_TRIALS").toInt();
    if (trials <= 0)
        GTEST_SKIP() << "a measurement: set TARV_BANKDAY_KILL_TRIALS (scripts/exchange-kill)";
    constexpr int Batch = 4; // documents entered before each kill
    int last = 0;
    const auto enter = [&](int n) {
        ASSERT_TRUE(run(QStringLiteral("A"), QStringLiteral("enter"), last + 1, last + n))
            << outputOf(QStringLiteral("A")).toStdString();
        last += n;
    };
    QMap<QString, int> kills; // by what the killed process was doing
    for (const QString &part : {QStringLiteral("file"), QStringLiteral("tcp")}) {
        const bool tcp = part == QLatin1String("tcp");
        if (tcp)
            toTcp();
        for (const char *stopFile : {"stopA", "stopB", "port"})
            QFile::remove(path(stopFile));
        enter(20);
        std::unique_ptr<QProcess> b = start(QStringLiteral("B"), part);
        ASSERT_TRUE(!tcp || hostPortToA(*b));
        std::unique_ptr<QProcess> a = start(QStringLiteral("A"), part);
        const int half = tcp ? trials - trials / 2 : trials / 2;
        for (int t = 0; t < half; ++t) {
            enter(Batch);
            QThread::msleep(100 + QRandomGenerator::global()->bounded(2000));
            const bool killA = t % 2 == 0;
            std::unique_ptr<QProcess> &victim = killA ? a : b;
            victim->kill();
            victim->waitForFinished(10000);
            ++kills[tcp ? (killA ? QStringLiteral("caller") : QStringLiteral("host"))
                        : (killA ? QStringLiteral("sender") : QStringLiteral("receiver"))];
            if (killA) {
                a = start(QStringLiteral("A"), part);
            } else {
                QFile::remove(path("port"));
                b = start(QStringLiteral("B"), part);
                ASSERT_TRUE(!tcp || hostPortToA(*b));
            }
        }
        QElapsedTimer t;
        t.start();
        while (!dayDone(last) && t.elapsed() < 180000)
            QThread::msleep(100);
        stop(*a, QStringLiteral("A"));
        stop(*b, QStringLiteral("B"));
    }
    const qint64 made = count(B, QStringLiteral("select count(*) from %1.paym"));
    const qint64 distinct =
        count(B, QStringLiteral("select count(*) from (select distinct NODEID, NODEPAYMENTID from "
                                "%1.paym) d"));
    const qint64 inRange = count(
        B, QStringLiteral("select count(distinct NODEPAYMENTID) from %1.paym where NODEID = 1 and "
                          "NODEPAYMENTID between 1 and %2")
               .arg(QStringLiteral("%1"), QString::number(last)));
    const qint64 receipted =
        count(A, QStringLiteral("select count(*) from %1.paym where ID_SSTATE = 3"));
    const qint64 signatures = count(B, QStringLiteral("select count(*) from %1.sign"));
    // Every document arrived with its extension.
    const qint64 extended =
        count(B, QStringLiteral("select count(*) from %1.paym p where exists (select 1 from "
                                "%1.pexp e where e.ID_PAYM = p.ID_PAYM)"));
    const qint64 lost = last - inRange, doubled = made - distinct;
    qint64 setAsideRows = 0;
    for (Installation *i : {&A, &B})
        setAsideRows += count(*i, QStringLiteral("select count(*) from %1.gbuf where IO = 3"));
    QStringList byRole;
    int total = 0;
    for (auto it = kills.cbegin(); it != kills.cend(); ++it) {
        byRole << QStringLiteral("%1 %2").arg(it.key()).arg(it.value());
        total += it.value();
    }
    const QString figures =
        QStringLiteral("KILL-9 trials %1 (%2): documents %3, made at B %4, lost %5, doubled %6, "
                       "receipts back %7, signatures at B %8, rows set aside %9, documents "
                       "with their extension at B %10")
            .arg(total)
            .arg(byRole.join(QStringLiteral(", ")))
            .arg(last)
            .arg(made)
            .arg(lost)
            .arg(doubled)
            .arg(receipted)
            .arg(signatures)
            .arg(setAsideRows)
            .arg(extended);
    std::printf("%s\n", figures.toUtf8().constData());
    RecordProperty("figures", figures.toStdString());
    EXPECT_EQ(lost, 0) << outputOf(QStringLiteral("B")).toStdString();
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(receipted, last);
    EXPECT_EQ(signatures, 2 * last);
    EXPECT_EQ(setAsideRows, 0);
    EXPECT_EQ(extended, last);
    if (setAsideRows != 0) { // what was set aside, as the receiving pass told it
        for (const QString &role : {QStringLiteral("A"), QStringLiteral("B")})
            for (const QString &line : logFilesOf(role).split(u'\n'))
                if (line.contains(QStringLiteral("не принята")))
                    std::printf("%s: %s\n", qPrintable(role), line.toUtf8().constData());
    }
}

// A session with a record B has no reception rule for is not loaded: nothing of it is made, B's
// counter stays, B asks for it again and keeps a copy; once the rule is added, the next delivery
// loads it whole, each document once.
TEST_F(BankDay, ARefusedRecordIsAskedAgainAndLoadedOnceItsRuleExists) {
    // The record ahead of the documents: it and the first document make the first session.
    A.exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, COUNTREC, KIND, VARLEN) "
                          "values (1, :N, 0, 1, 0, :V)"),
           {{"N", NodeOfB},
            {"V", QStringLiteral("0") + QString::fromLatin1(str("ZZZ", 9)) +
                      QString::fromLatin1(int9(oem(QStringLiteral("нечто")).size())) +
                      QStringLiteral("нечто")}});
    A.session->commit();
    ASSERT_TRUE(run(QStringLiteral("A"), QStringLiteral("enter"), 1, 2));
    ASSERT_TRUE(run(QStringLiteral("A"), QStringLiteral("once")));
    ASSERT_TRUE(run(QStringLiteral("B"), QStringLiteral("once")));
    const QString outB = outputOf(QStringLiteral("B"));
    EXPECT_EQ(count(B, QStringLiteral("select count(*) from %1.paym")), 0) << outB.toStdString();
    EXPECT_EQ(count(B, QStringLiteral("select LASTINP from %1.node where CODE = 1")), 0);
    EXPECT_EQ(count(B, QStringLiteral("select count(*) from %1.gbuf where IO = 1 and KIND = 2")), 1)
        << "a resend request waits";
    EXPECT_FALSE(
        QDir(path("logsB")).entryList({QStringLiteral("GT001002*")}, QDir::Files).isEmpty())
        << "a copy is kept";

    B.exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC, MACROFILE, MACROPROC) values "
                          "('ZZZ', 20, 'day.mac', 'Take')"));
    B.session->commit();
    ASSERT_TRUE(cycle(QStringLiteral("file"), 2)) << outputOf(QStringLiteral("A")).toStdString()
                                                  << outputOf(QStringLiteral("B")).toStdString();
    receivedAtB(2);
    EXPECT_EQ(count(B, QStringLiteral("select count(*) from %1.gbuf where IO in (2, 3)")), 0);
}

// B's reception rule of the documents taken away while B runs (it still knows the letter from the
// day's first document) and put back: the document that came meanwhile waits in B's gate buffer,
// said once, and is made once the rule is back, its receipt reaching A. Over both gates.
TEST_F(BankDay, ADocumentThatCameWithoutItsRuleIsTakenOnceTheRuleIsBack) {
    int last = 0;
    const auto waitUntil = [](const std::function<bool()> &done) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < 60000)
            QThread::msleep(50);
        return done();
    };
    for (const QString &part : {QStringLiteral("file"), QStringLiteral("tcp")}) {
        SCOPED_TRACE(part.toStdString());
        if (part == QLatin1String("tcp"))
            toTcp();
        ASSERT_TRUE(run(QStringLiteral("A"), QStringLiteral("enter"), last + 1, last + 1));
        ++last;
        QFile::remove(path("stopA"));
        auto b = startB(part);
        ASSERT_NE(b, nullptr);
        auto a = start(QStringLiteral("A"), part);
        ASSERT_TRUE(waitUntil([&] { return dayDone(last); }))
            << outputOf(QStringLiteral("A")).toStdString()
            << outputOf(QStringLiteral("B")).toStdString();
        B.exec(QStringLiteral("update %1.nrec set LETTER = 'DX' where LETTER = 'D'"));
        B.session->commit();
        ASSERT_TRUE(run(QStringLiteral("A"), QStringLiteral("enter"), last + 1, last + 1));
        ++last;
        const QString waits = QStringLiteral("(тип D) оставлена до следующего приема: нет правила "
                                             "приема для типа записи D");
        const int told = part == QLatin1String("tcp") ? 2 : 1;
        EXPECT_TRUE(waitUntil([&] { return logFilesOf(QStringLiteral("B")).count(waits) == told; }))
            << logFilesOf(QStringLiteral("B")).toStdString();
        EXPECT_EQ(count(B, QStringLiteral("select count(*) from %1.gbuf where IO = 2 and TYP = "
                                          "'D'")),
                  1);
        B.exec(QStringLiteral("update %1.nrec set LETTER = 'D' where LETTER = 'DX'"));
        B.session->commit();
        EXPECT_TRUE(waitUntil([&] { return dayDone(last); }))
            << outputOf(QStringLiteral("B")).toStdString();
        stop(*a, QStringLiteral("A"));
        stop(*b, QStringLiteral("B"));
        EXPECT_EQ(logFilesOf(QStringLiteral("B")).count(waits), told) << "said once while it waits";
    }
    receivedAtB(last);
    nothingSetAside();
}

// Hostile peers over the file gate among the day's real sessions. M, posing as A, signs with C's
// key, which B knows: refused, nothing loaded, the message names the node. A session file
// longer than its header allows is set aside and asked for again, and A's sessions go on being
// read. C, which B takes as a router of A's documents, sends a document under A's numbers of a
// document B has: not made, A's one stays; C's receipt of that document reaches A, which sent it
// to B: refused, the document stays where it is. A document A sends again is dropped with one
// line.
TEST_F(BankDay, HostilePeersOverTheFileGateAreRefusedAndTheDayGoesOn) {
    addThirdParties();
    const QString a = QStringLiteral("A"), b = QStringLiteral("B"), c = QStringLiteral("C"),
                  m = QStringLiteral("M"), enter = QStringLiteral("enter"),
                  once = QStringLiteral("once");
    const auto setAside = [&] {
        return QDir(path("logsB")).entryList({QStringLiteral("GT001002*")}, QDir::Files).size();
    };
    ASSERT_TRUE(run(m, enter, 1, 1)) << outputOf(m).toStdString();
    ASSERT_TRUE(run(m, once)) << outputOf(m).toStdString();
    ASSERT_TRUE(run(b, once));
    EXPECT_TRUE(outputOf(b).contains(QStringLiteral("Сеанс 1 от узла 1 подписан ключом 'carol', "
                                                    "а не ключом узла 'alice'")))
        << outputOf(b).toStdString();
    EXPECT_EQ(count(B, QStringLiteral("select count(*) from %1.paym")), 0);
    EXPECT_EQ(count(B, QStringLiteral("select count(*) from %1.gbuf where IO <> 1")), 0);
    EXPECT_EQ(count(B, QStringLiteral("select LASTINP from %1.node where CODE = 1")), 0);
    EXPECT_EQ(setAside(), 1);

    ASSERT_TRUE(run(a, enter, 1, 2));
    ASSERT_TRUE(run(a, once));
    const QStringList sent = QDir(path("ab")).entryList(QDir::Files);
    ASSERT_EQ(sent.size(), 1);
    {
        QFile f(path("ab") + u'/' + sent.first());
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(QByteArray(4096, 'x'));
    }
    ASSERT_TRUE(run(b, once));
    EXPECT_TRUE(outputOf(b).contains(QStringLiteral("длиннее, чем допускает заголовок сеанса")))
        << outputOf(b).toStdString();
    EXPECT_EQ(count(B, QStringLiteral("select count(*) from %1.paym")), 0);
    EXPECT_EQ(setAside(), 2);
    ASSERT_TRUE(cycle(QStringLiteral("file"), 2))
        << outputOf(a).toStdString() << outputOf(b).toStdString();

    // A's document 3 made at B, its receipt not yet sent; C's 1/3 and C's receipt of it.
    ASSERT_TRUE(run(a, enter, 3, 3));
    ASSERT_TRUE(run(a, once));
    ASSERT_TRUE(run(b, once));
    ASSERT_TRUE(run(c, enter, 3, 3)) << outputOf(c).toStdString();
    ASSERT_TRUE(run(c, once)) << outputOf(c).toStdString();
    ASSERT_TRUE(run(a, once));
    EXPECT_TRUE(outputOf(a).contains(QStringLiteral("квитанция на документ 1/3 пришла от узла 3, "
                                                    "а документ отправлен узлу 2")))
        << outputOf(a).toStdString();
    EXPECT_EQ(count(A, QStringLiteral("select count(*) from %1.gbuf where IO = 3 and ID_NODE = "
                                      "13")),
              1);
    EXPECT_EQ(count(A, QStringLiteral("select ID_SSTATE from %1.paym where ID_PAYM = 3")), Sent);
    ASSERT_TRUE(run(b, once));
    EXPECT_TRUE(outputOf(b).contains(QStringLiteral("документ 1/3 уже принят (ID_PAYM 3) с другим "
                                                    "содержанием")))
        << outputOf(b).toStdString();
    EXPECT_TRUE(outputOf(b).contains(QStringLiteral("документ 1/3, с которым пришла запись, не "
                                                    "принят")))
        << "C's extension of it is not added to A's document";
    EXPECT_EQ(count(B, QStringLiteral("select count(*) from %1.gbuf where IO = 3 and ID_NODE = "
                                      "13")),
              2);
    ASSERT_TRUE(cycle(QStringLiteral("file"), 3))
        << outputOf(a).toStdString() << outputOf(b).toStdString();
    receivedAtB(3);
    EXPECT_EQ(count(B, QStringLiteral("select count(*) from %1.pexp")), 3)
        << "nothing of C's was added to A's documents";

    // A sends its document 2 again.
    A.exec(QStringLiteral("update %1.paym set ID_SSTATE = 1 where ID_PAYM = 2"));
    A.session->commit();
    ASSERT_TRUE(run(a, once));
    ASSERT_TRUE(run(b, once));
    const QString repeat = QStringLiteral("документ 1/2 от узла 1 уже принят, повтор не загружен");
    EXPECT_EQ(outputOf(b).count(repeat), 1) << outputOf(b).toStdString();
    EXPECT_EQ(count(B, QStringLiteral("select count(*) from %1.paym")), 3);
    EXPECT_EQ(count(B, QStringLiteral("select count(*) from %1.pexp")), 3);
    EXPECT_EQ(count(B, QStringLiteral("select count(*) from %1.gbuf where IO = 3")), 2);
}

// A handshake recorded on its way from A to B's host and played to the host after A's later
// sessions arrived gets B's handshake and no session of those B holds for A.
TEST_F(BankDay, AReplayedHandshakeGetsNoSession) {
    toTcp();
    const QString a = QStringLiteral("A"), b = QStringLiteral("B"), tcp = QStringLiteral("tcp");
    ASSERT_TRUE(run(a, QStringLiteral("enter"), 1, 1));
    QByteArray recorded;
    {
        auto host = startB(tcp);
        ASSERT_NE(host, nullptr) << outputOf(b).toStdString();
        Relay relay(portAtA());
        A.exec(QStringLiteral("update %1.node set PORT = :P where CODE = 2"),
               {{"P", relay.Port()}});
        A.session->commit();
        ASSERT_TRUE(run(a, QStringLiteral("tcp-once")));
        recorded = relay.FromCaller();
        stop(*host, b);
    }
    ASSERT_GT(recorded.size(), IpOpeningTag.size() + 86) << "the tag, the handshake and more\n"
                                                         << outputOf(a).toStdString();
    ASSERT_TRUE(run(a, QStringLiteral("enter"), 2, 2));
    ASSERT_TRUE(cycle(tcp, 2)) << outputOf(a).toStdString() << outputOf(b).toStdString();

    queueText(*B.session, NodeOfA, QStringLiteral("ждет"));
    B.session->commit();
    const qint64 lastOut = count(B, QStringLiteral("select LASTOUT from %1.node where CODE = 1"));
    auto host = startB(tcp);
    ASSERT_NE(host, nullptr);
    const int fd = ConnectLoopback(portAtA());
    ASSERT_GE(fd, 0);
    WriteAll(fd, recorded);
    const QByteArray answer = ReadAll(fd);
    ::close(fd);
    stop(*host, b);
    EXPECT_TRUE(answer.startsWith(IpOpeningTag));
    // The handshake, with the header of the last session loaded from A that it shows (A's own
    // bytes, on the wire before), and no session.
    const qsizetype handshake = IpOpeningTag.size() + 86 + 64;
    EXPECT_EQ(answer.mid(IpOpeningTag.size(), 9).trimmed(), "1");
    EXPECT_EQ(answer.size(), handshake + 9 + answer.mid(handshake, 9).trimmed().toInt())
        << "the handshake and no session";
    EXPECT_TRUE(logFilesOf(b).contains(QStringLiteral("Исключение Хэндшейк узла 1 отклонен: узел "
                                                      "сообщает об отправленном сеансе")))
        << logFilesOf(b).toStdString();
    EXPECT_EQ(count(B, QStringLiteral("select LASTOUT from %1.node where CODE = 1")), lastOut);
    EXPECT_EQ(count(B, QStringLiteral("select count(*) from %1.gbuf where IO = 1 and ID_NODE = "
                                      ":N and coalesce(SEANS, 0) <> 0")
                           .replace(QStringLiteral(":N"), QString::number(NodeOfA))),
              0)
        << "the text waits unsent";
}
