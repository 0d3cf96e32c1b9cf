// Named binds, typed values, NULL for '', upper-case column names and RETURNING.
#include "dbtest.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimeZone>
#include <cmath>
#include <functional>
#include <limits>

using db::DbError;
using db::Query;

namespace {

// Runs db::Query against a real database to pin down named binds, typed values, dates, numbers,
// SQL functions and the reporting of connection failures and damaged files. Most fixture tests
// create VALS through ddl(), write rows with a prepared Query and read them back with a second
// Query or scalar(). The usual order is bind, execute, then next() before field(), and a prepared
// Query can be bound and executed again. Where the backends differ, pg() picks the PostgreSQL or
// the SQLite expectation. The DbConnect tests open sessions of their own instead of the fixture's.
const char *kValuesTable = R"(
CREATE TABLE VALS (
    ID NUMBER(10) NOT NULL,
    N NUMBER(18,2),
    BIG NUMBER(19),
    NAME VARCHAR2(40),
    D DATE,
    TS TIMESTAMP(6),
    DATA BLOB,
    NOTE CLOB,
    PRIMARY KEY (ID)
);
)";

} // namespace

TEST_F(DbTest, NamedBindsAnyCaseRepeatedAndWithoutColon) {
    ddl(kValuesTable);
    // One bind serves both :id and :Id, because names match without regard to case: ID 7 also
    // gives N = 7 * 2 = 14.
    Query q(*s, "INSERT INTO VALS (ID, N, NAME) VALUES (:id, :Id * 2, :NAME)");
    q.bind("ID", 7);
    q.bind(":name", "семь");
    q.execute();
    EXPECT_EQ(q.rowsAffected(), 1);
    q.bind("id", 8); // re-bind on the prepared statement
    q.bind("Name", "восемь");
    q.execute();

    // The quoted alias "Title" is still reported as TITLE, and field("Title") finds it, so both
    // the stored names and the lookup are free of case.
    Query r(*s, "SELECT id, n, name AS \"Title\" FROM VALS WHERE ID >= :ID ORDER BY id");
    r.bind("id", 7);
    r.execute();
    ASSERT_EQ(r.fieldCount(), 3);
    EXPECT_EQ(r.fieldName(0), "ID");
    EXPECT_EQ(r.fieldName(2), "TITLE");
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.field("ID").toInt(), 7);
    EXPECT_EQ(r.field("n").toInt(), 14);
    EXPECT_EQ(r.field("Title").toString(), "семь");
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.field(0).toInt(), 8);
    EXPECT_FALSE(r.next());
    // An unknown column name throws instead of giving a null, so a misspelt name cannot pass for
    // an empty value.
    EXPECT_THROW(r.field("NOPE"), DbError);
}

TEST_F(DbTest, BindsInTheirOrderOfFirstUseFillAMultiRowInsert) {
    ddl(kValuesTable);
    // Five markers but four names: in order of first use they are A, B, C, D. The second :A takes
    // no place of its own, and the literal null takes none either.
    Query q(*s, "INSERT INTO VALS (ID, NAME, N) VALUES (:A, :B, :A * 10), (:c, :D, null)");
    q.bind("D", "stale"); // replaced by the values in order
    // A = 1, B = "один", C = 2 and D = null, so the rows are (1, один, 10) and (2, NULL, NULL).
    // The null for D also has to displace the "stale" bound by name before it.
    q.bindInOrder({1, "один", 2, QVariant()});
    q.execute();
    EXPECT_EQ(q.rowsAffected(), 2);
    // Three values for four names leave D unbound. The null that D had in the previous run must
    // not be carried over, so the execution throws.
    q.bindInOrder({3, "три", 4}); // :D left without a value
    EXPECT_THROW(q.execute(), DbError);
    // Adding D alone completes the set: A, B and C from bindInOrder() survive the failed run and
    // give (3, три, 30) and (4, четыре, NULL).
    q.bind("d", "четыре"); // named binds go on from there
    q.execute();
    Query r(*s, "SELECT ID, NAME, N FROM VALS ORDER BY ID");
    r.execute();
    QList<QVariantList> rows;
    // A null N becomes an invalid QVariant before the comparison, since toInt() on a null would
    // give 0 and the two could not be told apart.
    while (r.next())
        rows.append({r.field(0).toInt(), r.field(1),
                     r.field(2).isNull() ? QVariant() : r.field(2).toInt()});
    EXPECT_EQ(rows, (QList<QVariantList>{{1, "один", 10},
                                         {2, QVariant(), QVariant()},
                                         {3, "три", 30},
                                         {4, "четыре", QVariant()}}));
}

TEST_F(DbTest, MissingBindIsAnErrorAndColonsInLiteralsAreNotBinds) {
    ddl(kValuesTable);
    Query q(*s, "INSERT INTO VALS (ID, NAME) VALUES (:ID, :NAME)");
    q.bind("ID", 1);
    // NAME has no value yet. The execution must fail rather than write a null, and the session
    // must stay usable for the insert that follows.
    EXPECT_THROW(q.execute(), DbError);
    Query ins(*s, "INSERT INTO VALS (ID, NAME) VALUES (2, 'a :NAME b')");
    ins.execute();
    // X is the one name bound here. If the colon in '12:30' or the name in the trailing comment
    // counted as a marker, execute() would throw for a missing value as it did above.
    Query r(*s, "SELECT '12:30' AS T, :X AS X, NAME FROM VALS WHERE ID = 2 -- :NOT_A_BIND");
    r.bind("X", 1);
    r.execute();
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.field("T").toString(), "12:30");
    EXPECT_EQ(r.field("X").toInt(), 1);
    EXPECT_EQ(r.field("NAME").toString(), "a :NAME b");
    EXPECT_FALSE(r.next());
}

