// The file gate killed with SIGKILL at each step of its passes and at random moments, between two
// installations of the lane's backend: after passes to the end every row arrived exactly once
// and the acknowledgements emptied the sender.
#include "seanstest.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <csignal>
#include <unistd.h>

using namespace seanstest;

namespace {

constexpr int NodeOfB = 11; // at A: the node B (number 2)
constexpr int NodeOfA = 21; // at B: the node A (number 1)
constexpr int Rows = 30;    // queued at the start
constexpr int MoreRows = 6; // queued before each run killed at a step: two sessions of a pass
// Taken from the last step used, so the loop over 0 to StepCount - 1 covers the enum only while
// ReceiveDeleted stays its highest value and the steps count up from zero without gaps.
constexpr int StepCount = int(GateStep::ReceiveDeleted) + 1;

QString env(const char *name) {
    return qEnvironmentVariable(name);
}

// A text row from the installation to the node, pending.
void queueText(db::Session &s, int node, const QString &text) {
    // SEANS 0 marks the row as not yet put in a session; the pending counts in the child test for
    // the same value. The caller commits, so several rows can go into one transaction.
    db::Query q(s,
                QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, COUNTREC, KIND, VARLEN) "
                               "values (1, :N, 0, 1, 0, :V)")
                    .arg(s.schema()));
    q.bind(QStringLiteral("N"), node);
    // The length field is the size of the text after oem(), not the number of characters in the
    // QString, so the two must stay converted the same way.
    q.bind(QStringLiteral("V"), QStringLiteral("0") + QString::fromLatin1(str("TXT", 9)) +
                                    QString::fromLatin1(int9(oem(text).size())) + text);
    q.execute();
}

// The statement must hold %1, which is replaced by the session's own schema.
qint64 count(db::Session &s, const QString &sql) {
    return db::Query(s).scalar(sql.arg(s.schema())).toLongLong();
}

} // namespace

