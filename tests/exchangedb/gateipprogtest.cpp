// The IP exchange as the program runs it: CallNodes(code) and StartIpHost(port) on the program's
// settings and the OpenSSL plug-in, the host in a process of its own; and a caller or a host
// process killed in the middle of a frame, after which no node stays locked and the next exchange
// delivers every row once.
#include "seanstest.h"

#include "core/toolsbtr.h"
#include "db/packages.h"
#include "db/pool.h"
#include "exchange/tcpclnt.h"
#include "exchange/tcpserv.h"
#include "programside.h"
#include "relay.h"
#include "server/server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <csignal>
#include <thread>
#include <unistd.h>

using namespace seanstest;

namespace {

// Each installation has its own node table, so a partner has two numbers: the local row id and its
// node code. At A, node B is ID_NODE 11 and CODE 2. Rows in gbuf refer to the id, while CallNodes
// and the IPLOCK call take the code.
constexpr int NodeOfB = 11; // at A: the node B (number 2)
constexpr int NodeOfA = 21; // at B: the node A (number 1)

QString env(const char *name) {
    return qEnvironmentVariable(name);
}

} // namespace

// The program's side the test below starts in a process of its own: the host (StartIpHost, its
// port written out, StopIpHost when the input closes) or a caller (CallNodes of the code).
TEST(IpProgramChild, RunsTheProgramsSide) {
    // The role variable is set only by startChild, so an ordinary run of the test binary skips
    // this test instead of hanging on its input.
    const QString role = env("TARV_IPPROG_ROLE");
    if (role.isEmpty())
        GTEST_SKIP() << "run by IpProgram";
    server::registerPackages();
    Program program(env("TARV_IPPROG_DB"), env("TARV_IPPROG_SCHEMA"),
                    env("TARV_IPPROG_NODE").toInt(), env("TARV_IPPROG_LOGS"));
    if (role == QLatin1String("host")) {
        // Port 0 fixes no number, so the port really in use is read back from the host and
        // announced to the parent.
        IpHostThread *host = StartIpHost(0);
        ASSERT_NE(host, nullptr);
        // The newlines on both sides are what portOf matches on; the leading one separates the
        // line from other test output. Standard output is a pipe here and therefore buffered, so
        // without the flush the parent would wait in vain for the port.
        std::printf("\nPORT %d\n", int(host->Port()));
        std::fflush(stdout);
        char byte;
        // Blocks until the parent closes the write channel; bytes that do arrive are thrown away.
        // End of input gives 0 and an error gives -1, and both end the loop.
        while (::read(0, &byte, 1) > 0) {
        }
        StopIpHost(host);
    } else {
        CallNodes(env("TARV_IPPROG_CODE").toInt());
    }
}

