// Data sets: lazy blocks, the edit/insert/post cycle with the record-version check, refresh,
// locate, and the item model over them.
#include "dbtest.h"

#include "db/sessionstate.h"

#include <QAbstractItemModelTester>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <sqlite3.h>

using db::DataSet;
using db::DbError;
using db::Query;

namespace {

const char *kSetup = R"(
CREATE TABLE SETUP (
    ID_SETUP NUMBER(10) NOT NULL,
    NAME VARCHAR2(40),
    VAL VARCHAR2(40),
    VERSIONREC NUMBER(10) DEFAULT 1 NOT NULL,
    PRIMARY KEY (ID_SETUP)
);
CREATE SEQUENCE SEQUENCE_SETUP START WITH 5000;
)";

class DataSetTest : public DbTest {
protected:
    void fill(int n) {
        ddl(kSetup);
        Query q(*s, "INSERT INTO SETUP (ID_SETUP, NAME, VAL) VALUES (:ID, :NAME, 'v')");
        for (int i = 1; i <= n; ++i) {
            q.bind("ID", i);
            q.bind("NAME", QString("n%1").arg(i));
            q.execute();
        }
        s->commit();
    }
    std::unique_ptr<DataSet> openSet(db::Session &on) {
        auto ds = std::make_unique<DataSet>(on);
        ds->setSql("SELECT ID_SETUP, NAME, VAL, upper(NAME) AS UNAME8, VERSIONREC FROM SETUP "
                   "WHERE ID_SETUP >= :LOW ORDER BY ID_SETUP");
        ds->params().bind("LOW", 1);
        ds->setUpdateTable("SETUP", "ID_SETUP");
        ds->open();
        return ds;
    }
    QString stored(int id, const char *col) {
        auto reader = tdb.open();
        Query q(*reader, QString("SELECT %1 FROM SETUP WHERE ID_SETUP = :ID").arg(col));
        q.bind("ID", id);
        return q.scalar(q.sql()).toString();
    }
};

} // namespace

TEST_F(DataSetTest, FetchesLazilyInBlocksAndCountsInSql) {
    fill(1500);
    auto ds = openSet(*s);
    EXPECT_LT(ds->fetchedRows(), 1500);
    EXPECT_GT(ds->fetchedRows(), 0);
    EXPECT_FALSE(ds->allFetched());
    EXPECT_EQ(ds->countAll(), 1500);
    db::DataSetModel model(ds.get());
    QAbstractItemModelTester tester(&model,
                                    QAbstractItemModelTester::FailureReportingMode::Warning);
    EXPECT_EQ(model.columnCount(), 5);
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), "NAME");
    model.setHeader(1, "Имя");
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), "Имя");
    EXPECT_EQ(model.data(model.index(0, 1)).toString(), "n1");
    while (model.canFetchMore({}))
        model.fetchMore({});
    EXPECT_EQ(model.rowCount(), 1500);
    EXPECT_EQ(model.data(model.index(1499, 0)).toInt(), 1500);
}

