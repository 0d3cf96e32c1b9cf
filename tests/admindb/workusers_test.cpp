// The window of the installation's database sessions: the own session marked and kept, the
// disconnect command only with its right and after OK, a disconnected session's next statement
// failing, and the list frame's filter, sort, refresh, export and layout.
#include "admin/admin.h"
#include "admin/frworkusers.h"
#include "admindbfixture.h"
#include "core/core.h"
#include "db/dataset.h"
#include "db/dberror.h"
#include "db/dialect.h"
#include "db/query.h"
#include "forms/forms.h"
#include "listframe.h"
#include "server/server.h"
#include "testdb.h"

#include <QAction>
#include <QMenu>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace {

class WorkUsers : public AdminDbTest {
protected:
    void SetUp() override {
        AdminDbTest::SetUp();
        NOFERROWIN = true; // nobody logged in, USERS empty: the first administrator
        forms::SetBoxHook([this](const QString &text, const QString &caption, int flags) {
            boxes << text;
            asked << QStringLiteral("%1|%2").arg(caption).arg(flags);
            return okCancel;
        });
    }
    void TearDown() override {
        forms::SetBoxHook({});
        AdminDbTest::TearDown();
    }

    static int rows(const TFrmWorkUsers &f) { return f.grid()->gridModel()->rowCount(); }
    static QString sid(const TFrmWorkUsers &f, int row) {
        return f.dataSet()->value(row, f.dataSet()->fieldIndex("SID")).toString();
    }
    static int ownRow(const TFrmWorkUsers &f) {
        for (int r = 0; r < rows(f); ++r)
            if (!f.dataSet()->value(r, f.dataSet()->fieldIndex("ISMY")).isNull())
                return r;
        return -1;
    }
    static QStringList menuTexts(const TFrmWorkUsers &f) {
        QStringList out;
        for (QAction *a : f.grid()->PMenu()->actions())
            out << a->text();
        return out;
    }

    int okCancel = forms::AnswerOk;
    QStringList asked; // caption|flags of each question of the frame's boxes
};