namespace {

class IpProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server::registerPackages();
        keyStoreDirectory(); // made before the children start: they find it by the environment
    }
    void SetUp() override {
        ASSERT_TRUE(logs.isValid());
        // The directory names must agree with those startChild hands to the children and logOf
        // reads.
        for (const char *sub : {"A", "B"})
            QDir(logs.path()).mkdir(QLatin1String(sub));
        A = std::make_unique<Installation>(1);
        B = std::make_unique<Installation>(2);
        // A is the calling side, so its row has ISCALL 1 and an address, while B's row has ISCALL
        // 0 and none. Port 1 only fills the column until setPort stores the real one.
        A->exec(QStringLiteral("insert into %1.node (ID_NODE, CODE, CONNECTTYPE, ISCALL, ADDRESS, "
                               "PORT, KEYID) values (:I, 2, 1, 1, '127.0.0.1', 1, 'alice')"),
                {{"I", NodeOfB}});
        B->exec(QStringLiteral("insert into %1.node (ID_NODE, CODE, CONNECTTYPE, ISCALL, KEYID) "
                               "values (:I, 1, 1, 0, 'alice')"),
                {{"I", NodeOfA}});
        for (Installation *i : {A.get(), B.get()}) {
            i->exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE, TEXT) values (20, 20, "
                                   "'T')"));
            i->exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values ('TXT', 20)"));
            // The second test copies these settings into its in-process host and caller. The value
            // is below the five rows that test queues on each side.
            i->settings.MaxSeansRecs = 2;
            // The children and the pools work through sessions of their own and see only committed
            // rows.
            i->session->commit();
        }
    }
    void TearDown() override {
        // A failed assertion can leave a child running. It is killed and waited for here, before
        // the installations it is connected to are destroyed.
        for (const auto &c : children)
            if (c->state() != QProcess::NotRunning) {
                c->kill();
                c->waitForFinished(10000);
            }
    }

    static void queueText(Installation &i, const QString &text) {
        // IO 1 marks a row to send, and ID_NODE is the local row of the partner: 11 at A, 21 at B.
        // VARLEN is a '0', the record letter TXT that SetUp put into nrec, the length and then the
        // text. The length is that of the text after oem(), not of the QString.
        i.exec(QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, COUNTREC, KIND, VARLEN) "
                              "values (1, :N, 0, 1, 0, :V)"),
               {{"N", i.settings.OwnNode == 1 ? NodeOfB : NodeOfA},
                {"V", QStringLiteral("0") + QString::fromLatin1(str("TXT", 9)) +
                          QString::fromLatin1(int9(oem(text).size())) + text}});
        i.session->commit();
    }
    // How many times each text arrived at the installation.
    static QList<int> arrivals(Installation &i, const QStringList &texts) {
        const QList<QVariantList> rows =
            i.rows(QStringLiteral("select VARLENXML from %1.gbuf where IO = 2"));
        QList<int> out;
        for (const QString &t : texts) {
            // The tags make the comparison cover the whole text, so a text that merely begins with
            // another is not counted for it. Each row adds 0 or 1: a lost text gives 0, one
            // delivered twice gives 2.
            const QString buffer = QStringLiteral("<BUFFER>") + t + QStringLiteral("</BUFFER>");
            int n = 0;
            for (const QVariantList &r : rows)
                n += r[0].toString().contains(buffer);
            out << n;
        }
        return out;
    }
    // Waits (bounded) until the installation holds that many received rows.
    static bool waitForReceived(Installation &i, int count) {
        QElapsedTimer t;
        t.start();
        // The receiving side may still be storing rows when the caller has returned, hence the
        // polling. More rows than asked for also end the wait, so duplicates must be caught by
        // arrivals.
        while (i.scalar(QStringLiteral("select count(*) from %1.gbuf where IO = 2")).toInt() <
               count) {
            if (t.elapsed() > 15000)
                return false;
            QThread::msleep(20);
        }
        return true;
    }
    void setPort(quint16 port) {
        // There is no where clause: every node row at A gets the port. The commit lets a caller on
        // another session read it.
        A->exec(QStringLiteral("update %1.node set PORT = :P"), {{"P", port}});
        A->session->commit();
    }
    // The program's side in a child: "host" of B or "caller" of A calling the code.
    QProcess &startChild(const QString &role, int code = 0) {
        Installation &i = role == QLatin1String("host") ? *B : *A;
        const QString name =
            role == QLatin1String("host") ? QStringLiteral("B") : QStringLiteral("A");
        // The variable names must match those IpProgramChild reads. The vector holds pointers, so
        // a reference returned earlier stays valid when another child is added.
        children.push_back(StartThisProgram(
            QStringLiteral("IpProgramChild.*"),
            {{QStringLiteral("TARV_IPPROG_ROLE"), role},
             {QStringLiteral("TARV_IPPROG_DB"), i.database->database()},
             {QStringLiteral("TARV_IPPROG_SCHEMA"), i.database->schema()},
             {QStringLiteral("TARV_IPPROG_NODE"), QString::number(i.settings.OwnNode)},
             {QStringLiteral("TARV_IPPROG_CODE"), QString::number(code)},
             {QStringLiteral("TARV_IPPROG_LOGS"), logs.filePath(name)}}));
        EXPECT_TRUE(children.back());
        return *children.back();
    }
    // The port a host child announces.
    static quint16 portOf(QProcess &child) {
        static const QRegularExpression line(QStringLiteral("\nPORT (\\d+)\n"));
        QByteArray out;
        QElapsedTimer t;
        t.start();
        // Output may arrive in pieces, so it is gathered and the whole of it is searched after
        // each read. The loop also ends when the child exits, which spares the full 30 seconds
        // after an early failure.
        while (t.elapsed() < 30000 && child.state() == QProcess::Running) {
            child.waitForReadyRead(200);
            out += child.readAllStandardOutput();
            const auto m = line.match(QString::fromLatin1(out));
            if (m.hasMatch())
                return quint16(m.captured(1).toUInt());
        }
        ADD_FAILURE() << "no port: " << out.toStdString()
                      << child.readAllStandardError().toStdString();
        return 0;
    }
    // What the program of the installation wrote into its log directory.
    QString logOf(const char *name) const {
        QString all;
        const QDir dir(logs.filePath(QLatin1String(name)));
        for (const QString &f : dir.entryList({QStringLiteral("*.Ptk")}, QDir::Files)) {
            QFile file(dir.filePath(f));
            if (file.open(QIODevice::ReadOnly))
                all += AnsiToText(file.readAll());
        }
        return all;
    }
    // The node's lock at the installation can be taken (within a while: a PostgreSQL server lets
    // a dead session's locks go a moment later); taken, it is let go again.
    static bool lockFree(Installation &i, int code) {
        QElapsedTimer t;
        t.start();
        for (;;) {
            // A result of 0 means this session now holds the lock. It must be released at once, or
            // the check itself would block the exchange that follows.
            if (db::Packages::call(*i.session, "QVT_GATE.IPLOCK", {{"P_CODE", code}})
                    .result.toInt() == 0) {
                db::Packages::call(*i.session, "QVT_GATE.IPUNLOCK", {{"P_CODE", code}});
                return true;
            }
            if (t.elapsed() > 10000)
                return false;
            QThread::msleep(20);
        }
    }

    // Members are destroyed in reverse order: the children first, then the installations, and the
    // log directory last.
    QTemporaryDir logs;
    std::unique_ptr<Installation> A, B;
    std::vector<std::unique_ptr<QProcess>> children;
};

