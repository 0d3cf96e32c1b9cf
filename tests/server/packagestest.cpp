// The server packages on an installed schema: session context, settings by path, the log,
// error ids and journal events; none of them commits the caller's work.
#include "servertest.h"

#include "db/dberror.h"
#include "db/dialect.h"
#include "db/packages.h"
#include "db/query.h"

#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>

using servertest::count;

// Runs server procedures by name against one installed database and checks what they return, what
// they throw and which rows they leave. Installation and package registration happen once for the
// suite, before the first session opens, and the resulting home is shared through a static
// pointer. Each test then works on a session of its own, passing named parameters through call(),
// or through value() when it needs just a setting. The rollback after each test drops uncommitted
// rows, so fixed keys can be inserted freely, but a committed row stays for later tests unless the
// test deletes it.
class Packages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        home_ = new servertest::Home;
        server::install(home_->options());
        server::registerPackages();
    }
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }
    void SetUp() override { s_ = home_->open(home_->path("inst")); }
    void TearDown() override { s_->rollback(); }

    db::PackageCall call(const QString &name, const QVariantMap &in) {
        return db::Packages::call(*s_, name, in);
    }
    QVariant value(const QString &path) {
        return call("QVT_SETUP.GET_VALUE", {{"P_PATH", path}}).result;
    }

    // Static because the suite-level setup runs without a fixture object. The session below
    // belongs to one fixture object and is gone before the suite teardown deletes this home.
    static servertest::Home *home_;
    std::unique_ptr<db::Session> s_;
};

servertest::Home *Packages::home_ = nullptr;

// The setters write to the context held by the session, so the checks read it back without a
// query. The schema name is folded to upper case, while the module name keeps its case.
TEST_F(Packages, AdmKeepsTheSessionContext) {
    call("QVT_ADM.SET_SHEMA", {{"P_SHEMA", "tarv"}});
    call("QVT_ADM.SET_MODULE", {{"P_MODULE", "Tarvoltine"}});
    call("QVT_ADM.SET_COMPUTERNAME", {{"P_NAME", "WS-01"}});
    call("QVT_ADM.SET_USERID", {{"P_USERID", "admin"}});
    call("QVT_ADM.SET_ISUSERADMIN", {{"P_FLAG", 1}});
    call("QVT_ADM.SET_NOFWN", {{"P_FLAG", 1}});
    call("QVT_ADM.SET_ISFRNABS", {{"P_FLAG", 0}});
    // The value arrives as text and is stored as a number: "7" becomes 7, and "x" is refused
    // below.
    call("QVT_ADM.SET_DISABLEAUDIT", {{"P_VALUE", "7"}});
    const db::PackageContext &c = s_->context();
    EXPECT_EQ(c.schema, "TARV");
    EXPECT_EQ(c.module, "Tarvoltine");
    EXPECT_EQ(c.computerName, "WS-01");
    EXPECT_EQ(c.userId, "admin");
    EXPECT_TRUE(c.isUserAdmin);
    EXPECT_TRUE(c.noFwn);
    EXPECT_FALSE(c.isFrnAbs);
    EXPECT_EQ(c.disableAudit, 7);

    EXPECT_THROW(call("QVT_ADM.SET_DISABLEAUDIT", {{"P_VALUE", "x"}}), db::DbError);
    EXPECT_THROW(call("QVT_ADM.SET_USERID", {}), db::DbError);
}

