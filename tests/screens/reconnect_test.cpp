// A PostgreSQL server stopped and started again on the same address under the running program:
// the clerk is told that his action was not done, the card keeps what he typed, a list keeps its
// query and rows, and the shared session comes back at the next action; a statement of the
// transaction the connection took with it stays refused until the rollback.
#include "demoinstall.h"

#include "db/dberror.h"
#include "db/query.h"
#include "documents/frmaket.h"
#include "forms/gridsort.h"
#include "forms/smdbgrid.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <algorithm>

namespace {

using namespace demoinstall;

// The throw-away cluster of this suite: the lane's own is shared with the other tests.
QString clusterDir() {
    return QStringLiteral("/tmp/tarv-reconnect-%1").arg(QCoreApplication::applicationPid());
}

QString cluster(const char *command) {
    QProcess p;
    p.start(QStringLiteral(TARV_PG_CLUSTER), {QLatin1String(command), clusterDir()});
    EXPECT_TRUE(p.waitForFinished(120000)) << command;
    EXPECT_EQ(p.exitCode(), 0) << command << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

class Reconnect : public DemoInstallation<0> {
protected:
    static void SetUpTestSuite() {
        if (!testdb::postgresLane())
            return;
        home = new QTemporaryDir;
        server::InstallOptions o;
        o.dir = installDir();
        o.adminPassword = Password;
        o.userPasswords = testdb::demoUserPasswords();
        o.documents = 0;
        o.database = cluster("start");
        installed = new server::InstallResult(server::install(o));
    }
    static void TearDownTestSuite() {
        if (!testdb::postgresLane())
            return;
        cluster("stop");
        delete home;
        delete installed;
        home = nullptr;
        installed = nullptr;
    }
    void SetUp() override {
        if (!testdb::postgresLane())
            GTEST_SKIP() << "a server to lose is PostgreSQL's";
        DemoInstallation<0>::SetUp();
    }
    static void type(TfrmMaket *card, const char *column, const QString &text) {
        Field *f = card->document()->FieldByName(QStringLiteral("PAYM8") + QLatin1String(column));
        auto *edit = f ? qobject_cast<QLineEdit *>(f->Control) : nullptr;
        ASSERT_NE(edit, nullptr) << column;
        edit->setFocus();
        QTest::keyClicks(edit, text);
    }
    qint64 count(const QString &sql) {
        db::Query q(DM->OSMain, QString(sql).replace(QStringLiteral("%S"), DM->OSMain.schema()));
        q.execute();
        return q.next() ? q.field(0).toLongLong() : -1;
    }
};

const QString Lost = QStringLiteral("Связь с сервером базы данных потеряна: последнее действие не "
                                    "выполнено");

TEST_F(Reconnect, TheTypedCardSavesOnceTheServerIsBack) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    QStringList said;
    qint64 id = 0;
    onModal<TfrmMaket>([&](TfrmMaket *card) {
        type(card, "NUMREFERDOC", QStringLiteral("733"));
        type(card, "DATEREFERDOC", QDate::currentDate().toString(QStringLiteral("dd.MM.yyyy")));
        type(card, "AMOUNT", QStringLiteral("3300"));
        type(card, "PAYERACCOUNT", QStringLiteral("40702810000000000001"));
        type(card, "RECEIVERACCOUNT", QStringLiteral("40702810000000000002"));
        cluster("halt");
        boxes.clear();
        card->Save->trigger();
        said << boxes.join(QLatin1Char('|'));
        // Still away: the next try says the same and keeps the card.
        boxes.clear();
        card->Save->trigger();
        said << boxes.join(QLatin1Char('|'));
        cluster("resume");
        boxes.clear();
        card->Save->trigger();
        said << boxes.join(QLatin1Char('|'));
        id = card->document()->DocId;
        card->reject();
    });
    list->NewExecute();
    ASSERT_EQ(said.size(), 3);
    EXPECT_TRUE(said[0].contains(Lost)) << said[0].toStdString();
    EXPECT_TRUE(said[1].contains(Lost)) << said[1].toStdString();
    EXPECT_EQ(said[2], QString());
    ASSERT_NE(id, 0);
    EXPECT_EQ(count(QStringLiteral("select count(*) from %S.PAYM where NUMREFERDOC = '733' and "
                                   "AMOUNT = 3300")),
              1);

    // A change inside a transaction the connection took with it is refused until the rollback;
    // then the session works on.
    db::Session &s = DM->OSMain;
    const QString change = QStringLiteral("update %1.PAYM set PRIORITY = 1 where ID_PAYM = %2")
                               .arg(s.schema())
                               .arg(id);
    s.beginIfNeeded();
    db::Query(s, change).execute();
    cluster("halt");
    cluster("resume");
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            db::Query(s, change).execute();
            ADD_FAILURE() << "the lost transaction went on";
        } catch (const db::DbError &e) {
            EXPECT_EQ(e.code(), db::DbError::ConnectFailed);
            EXPECT_TRUE(e.message().startsWith(Lost)) << e.message().toStdString();
        }
    }
    s.rollback();
    EXPECT_EQ(count(QStringLiteral("select count(*) from %S.PAYM where ID_PAYM = ") +
                    QString::number(id)),
              1);
    stop(form);
}

