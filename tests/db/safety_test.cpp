// Hostile input on both backends: statements typed into a list condition, bind values that
// look like SQL, NUL characters, lock waits and a lost connection told in Russian, wall-clock
// date-times and NULL record versions.
#include "dbtest.h"

#include <QDeadlineTimer>
#include <QThread>
#include <ctime>

using db::DataSet;
using db::DbError;
using db::Query;

namespace {

const char *kPaym = R"(
CREATE TABLE PAYM (
    ID_PAYM NUMBER(10) NOT NULL,
    NUMREFERDOC VARCHAR2(40),
    NOTE VARCHAR2(200),
    DT DATE,
    VERSIONREC NUMBER(10),
    PRIMARY KEY (ID_PAYM)
);
CREATE SEQUENCE SEQUENCE_PAYM START WITH 100;
)";

class SafetyTest : public DbTest {
protected:
    void SetUp() override {
        ddl(kPaym);
        Query q(*s, "INSERT INTO PAYM (ID_PAYM, NUMREFERDOC, VERSIONREC) VALUES (:ID, :N, :V)");
        for (int i = 1; i <= 10; ++i) {
            q.bind("ID", i);
            q.bind("N", QString("R%1").arg(i));
            q.bind("V", i == 7 ? QVariant() : QVariant(1));
            q.execute();
        }
        s->commit();
    }
    QString storedRef(int id) {
        auto reader = tdb.open();
        Query q(*reader, "SELECT NUMREFERDOC FROM PAYM WHERE ID_PAYM = :ID");
        q.bind("ID", id);
        return q.scalar(q.sql()).toString();
    }
};

} // namespace

// A condition typed into the list's free SQL line reads, never writes; the refusal says why
// and a list that was open stays as it was.
TEST_F(SafetyTest, ListConditionCannotChangeData) {
    QStringList conditions{
        "1=1; UPDATE PAYM SET NUMREFERDOC='X' WHERE ID_PAYM=7; SELECT 1 WHERE 1=0",
        "1=1; DELETE FROM PAYM",
        "1=1 /* c */ ; UPDATE PAYM SET NUMREFERDOC='X'",
    };
    if (pg())
        conditions << "setval('sequence_paym', 5000) > 0";
    DataSet ds(*s);
    ds.setSql("SELECT ID_PAYM, NUMREFERDOC FROM PAYM ORDER BY ID_PAYM");
    ds.open();
    for (const QString &cond : conditions) {
        SCOPED_TRACE(cond.toStdString());
        for (bool inTx : {false, true}) {
            if (inTx) {
                Query(*s, "UPDATE PAYM SET NOTE = 'n' WHERE ID_PAYM = 1").execute();
                ASSERT_TRUE(s->inTransaction());
            }
            DataSet bad(*s);
            bad.setSql("SELECT ID_PAYM, NUMREFERDOC FROM PAYM WHERE " + cond);
            try {
                bad.open();
                ADD_FAILURE() << "the condition ran";
            } catch (const DbError &e) {
                EXPECT_TRUE(e.code() == DbError::Refused || e.code() == DbError::ReadOnly)
                    << e.code() << e.message().toStdString();
                EXPECT_FALSE(e.message().isEmpty());
            }
            EXPECT_EQ(storedRef(7), "R7");
            if (inTx) { // the session's own work survives the refusal
                EXPECT_TRUE(s->inTransaction());
                EXPECT_EQ(scalar("SELECT NOTE FROM PAYM WHERE ID_PAYM = 1").toString(), "n");
                s->rollback();
            }
        }
    }
    if (pg()) {
        EXPECT_LT(scalar("SELECT last_value FROM sequence_paym").toLongLong(), 5000);
    }
    // The grid's way: the same data set gets the refused text and keeps its list.
    ds.setSql("SELECT ID_PAYM, NUMREFERDOC FROM PAYM WHERE 1=1; DELETE FROM PAYM");
    EXPECT_THROW(ds.open(), DbError);
    EXPECT_TRUE(ds.isOpen());
    EXPECT_EQ(ds.sql(), "SELECT ID_PAYM, NUMREFERDOC FROM PAYM ORDER BY ID_PAYM");
    EXPECT_EQ(ds.fetchedRows(), 10);
    EXPECT_EQ(ds.value(6, 1).toString(), "R7");
}

