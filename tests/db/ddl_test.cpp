// Schema scripts with Oracle types: reserved names, comments, indexes, temporary tables.
#include "dbtest.h"

using db::DbError;
using db::Query;

TEST_F(DbTest, ScriptCreatesTablesWithReservedColumnsIndexesAndComments) {
    ddl(R"(
-- menu items
CREATE TABLE MENU (
    ID_MENU NUMBER(10) NOT NULL,
    ORDER NUMBER(5) DEFAULT 0 NOT NULL,
    LEFT NUMBER(5),
    TEXT VARCHAR2(100 CHAR),
    CREATED DATE DEFAULT SYSDATE,
    VERSIONREC NUMBER(10) DEFAULT 1 NOT NULL,
    PRIMARY KEY (ID_MENU)
);
CREATE UNIQUE INDEX MENU_ORDER ON MENU(ORDER, LEFT);
COMMENT ON TABLE MENU IS 'Пункты меню; порядок';
COMMENT ON COLUMN MENU.ORDER IS 'Порядок ''пункта''';
)");
    Query q(*s, "INSERT INTO MENU (ID_MENU, \"ORDER\", \"LEFT\", TEXT) VALUES (1, 2, 3, 'Файл')");
    q.execute();
    q.execute(
        QString("SELECT \"ORDER\", \"LEFT\", VERSIONREC, CREATED FROM %1.MENU").arg(s->schema()));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.fieldName(0), "ORDER");
    EXPECT_EQ(q.field(0).toInt(), 2);
    EXPECT_EQ(q.field("VERSIONREC").toInt(), 1);
    EXPECT_EQ(q.field("CREATED").toDateTime().date(), QDate::currentDate());
    Query dup(*s, "INSERT INTO MENU (ID_MENU, \"ORDER\", \"LEFT\") VALUES (2, 2, 3)");
    EXPECT_THROW(dup.execute(), DbError);
}

TEST_F(DbTest, ScriptErrorNamesTheLineAndLeavesNothingBehind) {
    try {
        ddl("CREATE TABLE A1 (ID NUMBER(10) NOT NULL, PRIMARY KEY (ID));\n\n"
            "CREATE TABLE A2 (ID NUMBER(10), BAD NOSUCHTYPE(3) (;\n");
        FAIL() << "a broken script was applied";
    } catch (const DbError &e) {
        EXPECT_TRUE(e.message().contains("строка 3")) << e.message().toStdString();
    }
    EXPECT_FALSE(s->inTransaction());
    db::Dictionary dict(*s);
    EXPECT_FALSE(dict.tableExists("A1"));
}