// A path names a root, then each level below it, and ends at the row whose value is wanted. A path
// that fails at any level answers null and does not throw.
TEST_F(Packages, GetValueFollowsTheBackslashPath) {
    const QString root = "Настройки инициализации";
    const struct {
        QString path;
        QVariant expected;
    } cases[] = {
        {root + "\\SLEEPTIME", "0"},
        {root + "\\FIELDVERSION", "VERSIONREC"},
        {root + "\\Протоколирование\\LOGREPDELAY", "250"},
        {root + "\\Каталоги\\LOGSDIR", home_->path("inst/Logs")},
        {root + "\\Протоколирование\\EXCEPTBATCH", QVariant()}, // empty value
        {root + "\\Каталоги", QVariant()},                      // a section has no value
        {root + "\\Каталоги\\NOSUCHKEY", QVariant()},
        {root + "\\LOGSDIR", QVariant()}, // not directly under the root
        {"Нет такого корня\\SLEEPTIME", QVariant()},
        {root + "\\\\SLEEPTIME", QVariant()},
        {QString(), QVariant()},
    };
    for (const auto &c : cases) {
        const QVariant v = value(c.path);
        // Nullness is compared first because a null QVariant also converts to an empty string, so
        // the text alone would not tell the two apart.
        EXPECT_EQ(v.isNull(), c.expected.isNull()) << c.path.toStdString();
        if (!c.expected.isNull()) {
            EXPECT_EQ(v.toString(), c.expected.toString()) << c.path.toStdString();
        }
    }

    // A second root takes the same keys: the alternative root of /A.
    db::Query(*s_, "insert into " + s_->schema() +
                       ".SETUP (ID_SETUP, CODE, NAME) values (9001, 1, 'Филиал')")
        .execute();
    // The child hangs on its root through ID_SETUPOWN = 9001. Both roots now have a SLEEPTIME, and
    // the first path segment decides between 30 and 0. The rows are visible without a commit
    // because the lookup runs on the same session.
    db::Query(*s_, "insert into " + s_->schema() +
                       ".SETUP (ID_SETUP, ID_SETUPOWN, CODE, NAME, VALUE) "
                       "values (9002, 9001, 1, 'SLEEPTIME', '30')")
        .execute();
    EXPECT_EQ(value("Филиал\\SLEEPTIME").toString(), "30");
    EXPECT_EQ(value(root + "\\SLEEPTIME").toString(), "0");
}

// A log line is stored apart from the caller's transaction, as it was called: at once outside
// one, holding no lock, so that another session writes straight after it; inside one once it
// ends, by commit or by rollback, while what the transaction did goes with it.
TEST_F(Packages, InsLogStoresItsRowApartFromTheCallersTransaction) {
    call("QVT_ADM.SET_USERID", {{"P_USERID", "admin"}});
    auto other = home_->open(home_->path("inst"));
    // A short timeout turns a lock left behind by the log call into a failed update instead of a
    // long wait.
    other->setLockTimeout(1);
    const QString schema = s_->schema();
    // Returns one string per matching row, so comparing with a one-element list also proves that
    // the line was stored exactly once.
    const auto logged = [&](const QString &text) {
        db::Query q(*other, "select KIND, USERNICK from " + schema + ".LOGS where TEXT = :T");
        q.bind("T", text);
        q.execute();
        QStringList rows;
        while (q.next())
            rows << q.field(0).toString() + ' ' + q.field(1).toString();
        return rows;
    };
    enum End { None, Commit, Rollback };
    const struct {
        const char *text;
        End end;
        int setupRows; // the transaction's own row, once it ended
    } cases[] = {{"Начало работы\nвторая строка", None, 0},
                 {"строка в зафиксированной транзакции", Commit, 1},
                 {"строка в отмененной транзакции", Rollback, 0}};
    int id = 9100;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ++id;
        // The insert opens a transaction on the calling session before the log call. The None case
        // skips it, which is why its count for id 9101 is 0.
        if (c.end != None)
            db::Query(*s_, "insert into " + schema + ".SETUP (ID_SETUP, NAME, VALUE) values (" +
                               QString::number(id) + ", 'DBLOGS_T', '1')")
                .execute();
        call("QVT_COMMON.INS_LOG", {{"P_KIND", 0}, {"P_TEXT", c.text}});
        if (c.end == None) {
            EXPECT_FALSE(s_->inTransaction());
            // No row has the id -1, so nothing changes, but the statement still has to get write
            // access to the table.
            EXPECT_NO_THROW(db::Query(*other, "update " + schema +
                                                  ".SETUP set VALUE = VALUE where ID_SETUP = -1")
                                .execute());
            // Ends the second session's own transaction, so that it cannot hold up the insert of
            // the next case.
            other->commit();
        }
        if (c.end == Commit)
            s_->commit();
        if (c.end == Rollback)
            s_->rollback();
        EXPECT_FALSE(s_->inTransaction());
        EXPECT_EQ(logged(c.text), QStringList{"0 admin"});
        EXPECT_EQ(count(*other, "SETUP", "ID_SETUP = " + QString::number(id)), c.setupRows);
    }
    // Row 9102 was committed, so the rollback in TearDown cannot remove it; the delete needs a
    // commit of its own.
    db::Query(*s_, "delete from " + schema + ".SETUP where NAME = 'DBLOGS_T'").execute();
    s_->commit();

    // The text limit is inclusive: 4000 characters pass and 4001 are refused, not cut. A missing
    // kind is refused as well.
    EXPECT_NO_THROW(call("QVT_COMMON.INS_LOG", {{"P_KIND", 0}, {"P_TEXT", QString(4000, 'x')}}));
    EXPECT_THROW(call("QVT_COMMON.INS_LOG", {{"P_KIND", 0}, {"P_TEXT", QString(4001, 'x')}}),
                 db::DbError);
    EXPECT_THROW(call("QVT_COMMON.INS_LOG", {{"P_TEXT", "без вида"}}), db::DbError);
}