TEST_F(WorkUsers, TheOwnSessionIsGreenAndCannotBeDisconnected) {
    TFrmWorkUsers f(nullptr);
    const int own = ownRow(f);
    ASSERT_GE(own, 0);
    const QModelIndex cell = f.grid()->gridModel()->index(own, 0);
    EXPECT_EQ(cell.data(Qt::ForegroundRole).value<QColor>(), QColor(0, 128, 0));
    const QVector<int> columns = f.grid()->visibleColumns();
    ASSERT_EQ(columns.size(), 9);
    EXPECT_EQ(f.grid()->displayLabel(columns[7]), "Модуль");
    EXPECT_EQ(f.grid()->displayLabel(columns[1]), "Статус");
    EXPECT_EQ(f.grid()->gridModel()->index(own, columns[1]).data().toString(), "Активен");
    EXPECT_EQ(f.grid()->displayLabel(columns[3]), "Пользователь программы");
    // "Пользователь" names the account the program runs under, whatever the environment says.
    ASSERT_EQ(f.grid()->displayLabel(columns[2]), "Пользователь");
    const passwd *account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(f.grid()->gridModel()->index(own, columns[2]).data().toString(),
              QString::fromLocal8Bit(account->pw_name));
    EXPECT_TRUE(menuTexts(f).contains(f.grid()->KillUser()->text()));
    f.grid()->setCurrentRow(own);
    f.FGrid1KillUserUpdate();
    EXPECT_FALSE(f.grid()->KillUser()->isEnabled());

    // Cancel asks and does nothing; marked together with the others, the own session is
    // passed over.
    f.grid()->dbGrid()->selectAll();
    okCancel = forms::AnswerCancel;
    f.FGrid1KillUserExecute();
    EXPECT_EQ(boxes, QStringList{"Отключить пользователя(пользователей)?"});
    EXPECT_EQ(
        asked,
        QStringList{
            QStringLiteral("Подтверждение|%1").arg(int(forms::BoxOkCancel | forms::BoxQuestion))});
    okCancel = forms::AnswerOk;
    f.FGrid1KillUserExecute();
    EXPECT_EQ(db::Query(s()).scalar("select 1").toInt(), 1);
    EXPECT_GE(ownRow(f), 0);
    if (!testdb::postgresLane()) {
        EXPECT_EQ(rows(f), 1);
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
    EXPECT_FALSE(menuTexts(f).contains(f.grid()->KillUser()->text()));
    EXPECT_FALSE(menuTexts(f).contains(f.grid()->Select()->text()));
    EXPECT_FALSE(f.grid()->KillUser()->isEnabled());
    f.grid()->dbGrid()->selectAll();
    f.FGrid1KillUserExecute();
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_EQ(db::Query(*other).scalar("select 1").toInt(), 1);
}

TEST_F(WorkUsers, OtherSessionsAreListedRefreshedAndOneMarkedIsDisconnected) {
    if (!testdb::postgresLane())
        GTEST_SKIP() << "SQLite lists only the own session";
    auto second = database.open();
    TFrmWorkUsers f(nullptr);
    ASSERT_EQ(rows(f), 2);
    // The refresh command reads the list again.
    auto third = database.open();
    const QString thirdPid = db::Query(*third).scalar("select pg_backend_pid()").toString();
    f.grid()->execute(f.grid()->Refrech());
    ASSERT_EQ(rows(f), 3);
    int target = -1;
    for (int r = 0; r < rows(f); ++r)
        if (sid(f, r) == thirdPid)
            target = r;
    ASSERT_GE(target, 0);

    // One marked row that is not the current one takes the marked-rows path.
    f.grid()->setCurrentRow(ownRow(f));
    f.grid()->dbGrid()->clearMarks();
    f.grid()->dbGrid()->selectionModel()->select(f.grid()->gridModel()->index(target, 0),
                                                 QItemSelectionModel::Select |
                                                     QItemSelectionModel::Rows);
    ASSERT_EQ(f.grid()->dbGrid()->markedRows(), QVector<int>{target});
    f.FGrid1KillUserExecute();
    EXPECT_THROW(db::Query(*third).scalar("select 1"), db::DbError);
    EXPECT_EQ(db::Query(*second).scalar("select 1").toInt(), 1);
    EXPECT_EQ(rows(f), 2); // the list was read again

    // A stale row (its session gone) is not disconnected again.
    db::SessionInfo gone;
    gone.sid = thirdPid;
    gone.serial = QStringLiteral("2000-01-01");
    EXPECT_FALSE(s().dialect().disconnectSession(s(), gone));
}

TEST_F(WorkUsers, TheListFiltersSortsExportsAndKeepsItsLayout) {
    auto second = database.open();
    auto open = [] { return std::make_unique<TFrmWorkUsers>(nullptr); };
    std::unique_ptr<TFrmWorkUsers> f = open();
    TFGrid &grid = *f->grid();
    const QStringList all = listframe::texts(grid, "SID");
    ASSERT_FALSE(all.isEmpty());
    const QString own = sid(*f, ownRow(*f));

    // A header filter on the user takes every row away; cleared, they come back.
    FilterHeader *bar = grid.dbGrid()->filterHeader();
    const int user = grid.fieldIndex("OSUSER");
    bar->setFilterValue(user, "nobody-of-this-name");
    grid.filter()->headerChanged();
    EXPECT_TRUE(listframe::texts(grid, "SID").isEmpty());
    bar->setFilterValue(user, QString());
    grid.filter()->headerChanged();
    EXPECT_EQ(listframe::texts(grid, "SID"), all);

    // Title clicks on SID sort down and back.
    const auto numbers = [&] {
        QList<qint64> out;
        for (const QString &t : listframe::texts(grid, "SID"))
            out << t.toLongLong();
        return out;
    };
    const int sidColumn = grid.fieldIndex("SID");
    grid.sort()->titleClick(sidColumn);
    grid.sort()->titleClick(sidColumn);
    const QList<qint64> down = numbers();
    EXPECT_TRUE(std::is_sorted(down.rbegin(), down.rend()));
    grid.sort()->titleClick(sidColumn);

    qputenv("TARV_SPREADSHEET", "/bin/true");
    grid.ExpXMLExecute();
    qunsetenv("TARV_SPREADSHEET");
    ASSERT_FALSE(ExportFiles().isEmpty());
    QFile file(ExportFiles().last());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString xml = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(listframe::hasCell(xml, "Процесс:поток"));
    EXPECT_TRUE(listframe::hasCell(xml, own));
    f.reset();

    listframe::expectWidthKept<TFrmWorkUsers>(
        open, [](TFrmWorkUsers &w) { return w.grid(); }, "MACHINE");
}

} // namespace