TEST_F(DbTest, GlobalTemporaryTableIsPerSession) {
    ddl(R"(
CREATE GLOBAL TEMPORARY TABLE TMP_IDS (
    ID NUMBER(10)
) ON COMMIT PRESERVE ROWS;
CREATE GLOBAL TEMPORARY TABLE TMP_TX (ID NUMBER(10));
)");
    Query q(*s, "INSERT INTO TMP_IDS (ID) VALUES (1)");
    q.execute();
    q.execute("INSERT INTO TMP_TX (ID) VALUES (1)");
    s->commit();
    EXPECT_EQ(scalar("SELECT count(*) FROM TMP_IDS").toInt(), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM TMP_TX").toInt(), 0) << "rows go with the commit";

    auto other = tdb.open(); // a later session gets the table too, empty
    Query o(*other);
    EXPECT_EQ(o.scalar("SELECT count(*) FROM TMP_IDS").toInt(), 0);

    other->ensureTemporaryTable("TMP_OWN", "K VARCHAR2(10), V NUMBER(5,2)");
    o.execute("INSERT INTO TMP_OWN (K, V) VALUES ('a', 1.5)");
    other->commit();
    EXPECT_EQ(o.scalar("SELECT V FROM TMP_OWN").toDouble(), 1.5);
    EXPECT_THROW(scalar("SELECT count(*) FROM TMP_OWN"), DbError);
}

// A declared temporary table serves every statement of a later session that names it: the first
// one inside a transaction that goes back whole or to a savepoint, a statement prepared before
// the rollback, one naming two such tables at once, one of a whole unit (which has no guard to
// go back to) and one sent ahead after a rollback undid the table, one declared after the
// session opened, and the commit that empties it. A session makes only the tables it uses.
// A failure sent ahead before a table is made reaches the caller as it is.
TEST_F(DbTest, DeclaredTemporaryTableServesEveryStatementAcrossRollbacks) {
    ddl(R"(
CREATE TABLE KEPT_IDS (ID NUMBER(10) NOT NULL);
CREATE GLOBAL TEMPORARY TABLE TMP_IDS (ID NUMBER(10)) ON COMMIT PRESERVE ROWS;
CREATE GLOBAL TEMPORARY TABLE TMP_TX (ID NUMBER(10));
)");
    s->commit();
    auto other = tdb.open();
    auto count = [&](const char *table) {
        return Query(*other).scalar(QString("SELECT count(*) FROM %1").arg(table)).toInt();
    };
    const auto made = [&](db::Session &session) {
        return Query(session)
            .scalar(session.backend() == db::Backend::PostgreSQL
                        ? "SELECT count(*) FROM pg_class WHERE relkind = 'r' AND "
                          "relnamespace = pg_my_temp_schema()"
                        : "SELECT count(*) FROM temp.sqlite_master WHERE type = 'table'")
            .toInt();
    };
    EXPECT_EQ(made(*other), 0);
    Query ins(*other, "INSERT INTO TMP_TX (ID) VALUES (:ID)");
    ins.bind("ID", 1);
    ins.execute();
    other->rollback();
    ins.bind("ID", 2);
    ASSERT_NO_THROW(ins.execute()) << "the statement prepared before the rollback";
    ins.bind("ID", 3);
    ASSERT_NO_THROW(ins.execute()) << "run again, prepared by name";
    EXPECT_EQ(count("TMP_TX"), 2);
    EXPECT_EQ(made(*other), 1) << "TMP_IDS is not used yet";
    other->commit();
    EXPECT_EQ(count("TMP_TX"), 0) << "rows go with the commit";

    Query(*other, "INSERT INTO TMP_TX (ID) VALUES (3)").execute();
    other->savepoint("BEFORE_IDS");
    Query(*other, "INSERT INTO TMP_IDS (ID) SELECT ID FROM TMP_TX").execute();
    other->rollbackTo("BEFORE_IDS");
    {
        db::WholeUnit unit(*other); // a failure here would take the transaction
        Query(*other, "INSERT INTO KEPT_IDS (ID) SELECT ID FROM TMP_TX").execute();
        Query(*other, "INSERT INTO TMP_IDS (ID) SELECT ID + 1 FROM TMP_TX").execute();
    }
    EXPECT_EQ(count("TMP_IDS"), 1);
    other->commit();
    EXPECT_EQ(count("TMP_IDS"), 1) << "rows kept over the commit";
    EXPECT_EQ(count("TMP_TX"), 0);
    EXPECT_EQ(scalar("SELECT count(*) FROM KEPT_IDS").toInt(), 1);

    auto third = tdb.open();
    Query(*third, "INSERT INTO KEPT_IDS (ID) VALUES (10)").execute();
    third->savepoint("FIRST");
    Query(*third, "INSERT INTO TMP_TX (ID) VALUES (10)").execute();
    third->releaseSavepoint("FIRST");
    third->savepoint("SECOND");
    Query(*third, "INSERT INTO TMP_IDS (ID) VALUES (10)").execute();
    third->rollbackTo("SECOND");
    {
        db::SendAhead ahead(*third);
        Query(*third, "INSERT INTO TMP_IDS (ID) SELECT ID FROM TMP_TX").execute();
        ahead.finish();
    }
    third->commit();
    EXPECT_EQ(Query(*third).scalar("SELECT count(*) FROM TMP_IDS, TMP_TX").toInt(), 0);
    EXPECT_EQ(Query(*third).scalar("SELECT sum(ID) FROM TMP_IDS").toInt(), 10);
    EXPECT_EQ(scalar("SELECT count(*) FROM KEPT_IDS").toInt(), 2);
    EXPECT_THROW(Query(*third).scalar("SELECT count(*) FROM TMP_UNDECLARED"), DbError);

    ddl("CREATE GLOBAL TEMPORARY TABLE TMP_LATE (ID NUMBER(10));");
    s->commit();
    Query(*third, "INSERT INTO KEPT_IDS (ID) VALUES (11)").execute();
    Query(*third, "INSERT INTO TMP_LATE (ID) VALUES (11)").execute();
    EXPECT_EQ(Query(*third).scalar("SELECT count(*) FROM TMP_LATE").toInt(), 1);
    third->commit();
    EXPECT_EQ(scalar("SELECT count(*) FROM KEPT_IDS").toInt(), 3)
        << "the transaction went on past the missed table";

    // A failure sent ahead reaches the caller as itself when the next statement makes a table.
    auto fourth = tdb.open();
    QString refused;
    try {
        db::SendAhead ahead(*fourth);
        Query refusedRow(*fourth, "INSERT INTO KEPT_IDS (ID) VALUES (NULL)");
        refusedRow.execute(); // its answer is read later
        Query(*fourth, "INSERT INTO TMP_IDS (ID) VALUES (12)").execute();
        ahead.finish();
    } catch (const DbError &e) {
        refused = e.message();
    }
    fourth->rollback();
    EXPECT_TRUE(refused.contains("ID")) << refused.toStdString();
    EXPECT_EQ(scalar("SELECT count(*) FROM KEPT_IDS").toInt(), 3);
}

// A work table declared WITHOUT VALUE CHECKS takes on SQLite whatever its filling statements
// write, in every later session too; a table declared without the clause keeps its checks.
// A schema whose list of temporary tables predates the clause still opens with checked tables,
// and the next declaration brings the list up to date.
TEST_F(DbTest, TemporaryTableWithoutValueChecksStaysSoInLaterSessions) {
    ddl(R"(
CREATE GLOBAL TEMPORARY TABLE TMP_FREE (
    ID NUMBER(10),
    DAY DATE
) WITHOUT VALUE CHECKS;
CREATE GLOBAL TEMPORARY TABLE TMP_CHECKED (ID NUMBER(10), DAY DATE);
)");
    // What each table takes on SQLite; PostgreSQL refuses the texts by the column's type.
    auto takes = [&](db::Session &session, const char *table) {
        bool number = true, date = true;
        try {
            Query(session, QString("INSERT INTO %1 (ID) VALUES ('12abc')").arg(table)).execute();
        } catch (const DbError &) {
            number = false;
        }
        try {
            Query(session, QString("INSERT INTO %1 (DAY) VALUES ('завтра')").arg(table)).execute();
        } catch (const DbError &) {
            date = false;
        }
        session.rollback();
        return std::pair{number, date};
    };
    const auto expectTaken = [&](db::Session &session, bool free) {
        const bool lite = !pg();
        EXPECT_EQ(takes(session, "TMP_FREE"), std::pair(lite && free, lite && free));
        EXPECT_EQ(takes(session, "TMP_CHECKED"), std::pair(false, false));
    };
    expectTaken(*s, true);
    expectTaken(*tdb.open(), true);

    const QString list = QString("%1.DBL_TEMPTABLES").arg(s->schema());
    Query(*s, QString("ALTER TABLE %1 DROP COLUMN VALUE_CHECKS").arg(list)).execute();
    s->commit();
    expectTaken(*tdb.open(), false);

    ddl("CREATE GLOBAL TEMPORARY TABLE TMP_LATER (ID NUMBER(10)) WITHOUT VALUE CHECKS;");
    ddl("CREATE GLOBAL TEMPORARY TABLE TMP_FREE (ID NUMBER(10), DAY DATE) WITHOUT VALUE CHECKS;");
    EXPECT_EQ(scalar(QString("SELECT count(*) FROM %1 WHERE VALUE_CHECKS = 0").arg(list)).toInt(),
              2);
    expectTaken(*tdb.open(), true);
}

TEST_F(DbTest, TableWithoutSchemaIsNotLostInAPrivateDatabase) {
    Query q(*s);
    if (!pg()) {
        EXPECT_THROW(q.execute("CREATE TABLE LOOSE (ID NUMERIC(10))"), DbError);
        return;
    }
    q.execute("CREATE TABLE LOOSE (ID NUMERIC(10))"); // search_path puts it in the schema
    s->commit();
    EXPECT_TRUE(db::Dictionary(*tdb.open()).tableExists("LOOSE"));
}

namespace {

// Writes numbers, dates and texts into the table's columns AMOUNT (a number), DAY (a date),
// STAMP (a time stamp) and NOTE (a text), by insert and by update of row 0: the values and the
// texts in the layer's own forms are stored, any other text in a number or date column is
// refused with the Russian text that names the column (PostgreSQL: the value). Answers the rows
// stored.
int writeValues(db::Session &s, const QString &table) {
    struct Case {
        const char *column;
        QVariant value;
        const char *refusal; // empty: stored
    };
    const Case cases[] = {
        {"AMOUNT", QString("12abc,5"), "числом"},
        {"AMOUNT", QString("5237,45"), "числом"},
        {"AMOUNT", QString(" "), "числом"},
        {"DAY", QString("31.02.2026"), "датой"},
        {"DAY", QString("2026-02-31"), "датой"},
        {"STAMP", QString("завтра"), "датой"},
        {"AMOUNT", QString("5237.459"), ""},
        {"AMOUNT", QString(), ""},
        {"AMOUNT", 2095.58, ""},
        {"DAY", QString("2026-12-13"), ""},
        {"DAY", QDate(2026, 12, 13), ""},
        {"STAMP", QString("2026-12-13 10:11:12"), ""},
        {"NOTE", QString("12abc,5"), ""},
    };
    Query(s, QString("INSERT INTO %1 (ID) VALUES (0)").arg(table)).execute(); // updated below
    int id = 0, stored = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.column) + " " + c.value.toString().toStdString());
        Query insert(s, QString("INSERT INTO %1 (ID, %2) VALUES (:ID, :V)").arg(table, c.column));
        insert.bind("ID", ++id);
        insert.bind("V", c.value);
        Query update(s, QString("UPDATE %1 SET %2 = :V WHERE ID = 0").arg(table, c.column));
        update.bind("V", c.value);
        if (!*c.refusal) {
            EXPECT_NO_THROW(insert.execute());
            ++stored;
            continue;
        }
        for (Query *q : {&insert, &update}) {
            try {
                q->execute();
                ADD_FAILURE() << "the text was stored";
            } catch (const DbError &e) {
                // SQLite names the column, PostgreSQL the value.
                const QString refusal = QStringLiteral(" не является ") + c.refusal;
                if (s.backend() == db::Backend::SQLite) {
                    EXPECT_EQ(e.message(),
                              QStringLiteral("Значение столбца ") + c.column + refusal);
                }
                EXPECT_TRUE(e.message().startsWith(QStringLiteral("Значение ")) &&
                            e.message().endsWith(refusal))
                    << e.message().toStdString();
            }
        }
    }
    return stored;
}

} // namespace