TEST_F(Packages, ErrorIdByCode) {
    const QVariant id = call("QVT_COMMON.GET_ERRORID_BY_CODE", {{"P_CODE", 1101}}).result;
    db::Query q(*s_);
    EXPECT_EQ(id.toLongLong(),
              q.scalar("select ID_SERROR from " + s_->schema() + ".SERROR where CODE = 1101")
                  .toLongLong());
    // An unknown code is answered with null, unlike an unknown event type, which throws.
    EXPECT_TRUE(call("QVT_COMMON.GET_ERRORID_BY_CODE", {{"P_CODE", 4242}}).result.isNull());
}

TEST_F(Packages, CreatJrnEventMailAnswersNewIds) {
    db::Query q(*s_);
    const qint64 type =
        q.scalar("select ID_SEVENT from " + s_->schema() + ".SEVENT where CODE = 70").toLongLong();
    const QVariantMap in{{"P_IDTYPEVENT", type},
                         {"P_TEXT", "Подпись неверна"},
                         {"P_DEFER", 1},
                         {"P_USERID", ""},
                         {"P_USERRCVR", ""}};
    // The same input is sent twice on purpose: equal events are not merged, so two keys and two
    // rows are expected.
    const db::PackageCall first = call("QVT_ALERTS.CREATJRNEVENTMAIL", in);
    const db::PackageCall second = call("QVT_ALERTS.CREATJRNEVENTMAIL", in);
    EXPECT_GT(first.result.toLongLong(), 0);
    EXPECT_NE(first.result.toLongLong(), second.result.toLongLong());
    // The new key comes back both as the result and as the out value ID_EVENT.
    EXPECT_EQ(first.out.value("ID_EVENT"), first.result);
    EXPECT_EQ(count(*s_, "JRNEVENT", "DEFER = 1 and TEXT = 'Подпись неверна'"), 2);

    QVariantMap unknown = in;
    unknown["P_IDTYPEVENT"] = type + 1000;
    EXPECT_THROW(call("QVT_ALERTS.CREATJRNEVENTMAIL", unknown), db::DbError);
}

TEST_F(Packages, KeysGivenByTheDatabaseComeFromTheSequence) {
    // ID_NFLT and VERSIONREC are left out so that the database has to fill them.
    const QString insert = "insert into " + s_->schema() +
                           ".NFLT (USERNICK, NAME, IDLIST, FILTER) values ('admin', :NAME, "
                           "'frAllDoc', '<Filter/>')";
    for (const QString &name : {QStringLiteral("Первый"), QStringLiteral("Второй")}) {
        db::Query q(*s_, insert);
        q.bind("NAME", name);
        q.execute();
    }
    db::Query q(*s_, "select ID_NFLT, VERSIONREC from " + s_->schema() + ".NFLT order by ID_NFLT");
    q.execute();
    ASSERT_TRUE(q.next());
    const qint64 first = q.field(0).toLongLong();
    EXPECT_EQ(q.field(1).toInt(), 1);
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.field(0).toLongLong(), first + 1);
    // Drawing from the sequence directly must continue the same run. If the rows got 5 and 6, this
    // call gives 7; a key from another source would break the step.
    EXPECT_EQ(s_->dialect().nextSequenceValue(*s_, "SEQUENCE_NFLT"), first + 2);
}

