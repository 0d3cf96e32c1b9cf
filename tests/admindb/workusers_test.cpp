// The window of the installation's database sessions: the own session marked and kept, the
// disconnect command only with its right, and a disconnected session's next statement failing.
#include "admin/admin.h"
#include "admin/frworkusers.h"
#include "admindbfixture.h"
#include "core/core.h"
#include "db/dberror.h"
#include "db/query.h"
#include "server/server.h"
#include "testdb.h"

#include <QAction>
#include <QMenu>
#include <QTableWidget>
#include <gtest/gtest.h>

namespace {

class WorkUsers : public AdminDbTest {
protected:
    void SetUp() override {
        AdminDbTest::SetUp();
        NOFERROWIN = true; // nobody logged in, USERS empty: the first administrator
    }

    int ownRow(const TFrmWorkUsers &f) {
        for (int r = 0; r < f.sessions().size(); ++r)
            if (f.sessions()[r].isMy)
                return r;
        return -1;
    }
};

TEST_F(WorkUsers, TheOwnSessionIsGreenAndCannotBeDisconnected) {
    TFrmWorkUsers f(nullptr);
    const int own = ownRow(f);
    ASSERT_GE(own, 0);
    EXPECT_EQ(f.grid()->item(own, 0)->foreground().color(), QColor(Qt::darkGreen));
    EXPECT_EQ(f.grid()->horizontalHeaderItem(6)->text(), "Модуль");
    f.grid()->setCurrentCell(own, 0);
    EXPECT_FALSE(f.killUser()->isEnabled());
    // Marked together with the others, the own session is passed over.
    f.grid()->selectAll();
    f.FGrid1KillUserExecute();
    EXPECT_EQ(db::Query(s()).scalar("select 1").toInt(), 1);
    EXPECT_GE(ownRow(f), 0);
    if (!testdb::postgresLane()) {
        EXPECT_EQ(f.sessions().size(), 1);
    }
}

TEST_F(WorkUsers, WithoutTheRightNeitherTheItemsNorTheCommand) {
    db::Query q(s(), QStringLiteral("insert into %1.USERS (ID_USERS, USERNICK, PAROL) values "
                                    "(1, 'clerk', 'x')")
                         .arg(s().schema()));
    q.execute();
    s().commit();
    CurrentUserId = QStringLiteral("clerk");
    auto other = database.open();
    TFrmWorkUsers f(nullptr);
    EXPECT_TRUE(f.popup()->actions().isEmpty());
    f.grid()->selectAll();
    f.FGrid1KillUserExecute();
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_EQ(db::Query(*other).scalar("select 1").toInt(), 1);
}

TEST_F(WorkUsers, OtherSessionsAreListedAndOneIsDisconnected) {
    if (!testdb::postgresLane())
        GTEST_SKIP() << "SQLite lists only the own session";
    auto second = database.open();
    auto third = database.open();
    const qint64 thirdPid = db::Query(*third).scalar("select pg_backend_pid()").toLongLong();
    TFrmWorkUsers f(nullptr);
    ASSERT_EQ(f.sessions().size(), 3);
    EXPECT_EQ(f.popup()->actions().size(), 4);
    int target = -1;
    for (int r = 0; r < f.sessions().size(); ++r)
        if (f.sessions()[r].sid.toLongLong() == thirdPid)
            target = r;
    ASSERT_GE(target, 0);
    f.grid()->setCurrentCell(target, 0);
    EXPECT_TRUE(f.killUser()->isEnabled());

    answer = AnswerNo; // cancelled: nothing happens
    f.FGrid1KillUserExecute();
    EXPECT_EQ(db::Query(*third).scalar("select 1").toInt(), 1);

    answer = AnswerYes;
    f.FGrid1KillUserExecute();
    EXPECT_EQ(boxes.size(), 2);
    EXPECT_THROW(db::Query(*third).scalar("select 1"), db::DbError);
    EXPECT_EQ(db::Query(*second).scalar("select 1").toInt(), 1);
    EXPECT_EQ(f.sessions().size(), 2); // the list was read again

    // A stale row (its session gone) is not disconnected again and says so in the log only.
    db::SessionInfo gone;
    gone.sid = QString::number(thirdPid);
    gone.serial = QStringLiteral("2000-01-01");
    EXPECT_FALSE(s().dialect().disconnectSession(s(), gone));
}

} // namespace