// A list read from its first row to its last passes over the file's pages once: the connection
// keeps no more of them than SQLite's own bound after it, while another read keeps what it reads.
TEST_F(DataSetTest, ALongListReadToItsEndLeavesTheConnectionFewPagesOfTheFile) {
    if (pg())
        GTEST_SKIP() << "the pages a SQLite connection keeps";
    ddl("CREATE TABLE WIDE (ID NUMBER(10) NOT NULL, TXT VARCHAR2(1000), PRIMARY KEY (ID));");
    Query(*s).execute("INSERT INTO WIDE (ID, TXT) WITH RECURSIVE g(i) AS (SELECT 1 UNION ALL "
                      "SELECT i + 1 FROM g WHERE i < 30000) SELECT i, rpad('x', 500, 'y') FROM g");
    s->commit();
    const auto keptMb = [this] {
        int used = 0, highest = 0;
        sqlite3_db_status(s->state().lite, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
        return used / 1048576.0;
    };
    const auto readAll = [this] {
        Query q(*s, "SELECT ID, TXT FROM WIDE ORDER BY ID");
        q.execute();
        int n = 0;
        while (q.next())
            ++n;
        return n;
    };
    ASSERT_EQ(readAll(), 30000);
    EXPECT_GT(keptMb(), 12) << "a read keeps the pages it read";
    DataSet ds(*s);
    ds.setSql("SELECT ID, TXT FROM WIDE ORDER BY ID");
    ds.open();
    while (!ds.allFetched())
        ds.fetchMore(1000);
    EXPECT_EQ(ds.fetchedRows(), 30000);
    EXPECT_EQ(ds.value(29999, 0).toInt(), 30000);
    EXPECT_LT(keptMb(), 3) << "the list's read left its pages kept";
    ASSERT_EQ(readAll(), 30000);
    EXPECT_GT(keptMb(), 12) << "the bound after the list's read";
}

TEST_F(DataSetTest, PostWritesOnlyChangedColumnsAndBumpsTheVersion) {
    fill(3);
    auto ds = openSet(*s);
    ds->setCurrentRow(1);
    { // another session changes a column we do not touch, without the version
        auto other = tdb.open();
        Query(*other).execute("UPDATE SETUP SET VAL = 'theirs' WHERE ID_SETUP = 2");
        other->commit();
    }
    ds->edit();
    ds->setValue("NAME", "ours");
    ds->setValue("UNAME8", "never written");
    ds->post();
    s->commit();
    EXPECT_EQ(ds->state(), DataSet::State::Browse);
    EXPECT_EQ(stored(2, "NAME"), "ours");
    EXPECT_EQ(stored(2, "VAL"), "theirs");
    EXPECT_EQ(stored(2, "VERSIONREC"), "2");
    EXPECT_EQ(ds->value("VERSIONREC").toInt(), 2);
    EXPECT_EQ(ds->value("UNAME8").toString(), "OURS") << "the row is read back after post";
}

// A text is counted in characters as the databases count them (a character outside the basic
// plane is one) against its column's room, on both databases alike: a longer one is refused at
// post before anything is written, naming the field by the caption the screen gave it (else by
// its column), and the row stays in its edit with the text as typed.
TEST_F(DataSetTest, ATextLongerThanItsColumnIsRefusedAtPostNamingTheField) {
    fill(1);
    auto ds = openSet(*s);
    ds->setFieldCaption("name", "Имя параметра");
    const QString smile = QString::fromUcs4(U"\U0001F600");
    const struct {
        bool insert;
        const char *column;
        QString text;
        QString refusal; // empty: stored
    } cases[] = {
        {true, "NAME", QString(40, QChar(0x0416)), {}},
        {true, "NAME", smile.repeated(40), {}},
        {true, "NAME", QString(41, QLatin1Char('n')),
         "В поле \"Имя параметра\" 41 символ, а помещается не более 40"},
        {false, "NAME", smile.repeated(39) + "ab",
         "В поле \"Имя параметра\" 41 символ, а помещается не более 40"},
        {false, "VAL", QString(43, QChar(0x0416)),
         "В поле \"VAL\" 43 символа, а помещается не более 40"},
    };
    int id = 100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        if (c.insert) {
            ds->insert();
            ds->setValue("ID_SETUP", ++id);
        } else {
            ASSERT_TRUE(ds->locate("ID_SETUP", 1));
        }
        ds->setValue(c.column, c.text);
        QString refusal;
        try {
            ds->post();
        } catch (const DbError &e) {
            refusal = e.message();
        }
        EXPECT_EQ(refusal, c.refusal);
        const int row = c.insert ? id : 1;
        if (c.refusal.isEmpty()) {
            s->commit();
            EXPECT_EQ(stored(row, c.column), c.text);
            continue;
        }
        EXPECT_EQ(ds->state(), c.insert ? DataSet::State::Insert : DataSet::State::Edit);
        EXPECT_EQ(ds->value(c.column).toString(), c.text);
        ds->cancel();
        s->commit();
        EXPECT_EQ(stored(row, c.column), c.insert ? "" : ds->value(c.column).toString());
    }
}