TEST_F(DbTest, TypedValuesRoundTrip) {
    ddl(kValuesTable);
    const QDateTime ts(QDate(2024, 2, 29), QTime(13, 45, 7));
    // The length is given because the data starts with a zero byte; without it QByteArray would
    // stop there and hold nothing. The ten bytes are three raw ones, a space and "binary".
    const QByteArray blob("\x00\x01\xff binary", 10);
    Query q(*s, "INSERT INTO VALS (ID, N, BIG, NAME, D, TS, DATA, NOTE) "
                "VALUES (:ID, :N, :BIG, :NAME, :D, :TS, :DATA, :NOTE)");
    q.bind("ID", 1);
    q.bind("N", 1234.56);
    // This is 2^53 + 1, the first whole number a double cannot hold. Passing through a double on
    // the way in or out would turn it into 9007199254740992.
    q.bind("BIG", Q_INT64_C(9007199254740993));
    q.bind("NAME", "Ёлка и ЁЖ");
    q.bind("D", QDate(2024, 1, 31));
    q.bind("TS", ts);
    q.bind("DATA", blob);
    // 5000 Cyrillic letters take 10000 bytes in UTF-8, so the size check after reading also shows
    // that length is counted in characters.
    q.bind("NOTE", QString(5000, QChar(u'ж')));
    q.execute();
    // The same prepared statement now writes a second row with an invalid QVariant in each column
    // but the key, which must arrive as SQL NULL after a run with real values.
    q.bind("ID", 2);
    for (const char *col : {"N", "BIG", "NAME", "D", "TS", "DATA", "NOTE"})
        q.bind(col, QVariant());
    q.execute();

    Query r(*s, "SELECT * FROM VALS ORDER BY ID");
    r.execute();
    ASSERT_TRUE(r.next());
    EXPECT_DOUBLE_EQ(r.field("N").toDouble(), 1234.56);
    EXPECT_EQ(r.field("BIG").toLongLong(), Q_INT64_C(9007199254740993));
    EXPECT_EQ(r.field("NAME").toString(), "Ёлка и ЁЖ");
    // A DATE column reads as QDateTime even though a QDate was bound; the day comes back with the
    // time 00:00.
    EXPECT_EQ(r.field("D").typeId(), QMetaType::QDateTime);
    EXPECT_EQ(r.field("D").toDateTime(), QDateTime(QDate(2024, 1, 31), QTime(0, 0)));
    EXPECT_EQ(r.field("TS").toDateTime(), ts);
    EXPECT_EQ(r.field("DATA").toByteArray(), blob);
    EXPECT_EQ(r.field("NOTE").toString().size(), 5000);
    ASSERT_TRUE(r.next());
    for (const char *col : {"N", "BIG", "NAME", "D", "TS", "DATA", "NOTE"})
        EXPECT_TRUE(r.isNull(col)) << col;
}

TEST_F(DbTest, TypedNullsBindAsNullNotAsZero) {
    ddl(kValuesTable);
    // The null's type need not be the column's own: N takes a null Int and BIG a null Bool. If the
    // type won over the null, a default such as 0, false or an empty text would be stored and the
    // IS NULL count would be 0.
    const std::pair<const char *, QMetaType::Type> cases[] = {
        {"N", QMetaType::Double},     {"N", QMetaType::Int},          {"BIG", QMetaType::LongLong},
        {"BIG", QMetaType::Bool},     {"NAME", QMetaType::QString},   {"D", QMetaType::QDate},
        {"TS", QMetaType::QDateTime}, {"DATA", QMetaType::QByteArray}};
    int id = 0;
    for (const auto &[col, type] : cases) {
        // A column name cannot be a bind, so it is put into the text and a new Query is prepared
        // for each case.
        Query q(*s, QStringLiteral("INSERT INTO VALS (ID, %1) VALUES (:ID, :V)").arg(col));
        q.bind("ID", ++id);
        q.bindNull("V", type);
        q.execute();
        EXPECT_EQ(scalar(QStringLiteral("SELECT count(*) FROM VALS WHERE ID = %1 AND %2 IS NULL")
                             .arg(id)
                             .arg(col))
                      .toInt(),
                  1)
            << col << " bound as a null of type " << QMetaType(type).name();
    }
}

TEST_F(DbTest, EmptyStringBindsAsNull) {
    ddl(kValuesTable);
    Query q(*s, "INSERT INTO VALS (ID, NAME) VALUES (1, :NAME)");
    // QString("") is empty but not null in Qt. The bind still has to write SQL NULL, or the IS
    // NULL count below would be 0.
    q.bind("NAME", QString(""));
    q.execute();
    EXPECT_EQ(scalar("SELECT count(*) FROM VALS WHERE NAME IS NULL").toInt(), 1);
}

TEST_F(DbTest, DatesCompareAsDates) {
    ddl(kValuesTable);
    Query q(*s, "INSERT INTO VALS (ID, D) VALUES (:ID, :D)");
    const QDate days[] = {QDate(2023, 12, 31), QDate(2024, 1, 1), QDate(2024, 1, 2)};
    for (int i = 0; i < 3; ++i) {
        q.bind("ID", i);
        q.bind("D", days[i]);
        q.execute();
    }
    // The range runs from midnight to noon of 1 January, with one bound given as a QDate and the
    // other as a QDateTime. Of the three stored midnights only 1 January lies inside: 31 December
    // is below FROM and 2 January is above TILL. Both kinds must be bound in a form that compares
    // with the stored days.
    Query r(*s, "SELECT count(*) FROM VALS WHERE D >= :FROM AND D < :TILL");
    r.bind("FROM", QDate(2024, 1, 1));
    r.bind("TILL", QDateTime(QDate(2024, 1, 1), QTime(12, 0)));
    r.execute();
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.field(0).toInt(), 1);
    // max(D) is a computed value rather than the column itself, and it must still read as a
    // date-time.
    EXPECT_EQ(scalar("SELECT max(D) FROM VALS").toDateTime(), QDateTime(days[2], QTime(0, 0)));
}