// A title click while the server is away leaves the list with its columns, rows and order and
// says that the connection is lost; "Обновить" says the same while the server is away and reads
// the list again once it answers, and the title sorts it then.
TEST_F(Reconnect, AListKeepsItsRowsThroughATitleClickWhileTheServerIsAway) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    for (double amount : {120.0, 350.0, 240.0})
        ASSERT_NE(enterPayment(list, amount, false), 0);
    TFGrid *grid = list->FGrid1;
    db::DataSet *ds = grid->dataSet();
    ASSERT_EQ(ds, list->tbPay);
    int amount = -1;
    for (int c = 0; c < ds->fieldCount() && amount < 0; ++c)
        if (ds->fieldName(c).endsWith(QLatin1String("AMOUNT")))
            amount = c;
    ASSERT_GE(amount, 0);
    const auto shown = [&] {
        QStringList rows;
        for (int r = 0; r < grid->gridModel()->rowCount(); ++r)
            rows << QString::number(ds->value(r, amount).toDouble());
        return rows.join(QLatin1Char(' '));
    };
    const QString before = shown();
    ASSERT_GE(before.split(QLatin1Char(' ')).size(), 3) << before.toStdString();
    const int columns = grid->gridModel()->columnCount();
    const QString query = ds->sql();
    QHeaderView *titles = grid->dbGrid()->horizontalHeader();
    const int column = amount;
    ASSERT_FALSE(titles->isSectionHidden(column));
    const auto clickTitle = [&] { emit titles->sectionClicked(column); };

    cluster("halt");
    boxes.clear();
    clickTitle();
    EXPECT_TRUE(boxes.join(QLatin1Char('|')).contains(Lost)) << boxes.join('|').toStdString();
    EXPECT_TRUE(ds->isOpen());
    EXPECT_EQ(ds->sql(), query);
    EXPECT_EQ(grid->gridModel()->columnCount(), columns);
    EXPECT_EQ(shown(), before);
    EXPECT_EQ(grid->sort()->mark(column), SortMark::None);
    EXPECT_FALSE(titles->isSortIndicatorShown());
    boxes.clear();
    grid->Refrech()->trigger();
    EXPECT_TRUE(boxes.join(QLatin1Char('|')).contains(Lost)) << boxes.join('|').toStdString();
    EXPECT_EQ(shown(), before);

    cluster("resume");
    // Another workstation's payment, which the list shows once it reads again.
    db::Session other;
    other.open(installed->database, installed->schema);
    db::Query(
        other,
        QStringLiteral("update %1.PAYM set AMOUNT = 99 where AMOUNT = 350").arg(other.schema()))
        .execute();
    other.commit();
    other.close();
    boxes.clear();
    ASSERT_TRUE(grid->Refrech()->isEnabled());
    grid->Refrech()->trigger();
    EXPECT_EQ(boxes, QStringList());
    const QString after = QString(before).replace(QStringLiteral("350"), QStringLiteral("99"));
    EXPECT_EQ(shown(), after);
    clickTitle();
    EXPECT_EQ(boxes, QStringList());
    EXPECT_EQ(grid->sort()->mark(column), SortMark::Ascending);
    QStringList sorted = after.split(QLatin1Char(' '));
    std::sort(sorted.begin(), sorted.end(),
              [](const QString &a, const QString &b) { return a.toDouble() < b.toDouble(); });
    EXPECT_EQ(shown(), sorted.join(QLatin1Char(' ')));
    stop(form);
}