// A statement of the program's own that writes a longer text past the data set is refused by
// PostgreSQL: its words reach the user in Russian, the server's kept beside them.
TEST_F(DataSetTest, ServerRefusalOfALongerTextIsToldInRussian) {
    if (!pg())
        GTEST_SKIP() << "SQLite keeps a text of any length";
    fill(1);
    Query q(*s, "UPDATE SETUP SET VAL = :VAL WHERE ID_SETUP = 1");
    q.bind("VAL", QString(41, QLatin1Char('v')));
    try {
        q.execute();
        FAIL() << "the longer text was stored";
    } catch (const DbError &e) {
        EXPECT_EQ(e.message(),
                  "Текст не помещается в поле: в поле помещается не более 40 символов");
        EXPECT_EQ(e.serverText(), "value too long for type character varying(40)");
    }
}

TEST_F(DataSetTest, RecordChangedByAnotherSessionIsNotOverwritten) {
    fill(3);
    auto mine = openSet(*s);
    auto other = tdb.open();
    auto theirs = openSet(*other);
    theirs->setValue("NAME", "theirs");
    theirs->post();
    other->commit();

    mine->setValue("NAME", "mine");
    try {
        mine->post();
        FAIL() << "a stale row was written";
    } catch (const DbError &e) {
        EXPECT_EQ(e.code(), DbError::RecordChanged);
    }
    EXPECT_EQ(mine->state(), DataSet::State::Edit);
    mine->cancel();
    s->commit();
    EXPECT_EQ(stored(1, "NAME"), "theirs");
    EXPECT_THROW(mine->deleteCurrent(), DbError);
    mine->refresh();
    EXPECT_EQ(mine->value("NAME").toString(), "theirs");
    mine->deleteCurrent();
    s->commit();
    EXPECT_EQ(stored(1, "NAME"), "");
}

TEST_F(DataSetTest, InsertTakesDefaultsAndRefreshKeepsThePosition) {
    fill(2);
    auto ds = openSet(*s);
    db::DataSetModel model(ds.get());
    QAbstractItemModelTester tester(&model,
                                    QAbstractItemModelTester::FailureReportingMode::Warning);
    ds->insert();
    const qint64 id = s->dialect().nextSequenceValue(*s, "SEQUENCE_SETUP");
    ds->setValue("ID_SETUP", id);
    ds->setValue("NAME", "new");
    EXPECT_EQ(model.rowCount(), 3);
    ds->post();
    s->commit();
    EXPECT_EQ(ds->value("VERSIONREC").toInt(), 1);
    EXPECT_EQ(stored(int(id), "NAME"), "new");

    ds->insert();
    ds->cancel();
    EXPECT_EQ(model.rowCount(), 3);

    ASSERT_TRUE(ds->locate("ID_SETUP", id));
    ds->refresh();
    EXPECT_EQ(ds->value("ID_SETUP").toLongLong(), id);
    EXPECT_EQ(ds->currentRow(), 2) << "ordered by key, the new row comes last";
    EXPECT_FALSE(ds->locate("NAME", "absent"));
}

TEST_F(DataSetTest, AnInsertWithoutAKeyLearnsTheKeyTheDatabaseGave) {
    ddl(R"(
CREATE SEQUENCE SEQUENCE_GIVEN START WITH 70;
CREATE TABLE GIVEN (
    ID_GIVEN NUMBER DEFAULT SEQUENCE_GIVEN.NEXTVAL NOT NULL,
    NAME VARCHAR2(40),
    KIND NUMBER DEFAULT 4,
    VERSIONREC NUMBER DEFAULT 1,
    PRIMARY KEY (ID_GIVEN)
);
)");
    DataSet ds(*s);
    ds.setSql("SELECT ID_GIVEN, NAME, KIND, VERSIONREC FROM GIVEN ORDER BY ID_GIVEN");
    ds.setUpdateTable("GIVEN", "ID_GIVEN");
    ds.open();
    for (const char *name : {"first", "second"}) {
        ds.insert();
        ds.setValue("NAME", name);
        ds.post();
        EXPECT_FALSE(ds.value("ID_GIVEN").isNull()) << name;
        EXPECT_EQ(ds.value("KIND").toInt(), 4) << "the row is read back: " << name;
    }
    s->commit();
    EXPECT_EQ(ds.value("ID_GIVEN").toLongLong(), 71);
    EXPECT_EQ(ds.value(0, 0).toLongLong() + ds.value(1, 0).toLongLong(), 70 + 71);
    // The learnt key addresses the row: an edit of it reaches the database.
    ds.edit();
    ds.setValue("NAME", "renamed");
    ds.post();
    s->commit();
    Query q(*s);
    EXPECT_EQ(q.scalar("SELECT NAME FROM GIVEN WHERE ID_GIVEN = 71").toString(), "renamed");
}