// A date column's text reads as a date-time only when it is a whole, real date (and time);
// rows of one day after each other each keep their own time; on SQLite a computed text of
// that form reads as a date-time too.
TEST_F(DbTest, DateTextsReadAsDateTimesOnlyWhenWhole) {
    // Without the layer's value checks, so that SQLite keeps any text in the column.
    const QString table = s->schema() + QStringLiteral(".ODDDATES");
    Query(*s, "CREATE TABLE " + table + " (ID integer PRIMARY KEY, D timestamp)").execute();
    const QDate leap(2024, 2, 29);
    // The texts expected back unchanged break a rule each: hour 24, 30 February, 29 February of a
    // common year, month 13, year 0, missing seconds, or extra characters at the end. The valid
    // ones show that fractions, a bare day and the T separator are accepted. An invalid text
    // stands between two valid times of the same day, so a day remembered from an earlier row must
    // not let a bad time through or pass on an old one.
    const struct {
        const char *text;
        QDateTime read; // invalid: the text comes back as it is (SQLite only)
    } cases[] = {
        {"2024-02-29 13:45:07", QDateTime(leap, QTime(13, 45, 7), Qt::UTC)},
        {"2024-02-29 23:59:59.250", QDateTime(leap, QTime(23, 59, 59, 250), Qt::UTC)},
        {"2024-02-29", QDateTime(leap, QTime(0, 0), Qt::UTC)},
        {"2024-02-29 24:00:00", {}},
        {"2024-02-29 07:00:00", QDateTime(leap, QTime(7, 0), Qt::UTC)},
        {"2024-02-30 10:00:00", {}},
        {"2023-02-29", {}},
        {"2024-13-01", {}},
        {"0000-01-01", {}},
        {"2024-03-01T08:00:00", QDateTime(QDate(2024, 3, 1), QTime(8, 0), Qt::UTC)},
        {"2024-03-01 08:00", {}},
        {"2024-03-01 08:00:00 +", {}},
        {"не дата, а текст", {}},
    };
    int id = 0;
    for (const auto &c : cases) {
        // The reading loop skips by the same condition. The two must agree, and ++id comes after
        // the skip, so that ORDER BY ID returns the rows in step with the cases.
        if (!c.read.isValid() && pg())
            continue; // the server keeps no such text in a timestamp column
        // The text is written as a literal, not bound, so the column receives exactly these
        // characters with no date formatting on the way.
        Query(*s, QStringLiteral("INSERT INTO %1 (ID, D) VALUES (%2, '%3')")
                      .arg(table)
                      .arg(++id)
                      .arg(QString::fromUtf8(c.text)))
            .execute();
    }
    Query r(*s, "SELECT D FROM " + table + " ORDER BY ID");
    r.execute();
    for (const auto &c : cases) {
        if (!c.read.isValid() && pg())
            continue;
        ASSERT_TRUE(r.next()) << c.text;
        const QVariant v = r.field(0);
        if (c.read.isValid()) {
            EXPECT_EQ(v.typeId(), QMetaType::QDateTime) << c.text;
            EXPECT_EQ(v.toDateTime(), c.read) << c.text;
            // QDateTime equality compares moments, so a local time would pass it on a machine
            // running in UTC. The time spec is therefore checked on its own.
            EXPECT_EQ(v.toDateTime().timeSpec(), Qt::UTC) << c.text;
        } else {
            EXPECT_EQ(v.typeId(), QMetaType::QString) << c.text;
            EXPECT_EQ(v.toString(), QString::fromUtf8(c.text));
        }
    }
    EXPECT_FALSE(r.next());
    if (!pg()) {
        // Joining with '' makes an expression that has no declared column type in SQLite, so the
        // form of the text alone decides between a date-time and a string.
        EXPECT_EQ(scalar("SELECT '2024-03-01 08:00:00' || ''").toDateTime(),
                  QDateTime(QDate(2024, 3, 1), QTime(8, 0), Qt::UTC));
        EXPECT_EQ(scalar("SELECT 'это текст, а не дата' || ''").toString(), "это текст, а не дата");
    }
}

// A number reads as an integer when it is whole and fits, else as a double.
TEST_F(DbTest, NumbersReadAsIntegersWhenWholeElseAsDoubles) {
    // The edges are the largest and smallest 64-bit integers, a NUMERIC beyond 2^53 that must keep
    // its last digit, and a 24-digit number that fits no qlonglong and falls back to the nearest
    // double. The minimum is written as -9223372036854775807 - 1 because 9223372036854775808
    // without its sign does not fit 64 bits. 1234.5 and -0.25 are exact in binary, so they can be
    // compared with plain equality.
    const struct {
        const char *sql;
        QVariant read;
    } cases[] = {
        {"CAST(42 AS NUMERIC(10))", QVariant(qlonglong(42))},
        {"CAST(-7 AS INTEGER)", QVariant(qlonglong(-7))},
        {"CAST(9223372036854775807 AS BIGINT)", QVariant(qlonglong(9223372036854775807))},
        {"CAST(-9223372036854775807 - 1 AS BIGINT)",
         QVariant(std::numeric_limits<qlonglong>::min())},
        {"CAST(-9007199254740993 AS NUMERIC(19))", QVariant(qlonglong(-9007199254740993))},
        {"CAST(1234.5 AS NUMERIC(10,2))", QVariant(1234.5)},
        {"CAST(-0.25 AS NUMERIC(10,2))", QVariant(-0.25)},
        {"CAST(123456789012345678901234 AS NUMERIC(30))", QVariant(1.2345678901234568e23)},
    };
    for (const auto &c : cases) {
        const QVariant v = scalar(QStringLiteral("SELECT %1 AS N").arg(c.sql));
        // QVariant converts between numeric types when comparing, so 42 as a double would equal 42
        // as an integer. The type check is what proves the choice.
        EXPECT_EQ(v.typeId(), c.read.typeId()) << c.sql;
        EXPECT_EQ(v, c.read) << c.sql;
    }
    // PostgreSQL's NUMERIC can hold NaN, which must come through as a double. NaN is unequal even
    // to itself, hence isnan() rather than a comparison.
    if (pg()) {
        EXPECT_TRUE(std::isnan(scalar("SELECT CAST('NaN' AS NUMERIC) AS N").toDouble()));
    }
}

TEST_F(DbTest, ReturningGivesTheWrittenRow) {
    ddl(kValuesTable);
    Query q(*s, "INSERT INTO VALS (ID, N) VALUES (:ID, 5) RETURNING ID, N");
    q.bind("ID", 42);
    q.execute();
    // Rows from RETURNING are read like those of a SELECT, through next() and field() on the Query
    // that wrote them. One written row means one successful next().
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.field("ID").toInt(), 42);
    EXPECT_EQ(q.field("N").toInt(), 5);
    EXPECT_FALSE(q.next());
    Query u(*s, "UPDATE VALS SET N = N + 1 WHERE ID = :ID RETURNING N");
    u.bind("ID", 42);
    u.execute();
    // The affected count is available before the returned row is fetched. That row holds the value
    // after the update: 5 + 1 = 6.
    EXPECT_EQ(u.rowsAffected(), 1);
    ASSERT_TRUE(u.next());
    EXPECT_EQ(u.field(0).toInt(), 6);
}