// A number or date column takes numbers and dates, also texts in the layer's own forms, and
// refuses any other text with the same error on both backends: nothing of it is stored.
TEST_F(DbTest, NumberAndDateColumnsRefuseTextsThatAreNoValue) {
    ddl(R"(
CREATE TABLE VALS (
    ID NUMBER(10) NOT NULL,
    AMOUNT NUMBER(32,12),
    DAY DATE,
    STAMP TIMESTAMP(6),
    NOTE VARCHAR2(20),
    PRIMARY KEY (ID)
);
)");
    const int stored = writeValues(*s, "VALS");
    s->commit();
    EXPECT_EQ(scalar("SELECT count(*) FROM VALS").toInt(), stored);
    EXPECT_EQ(scalar("SELECT count(*) FROM VALS WHERE AMOUNT = 5237.459").toInt(), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM VALS WHERE DAY IS NOT NULL").toInt(), 2);
}

// A SQLite table made before number and date columns had their checks takes any text until
// the upgrade gives it triggers; then it refuses what a table with the checks refuses, with
// the same texts. A table that has the checks gets no triggers.
TEST_F(DbTest, OlderSqliteTableRefusesTextsAfterTheUpgrade) {
    if (pg())
        GTEST_SKIP() << "PostgreSQL refuses such texts by the column's type";
    Query(*s, QString("CREATE TABLE %1.OLDVALS (ID NUMBER(10) NOT NULL, AMOUNT NUMBER(32,12), "
                      "DAY DATE, STAMP TIMESTAMP(6), NOTE VARCHAR2(20), PRIMARY KEY (ID))")
                  .arg(s->schema()))
        .execute();
    ddl("CREATE TABLE NEWVALS (ID NUMBER(10) NOT NULL, AMOUNT NUMBER(32,12), PRIMARY KEY (ID));");
    Query(*s, "INSERT INTO OLDVALS (ID, AMOUNT) VALUES (100, '12abc,5')").execute();
    EXPECT_EQ(scalar("SELECT AMOUNT FROM OLDVALS WHERE ID = 100").toString(), "12abc,5");
    Query(*s, "DELETE FROM OLDVALS").execute();

    db::addValueTriggers(*s);
    db::addValueTriggers(*s); // once is enough
    s->commit();
    const QString triggers = QString("SELECT count(*) FROM %1.sqlite_master WHERE type = "
                                     "'trigger' AND tbl_name = '%2'")
                                 .arg(s->schema());
    EXPECT_EQ(scalar(triggers.arg("OLDVALS")).toInt(), 2);
    EXPECT_EQ(scalar(triggers.arg("NEWVALS")).toInt(), 0);

    const int stored = writeValues(*s, "OLDVALS");
    s->commit();
    EXPECT_EQ(scalar("SELECT count(*) FROM OLDVALS").toInt(), stored);
    EXPECT_EQ(scalar("SELECT count(*) FROM OLDVALS WHERE AMOUNT = 5237.459").toInt(), 1);
}