TEST_F(SafetyTest, SeveralStatementsInOneTextAreRefusedOnBothBackends) {
    Query q(*s);
    try {
        q.execute("UPDATE PAYM SET NOTE = 'a' WHERE ID_PAYM = 1; UPDATE PAYM SET NOTE = 'b'");
        ADD_FAILURE();
    } catch (const DbError &e) {
        EXPECT_EQ(e.code(), DbError::Refused);
        EXPECT_EQ(e.message(), "В тексте запроса несколько операторов SQL: допустим только один");
    }
    s->rollback();
    // A trailing ';', comments and ';' inside literals are one statement.
    EXPECT_EQ(scalar("SELECT 'a;b' -- x; y\n;").toString(), "a;b");
    EXPECT_EQ(scalar("SELECT count(*) FROM PAYM; /* done */").toInt(), 10);
}

// Values travel as parameters: nothing in them is read as SQL.
TEST_F(SafetyTest, BindValuesAreNeverSql) {
    Query q(*s, "SELECT 10-:V");
    q.bind("V", -5);
    EXPECT_EQ(q.scalar(q.sql()).toInt(), 15);
    q.bind("V", 2.5);
    EXPECT_DOUBLE_EQ(q.scalar(q.sql()).toDouble(), 7.5);

    const QStringList hostile{"O'Brien",           "back\\slash\\",
                              "a -- comment",      "$$ dollar $$",
                              "$tag$x$tag$",       "'); DELETE FROM PAYM; --",
                              "/* open",           ":ID",
                              "Привет, мир ё Ё №", "emoji \U0001F600 and \u00e9"};
    Query up(*s, "UPDATE PAYM SET NOTE = :NOTE WHERE ID_PAYM = :ID");
    Query rd(*s, "SELECT NOTE FROM PAYM WHERE ID_PAYM = :ID AND NOTE = :NOTE");
    for (const QString &v : hostile) {
        SCOPED_TRACE(v.toStdString());
        up.bind("NOTE", v);
        up.bind("ID", 3);
        up.execute();
        EXPECT_EQ(up.rowsAffected(), 1);
        rd.bind("ID", 3);
        rd.bind("NOTE", v);
        EXPECT_EQ(rd.scalar(rd.sql()).toString(), v);
    }
    s->commit();
    EXPECT_EQ(scalar("SELECT count(*) FROM PAYM").toInt(), 10);

    // NUL cannot be stored by one backend: both refuse it alike, and nothing is cut.
    up.bind("NOTE", QString("before") + QChar(0) + "after");
    try {
        up.execute();
        ADD_FAILURE();
    } catch (const DbError &e) {
        EXPECT_EQ(e.code(), DbError::Refused);
        EXPECT_TRUE(e.message().contains(":NOTE"));
    }
    EXPECT_EQ(scalar("SELECT NOTE FROM PAYM WHERE ID_PAYM = 3").toString(), hostile.last());
}