TEST_F(Packages, CalendarMonthFollowsTheWeekUntilADayIsSet) {
    db::Query(*s_).execute(QStringLiteral("insert into %1.SCLNDR (ID_SCLNDR, TEXT) values (7, "
                                          "'Основной')")
                               .arg(s_->schema()));
    // Builds one digit per day from the WORKING column of the DAYS cursor, so position 1 is the
    // first of the month and the length is the number of days.
    auto month = [&](int m, int y) {
        const db::ResultSet days =
            call("QVT_CALENDAR.GETDAYSMONTH", {{"P_T", 7}, {"P_M", m}, {"P_Y", y}})
                .cursors.value("DAYS");
        QString flags;
        for (const auto &row : days.rows)
            flags += QString::number(row[days.column("WORKING")].toInt());
        return flags;
    };
    // February 2027 begins on a Monday: four weeks of five working days.
    EXPECT_EQ(month(2, 2027), QStringLiteral("1111100111110011111001111100"));
    EXPECT_EQ(month(2, 2028).size(), 29);
    // A Saturday made working and a Monday made a day off; set twice, stored once.
    for (const auto &[day, flag] :
         {std::pair{QDate(2027, 2, 6), 1}, {QDate(2027, 2, 8), 0}, {QDate(2027, 2, 8), 0}})
        call("QVT_CALENDAR.MODIFYCALENDAR", {{"P_T", 7}, {"P_DAY", day}, {"P_FLAG", flag}});
    // Against the plain month, digit 6 turns from 0 to 1 and digit 8 from 1 to 0; the other days
    // still follow the week.
    EXPECT_EQ(month(2, 2027), QStringLiteral("1111110011110011111001111100"));
    // Three calls touched two dates, so two rows are expected: setting 8 February again must not
    // add another.
    EXPECT_EQ(db::Query(*s_)
                  .scalar(QStringLiteral("select count(*) from %1.SCLNDRDAY where ID_SCLNDR = 7")
                              .arg(s_->schema()))
                  .toInt(),
              2);
    EXPECT_THROW(month(13, 2027), db::DbError);
    EXPECT_THROW(month(1, 0), db::DbError);
    EXPECT_THROW(call("QVT_CALENDAR.MODIFYCALENDAR",
                      {{"P_T", 7}, {"P_DAY", QDate(2027, 2, 6)}, {"P_FLAG", 2}}),
                 db::DbError);
}

// IPLOCK answers 0 when the caller holds the lock afterwards and 1 when another session has it.
// Locks are kept per code, so 7 and 8 can have different holders.
TEST_F(Packages, NodeLocksKeepTwoSessionsApartAndEndWithTheirHolder) {
    auto other = home_->open(home_->path("inst"));
    auto lock = [](db::Session &s, const char *proc, int code) {
        return db::Packages::call(s, QStringLiteral("QVT_GATE.") + QLatin1String(proc),
                                  {{"P_CODE", code}})
            .result.toInt();
    };
    call("QVT_GATE.CREATENODELOCK", {{"P_CODE", 7}});
    EXPECT_EQ(lock(*s_, "IPLOCK", 7), 0);
    EXPECT_EQ(lock(*s_, "IPLOCK", 7), 0); // the holder asking again
    EXPECT_EQ(lock(*other, "IPLOCK", 7), 1);
    EXPECT_EQ(lock(*other, "IPLOCK", 8), 0);
    // One unlock is enough although this session asked for the lock twice: requests are not
    // counted, and the other session gets it on the next line.
    EXPECT_EQ(lock(*s_, "IPUNLOCK", 7), 0);
    EXPECT_EQ(lock(*other, "IPLOCK", 7), 0);
    EXPECT_EQ(lock(*s_, "IPLOCK", 8), 1);
    // A rollback keeps the locks; the end of the session releases them.
    other->rollback();
    EXPECT_EQ(lock(*s_, "IPLOCK", 7), 1);
    other->close();
    // A PostgreSQL server lets go of a closed session's locks a moment later.
    QElapsedTimer t;
    t.start();
    // A successful try already takes the lock. The loop also ends after three seconds without it,
    // so the check below decides; asking again as the holder still gives 0.
    while (lock(*s_, "IPLOCK", 7) != 0 && t.elapsed() < 3000)
        QThread::msleep(20);
    EXPECT_EQ(lock(*s_, "IPLOCK", 7), 0);
    EXPECT_EQ(lock(*s_, "IPLOCK", 8), 0);
    // Released explicitly, since the rollback in TearDown would not free them.
    lock(*s_, "IPUNLOCK", 7);
    lock(*s_, "IPUNLOCK", 8);
}
