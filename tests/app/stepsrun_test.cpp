// Three headless programs on one source state of one installation, on the lane's backend: each
// document of the state moves once, with one history row and its version raised by one.
#include "db/query.h"
#include "demousers.h"
#include "server/server.h"
#include "testdb.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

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

    std::vector<std::unique_ptr<QProcess>> runs;
    for (int i = 0; i < 3; ++i) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TARVOLTINE_HOME"), options.dir);
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        p->setProcessEnvironment(env);
        p->start(QCoreApplication::applicationDirPath() + QStringLiteral("/tarvoltine"),
                 {"/V", "1", "/B", "/L", "admin", "/P", "pw", "/U", adminKey, "/C", "pw"});
        runs.push_back(std::move(p));
    }
    for (auto &p : runs) {
        ASSERT_TRUE(p->waitForFinished(120000))
            << p->errorString().toStdString() << p->readAllStandardError().toStdString();
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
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
