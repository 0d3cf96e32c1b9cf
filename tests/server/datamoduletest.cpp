// The data module: the one instance, pooled sessions with the shared session's logon values,
// and the pool's log line under FULLTRACE.
#include "testdb.h"

#include "core/datamodule.h"
#include "core/frlog.h"
#include "core/settings.h"
#include "db/query.h"
#include "saveddirs.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <thread>

namespace {

// Opens the pooled session in a worker thread, as the step engine's workers do, and answers
// what a query there returned (or the error text).
QString useInWorker(TDM &dm, std::shared_ptr<db::Session> session) {
    QString answer;
    std::thread worker([&dm, &answer, session = std::move(session)]() mutable {
        try {
            dm.OSPool.openPooled(*session);
            db::Query q(*session);
            answer = q.scalar(QStringLiteral("select 40 + 2")).toString();
            session->close();
        } catch (const db::DbError &e) {
            answer = e.message();
        }
        session.reset();
    });
    worker.join();
    return answer;
}

class DataModule : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(logs_.isValid());
        savedTrace_ = FULLTRACE;
        LOGSDIR = logs_.path() + QLatin1Char('/');
        SetLogWindowSink([this](const QString &line) { lines_ << line; });
    }
    void TearDown() override {
        SetLogWindowSink({});
        FULLTRACE = savedTrace_;
    }

    QStringList poolLines() const {
        return lines_.filter(QStringLiteral("Количество сессий в пуле-"));
    }

    testdb::TestDatabase database_;
    QTemporaryDir logs_;
    bool savedTrace_ = false;
    QStringList lines_;
    SavedDirs savedDirs; // the folder settings put back right after TearDown
};

} // namespace

TEST_F(DataModule, IsTheOneInstance) {
    {
        TDM dm;
        EXPECT_EQ(DM, &dm);
        EXPECT_TRUE(dm.Schema.isEmpty() && dm.Database.isEmpty() && dm.UserName.isEmpty() &&
                    dm.Password.isEmpty() && dm.NlsLang.isEmpty());
        EXPECT_FALSE(dm.OSMain.isOpen());
    }
    EXPECT_EQ(DM, nullptr);
}

TEST_F(DataModule, PooledSessionsTakeTheSharedSessionsLogon) {
    TDM dm;
    dm.Database = database_.database();
    dm.Schema = database_.schema();
    dm.OSMain.open(dm.Database, dm.Schema);
    FULLTRACE = false;

    EXPECT_FALSE(dm.OSPool.hasLogon());
    EXPECT_EQ(useInWorker(dm, dm.NewPooledSession()), "42");
    EXPECT_TRUE(dm.OSPool.hasLogon());
    EXPECT_TRUE(poolLines().isEmpty());

    // A later change of the logon values does not reach the pool.
    dm.Database = QStringLiteral("/nonexistent-tarv/none.db");
    dm.OSMain.close();
    EXPECT_EQ(useInWorker(dm, dm.NewPooledSession()), "42");
}

TEST_F(DataModule, FullTraceLogsEachNewPooledSession) {
    TDM dm;
    dm.OSMain.open(database_.database(), database_.schema());
    FULLTRACE = true;
    auto first = dm.NewPooledSession();
    auto second = dm.NewPooledSession();
    const QStringList lines = poolLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(
        lines.at(1),
        QStringLiteral("Количество сессий в пуле-%1 Создали новую").arg(dm.OSPool.sessionCount()));
}