TEST_F(DbTest, SharedFunctionsGiveTheSameResultsOnBothBackends) {
    struct Case {
        const char *sql;
        QVariant expected;
    };
    // Padding counts characters, not bytes: "Платёж" has six letters, so a width of 8 adds two
    // stars and a width of 3 cuts it to "Пла". concat and greatest skip NULL, while SQLite's own
    // max() with several arguments would return NULL. strpos counts from 1, which puts "тёж" at 4.
    // V shifts the decimal point, so 7 under 999V99 becomes 700 in a sign slot and five digit
    // places. LIKE must respect case, and upper and lower must cover Cyrillic; plain SQLite does
    // neither by default.
    const Case cases[] = {
        {"SELECT lpad('7', 4, '0')", "0007"},
        {"SELECT lpad('12345', 3)", "123"},
        {"SELECT rpad('ab', 5, 'xy')", "abxyx"},
        {"SELECT concat('a', NULL, 'b', 1)", "ab1"},
        {"SELECT concat('ё', 'ж', NULL)", "ёж"},
        {"SELECT lpad('Платёж', 8, '*')", "**Платёж"},
        {"SELECT lpad('Платёж', 3)", "Пла"},
        {"SELECT rpad('ё', 3)", "ё  "},
        {"SELECT rpad('ёж', 4, 'аб')", "ёжаб"},
        {"SELECT lpad('x', 0)", ""},
        // Amounts of the exchange records: 9s around a V, a sign slot, '#' on overflow.
        {"SELECT to_char(123.45, '99999999999999999V99')", "               12345"},
        {"SELECT to_char(-0.5, '99999999999999999V99')", "                 -50"},
        {"SELECT to_char(7, '999V99')", "   700"},
        {"SELECT to_char(123456, '999V99')", " #####"},
        {"SELECT to_char(1.5, '999999999999.999999')", "            1.500000"},
        {"SELECT upper('счёт Ёж abc')", "СЧЁТ ЁЖ ABC"},
        {"SELECT lower('СЧЁТ ABC')", "счёт abc"},
        {"SELECT greatest(3, NULL, 7, 5)", 7},
        {"SELECT least(3, 7, 2)", 2},
        {"SELECT strpos('платёж', 'тёж')", 4},
        {"SELECT trunc(12.789, 1)", 12.7},
        {"SELECT CASE WHEN 'abc' LIKE 'A%' THEN 1 ELSE 0 END", 0},
    };
    for (const Case &c : cases) {
        const QVariant v = scalar(c.sql);
        // 12.7 has no exact binary form, so a double is compared within 1e-9. The rest are
        // compared as text, which lets 7 match whichever integer type the backend returns.
        if (c.expected.typeId() == QMetaType::Double)
            EXPECT_NEAR(v.toDouble(), c.expected.toDouble(), 1e-9) << c.sql;
        else
            EXPECT_EQ(v.toString(), c.expected.toString()) << c.sql;
    }
}

TEST(DbConnect, FailuresNameWhatFailedInRussian) {
    db::Session s;
    try {
        // SQLite can create a missing file but not its directory, so this path fails at the
        // opening.
        s.open("/nonexistent-dir/x/tarv.db", "TARV");
        FAIL() << "opened a file in a missing directory";
    } catch (const DbError &e) {
        EXPECT_EQ(e.code(), DbError::ConnectFailed);
        EXPECT_TRUE(
            e.message().startsWith("Не удалось открыть базу данных /nonexistent-dir/x/tarv.db: "))
            << e.message().toStdString();
    }
    try {
        // Nothing is expected to listen on port 1 of the local machine, so the connection is
        // refused. The same Session is used again after its first failure, which must not block
        // another attempt.
        s.open("postgresql://nobody@127.0.0.1:1/none", "TARV");
        FAIL() << "connected to a closed port";
    } catch (const DbError &e) {
        EXPECT_EQ(e.code(), DbError::ConnectFailed);
        // The whole message is compared, so it is fixed that it names host, port and database but
        // not the user from the connection string.
        EXPECT_EQ(e.message(), "Не удалось подключиться к серверу PostgreSQL 127.0.0.1:1/none: "
                               "сервер не отвечает. Проверьте, что сервер базы данных работает "
                               "и доступен по сети, и повторите вход; если ошибка повторится, "
                               "сообщите администратору");
        // The driver's own wording is kept apart in serverText(), where the cause can still be
        // found although the message shows a Russian text instead.
        EXPECT_TRUE(e.serverText().contains("refused")) << e.serverText().toStdString();
    }
    EXPECT_FALSE(s.isOpen());
}

