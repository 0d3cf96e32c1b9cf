// The window of the programs at work on the installation: the own program marked and kept, the
// disconnect command only with its right and after OK, a disconnected program asked to end, and
// the list frame's filter, sort, refresh, export and layout.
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
    EXPECT_EQ(rows(f), 1);
}

// Without right 90 the window offers neither the selection items nor the disconnect, and the
// command says the item's refusal; taken away while the window is open, the command offered says
// it too, before any question, and no program is disconnected.
TEST_F(WorkUsers, WithoutTheRightNeitherTheItemsNorTheCommand) {
    run("insert into %1.USERS (ID_USERS, USERNICK, PAROL) values (1, 'clerk', 'x')");
    run("insert into %1.SRIGHT (ID_SRIGHT, CODE, TEXT) values (90, 90, 'Отключение сессий БД')");
    s().commit();
    CurrentUserId = QStringLiteral("clerk");
    s().context().userId = CurrentUserId;
    const QStringList refusal{QStringLiteral("Нет права на пункт меню «Отключить пользователя»")};
    auto other = database.open();
    {
        TFrmWorkUsers f(nullptr);
        EXPECT_FALSE(menuTexts(f).contains(f.grid()->KillUser()->text()));
        EXPECT_FALSE(menuTexts(f).contains(f.grid()->Select()->text()));
        EXPECT_FALSE(f.grid()->KillUser()->isEnabled());
        f.grid()->dbGrid()->selectAll();
        f.FGrid1KillUserExecute();
        EXPECT_EQ(boxes, refusal);
    }

    boxes.clear();
    run("insert into %1.URIGHT (USERNICK, ID_SRIGHT) values ('clerk', 90)");
    s().commit();
    TFrmWorkUsers f(nullptr);
    EXPECT_TRUE(menuTexts(f).contains(f.grid()->KillUser()->text()));
    // Another program at work, and the right taken away by another session.
    {
        db::Query q(*other, QStringLiteral("insert into %1.WORKUSERS (SERIAL, SID, OSUSER, USERID, "
                                           "MACHINE, PROGRAM, PROCESS, STARTED, ALIVE) values "
                                           "('program-90', 910090, 'clerk', 'oper', 'desk-9', "
                                           "'tarvoltine', '910090', %2, %2)")
                                .arg(s().schema(), s().dialect().currentTimestamp()));
        q.execute();
        db::Query(*other).execute(
            QStringLiteral("delete from %1.URIGHT where USERNICK = 'clerk'").arg(s().schema()));
        other->commit();
    }
    f.grid()->execute(f.grid()->Refrech());
    ASSERT_EQ(rows(f), 2);
    for (int r = 0; r < rows(f); ++r)
        if (sid(f, r) == QLatin1String("910090"))
            f.grid()->setCurrentRow(r);
    f.FGrid1KillUserUpdate();
    ASSERT_TRUE(f.grid()->KillUser()->isEnabled());
    f.grid()->execute(f.grid()->KillUser());
    EXPECT_EQ(boxes, refusal);
    EXPECT_TRUE(db::Query(*other)
                    .scalar(QStringLiteral("select ENDREASON from %1.WORKUSERS where SERIAL = "
                                           "'program-90'")
                                .arg(s().schema()))
                    .isNull());
    EXPECT_EQ(db::Query(*other).scalar("select 1").toInt(), 1);
}

// Other programs at work are listed a row each (their rows alive, on either backend), the list
// is read again on refresh, and the one marked is asked to end with who asked: its row says so
// and the list shows it ending. A program gone is asked no more.
TEST_F(WorkUsers, OtherProgramsAreListedRefreshedAndOneMarkedIsAskedToEnd) {
    const auto program = [this](const QString &serial, int pid) {
        db::Query q(s(), QStringLiteral("insert into %1.WORKUSERS (SERIAL, SID, OSUSER, USERID, "
                                        "MACHINE, PROGRAM, PROCESS, STARTED, ALIVE) values (:S, "
                                        ":P, 'clerk', 'oper', 'desk-7', 'tarvoltine', :PR, %2, %2)")
                             .arg(s().schema(), s().dialect().currentTimestamp()));
        q.bind(QStringLiteral("S"), serial);
        q.bind(QStringLiteral("P"), pid);
        q.bind(QStringLiteral("PR"), QString::number(pid));
        q.execute();
        s().commit();
    };
    program(QStringLiteral("other-program-1"), 910001);
    TFrmWorkUsers f(nullptr);
    ASSERT_EQ(rows(f), 2);
    program(QStringLiteral("other-program-2"), 910002);
    f.grid()->execute(f.grid()->Refrech());
    ASSERT_EQ(rows(f), 3);
    int target = -1;
    for (int r = 0; r < rows(f); ++r)
        if (sid(f, r) == QLatin1String("910002"))
            target = r;
    ASSERT_GE(target, 0);
    EXPECT_EQ(f.dataSet()->value(target, f.dataSet()->fieldIndex("MACHINE")).toString(), "desk-7");

    // One marked row that is not the current one takes the marked-rows path.
    f.grid()->setCurrentRow(ownRow(f));
    f.grid()->dbGrid()->clearMarks();
    f.grid()->dbGrid()->selectionModel()->select(f.grid()->gridModel()->index(target, 0),
                                                 QItemSelectionModel::Select |
                                                     QItemSelectionModel::Rows);
    ASSERT_EQ(f.grid()->dbGrid()->markedRows(), QVector<int>{target});
    f.FGrid1KillUserExecute();
    const auto reasonOf = [this](const QString &serial) {
        db::Query q(s(), QStringLiteral("select ENDREASON from %1.WORKUSERS where SERIAL = :S")
                             .arg(s().schema()));
        q.bind(QStringLiteral("S"), serial);
        q.execute();
        return q.next() ? q.field(0).toString() : QString();
    };
    EXPECT_TRUE(reasonOf(QStringLiteral("other-program-2"))
                    .contains(QStringLiteral("отключил "
                                             "программу")));
    EXPECT_TRUE(reasonOf(QStringLiteral("other-program-1")).isEmpty());
    ASSERT_EQ(rows(f), 3); // the list was read again
    for (int r = 0; r < rows(f); ++r) {
        if (sid(f, r) == QLatin1String("910002")) {
            EXPECT_EQ(f.dataSet()->value(r, f.dataSet()->fieldIndex("STATUS")).toString(),
                      "Отключается");
        }
    }

    // A program gone is not asked again.
    db::SessionInfo gone;
    gone.sid = QStringLiteral("910003");
    gone.serial = QStringLiteral("other-program-3");
    EXPECT_FALSE(s().dialect().disconnectSession(s(), gone));
    db::Query(s(), QStringLiteral("delete from %1.WORKUSERS where SERIAL like 'other-program-%'")
                       .arg(s().schema()))
        .execute();
    s().commit();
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