// The list's connection lies idle while the server stops and starts again: the first action
// after the server is back works, with no box. In the next outage each refused action says so
// in its box and writes no line of its own: the database layer logs the outage once (the
// program's log of two outages is checked below).
TEST_F(Reconnect, TheFirstActionAfterTheServerIsBackWorks) {
    TDM dm;
    auto form = start(QStringLiteral("oper"));
    TfrmAllDoc *list = openShownList<TfrmAllDoc>(form.get(), QStringLiteral("Ввод документов"));
    ASSERT_NE(list, nullptr);
    ASSERT_NE(enterPayment(list, 410.0, false), 0);
    QStringList logged;
    SetLogWindowSink([&logged](const QString &line) { logged << line; });
    cluster("halt");
    cluster("resume");
    boxes.clear();
    ASSERT_TRUE(list->FGrid1->Refrech()->isEnabled());
    list->FGrid1->Refrech()->trigger();
    EXPECT_EQ(boxes, QStringList());
    EXPECT_EQ(count(QStringLiteral("select count(*) from %S.PAYM where AMOUNT = 410")), 1);

    cluster("halt");
    boxes.clear();
    for (int i = 0; i < 2; ++i)
        list->FGrid1->Refrech()->trigger();
    EXPECT_EQ(boxes.size(), 2) << boxes.join('|').toStdString();
    for (const QString &box : std::as_const(boxes))
        EXPECT_TRUE(box.contains(Lost)) << box.toStdString();
    cluster("resume");
    boxes.clear();
    list->FGrid1->Refrech()->trigger();
    EXPECT_EQ(boxes, QStringList());
    SetLogWindowSink({});
    EXPECT_EQ(logged.filter(Lost), QStringList()) << logged.join('\n').toStdString();
    stop(form);
}

// The installed program's background cycle through two outages of the server: its log says in
// Russian that the connection is lost in each outage and carries none of the server's own words,
// which the SQL trace keeps; between the outages and after them the cycle runs on.
TEST_F(Reconnect, TheProgramsLogSaysALostServerOnceForEachOutage) {
    {
        db::Session s;
        s.open(installed->database, installed->schema);
        // The program's row kept alive every third of a second: its beat meets each outage too.
        for (const char *name : {"SLEEPTIME", "FULLTRACE", "ALIVETIMEOUT"})
            db::Query(s, QStringLiteral("update %1.SETUP set VALUE = '1' where NAME = '%2'")
                             .arg(s.schema(), QLatin1String(name)))
                .execute();
        s.commit();
    }
    const QString logs = installDir() + QStringLiteral("/Logs");
    for (const QString &name : QDir(logs).entryList({QStringLiteral("*.Ptk")}, QDir::Files))
        QFile::remove(logs + QLatin1Char('/') + name);
    const QString cycle = QStringLiteral("Сеанс фоновой обработки...");
    const auto lines = [&] { return logLines(logs); };
    // The trace's results of statements that failed on the lost connection; whether the
    // server's words are there.
    bool serverWordsTraced = false;
    const auto tracedFailures = [&] {
        int failures = 0;
        QDirIterator it(installDir(), {QStringLiteral("*_TarvSQL.trc")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const QString trace = QString::fromUtf8(f.readAll());
            failures += int(trace.count(QStringLiteral(" Result = ") + Lost));
            serverWordsTraced = serverWordsTraced || trace.contains(QStringLiteral("(сервер: "));
        }
        return failures;
    };
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TARVOLTINE_HOME"), installDir());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(installDir());
    p.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tarvoltine"),
            {"/B", "/L", "admin", "/P", Password, "/U", testdb::demoKeyId(*installed, "admin"),
             "/C", Password});
    ASSERT_TRUE(p.waitForStarted());
    const auto waitFor = [&](const std::function<bool()> &done) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < 120000 && p.state() == QProcess::Running)
            QThread::msleep(100);
        return done();
    };
    // The outage is met on a connection that was open (its statement fails) or on one being
    // opened again (the server does not answer): either line says it, once an outage.
    const auto outageLines = [&] {
        const QStringList log = lines();
        return log.filter(Lost).size() +
               log.filter(QStringLiteral("Не удалось подключиться к серверу PostgreSQL")).size();
    };
    const auto twoCyclesMore = [&] {
        const qsizetype cycles = lines().filter(cycle).size();
        EXPECT_TRUE(waitFor([&] { return lines().filter(cycle).size() >= cycles + 2; }))
            << lines().join('\n').toStdString();
    };
    twoCyclesMore();
    for (int outage = 0; outage < 2; ++outage) {
        SCOPED_TRACE(outage);
        const qsizetype saidBefore = outageLines();
        cluster("halt");
        const int failures = tracedFailures();
        EXPECT_TRUE(waitFor([&] { return tracedFailures() >= failures + 3; }))
            << lines().join('\n').toStdString();
        cluster("resume");
        twoCyclesMore();
        // Said once in each outage, in the program's words, by no stage of the cycle again.
        EXPECT_EQ(outageLines(), saidBefore + 1) << lines().join('\n').toStdString();
    }
    p.kill();
    p.waitForFinished(10000);
    const QStringList log = lines();
    EXPECT_TRUE(serverWordsTraced);
    for (const QString &line : log)
        EXPECT_FALSE(line.contains(QStringLiteral("(сервер:")) ||
                     line.contains(QLatin1String("connection"), Qt::CaseInsensitive) ||
                     line.contains(QLatin1String("could not"), Qt::CaseInsensitive))
            << line.toStdString();
}

} // namespace