// The list holds each value as a query of its text reads it, across the blocks it fetches:
// whole numbers of every width, reals, texts of one- to four-byte characters, empty texts,
// nulls, dates, date-times, blobs and date-like texts of an expression; on SQLite also texts
// that are not clean UTF-8 and texts of a date column that are no dates.
TEST_F(DataSetTest, TheListHoldsEachValueAsAQueryReadsIt) {
    ddl(R"(CREATE TABLE KINDS (
        ID NUMBER(10) NOT NULL, N NUMBER(20), R NUMBER(18,2), T VARCHAR2(200), D DATE, B BLOB,
        PRIMARY KEY (ID)
    );)");
    const QVariant null;
    const QDateTime noon(QDate(2024, 2, 29), QTime(12, 0, 1, 250), Qt::UTC);
    const struct {
        QVariant n, r, t, d, b;
    } rows[] = {
        {0, 0.5, QStringLiteral("a"), QDate(2024, 2, 29), QByteArray("\x00\x01", 2)},
        {127, -1.25, QStringLiteral("Платёж № 5"), noon, QByteArray("blob")},
        {128, 1e15, QStringLiteral("€ и 😀 и \u2116"),
         QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC), null},
        {-129, 0.01, QStringLiteral("2024-02-29 12:00:01"),
         QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC), null},
        {32767, null, QStringLiteral("2024-02-29"), null, null},
        {-32769, 3.0, QString(), null, null},
        {qint64(2147483647), null, QStringLiteral("\uFEFFс меткой порядка"), null, null},
        {qint64(-2147483649LL), null, QStringLiteral("x").repeated(200), null, null},
        {qint64(1) << 62, null, QStringLiteral("\uFFFD\uFFFF\uFDD0"), null, null},
        {null, null, QStringLiteral("ё").repeated(100), null, null},
    };
    Query ins(*s, "INSERT INTO KINDS (ID, N, R, T, D, B) VALUES (:ID, :N, :R, :T, :D, :B)");
    int id = 0;
    for (int copy = 0; copy < 120; ++copy) { // more rows than one block of the list
        for (const auto &r : rows) {
            ins.bind("ID", ++id);
            ins.bind("N", r.n);
            ins.bind("R", r.r);
            ins.bind("T", r.t);
            ins.bind("D", r.d);
            if (r.b.isNull())
                ins.bindNull("B", QMetaType::QByteArray);
            else
                ins.bind("B", r.b);
            ins.execute();
        }
    }
    if (!pg()) {
        // Bytes the layer would never write: not UTF-8, a lone byte-order mark, a surrogate's
        // bytes, an overlong form; a date column's text that is no date.
        for (const char *hex : {"ff41", "efbbbf", "efbbbf41", "eda080", "c0af", "41c3", "f4908080"})
            Query(*s, QStringLiteral("INSERT INTO KINDS (ID, T) VALUES (%1, CAST(X'%2' AS TEXT))")
                          .arg(++id)
                          .arg(QLatin1String(hex)))
                .execute();
        Query(*s, "CREATE TABLE " + s->schema() + ".LOOSE (ID integer PRIMARY KEY, D timestamp)")
            .execute();
        Query(*s, "INSERT INTO " + s->schema() +
                      ".LOOSE VALUES (1, '2024-02-30 10:00:00'), (2, 'не дата'), (3, '')")
            .execute();
    }
    s->commit();

    QStringList texts = {"SELECT ID, N, R, T, D, B, T || '' AS TX, D AS D2 FROM KINDS ORDER BY ID"};
    if (!pg())
        texts << "SELECT ID, D, D || '' AS DX FROM " + s->schema() + ".LOOSE ORDER BY ID";
    for (const QString &text : texts) {
        DataSet ds(*s);
        ds.setSql(text);
        ds.open();
        ds.fetchAll();
        Query q(*s, text);
        q.execute();
        int row = 0;
        while (q.next()) {
            ASSERT_LT(row, ds.fetchedRows());
            for (int c = 0; c < q.fieldCount(); ++c) {
                const QVariant want = q.field(c), got = ds.value(row, c);
                const auto where = QStringLiteral("row %1, %2: %3")
                                       .arg(row)
                                       .arg(q.fieldName(c), want.toString())
                                       .toStdString();
                EXPECT_EQ(got.typeId(), want.typeId()) << where;
                EXPECT_EQ(got, want) << where;
                if (want.typeId() == QMetaType::QString) {
                    EXPECT_EQ(got.toString().isNull(), want.toString().isNull()) << where;
                }
                if (want.typeId() == QMetaType::QDateTime) {
                    EXPECT_EQ(got.toDateTime().timeSpec(), want.toDateTime().timeSpec()) << where;
                }
            }
            ++row;
        }
        EXPECT_EQ(row, ds.fetchedRows());
    }
}