// A SQLite file put back from a damaged copy, or another file under the database's name, is
// refused with a Russian text, at the opening or at the first read of a damaged table.
TEST(DbConnect, ADamagedDatabaseFileIsNamedSoInRussian) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The intact file is written in a scope of its own, and its session is committed and closed
    // before any copying, so the copies start from a complete database.
    const QString good = dir.filePath(QStringLiteral("good.db"));
    {
        db::Session s;
        s.open(good, QStringLiteral("TARV"));
        Query(s, QStringLiteral("CREATE TABLE TARV.T (ID INTEGER PRIMARY KEY, TEXT VARCHAR2(200))"))
            .execute();
        Query fill(s, QStringLiteral("INSERT INTO TARV.T (TEXT) VALUES (:T)"));
        // 2000 texts of 150 Cyrillic letters take about 600 KB in UTF-8. The table spans many
        // pages, so damage in the middle of the file falls inside its data.
        for (int i = 0; i < 2000; ++i) {
            fill.bind(QStringLiteral("T"), QString(150, QChar(u'ж')));
            fill.execute();
        }
        s.commit();
        s.close();
    }
    const QString damaged = QStringLiteral("Файл базы данных поврежден или не является базой "
                                           "данных SQLite. Восстановите его из резервной копии; "
                                           "если ошибка повторится, сообщите администратору");
    // atOpen says where the damage has to show: during open(), or later, when the table is read.
    struct Case {
        const char *name;
        std::function<void(QFile &)> spoil;
        bool atOpen;
    };
    // The first file is replaced by plain text and the second loses its first 100 bytes, which are
    // the SQLite file header, so neither can be opened. The third keeps its header and is damaged
    // further in.
    const Case cases[] = {
        {"text.db", [](QFile &f) { f.resize(0), f.write("[Common]\nDATABASE=x\n"); }, true},
        {"header.db", [](QFile &f) { f.write(QByteArray(100, 'x')); }, true},
        {"pages.db",
         [](QFile &f) {
             // Half-way into the file, 16 * 4096 = 65536 bytes are overwritten with 0xff. The
             // beginning stays whole, so open() succeeds and the error waits for the scan of the
             // table.
             f.seek(f.size() / 2);
             f.write(QByteArray(16 * 4096, '\xff'));
         },
         false},
    };
    for (const Case &c : cases) {
        const QString path = dir.filePath(QLatin1String(c.name));
        // Each case spoils a fresh copy, so the damage of one does not add to the next.
        ASSERT_TRUE(QFile::copy(good, path));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        c.spoil(f);
        // Closing flushes the written bytes to disk; the session opened next would otherwise see
        // the file before it was spoiled.
        f.close();
        db::Session s;
        try {
            s.open(path, QStringLiteral("TARV"));
            // Reaching this line means the file was opened, which is right just for the case
            // damaged past its header.
            ASSERT_FALSE(c.atOpen) << c.name;
            // max(length(TEXT)) needs the text of every row, so the scan cannot miss the damaged
            // pages.
            Query q(s, QStringLiteral("SELECT count(*), max(length(TEXT)) FROM TARV.T"));
            q.execute();
            // The error may come from execute() or from next(). Reading to the end inside the try
            // block covers both.
            while (q.next()) {
            }
            FAIL() << c.name << " was read whole";
        } catch (const DbError &e) {
            // A failure at the opening puts the path in front of the explanation; one met while
            // reading gives the explanation alone.
            EXPECT_EQ(e.message(), c.atOpen ? QStringLiteral("Не удалось открыть базу данных ") +
                                                  path + QStringLiteral(": ") + damaged
                                            : damaged)
                << c.name;
        }
    }
}

TEST_F(DbTest, QueryPreparedBeforeReopenWorksAfterIt) {
    // The first run prepares the statement on the connection that is about to be closed. The same
    // Query has to throw while the session is closed and then work on the new connection without
    // being given its text again.
    Query q(*s, "SELECT 1 AS ONE");
    q.execute();
    s->close();
    EXPECT_THROW(q.execute(), DbError);
    s->open(tdb.database(), tdb.schema());
    q.execute();
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.field("ONE").toInt(), 1);
}

TEST_F(DbTest, QueryRunAgainReadsOnlyItsNewRows) {
    ddl(kValuesTable);
    for (int id : {1, 2, 3})
        Query(*s, QStringLiteral("INSERT INTO VALS (ID, N) VALUES (%1, 0)").arg(id)).execute();
    s->commit();
    // The reads and updates below share one transaction, opened after the inserted rows were
    // committed.
    s->beginIfNeeded();
    Query read(*s, "SELECT ID FROM VALS WHERE ID >= :K ORDER BY ID");
    Query write(*s, "UPDATE VALS SET N = N + 1 WHERE ID = :K");
    // Each run is left with rows unread; another statement then takes the connection.
    for (int k : {1, 2, 3, 9, 2}) {
        read.bind("K", k);
        read.execute();
        if (k == 9) {
            EXPECT_FALSE(read.next());
            continue;
        }
        ASSERT_TRUE(read.next()) << "run from " << k;
        EXPECT_EQ(read.field(0).toInt(), k);
        write.bind("K", k);
        write.execute();
    }
    // The updates hit rows 1, 2, 3 and then 2 again, so N is 1, 2 and 1, which adds up to 4.
    EXPECT_EQ(scalar("SELECT sum(N) FROM VALS").toInt(), 4);
    s->rollback();
}

// The date masks of the exchange records give PostgreSQL's text on both backends; a
// sequence draws one value after another within and outside a transaction.
TEST_F(DbTest, DateMasksOfToCharAndSequenceDrawsMatchPostgreSql) {
    ddl(kValuesTable);
    Query q(*s, "INSERT INTO VALS (ID, D, TS) VALUES (:ID, :D, :TS)");
    q.bind("ID", 1);
    q.bind("D", QDate(2024, 3, 5));
    // A year below 1000 shows that YYYY is padded to four digits: 987 must print as 0987.
    q.bind("TS", QDateTime(QDate(987, 12, 31), QTime(7, 8, 9)));
    q.execute();
    // D was bound as a plain day, so its time parts print as zeros. In the joined mask the day
    // runs straight into the hour: 05 followed by 00 reads as "0500". These queries have no WHERE,
    // so they rely on the table still holding a single row.
    const std::pair<const char *, const char *> cases[] = {
        {"to_char(D, 'YYYY.MM.DD')", "2024.03.05"},
        {"to_char(D, 'HH24-MI-SS')", "00-00-00"},
        {"to_char(D, 'YYYY.MM.DDHH24-MI-SS')", "2024.03.0500-00-00"},
        {"to_char(TS, 'YYYY.MM.DDHH24-MI-SS')", "0987.12.3107-08-09"},
        {"to_char(TS, 'HH24-MI-SS')", "07-08-09"},
    };
    for (const auto &[expr, expected] : cases)
        EXPECT_EQ(scalar(QStringLiteral("SELECT %1 FROM VALS").arg(QLatin1String(expr))).toString(),
                  QLatin1String(expected))
            << expr;
    // Row 0 has no date. to_char of NULL must give NULL and not an empty text, or coalesce would
    // not reach its fallback.
    Query(*s, "INSERT INTO VALS (ID) VALUES (0)").execute();
    EXPECT_EQ(scalar("SELECT coalesce(to_char(D, 'YYYY.MM.DD'), '1899.12.30') FROM VALS WHERE ID = "
                     "0")
                  .toString(),
              QStringLiteral("1899.12.30"));
    ddl("CREATE SEQUENCE SEQUENCE_VALS;");
    // This draw uses up the value first. The two inserts then take first + 1 and first + 2, and
    // the draw after the commit must return first + 3, with no value skipped or repeated between
    // the dialect call and nextval() in SQL.
    const qint64 first = s->dialect().nextSequenceValue(*s, "SEQUENCE_VALS");
    Query draw(*s, "INSERT INTO VALS (ID) VALUES (nextval('SEQUENCE_VALS'))");
    draw.execute();
    draw.execute();
    s->commit();
    EXPECT_EQ(s->dialect().nextSequenceValue(*s, "SEQUENCE_VALS"), first + 3);
    // The sequence position alone does not show what was stored, so the two inserted keys are
    // looked up as well.
    EXPECT_EQ(scalar("SELECT count(*) FROM VALS WHERE ID IN (" + QString::number(first + 1) + ", " +
                     QString::number(first + 2) + ")")
                  .toInt(),
              2);
}