// The program the test below starts again and again: passes of both gates in turn, killing
// itself at the step and count its environment names. Without that environment it does nothing.
TEST(GateKillChild, PassesOfBothGates) {
    // The directory variable doubles as the switch: when it is empty the test skips itself before
    // touching a database, so an ordinary run of the whole program passes over it.
    const QString dir = env("TARV_GATEKILL_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "run by GateKill";
    TestCrypt::Install();
    db::Session a, b;
    a.open(env("TARV_GATEKILL_A"), env("TARV_GATEKILL_A_SCHEMA"));
    b.open(env("TARV_GATEKILL_B"), env("TARV_GATEKILL_B_SCHEMA"));
    TReceiveCaches cachesA, cachesB;
    auto settings = [&](db::Session &s, int own, const char *temp) {
        ExchangeSettings e;
        e.Schema = s.schema();
        e.OwnNode = own;
        // Each gate gets a temporary directory of its own, while the error directory is common to
        // both.
        e.TempDir = dir + u'/' + QLatin1String(temp);
        e.ErrorDir = dir + QStringLiteral("/err");
        // With at most 4 records a session, the 6 rows queued before a run need two sessions, 4
        // and 2, so a step can be met a second time in one pass.
        e.MaxSeansRecs = 4;
        return e;
    };
    GateFile gateA(a, settings(a, 1, "tA"), &cachesA);
    GateFile gateB(b, settings(b, 2, "tB"), &cachesB);
    const int killStep = env("TARV_GATEKILL_STEP").toInt();
    int killAt = env("TARV_GATEKILL_AT").toInt();
    // An unset or zero count installs no hook, and the passes then run to their end unless the
    // parent kills the process.
    if (killAt > 0) {
        const auto hook = [&](GateStep s) {
            // The step is compared first, so only visits to the chosen step lower the count. Both
            // gates share the one counter: with a count of 2 the first visit leaves 1 and the
            // second kills, whichever gate makes it. SIGKILL runs no destructors, so files stay as
            // they were at that moment and uncommitted database work is lost.
            if (int(s) == killStep && --killAt == 0)
                ::kill(::getpid(), SIGKILL);
        };
        gateA.SetStepHook(hook);
        gateB.SetStepHook(hook);
    }
    for (GateFile *g : {&gateA, &gateB}) {
        g->SetLogSink([](const QString &) {});
        g->Start();
    }
    const int rounds = qMax(1, env("TARV_GATEKILL_ROUNDS").toInt());
    // The order lets one round carry a row from A to B and its acknowledgement back to A.
    for (int i = 0; i < rounds; ++i) {
        gateA.SendSessions(0);
        gateB.ReceiveSessions(0);
        // Acknowledgements travel with data: B answers with a text while it owes some.
        if (count(b, QStringLiteral("select count(*) from %1.gbuf where IO = 1 and KIND = 1 and "
                                    "coalesce(SEANS, 0) = 0")) > 0 &&
            count(b, QStringLiteral("select count(*) from %1.gbuf where IO = 1 and KIND = 0 and "
                                    "coalesce(SEANS, 0) = 0")) == 0) {
            // Reached only when acknowledgements (KIND 1) wait and no data row (KIND 0) does, so a
            // carrier left pending by a killed run is used instead of adding another.
            queueText(b, NodeOfA, QStringLiteral("ответ"));
            b.commit();
        }
        gateB.SendSessions(0);
        gateA.ReceiveSessions(0);
    }
    TestCrypt::Uninstall();
}

TEST(GateKill, EveryRowArrivesOnceWhereverTheGateIsKilled) {
    QTemporaryDir dir;
    for (const char *sub : {"ab", "ba", "tA", "tB", "err"})
        QDir(dir.path()).mkdir(QLatin1String(sub));
    Installation A(1), B(2);
    const QString path = dir.path();
    // The directories are crossed: what A writes to "ab" is B's input, and the reverse for "ba".
    // ID_NODE is a key local to each installation, while CODE is the number of the other side.
    A.exec(
        QStringLiteral("insert into %1.node (ID_NODE, CODE, DIRINP, DIROUT, KEYID) values (:I, 2, "
                       ":D, :O, 'TESTKEY')"),
        {{"I", NodeOfB}, {"D", path + QStringLiteral("/ba")}, {"O", path + QStringLiteral("/ab")}});
    B.exec(
        QStringLiteral("insert into %1.node (ID_NODE, CODE, DIRINP, DIROUT, KEYID) values (:I, 1, "
                       ":D, :O, 'TESTKEY')"),
        {{"I", NodeOfA}, {"D", path + QStringLiteral("/ab")}, {"O", path + QStringLiteral("/ba")}});
    // Both sides need the TXT letter, since B's answers are texts too.
    for (Installation *i : {&A, &B}) {
        i->exec(QStringLiteral("insert into %1.srec (ID_SREC, CODE, TEXT) values (20, 20, 'T')"));
        i->exec(QStringLiteral("insert into %1.nrec (LETTER, ID_SREC) values ('TXT', 20)"));
    }
    int queued = 0;
    const auto queue = [&](int rows) {
        // The numbering runs on through all calls, so the texts are exactly 1 to queued and the
        // final check can look for each by number.
        for (int i = 0; i < rows; ++i)
            queueText(*A.session, NodeOfB, QStringLiteral("строка %1").arg(++queued));
        A.session->commit();
    };
    queue(Rows);
    // The child works through its own connections and sees only committed rows.
    B.session->commit();

    QByteArray output; // of the last run
    // Runs the program; answers whether it was killed.
    const auto run = [&](int step, int at, int rounds, int killAfterMs) {
        const auto started =
            StartThisProgram(QStringLiteral("GateKillChild.*"),
                             {{QStringLiteral("TARV_GATEKILL_DIR"), path},
                              {QStringLiteral("TARV_GATEKILL_A"), A.database->database()},
                              {QStringLiteral("TARV_GATEKILL_A_SCHEMA"), A.database->schema()},
                              {QStringLiteral("TARV_GATEKILL_B"), B.database->database()},
                              {QStringLiteral("TARV_GATEKILL_B_SCHEMA"), B.database->schema()},
                              {QStringLiteral("TARV_GATEKILL_STEP"), QString::number(step)},
                              {QStringLiteral("TARV_GATEKILL_AT"), QString::number(at)},
                              {QStringLiteral("TARV_GATEKILL_ROUNDS"), QString::number(rounds)}});
        EXPECT_TRUE(started);
        if (!started)
            return false;
        QProcess &p = *started;
        // A negative limit means no timer: the child ends by its own hook or by finishing its
        // rounds.
        if (killAfterMs >= 0 && !p.waitForFinished(killAfterMs))
            p.kill();
        // waitForFinished returns false for a process that has already ended, so it is called only
        // while the child still runs.
        if (p.state() != QProcess::NotRunning) {
            EXPECT_TRUE(p.waitForFinished(120000));
        }
        // Death by a signal is reported as CrashExit, both for the child's own SIGKILL and for
        // kill() above.
        const bool killed = p.exitStatus() == QProcess::CrashExit;
        if (!killed) {
            EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardOutput().toStdString();
        }
        output = p.readAllStandardOutput();
        return killed;
    };
    int killedAtSteps = 0;
    for (int step = 0; step < StepCount; ++step) {
        queue(MoreRows);
        // Even steps die at their first visit and odd ones at their second, so kills fall both at
        // the start of the work and after some of it is done.
        killedAtSteps += run(step, 1 + step % 2, 2, -1) ? 1 : 0;
    }
    EXPECT_GE(killedAtSteps, StepCount - 2) << "the steps came while rows were left to send";
    // No step is chosen here; the parent kills after 40 to 239 ms. The answer is ignored because
    // the child may finish sooner.
    for (int i = 0; i < 5; ++i)
        run(-1, 0, 3, 40 + int(QRandomGenerator::global()->bounded(200)));
    // The last run has neither hook nor timer and must end by itself, picking up whatever the
    // killed runs left half done.
    EXPECT_FALSE(run(-1, 0, 12, -1)) << output.toStdString();

    QStringList texts;
    for (const auto &row : B.rows(QStringLiteral("select VARLENXML from %1.gbuf where IO = 2 and "
                                                 "KIND = 20 order by ID_GBUF")))
        texts << row[0].toString();
    // The total alone could hide a lost row behind a doubled one, so each number is also checked
    // below.
    EXPECT_EQ(texts.size(), queued);
    // filter() matches substrings; the closing tag keeps number 1 from also matching 10 or 11.
    for (int i = 1; i <= queued; ++i)
        EXPECT_EQ(texts.filter(QStringLiteral("<BUFFER>строка %1</BUFFER>").arg(i)).size(), 1) << i;
    // SEANS is not tested, so a row that was sent but never acknowledged counts as left over too.
    EXPECT_EQ(count(*A.session, QStringLiteral("select count(*) from %1.gbuf where IO = 1 and "
                                               "KIND = 0")),
              0)
        << "the acknowledgements emptied the sender";
}