// The failures a user meets at work read in Russian, what failed and what to do; the server's
// own words stay in the error and the SQL trace, and a lost connection is logged once.
TEST_F(SafetyTest, FailuresAUserMeetsAreRussianWithTheServerTextInTheTrace) {
    QStringList log;
    db::setServerTextLog([&log](const QString &text) { log << text; });
    const auto fails = [](Query &&q, int code, const QString &text, const char *server) {
        try {
            q.execute();
            ADD_FAILURE() << "ran: " << q.sql().toStdString();
        } catch (const DbError &e) {
            EXPECT_EQ(e.code(), code) << q.sql().toStdString();
            EXPECT_EQ(e.message(), text) << q.sql().toStdString();
            EXPECT_TRUE(e.serverText().contains(QLatin1String(server), Qt::CaseInsensitive))
                << e.serverText().toStdString();
        }
    };
    const QString lost = QStringLiteral("Связь с сервером базы данных потеряна: последнее "
                                        "действие не выполнено. Повторите его, когда сервер "
                                        "снова будет доступен: программа подключится к нему "
                                        "сама; если связь не восстановится, сообщите "
                                        "администратору");

    auto other = tdb.open();
    Query(*other, "UPDATE PAYM SET NOTE = 'held' WHERE ID_PAYM = 1").execute();
    s->setLockTimeout(1);
    fails(Query(*s, "UPDATE PAYM SET NOTE = 'waits' WHERE ID_PAYM = 1"), DbError::Locked,
          "Данные заняты другим пользователем: ожидание блокировки превысило допустимое время",
          pg() ? "lock timeout" : "locked");
    // The server's words stay in the error (and the SQL trace): the caller tells the user, so
    // the log gets nothing of its own.
    EXPECT_TRUE(log.isEmpty()) << log.join('\n').toStdString();
    s->rollback();
    // A table an installation not brought up to this version lacks is named in Russian.
    fails(Query(*s, "SELECT count(*) FROM NOSUCHTABLE"), DbError::NoSuchTable,
          "В базе данных нет таблицы NOSUCHTABLE", pg() ? "does not exist" : "no such table");
    s->rollback();
    EXPECT_TRUE(log.isEmpty()) << log.join('\n').toStdString();
    if (!pg()) {
        other->rollback();
        db::setServerTextLog({});
        return; // no server to lose on SQLite
    }
    fails(Query(*s, "SELECT ID_PAYM FROM PAYM WHERE ID_PAYM = 1 FOR UPDATE NOWAIT"),
          DbError::Locked, "Данные заняты другим пользователем: повторите действие позже",
          "could not obtain lock");
    s->rollback();
    other->rollback();

    // The administrator ends the session on the server inside a transaction: the statement it
    // meets fails, and after the rollback the next one runs on a new connection (an idle
    // session's next statement runs on a new connection at once: the screens' outage test).
    const auto terminate = [&] {
        const qint64 pid = s->backendProcessId();
        Query(*other, QStringLiteral("SELECT pg_terminate_backend(%1)").arg(pid)).execute();
        other->commit();
        // The server ends the session a moment later.
        bool ended = false;
        for (QDeadlineTimer deadline(60000); !ended && !deadline.hasExpired();) {
            Query q(*other);
            ended = q.scalar(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = %1")
                                 .arg(pid))
                        .toInt() == 0;
            other->rollback();
            if (!ended)
                QThread::msleep(50);
        }
        EXPECT_TRUE(ended) << "the server did not end session " << pid;
        return pid;
    };
    log.clear();
    Query(*s, "UPDATE PAYM SET NOTE = 'in a unit' WHERE ID_PAYM = 2").execute();
    const qint64 pid = terminate();
    // A lost connection fails every statement until the server is back: the server's words go
    // to the SQL trace only.
    QStringList traced;
    s->setTraceHook([&traced](const db::TraceEvent &e) {
        if (!e.error.isEmpty())
            traced << e.error;
    });
    fails(Query(*s, "SELECT count(*) FROM PAYM"), DbError::ConnectFailed, lost,
          "terminating connection due to administrator command");
    s->setTraceHook({});
    s->rollback();
    // The log says it in the program's words alone, once for the outage.
    EXPECT_LE(log.size(), 1);
    for (const QString &line : log)
        EXPECT_EQ(line, lost);
    ASSERT_EQ(traced.size(), 1);
    EXPECT_TRUE(traced[0].startsWith(lost + " (сервер: ")) << traced[0].toStdString();
    EXPECT_TRUE(traced[0].contains("terminating connection due to administrator command"));
    EXPECT_EQ(scalar("SELECT count(*) FROM PAYM").toInt(), 10);
    EXPECT_NE(s->backendProcessId(), pid);
    db::setServerTextLog({});
}