// The number masks of the exchange records give PostgreSQL's text on both backends: a sign
// slot in front, no zero before the point, and "#" with the sign kept when the value overflows.
TEST_F(DbTest, NumberMasksOfToCharMatchPostgreSql) {
    ddl(kValuesTable);
    Query(*s, "INSERT INTO VALS (ID) VALUES (1)").execute();
    // Both masks give 20 characters: a sign slot with 19 digits, or a sign slot with 12 digits, a
    // point and 6 digits. The sign stands right before the first printed character. -0.004 times
    // 100 is -0.4, which rounds to 0 and loses its minus under the V mask, while the other mask
    // keeps it as -.004000. 1e18 needs 21 places after the shift and 19 before the point, so it
    // overflows both.
    const struct {
        const char *value, *hundredths, *fixed;
    } cases[] = {
        {"0", "                   0", "             .000000"},
        {"123.45", "               12345", "          123.450000"},
        {"-123.45", "              -12345", "         -123.450000"},
        {"0.5", "                  50", "             .500000"},
        {"-0.5", "                 -50", "            -.500000"},
        {"-0.004", "                   0", "            -.004000"},
        {"1", "                 100", "            1.000000"},
        {"-999999999999.5", "     -99999999999950", "-999999999999.500000"},
        {"1e18", " ###################", " ############.######"},
        {"-1e18", "-###################", "-############.######"},
    };
    for (const auto &c : cases) {
        // The cast gives to_char the same argument type whether the value is written as 0, 0.5 or
        // 1e18.
        const QString value = QStringLiteral("cast(%1 as numeric)").arg(QLatin1String(c.value));
        EXPECT_EQ(
            scalar(
                QStringLiteral("SELECT to_char(%1, '99999999999999999V99') FROM VALS").arg(value))
                .toString(),
            QLatin1String(c.hundredths))
            << c.value;
        EXPECT_EQ(
            scalar(QStringLiteral("SELECT to_char(%1, '999999999999.999999') FROM VALS").arg(value))
                .toString(),
            QLatin1String(c.fixed))
            << c.value;
    }
}

// Texts of every length and script come back whole, and a value the caller keeps does not
// change while later rows are read.
TEST_F(DbTest, TextsReadBackWholeAndKeptValuesStayWhileLaterRowsAreRead) {
    ddl(kValuesTable);
    // The list mixes ASCII with characters of two, three and four UTF-8 bytes, the last being a
    // surrogate pair in QString. A short text follows the one of 5000 characters, so a tail left
    // over from the longer text would show.
    const QStringList texts{"plain ascii",
                            "Платёж № 17",
                            "€ 中文 and ё",
                            "emoji \U0001F600 end",
                            QString(300, QChar(u'ж')),
                            QString(5000, QChar(u'z')),
                            "Платёж № 17"};
    Query ins(*s, "INSERT INTO VALS (ID, NOTE) VALUES (:ID, :NOTE)");
    for (int i = 0; i < texts.size(); ++i) {
        ins.bind("ID", i);
        ins.bind("NOTE", texts[i]);
        ins.execute();
    }
    Query r(*s, "SELECT NOTE FROM VALS ORDER BY ID");
    r.execute();
    // Values are kept both as QVariant and as QString and compared after the last row was read. A
    // value that merely pointed into the row's storage would by then hold some later text.
    QVariantList values;
    QStringList strings;
    while (r.next()) {
        values << r.field(0);
        strings << r.field(0).toString();
    }
    ASSERT_EQ(values.size(), texts.size());
    for (int i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(values[i].toString(), texts[i]) << i;
        EXPECT_EQ(strings[i], texts[i]) << i;
    }
    // Read without being kept, each row's text in the storage of the one before: every length
    // after every other, both ways.
    for (const char *order : {"ASC", "DESC"}) {
        Query again(*s, QStringLiteral("SELECT NOTE FROM VALS ORDER BY ID %1").arg(order));
        again.execute();
        for (int n = 0; n < texts.size(); ++n) {
            // Going down, row n holds the text counted from the end: with seven texts, n = 0 is
            // text 6 and n = 6 is text 0.
            const int i = order[0] == 'A' ? n : int(texts.size()) - 1 - n;
            ASSERT_TRUE(again.next());
            EXPECT_EQ(again.field(0).toString(), texts[i]) << order << ' ' << i;
        }
        EXPECT_FALSE(again.next());
    }
    // An empty text is empty, not null, as Qt decodes it.
    const QVariant empty = scalar("SELECT ''");
    EXPECT_EQ(empty.toString().isNull(), QString::fromUtf8("", 0).isNull());
    EXPECT_TRUE(empty.toString().isEmpty());
    if (!pg()) { // text that is not UTF-8, or led by a byte-order mark, reads as Qt decodes it
        // 0xC3 announces a two-byte character but "(" follows it, and E2 82 is a three-byte
        // character cut short. The hex literal in the query holds the same five bytes, and the
        // cast passes them on as text unchanged.
        const QByteArray bad("A\xc3(\xe2\x82", 5);
        EXPECT_EQ(scalar("SELECT CAST(X'41C328E282' AS TEXT)").toString(), QString::fromUtf8(bad));
        // The expected literal is split after \xBF because the letter A is itself a hex digit and
        // would be taken into the escape.
        EXPECT_EQ(scalar("SELECT CAST(X'EFBBBF41D0B6' AS TEXT)").toString(),
                  QString::fromUtf8("\xEF\xBB\xBF"
                                    "A\xD0\xB6"));
    }
}