TEST_F(DataSetTest, LocateFetchesOnAsNeeded) {
    fill(1200);
    auto ds = openSet(*s);
    const int before = ds->fetchedRows();
    ASSERT_TRUE(ds->locate("name", "n1100"));
    EXPECT_EQ(ds->value("ID_SETUP").toInt(), 1100);
    EXPECT_GT(ds->fetchedRows(), before);

    // A key given as any number or as its text finds the row; a number no row holds moves nothing.
    struct Case {
        QVariant key;
        int row; // the ID found; 0: none
    };
    for (const Case &c : {Case{1150, 1150}, Case{1151.0, 1151}, Case{qlonglong(1152), 1152},
                          Case{QString("1153"), 1153}, Case{1154.5, 0}, Case{QVariant(), 0}}) {
        ds->setCurrentRow(0);
        EXPECT_EQ(ds->locate("ID_SETUP", c.key), c.row != 0) << c.key.toString().toStdString();
        EXPECT_EQ(ds->value("ID_SETUP").toInt(), c.row != 0 ? c.row : 1);
    }
    ASSERT_TRUE(ds->locate(QStringList{"ID_SETUP", "NAME"}, QVariantList{7, "n7"}));
    EXPECT_EQ(ds->currentRow(), 6);
    EXPECT_FALSE(ds->locate(QStringList{"ID_SETUP", "NAME"}, QVariantList{7, "n8"}));
}

TEST_F(DataSetTest, AQueryThatFailsToOpenLeavesNothingBehindForTheNextOpen) {
    fill(3);
    DataSet ds(*s);
    ds.setSql("SELECT ID_SETUP FROM SETUP WHERE NOSUCH = 1");
    EXPECT_THROW(ds.open(), DbError);
    EXPECT_FALSE(ds.isOpen());
    ds.setSql("SELECT ID_SETUP FROM SETUP ORDER BY ID_SETUP");
    ds.open();
    EXPECT_EQ(ds.fetchedRows(), 3);
    EXPECT_EQ(ds.value("ID_SETUP").toInt(), 1);
}