// Banking date-times have no zone: a wall time that daylight saving skips on this machine
// is stored and read back as it is.
TEST_F(SafetyTest, WallTimeInADaylightSavingGapRoundTrips) {
    const QByteArray oldTz = qgetenv("TZ");
    for (const char *zone : {"Europe/Berlin", "Europe/Moscow"}) {
        qputenv("TZ", zone);
        tzset();
        const QDate day =
            qstrcmp(zone, "Europe/Berlin") == 0 ? QDate(2021, 3, 28) : QDate(1981, 4, 1);
        const QTime time = qstrcmp(zone, "Europe/Berlin") == 0 ? QTime(2, 30) : QTime(0, 30);
        Query up(*s, "UPDATE PAYM SET DT = :D WHERE ID_PAYM = 4");
        up.bind("D", QDateTime(day, time, Qt::UTC));
        up.execute();
        const QDateTime back = scalar("SELECT DT FROM PAYM WHERE ID_PAYM = 4").toDateTime();
        EXPECT_TRUE(back.isValid()) << zone;
        EXPECT_EQ(back.date(), day);
        EXPECT_EQ(back.time(), time);
        Query find(*s, "SELECT ID_PAYM FROM PAYM WHERE DT = :D");
        find.bind("D", back);
        EXPECT_EQ(find.scalar(find.sql()).toInt(), 4);
        s->rollback();
    }
    if (oldTz.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", oldTz);
    tzset();
}

TEST_F(SafetyTest, RowWithoutVersionIsDeleted) {
    DataSet ds(*s);
    ds.setSql("SELECT ID_PAYM, NUMREFERDOC, VERSIONREC FROM PAYM ORDER BY ID_PAYM");
    ds.setUpdateTable("PAYM", "ID_PAYM");
    ds.open();
    ASSERT_TRUE(ds.locate("ID_PAYM", 7));
    ASSERT_TRUE(ds.value("VERSIONREC").isNull());
    ds.deleteCurrent();
    s->commit();
    EXPECT_EQ(scalar("SELECT count(*) FROM PAYM WHERE ID_PAYM = 7").toInt(), 0);
}

// The list reads on from its open cursor; when another statement on the session had to close
// it, the next block starts where the list stopped: no row lost, none twice.
TEST_F(SafetyTest, ListContinuesAfterItsCursorWasClosed) {
    Query ins(*s, "INSERT INTO PAYM (ID_PAYM, NUMREFERDOC, DT) VALUES (:ID, :N, :D)");
    for (int i = 11; i <= 2600; ++i) {
        ins.bind("ID", i);
        ins.bind("N", QString("R%1").arg(i));
        ins.bind("D", QDateTime(QDate(2024, 1, 1).addDays(i % 400), QTime(i % 24, 5), Qt::UTC));
        ins.execute();
    }
    s->commit();
    DataSet ds(*s);
    ds.setSql("SELECT ID_PAYM, NUMREFERDOC, DT FROM PAYM ORDER BY ID_PAYM");
    ds.open();
    ds.fetchMore(700);
    EXPECT_EQ(scalar("SELECT count(*) FROM PAYM").toInt(), 2600); // closes the cursor
    ds.fetchMore(700);
    Query(*s, "UPDATE PAYM SET NOTE = 'x' WHERE ID_PAYM = 1").execute();
    s->commit();
    ds.fetchAll();
    ASSERT_EQ(ds.fetchedRows(), 2600);
    for (int r = 0; r < 2600; ++r)
        ASSERT_EQ(ds.value(r, 0).toInt(), r + 1) << r;
    EXPECT_EQ(ds.value(2599, 1).toString(), "R2600");
    EXPECT_EQ(ds.value(2599, 2).toDateTime().time(), QTime(2600 % 24, 5));
}

// A query read row by row while other statements run on the same session keeps its rows.
TEST_F(SafetyTest, ReadingGoesOnWhileOtherStatementsRun) {
    Query outer(*s, "SELECT ID_PAYM, NUMREFERDOC FROM PAYM ORDER BY ID_PAYM");
    outer.execute();
    Query inner(*s, "UPDATE PAYM SET NOTE = :N WHERE ID_PAYM = :ID");
    int n = 0;
    while (outer.next()) {
        ++n;
        EXPECT_EQ(outer.field(0).toInt(), n);
        EXPECT_EQ(outer.field(1).toString(), QString("R%1").arg(n));
        inner.bind("N", outer.field(1));
        inner.bind("ID", outer.field(0));
        inner.execute();
    }
    EXPECT_EQ(n, 10);
    s->commit();
    EXPECT_EQ(scalar("SELECT count(*) FROM PAYM WHERE NOTE = NUMREFERDOC").toInt(), 10);
}