// What a bound text or date leaves in the database: a text's UTF-8 (a lone surrogate as the
// replacement character), a date as 'YYYY-MM-DD HH:MM:SS' with '.zzz' when it has milliseconds,
// the wall clock of whatever kind of time; the same values read back on both backends.
TEST_F(DbTest, BoundTextsAndDatesAreStoredAsTheirUtf8AndDateText) {
    ddl(kValuesTable);
    const QString lone = QStringLiteral("a") + QChar(0xd800) + QStringLiteral("b");
    const QStringList texts{"x",
                            "Платёж № 17 ё",
                            "€ 中文 mixed ж",
                            "Ж \U0001F600 end",
                            QString(300, QChar(u'ж')) + QChar(u'€'),
                            lone};
    const auto utf8Of = [&](const QString &text) {
        // A lone surrogate has no UTF-8 form, so U+FFFD is expected in its place. The literal is
        // split because "b" would otherwise be read as part of the last hex escape.
        return text == lone ? QByteArray("a\xef\xbf\xbd"
                                         "b")
                            : text.toUtf8();
    };
    Query ins(*s, "INSERT INTO VALS (ID, NAME, NOTE) VALUES (:ID, :NAME, :NOTE)");
    for (int i = 0; i < texts.size(); ++i) {
        ins.bind("ID", i);
        ins.bind("NOTE", texts[i]);
        // NAME is declared with 40 characters, so the long text is cut for it, while NOTE takes
        // the whole.
        ins.bind("NAME", texts[i].left(40));
        ins.execute();
    }
    // hex() shows the stored bytes on SQLite, in upper case. PostgreSQL gets a constant instead,
    // which keeps the number of columns equal.
    Query r(*s, pg() ? "SELECT NOTE, '' FROM VALS ORDER BY ID"
                     : "SELECT NOTE, hex(NOTE) FROM VALS ORDER BY ID");
    r.execute();
    for (const QString &text : texts) {
        ASSERT_TRUE(r.next());
        const QByteArray utf8 = utf8Of(text);
        EXPECT_EQ(r.field(0).toString(), QString::fromUtf8(utf8));
        if (!pg()) {
            EXPECT_EQ(r.field(1).toString(), QString::fromLatin1(utf8.toHex().toUpper()));
        }
    }

    // The last value is 02:30 at an offset of three hours. It must be stored as 02:30 and not as
    // 23:30 of the day before, so the offset is dropped rather than applied. Years are padded to
    // four digits and milliseconds to three, as in 0001 and .007.
    const struct {
        QVariant value;
        const char *text;
    } dates[] = {
        {QDate(2024, 2, 29), "2024-02-29 00:00:00"},
        {QDate(1, 1, 1), "0001-01-01 00:00:00"},
        {QDateTime(QDate(2024, 1, 31), QTime(23, 59, 59)), "2024-01-31 23:59:59"},
        {QDateTime(QDate(1999, 12, 31), QTime(8, 5, 3, 7)), "1999-12-31 08:05:03.007"},
        {QDateTime(QDate(9999, 12, 31), QTime(0, 0, 1, 120), Qt::UTC), "9999-12-31 00:00:01.120"},
        {QDateTime(QDate(2024, 3, 31), QTime(2, 30), QTimeZone(3 * 3600)), "2024-03-31 02:30:00"},
    };
    Query up(*s, "UPDATE VALS SET TS = :TS WHERE ID = :ID");
    // The dates go into the rows written above by their index. There are as many texts as dates,
    // six of each; a further date would update no row and be missing when read back.
    for (int i = 0; i < int(std::size(dates)); ++i) {
        up.bind("TS", dates[i].value);
        up.bind("ID", i);
        up.execute();
    }
    // On SQLite the cast to BLOB returns the stored characters themselves, before they are read as
    // a date-time.
    Query d(*s, pg() ? "SELECT TS, NULL FROM VALS ORDER BY ID"
                     : "SELECT TS, CAST(TS AS BLOB) FROM VALS ORDER BY ID");
    d.execute();
    for (const auto &date : dates) {
        ASSERT_TRUE(d.next());
        const QString text = QString::fromLatin1(date.text);
        // A text of 19 characters has no fraction, so .000 is added to match the format with
        // milliseconds.
        EXPECT_EQ(d.field(0).toDateTime().toString("yyyy-MM-dd HH:mm:ss.zzz"),
                  text.size() == 19 ? text + ".000" : text);
        if (!pg()) {
            EXPECT_EQ(d.field(1).toByteArray(), QByteArray(date.text));
        }
    }
}