TEST_F(DataSetTest, AFailedRefreshKeepsTheRowsAndTheListGoesOnPastThem) {
    fill(1500);
    ddl("CREATE TABLE LOWEST (L NUMBER(10))");
    Query(*s).execute("INSERT INTO LOWEST (L) VALUES (1)");
    s->commit();
    DataSet ds(*s);
    ds.setSql("SELECT ID_SETUP FROM SETUP WHERE ID_SETUP >= (SELECT min(L) FROM LOWEST) "
              "ORDER BY ID_SETUP");
    ds.open();
    const int held = ds.fetchedRows();
    ASSERT_LT(held, 1500);
    ddl("DROP TABLE LOWEST");
    EXPECT_THROW(ds.refresh(), DbError);
    EXPECT_EQ(ds.fetchedRows(), held);
    ddl("CREATE TABLE LOWEST (L NUMBER(10))");
    Query(*s).execute("INSERT INTO LOWEST (L) VALUES (1)");
    s->commit();
    ds.fetchAll();
    ASSERT_EQ(ds.fetchedRows(), 1500);
    for (int r = 0; r < 1500; ++r)
        ASSERT_EQ(ds.value(r, 0).toInt(), r + 1) << "row " << r;
}

TEST_F(DataSetTest, AnotherQueryTextCanWaitForTheNextRefreshWhileTheRowsStay) {
    fill(1200);
    auto ds = openSet(*s);
    ds->setSqlKeepingRows("SELECT ID_SETUP, NAME FROM SETUP WHERE ID_SETUP <= :HIGH");
    EXPECT_TRUE(ds->isOpen());
    EXPECT_EQ(ds->fetchedRows(), 1200) << "the old query is read to its end first";
    EXPECT_EQ(ds->value("NAME").toString(), "n1");
    ds->params().bind("HIGH", 2);
    ds->refresh();
    EXPECT_EQ(ds->fetchedRows(), 2);
}

// Counting runs on a worker session of the pool: the answer arrives as a signal, and a long
// count can be cancelled with a message that says so.
TEST_F(DataSetTest, CountsOnAWorkerSessionAndCanBeCancelled) {
    fill(1500);
    auto ds = openSet(*s);
    db::Pool pool;
    pool.setLogon(tdb.database(), tdb.schema(), {}, {});
    QSignalSpy ready(ds.get(), &DataSet::countReady);
    QSignalSpy failed(ds.get(), &DataSet::countFailed);
    ds->countInBackground(pool);
    ASSERT_TRUE(ready.wait(10000));
    EXPECT_EQ(ready.at(0).at(0).toLongLong(), 1500);
    // With a sum of the absolute values of a column, from the same statement.
    ds->countInBackground(pool, "ID_SETUP");
    ASSERT_TRUE(ready.wait(10000));
    EXPECT_EQ(ready.at(1).at(0).toLongLong(), 1500);
    EXPECT_DOUBLE_EQ(ready.at(1).at(1).toDouble(), 1500.0 * 1501 / 2);
    EXPECT_THROW(ds->countInBackground(pool, "ID_SETUP) FROM SETUP; --"), DbError);

    DataSet slow(*s);
    slow.setSql("WITH RECURSIVE R(N) AS (SELECT 1 UNION ALL SELECT N + 1 FROM R "
                "WHERE N < 200000000) SELECT N FROM R");
    QSignalSpy slowFailed(&slow, &DataSet::countFailed);
    slow.countInBackground(pool);
    QTest::qWait(500);
    slow.cancelCount();
    ASSERT_TRUE(slowFailed.wait(20000));
    EXPECT_EQ(slowFailed.at(0).at(0).toString(), "Подсчёт записей прерван");
    EXPECT_TRUE(failed.isEmpty());
}