TEST_F(IpProgram, CallNodesAndStartIpHostExchangeAsTheProgramRunsThem) {
    queueText(*A, QStringLiteral("от А"));
    queueText(*B, QStringLiteral("от Б"));
    QProcess &host = startChild(QStringLiteral("host"));
    // The host must be listening and its port stored before CallNodes looks up the node.
    setPort(portOf(host));
    {
        Program program(A->database->database(), A->database->schema(), 1,
                        logs.filePath(QStringLiteral("A")));
        CallNodes(3); // no such node: nobody is called
        // This has to come before the successful call, because logOf reads the whole log and would
        // then find that call's lines too.
        EXPECT_FALSE(logOf("A").contains(QStringLiteral("Установлено IP-соединение")));
        CallNodes(2);
    }
    // B's rows are stored by the child process, so they are waited for; A's are stored by the call
    // that has already returned.
    EXPECT_TRUE(waitForReceived(*B, 1)) << logOf("B").toStdString();
    EXPECT_EQ(arrivals(*B, {QStringLiteral("от А")}), QList<int>{1});
    EXPECT_EQ(arrivals(*A, {QStringLiteral("от Б")}), QList<int>{1}) << logOf("A").toStdString();
    EXPECT_TRUE(logOf("A").contains(QStringLiteral("Успешное завершение сессии")))
        << logOf("A").toStdString();

    // Closing the input ends the child's read loop and leads to StopIpHost. Exit code 0 then also
    // means that the child's own assertions held, and its log is complete when read below.
    host.closeWriteChannel();
    ASSERT_TRUE(host.waitForFinished(30000));
    EXPECT_EQ(host.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(host.exitCode(), 0) << host.readAllStandardOutput().toStdString();
    const QString hostLog = logOf("B");
    EXPECT_TRUE(hostLog.contains(QStringLiteral("Успешно завершена сессия связи с узлом 1")))
        << hostLog.toStdString();
    EXPECT_TRUE(hostLog.contains(QStringLiteral("Сервер остановлен"))) << hostLog.toStdString();
}

TEST_F(IpProgram, AProcessKilledMidFrameLeavesNoNodeLockedAndTheNextExchangeDeliversOnce) {
    const OpenSslSignedIn plugin;
    db::Pool poolA(4), poolB(8);
    poolA.setLogon(A->database->database(), A->database->schema(), {}, {});
    poolB.setLogon(B->database->database(), B->database->schema(), {}, {});
    std::atomic<int> hostEnds{0};
    const auto startHost = [&] {
        IpHostConfig c;
        c.Address = QStringLiteral("127.0.0.1");
        c.WaitStepMs = 100;
        c.AcceptWaitMs = 200;
        c.Pool = &poolB;
        c.Settings = B->settings;
        c.Options.ReadTimeoutMs = 5000;
        c.Caches = &B->caches;
        c.Log = [&](const QString &line) {
            // Ended connections are counted by the start of this log line. If the wording changes
            // in the server, the count stands still and each round below waits its full 10
            // seconds.
            if (line.startsWith(QStringLiteral("Клиентский сокет отключен и закрыт")))
                ++hostEnds;
        };
        auto host = std::make_unique<IpHostThread>(c);
        EXPECT_TRUE(host->Start());
        return host;
    };
    QStringList callerLog;
    const auto call = [&] {
        IpCallerConfig c;
        c.Pool = &poolA;
        c.Settings = A->settings;
        c.Options.ReadTimeoutMs = 5000;
        c.Caches = &A->caches;
        c.Log = [&](const QString &line) { callerLog << line; };
        CallNodes(c, 0);
    };

    for (const bool killHost : {false, true}) {
        SCOPED_TRACE(killHost ? "the host killed" : "the caller killed");
        QStringList toB, toA;
        for (int n = 1; n <= 5; ++n) {
            // The pass number keeps the texts of the two passes apart, "к Б 0 3" and "к Б 1 3",
            // since rows from the first pass are still in gbuf during the second.
            toB << QStringLiteral("к Б %1 %2").arg(int(killHost)).arg(n);
            toA << QStringLiteral("к А %1 %2").arg(int(killHost)).arg(n);
            queueText(*A, toB.last());
            queueText(*B, toA.last());
        }
        std::unique_ptr<IpHostThread> host;
        QProcess *child = nullptr;
        quint16 target = 0;
        if (killHost) {
            child = &startChild(QStringLiteral("host"));
            target = portOf(*child);
        } else {
            host = startHost();
            target = host->Port();
        }
        std::atomic<qint64> pid{0};
        {
            Relay relay(
                target,
                [&] {
                    // The caller child can reach the relay before its process id is stored below,
                    // so the callback waits for it. Signalling pid 0 would kill the test's own
                    // process group.
                    while (pid == 0)
                        std::this_thread::yield();
                    ::kill(pid_t(pid.load()), SIGKILL);
                },
                killHost);
            // A is pointed at the relay, not at the host, and this must be stored before a caller
            // starts and reads the port.
            setPort(relay.Port());
            if (killHost) {
                pid = child->processId();
                call();
            } else {
                child = &startChild(QStringLiteral("caller"));
                pid = child->processId();
            }
            EXPECT_TRUE(child->waitForFinished(30000));
            EXPECT_TRUE(relay.Cut()) << callerLog.join(u'\n').toStdString()
                                     << child->readAllStandardOutput().toStdString();
        }
        // QProcess reports death by a signal as CrashExit, so this proves that the child was
        // killed and did not finish by itself.
        EXPECT_EQ(child->exitStatus(), QProcess::CrashExit);
        // The dead process's lock went with it; the survivor let its own go.
        EXPECT_TRUE(lockFree(*A, 2));
        EXPECT_TRUE(lockFree(*B, 1));

        // After a killed caller the same host goes on serving, which tests its recovery; after a
        // killed host a new one is started in this process. Either way A now calls it directly,
        // without the relay.
        if (!host)
            host = startHost();
        setPort(host->Port());
        for (int round = 0; round < 2; ++round) {
            // The count is taken before the call, so a connection that ends during the call is not
            // missed. Waiting for it keeps the next round from overlapping the host's work on this
            // one.
            const int ends = hostEnds;
            call();
            QElapsedTimer t;
            t.start();
            while (hostEnds == ends && t.elapsed() < 10000)
                QThread::msleep(10);
        }
        // The host is stopped before counting, and the expected lists hold five ones: each text
        // exactly once, including those under way when the process died.
        host->Stop(2000);
        EXPECT_EQ(arrivals(*B, toB), QList<int>(toB.size(), 1))
            << callerLog.join(u'\n').toStdString();
        EXPECT_EQ(arrivals(*A, toA), QList<int>(toA.size(), 1))
            << callerLog.join(u'\n').toStdString();
    }
}

} // namespace