// A prepared statement run again and again takes each value from the bind of its name, however
// the binds were set, removed or replaced in between; a cursor goes on reading with the values
// of its own execution while the query's binds change.
TEST_F(DbTest, EachRunTakesTheBindsOfItsNamesWhateverWasSetBetween) {
    ddl(kValuesTable);
    Query q(*s, "INSERT INTO VALS (ID, NAME, N, DATA) VALUES (:ID, :NAME, :N, :DATA)");
    // Packs a row into one text, such as "один/10/1": name, whole N and the byte length of DATA.
    // COALESCE is needed because joining with NULL would make the whole text NULL, as DATA is in
    // row 5.
    const auto row = [&](int id) {
        return scalar(QStringLiteral("SELECT NAME || '/' || CAST(N AS INTEGER) || '/' || "
                                     "COALESCE(length(DATA), 0) FROM VALS WHERE ID = %1")
                          .arg(id))
            .toString();
    };
    q.bind("ID", 1);
    q.bind("NAME", "один");
    q.bind("N", 10);
    q.bind("DATA", QByteArray("x"));
    q.execute();
    q.bind(":data", QByteArray("yy")); // other order, case and colon
    q.bind("n", 20);
    q.bind("Name", "два");
    q.bind("ID", 2);
    q.execute();
    // Removing one bind makes the next run fail but leaves the others in place. Row 3 therefore
    // still gets N = 20 and the two bytes set for row 2, giving "три/20/2".
    q.removeBind("NAME");
    EXPECT_THROW(q.execute(), DbError);
    q.bind("EXTRA", 0); // not in the text: ignored
    q.bind("name", "три");
    q.bind("ID", 3);
    q.execute();
    q.clearBinds();
    // After clearBinds() the values are set in an order different from that of the markers, so
    // filling by position would put 40 into ID.
    for (const auto &[name, value] : std::initializer_list<std::pair<const char *, QVariant>>{
             {"N", 40}, {"ID", 4}, {"DATA", QByteArray("zzzz")}, {"NAME", "четыре"}})
        q.bind(name, value);
    q.execute();
    // The new text has other columns in another order and no DATA, so nothing of the former
    // statement's marker positions may be used: row 5 is "пять/50/0".
    q.setSql("INSERT INTO VALS (N, ID, NAME) VALUES (:N, :ID, :NAME)");
    q.bind("NAME", "пять");
    q.bind("ID", 5);
    q.bind("N", 50);
    q.execute();
    EXPECT_EQ(QStringList({row(1), row(2), row(3), row(4), row(5)}),
              QStringList({"один/10/1", "два/20/2", "три/20/2", "четыре/40/4", "пять/50/0"}));

    // Row 1 matches by its data "x" and rows 3, 4 and 5 by ID > 2; row 2 matches neither
    // condition.
    Query c(*s, "SELECT ID, :TAG, DATA FROM VALS WHERE DATA = :DATA OR ID > :ID ORDER BY ID");
    c.bind("TAG", "метка");
    c.bind("DATA", QByteArray("x"));
    c.bind("ID", 2);
    c.execute();
    QStringList read;
    while (c.next()) {
        read << c.field(0).toString() + c.field(1).toString();
        // The binds are replaced by longer values while the cursor is open. Were they read live,
        // the tag would change after the first row and ID > 100 would end the reading early.
        c.bind("TAG", QString(1000, QChar(u'ы')));
        c.bind("DATA", QByteArray(1000, 'q'));
        c.bind("ID", 100);
        c.bind("MORE", QString(2000, QChar(u'q')));
    }
    EXPECT_EQ(read, QStringList({"1метка", "3метка", "4метка", "5метка"}));
}

// A row's plain fields read at once are what plainField() reads one by one and agree with
// field(): whole numbers and non-empty texts without a QVariant, anything else (NULL, an empty
// text, a fraction, a date, bytes) left to field(); read a row at a time and read whole alike.
TEST_F(DbTest, PlainRowReadsWhatPlainFieldReadsAndAgreesWithField) {
    ddl(kValuesTable);
    Query ins(*s, "INSERT INTO VALS (ID, N, BIG, NAME, D, DATA) VALUES (:ID, :N, :BIG, :NAME, "
                  ":D, :DATA)");
    ins.bind("ID", 1);
    ins.bind("N", 1.5);
    ins.bind("BIG", Q_INT64_C(-9007199254740993));
    ins.bind("NAME", "Ёлка 7");
    ins.bind("D", QDate(2024, 1, 31));
    ins.bind("DATA", QByteArray("\x00\x01", 2));
    ins.execute();
    ins.bind("ID", 2);
    for (const char *col : {"N", "BIG", "NAME", "D", "DATA"})
        ins.bind(col, QVariant());
    ins.execute();
    using Kind = db::PlainValue::Kind;
    // The casts make whole-number columns on both backends, while N keeps its fraction. ID * 0
    // gives a real zero in both rows, which must be reported as Whole and not be confused with
    // NULL.
    const QString sql = "SELECT CAST(ID AS BIGINT), CAST(BIG AS BIGINT), NAME, N, D, DATA, "
                        "CAST(ID * 0 AS BIGINT) FROM VALS ORDER BY ID";
    // In the second row the five columns bound as null are Other; the key and the computed zero
    // remain Whole.
    const QVector<QVector<Kind>> kinds{
        {Kind::Whole, Kind::Whole, Kind::Utf8, Kind::Other, Kind::Other, Kind::Other, Kind::Whole},
        {Kind::Whole, Kind::Other, Kind::Other, Kind::Other, Kind::Other, Kind::Other,
         Kind::Whole}};
    for (const bool whole : {false, true}) {
        Query r(*s, sql);
        r.setReadWhole(whole);
        r.execute();
        // One entry more than the seven fields, to show that plainRow() marks the place past the
        // last field as Other instead of leaving it unset.
        db::PlainValue v[8];
        EXPECT_FALSE(r.plainRow(v, 8)) << "before the first row";
        for (int row = 0; row < 2; ++row) {
            ASSERT_TRUE(r.next());
            ASSERT_TRUE(r.plainRow(v, 8));
            for (int i = 0; i < 7; ++i) {
                const QString at =
                    QStringLiteral("whole %1 row %2 field %3").arg(whole).arg(row).arg(i);
                EXPECT_EQ(v[i].kind, kinds[row][i]) << qPrintable(at);
                // v is still used after plainField() and field() have read the same row, so those
                // calls must not disturb the values already handed out.
                const db::PlainValue one = r.plainField(i);
                EXPECT_EQ(one.kind, v[i].kind) << qPrintable(at);
                if (v[i].kind == Kind::Whole) {
                    EXPECT_EQ(v[i].whole, r.field(i).toLongLong()) << qPrintable(at);
                    EXPECT_EQ(v[i].whole, one.whole) << qPrintable(at);
                } else if (v[i].kind == Kind::Utf8) {
                    // The text comes as a pointer with a length in bytes, not characters: "Ёлка 7"
                    // has 6 characters and 10 bytes.
                    EXPECT_EQ(QString::fromUtf8(v[i].utf8, v[i].bytes), r.field(i).toString())
                        << qPrintable(at);
                }
            }
            EXPECT_EQ(v[7].kind, Kind::Other) << "past the last field";
        }
        EXPECT_FALSE(r.next());
        // Once the rows have run out plainRow() reports failure, as it did before the first
        // next(), rather than repeating the last row.
        EXPECT_FALSE(r.plainRow(v, 8)) << "after the last row";
    }
}
