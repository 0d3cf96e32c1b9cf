// Three headless programs on one source state of one installation, on the lane's backend: each
// document of the state moves once, with one history row and its version raised by one.
#include "core/core.h"
#include "db/query.h"
#include "demousers.h"
#include "server/server.h"
#include "testdb.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// One program of the test: the process, its id (the log's lines carry it) and what it said on
// its standard error stream once it ended.
struct Program {
    std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
    qint64 pid = 0;
    bool finished = false;
    QString stderrText;
};

// The last lines of the installation's log files (the day's files of Logs/ and the early ones
// written before the settings were read) that the program with the id wrote.
QStringList logTail(const QString &installation, qint64 pid, int count) {
    const QString mark = QStringLiteral(":%1_").arg(pid);
    QStringList lines;
    QDirIterator files(installation, {QStringLiteral("*.Ptk")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile f(files.next());
        if (!f.open(QIODevice::ReadOnly))
            continue;
        while (!f.atEnd()) {
            const QString line = AnsiToText(f.readLine()).trimmed();
            if (line.contains(mark))
                lines << QFileInfo(f).fileName() + QStringLiteral(": ") + line;
        }
    }
    return lines.mid(qMax(0, int(lines.size()) - count));
}

// What each program said: its exit code, its standard error and the tail of its log lines.
std::string whatTheRunsSaid(const std::vector<Program> &runs, const QString &installation) {
    QString text;
    for (size_t i = 0; i < runs.size(); ++i) {
        const Program &r = runs[i];
        text += QStringLiteral("\n--- program %1 (pid %2): %3\n")
                    .arg(i + 1)
                    .arg(r.pid)
                    .arg(!r.finished ? QStringLiteral("not finished: ") + r.process->errorString()
                         : r.process->exitStatus() == QProcess::CrashExit
                             ? QStringLiteral("crashed: ") + r.process->errorString()
                             : QStringLiteral("exit code %1").arg(r.process->exitCode()));
        text += QStringLiteral("stderr:\n") + r.stderrText;
        text += QStringLiteral("log:\n") + logTail(installation, r.pid, 60).join(QLatin1Char('\n'));
    }
    return text.toStdString();
}

} // namespace

TEST(StepsProgramRun, ThreeProgramsOnOneStateMoveEachDocumentOnce) {
    testdb::TestDatabase database;
    QTemporaryDir home;
    server::InstallOptions options;
    options.dir = home.path() + QStringLiteral("/demo");
    options.adminPassword = QStringLiteral("pw");
    options.documents = 90; // a third of them stand in state 1, the demo step's source state
    if (testdb::postgresLane()) {
        options.database = database.database();
        options.schema = database.schema();
    }
    const QString adminKey = testdb::demoKeyId(server::install(options), QStringLiteral("admin"));

    std::vector<Program> runs(3);
    for (Program &r : runs) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARVOLTINE_HOME"), options.dir);
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        // Says on standard error each write of the environment while another thread runs: a
        // getenv() of that thread may read what the write frees (a start that crashed so).
        env.insert(QStringLiteral("LD_PRELOAD"),
                   QCoreApplication::applicationDirPath() +
                       QStringLiteral("/testlibs/libtarv_envwatch.so"));
        r.process->setProcessEnvironment(env);
        r.process->start(QCoreApplication::applicationDirPath() + QStringLiteral("/tarvoltine"),
                         {"/V", "1", "/B", "/L", "admin", "/P", "pw", "/U", adminKey, "/C", "pw"});
        r.pid = r.process->processId();
    }
    for (Program &r : runs) {
        r.finished = r.process->waitForFinished(120000);
        r.stderrText = QString::fromLocal8Bit(r.process->readAllStandardError());
    }
    // Whatever fails below shows what the three programs said.
    SCOPED_TRACE(whatTheRunsSaid(runs, options.dir));
    for (const Program &r : runs) {
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(r.process->exitCode(), 0);
        EXPECT_FALSE(r.stderrText.contains(QStringLiteral("environment written while")));
    }
    db::Session s;
    if (testdb::postgresLane())
        s.open(database.database(), database.schema());
    else
        s.open(options.dir + QStringLiteral("/tarvolt.db"), QStringLiteral("TARV"));
    const QString S = s.schema();
    db::Query q(s);
    auto count = [&](const QString &sql) { return q.scalar(sql.arg(S)).toInt(); };
    EXPECT_EQ(count("select count(*) from %1.PAYM p join %1.SSTATE st on st.ID_SSTATE = "
                    "p.ID_SSTATE where st.CODE = 1"),
              0);
    EXPECT_EQ(count("select count(*) from %1.PAYM p join %1.SSTATE st on st.ID_SSTATE = "
                    "p.ID_SSTATE where st.CODE = 2"),
              60);
    // The demo gives each document one history row; a move adds one.
    EXPECT_EQ(count("select count(*) from %1.PAYHST"), 90 + 30);
    EXPECT_EQ(count("select count(*) from (select ID_PAYM from %1.PAYHST group by ID_PAYM "
                    "having count(*) > 2) x"),
              0);
    EXPECT_EQ(count("select count(*) from %1.PAYM where VERSIONREC > 2"), 0);
}