TEST_F(DataSetTest, SearchesOnAWorkerSessionInTheListsOrderAndCanBeCancelled) {
    fill(1500);
    auto ds = openSet(*s);
    const int fetched = ds->fetchedRows();
    db::Pool pool;
    pool.setLogon(tdb.database(), tdb.schema(), {}, {});
    QSignalSpy found(ds.get(), &DataSet::rowFound);
    QSignalSpy failed(ds.get(), &DataSet::findFailed);
    const auto nameIs = [](const char *name) {
        return [name = QString(name)](const QVariant &v) { return v.toString() == name; };
    };
    struct Case {
        const char *name;
        int from;
        int row;
    } cases[] = {{"n1200", 0, 1199}, {"n1200", 1199, 1199}, {"n1200", 1200, -1}, {"none", 0, -1}};
    for (const Case &c : cases) {
        ds->findInBackground(pool, ds->fieldIndex("NAME"), c.from, nameIs(c.name));
        ASSERT_TRUE(found.wait(10000)) << c.name;
        EXPECT_EQ(found.takeLast().at(0).toInt(), c.row) << c.name << " from " << c.from;
    }
    EXPECT_EQ(ds->fetchedRows(), fetched); // the list itself read nothing more

    DataSet slow(*s);
    slow.setSql("WITH RECURSIVE R(N) AS (SELECT 1 UNION ALL SELECT N + 1 FROM R "
                "WHERE N < 200000000) SELECT N FROM R");
    slow.open();
    QSignalSpy slowFailed(&slow, &DataSet::findFailed);
    slow.findInBackground(pool, 0, 0, [](const QVariant &) { return false; });
    QTest::qWait(500);
    slow.cancelFind();
    ASSERT_TRUE(slowFailed.wait(20000));
    EXPECT_EQ(slowFailed.at(0).at(0).toString(), "Поиск прерван");
    EXPECT_TRUE(failed.isEmpty());
}

// The rows the worker read on to the row it found are the list's next rows: the list takes them
// without reading them (past the rows it fetched meanwhile) and then reads on past them. Rows read
// for a list that was read again meanwhile are not taken.
TEST_F(DataSetTest, TheRowsASearchReadOnAreTheListsNextRows) {
    fill(1500);
    db::Pool pool;
    pool.setLogon(tdb.database(), tdb.schema(), {}, {});
    const struct {
        const char *meanwhile;
        int fetched; // rows the list fetches before the answer arrives
        bool refreshed;
    } cases[] = {{"nothing", 0, false}, {"fetched on", 300, false}, {"read again", 0, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.meanwhile);
        auto ds = openSet(*s);
        const int first = ds->fetchedRows();
        QSignalSpy found(ds.get(), &DataSet::rowFound);
        ds->findInBackground(pool, ds->fieldIndex("NAME"), 0,
                             [](const QVariant &v) { return v.toString() == "n1200"; });
        ds->fetchMore(c.fetched);
        if (c.refreshed)
            ds->refresh();
        ASSERT_TRUE(found.wait(10000));
        EXPECT_EQ(found.at(0).at(0).toInt(), 1199);
        EXPECT_EQ(ds->rowsReadAhead(), c.refreshed ? 0 : 1200 - first - c.fetched);
        ds->fetchMore(1200);
        EXPECT_EQ(ds->fetchedRows(), c.refreshed ? first + 1200 : 1200);
        EXPECT_FALSE(ds->allFetched());
        ds->fetchAll();
        ASSERT_EQ(ds->fetchedRows(), 1500);
        for (int row = 0; row < 1500; ++row)
            ASSERT_EQ(ds->value(row, 0).toInt(), row + 1) << row;
    }
}

TEST_F(DataSetTest, ListStatementsStopAtTheirTimeLimitOnPostgres) {
    if (s->backend() != db::Backend::PostgreSQL)
        GTEST_SKIP() << "SQLite stops no statement by time";
    s->state().readTimeLimitMs = 300;
    DataSet slow(*s);
    slow.setSql("SELECT pg_sleep(5) AS S");
    QElapsedTimer clock;
    clock.start();
    try {
        slow.open();
        ADD_FAILURE() << "the statement ran to its end";
    } catch (const DbError &e) {
        EXPECT_EQ(e.code(), DbError::Cancelled);
        EXPECT_EQ(
            e.message(),
            QStringLiteral("Запрос списка выполнялся дольше допустимого времени и остановлен"));
    }
    EXPECT_LT(clock.elapsed(), 3000);

    // A long list whose rest stood unread past the limit goes on from the row where it stood.
    s->state().readTimeLimitMs = 1000;
    DataSet big(*s);
    big.setSql("SELECT g AS N, repeat('x', 200) AS PAD FROM generate_series(1, 150000) g "
               "ORDER BY g");
    big.open();
    QTest::qWait(1500);
    big.fetchAll();
    ASSERT_EQ(big.fetchedRows(), 150000);
    EXPECT_EQ(big.value(149999, 0).toLongLong(), 150000);
}
