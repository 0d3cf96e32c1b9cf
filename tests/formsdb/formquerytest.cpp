// The list query of a form chain: the composed texts, the lookups and the errors.
#include "core/apperror.h"
#include "db/ddl.h"
#include "listfixture.h"

namespace {

// The example chain: main table M (key K), child C (foreign key CK to M) with a reference
// column R to L.LC shown as L.N, and a calculated field Y of table S under the alias SA.
class ExampleChain : public ::testing::Test {
protected:
    // Runs before each test body, so each test gets a newly built chain. The order matters: the
    // inserts go into STYPEFIELD, NTABLE, NFORM and NFIELD, which the DDL here does not create, so
    // installSchema has to come first.
    void SetUp() override {
        db_ = std::make_unique<testdb::TestDatabase>();
        s_ = db_->open();
        server::installSchema(*s_);
        db::applyDdl(
            *s_,
            QStringLiteral(
                "CREATE TABLE L (LC NUMBER NOT NULL, N VARCHAR2(40), PRIMARY KEY (LC));\n"
                "CREATE TABLE M (K NUMBER NOT NULL, ID_NFORM NUMBER, VERSIONREC NUMBER DEFAULT 1,\n"
                "  X VARCHAR2(40), PRIMARY KEY (K));\n"
                "CREATE TABLE C (CK NUMBER NOT NULL, R NUMBER, PRIMARY KEY (CK),\n"
                "  FOREIGN KEY (CK) REFERENCES M(K), FOREIGN KEY (R) REFERENCES L(LC));\n"
                "CREATE TABLE S (SK NUMBER NOT NULL, Y VARCHAR2(40), PRIMARY KEY (SK));\n"
                "CREATE TABLE NOKEY (A NUMBER);\n"));
        run("insert into STYPEFIELD (ID_STYPEFIELD, CODE, TEXT) values (101, 1, 'Строка')");
        // The ids follow the order of the list: M = 1, C = 2, L = 3, S = 4, NOKEY = 5. The NFORM
        // and NFIELD rows below name their tables by these numbers, so a changed order would
        // attach the forms to other tables.
        int id = 1;
        for (const char *t : {"M", "C", "L", "S", "NOKEY"})
            run(QStringLiteral("insert into NTABLE (ID_NTABLE, NAME) values (%1, '%2')")
                    .arg(id++)
                    .arg(QString::fromLatin1(t)));
        // Form 10 is the parent and sits on table 1 (M). It carries the title that the query of
        // its child is expected to return.
        run("insert into NFORM (ID_NFORM, ID_NFORM_PARENT, TEXT, ID_NTABLE) values (10, null, "
            "'Главная', 1)");
        // Form 11 hangs under form 10, sits on table 2 (C) and has no text of its own.
        run("insert into NFORM (ID_NFORM, ID_NFORM_PARENT, TEXT, ID_NTABLE) values (11, 10, null, "
            "2)");
        // Form 12 has no parent and gets no fields: the case of a list made of one table only.
        run("insert into NFORM (ID_NFORM, ID_NFORM_PARENT, TEXT, ID_NTABLE) values (12, null, "
            "'Одна', 4)");
        // Form 13 sits on NOKEY, which has no primary key, and so leads to the error checked in
        // LookupsAndErrors.
        run("insert into NFORM (ID_NFORM, ID_NFORM_PARENT, TEXT, ID_NTABLE) values (13, null, "
            "null, 5)");
        // One field of each kind on form 11: a plain column of M, a reference column of C shown
        // through N, and a calculated field with its own table alias and join condition. The
        // orders 1, 2, 3 give the sequence in which the test reads the field list.
        field(1, 11, 1, "X", "Икс", 1, "", 0, "", "", "");
        field(2, 11, 2, "R", "Ссылка", 2, "N", 0, "", "", "");
        field(3, 11, 4, "Y", "Расчетное", 3, "", 1, "SA", "Y", "SA.SK = M.K");
        run("insert into L (LC, N) values (10, 'десять')");
        // K, CK and SK are all 1, so the conditions of the composed query meet in exactly one row.
        run("insert into M (K, ID_NFORM, X) values (1, 11, 'один')");
        run("insert into C (CK, R) values (1, 10)");
        run("insert into S (SK, Y) values (1, 'игрек')");
        // Committed, so that the rollback at the end of a test undoes that test's change and not
        // the example data.
        s_->commit();
    }

    void run(const QString &sql) {
        db::Query q(*s_);
        q.execute(sql);
    }
    // The statements contain Cyrillic literals, hence the decoding as UTF-8.
    void run(const char *sql) { run(QString::fromUtf8(sql)); }
    // Adds one grid field. The type is fixed to 101, the id of the STYPEFIELD row inserted in
    // SetUp with CODE 1; that code comes back as typeCode in the field list.
    void field(int id, int form, int table, const char *name, const char *text, int order,
               const char *ref, int calc, const char *aliasTable, const char *aliasField,
               const char *condition) {
        db::Query q(
            *s_,
            QStringLiteral(
                "insert into NFIELD (ID_NFIELD, ID_NFORM, ID_NTABLE, NAME, TEXT, ORDERFIELD, "
                "ID_STYPEFIELD, ISGRID, REFFIELD, ISCALC, ALIASTABLE, ALIASFIELD, CALCCONDITION) "
                "values (:ID, :F, :T, :NAME, :TEXT, :ORD, 101, 1, :REF, :CALC, :AT, :AF, :COND)"));
        q.bind(QStringLiteral("ID"), id);
        q.bind(QStringLiteral("F"), form);
        q.bind(QStringLiteral("T"), table);
        q.bind(QStringLiteral("NAME"), QString::fromUtf8(name));
        q.bind(QStringLiteral("TEXT"), QString::fromUtf8(text));
        q.bind(QStringLiteral("ORD"), order);
        q.bind(QStringLiteral("REF"), QString::fromUtf8(ref));
        q.bind(QStringLiteral("CALC"), calc);
        q.bind(QStringLiteral("AT"), QString::fromUtf8(aliasTable));
        q.bind(QStringLiteral("AF"), QString::fromUtf8(aliasField));
        q.bind(QStringLiteral("COND"), QString::fromUtf8(condition));
        q.execute();
    }

    // Members are destroyed in reverse order, so the session goes before the database it was
    // opened from. Keep this order.
    std::unique_ptr<testdb::TestDatabase> db_;
    std::unique_ptr<db::Session> s_;
};

TEST_F(ExampleChain, BuildsTheQueryTextsAndTheyRun) {
    // The title is preset to show that BuildFormQuery replaces what the caller passed in.
    QString mainTable, key, title = QStringLiteral("от вызывающего"), select, from, where;
    QVector<FieldList> fields;
    BuildFormQuery(*s_, 11, mainTable, key, title, fields, select, from, where);
    EXPECT_EQ(mainTable, QStringLiteral("M"));
    EXPECT_EQ(key, QStringLiteral("K"));
    EXPECT_EQ(title, QStringLiteral("Главная"));
    // A field alias is the table, the digit 8 and the column: M.X becomes M8X. The reference keeps
    // the alias of its own column, C8R, though its value comes from L.N, and the calculated field
    // uses its table alias, SA8Y.
    EXPECT_EQ(select, QStringLiteral("select /*+FIRST_ROWS */M.K as K, M.ID_NFORM as ID_NFORM, "
                                     "M.VERSIONREC as VERSIONREC, M.X as M8X, R8L.N as C8R, "
                                     "SA.Y as SA8Y"));
    // The join has to follow C directly: a JOIN binds tighter than the comma, so its ON clause
    // could not name C.R if S stood between them. The alias R8L is built from the column R and the
    // table L.
    EXPECT_EQ(from, QStringLiteral("from M M, C C LEFT JOIN L R8L ON C.R = R8L.LC, S SA"));
    // The link from child to parent comes first, then the condition of the calculated field.
    EXPECT_EQ(where, QStringLiteral("where C.CK=M.K and SA.SK = M.K"));
    ASSERT_EQ(fields.size(), 3);
    EXPECT_EQ(fields[0].alias, QStringLiteral("M8X"));
    EXPECT_EQ(fields[0].caption, QStringLiteral("Икс"));
    EXPECT_EQ(fields[0].typeCode, 1);
    EXPECT_EQ(fields[1].alias, QStringLiteral("C8R"));
    EXPECT_EQ(fields[2].alias, QStringLiteral("SA8Y"));

    // The three parts come without line ends or spaces between them, so the caller puts them
    // together. Running the text shows that it is valid SQL and not just the expected string.
    db::Query q(*s_, select + QStringLiteral("\n") + from + QStringLiteral("\n") + where);
    q.execute();
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.field(QStringLiteral("C8R")).toString(), QStringLiteral("десять"));
    EXPECT_EQ(q.field(QStringLiteral("SA8Y")).toString(), QStringLiteral("игрек"));
    EXPECT_EQ(q.field(QStringLiteral("ID_NFORM")).toInt(), 11);

    // The reference is an outer join: a row without a referenced value stays in the list.
    db::Query upd(*s_);
    upd.execute(QStringLiteral("update C set R = null"));
    // The same text runs again on the same session, which sees its own uncommitted update.
    db::Query again(*s_, q.sql());
    again.execute();
    ASSERT_TRUE(again.next());
    EXPECT_TRUE(again.field(QStringLiteral("C8R")).isNull());
    s_->rollback();
}

TEST_F(ExampleChain, StandAloneFormSelectsItsOwnIdAndCallerConditionLeads) {
    // The where text is both input and output: a condition passed in stays in front of what the
    // chain adds. Form 12 adds nothing, so it comes back unchanged.
    QString mainTable, key, title, select, from, where = QStringLiteral("where S.SK > 0");
    QVector<FieldList> fields;
    BuildFormQuery(*s_, 12, mainTable, key, title, fields, select, from, where);
    // For a form without a parent the id is written as the constant 12, while the chain of form 11
    // reads it from the column M.ID_NFORM.
    EXPECT_EQ(select, QStringLiteral("select /*+FIRST_ROWS */S.SK as SK, 12 as ID_NFORM, "
                                     "S.VERSIONREC as VERSIONREC"));
    EXPECT_EQ(from, QStringLiteral("from S S"));
    EXPECT_EQ(where, QStringLiteral("where S.SK > 0"));
    EXPECT_TRUE(fields.isEmpty());
    EXPECT_EQ(title, QStringLiteral("Одна"));
}

TEST_F(ExampleChain, LookupsAndErrors) {
    // The lower-case name finds table M: the lookup disregards case.
    EXPECT_EQ(PrimaryKeyColumn(*s_, QStringLiteral("m")), QStringLiteral("K"));
    // A missing key gives an empty string here; BuildFormQuery turns the same state into an error,
    // as form 13 shows below.
    EXPECT_EQ(PrimaryKeyColumn(*s_, QStringLiteral("NOKEY")), QString());
    EXPECT_EQ(ForeignKeyToTable(*s_, QStringLiteral("C"), QStringLiteral("M")),
              QStringLiteral("CK"));
    EXPECT_EQ(ForeignKeyToTable(*s_, QStringLiteral("C"), QStringLiteral("S")), QString());
    // The same form gives two tables: C is its own, M that of the form at the top of its chain.
    EXPECT_EQ(TableOfNForm(*s_, 11), QStringLiteral("C"));
    EXPECT_EQ(MainTableOfNForm(*s_, 11), QStringLiteral("M"));
    EXPECT_EQ(FormIdByTableName(*s_, QStringLiteral("c"), false), 11);
    EXPECT_EQ(FormIdByTableName(*s_, QStringLiteral("NONE"), false), 0);
    // The first id is the form looked for, the second the root of the subtree. A form belongs to
    // its own subtree, but a parent does not belong to that of its child.
    EXPECT_TRUE(IsFormInSubtree(*s_, 11, 10));
    EXPECT_TRUE(IsFormInSubtree(*s_, 10, 10));
    EXPECT_FALSE(IsFormInSubtree(*s_, 10, 11));

    // Returns the error text, or an empty string if nothing was thrown, so a missing exception
    // shows up as a failed comparison.
    const auto message = [&](int form) {
        QString a, b, c, d, e, f;
        QVector<FieldList> l;
        try {
            BuildFormQuery(*s_, form, a, b, c, l, d, e, f);
        } catch (const AppError &err) {
            return err.message();
        }
        return QString();
    };
    EXPECT_EQ(message(999), QStringLiteral("Отсутствует форма c идентификатором 999"));
    EXPECT_EQ(message(13), QStringLiteral("Отсутствует первичный ключ у таблицы NOKEY"));
    try {
        TableOfNForm(*s_, 999);
        // Reached only if TableOfNForm returned without throwing; without it the test would pass
        // silently in that case.
        ADD_FAILURE();
    } catch (const AppError &e) {
        EXPECT_EQ(
            e.message(),
            QStringLiteral(
                "отсутствует системная таблица хранения для формы nform с идентификатором 999"));
    }
}

class DemoFormQuery : public DemoDatabase {};

TEST_F(DemoFormQuery, PaymentListShowsReferencedTextsUnderKeyAliases) {
    QString mainTable, key, title, select, from, where;
    QVector<FieldList> fields;
    BuildFormQuery(*s_, paymentForm(), mainTable, key, title, fields, select, from, where);
    EXPECT_EQ(mainTable, QStringLiteral("PAYM"));
    EXPECT_EQ(key, QStringLiteral("ID_PAYM"));
    QStringList aliases;
    for (const FieldList &f : fields)
        aliases << f.alias;
    EXPECT_TRUE(aliases.contains(QStringLiteral("PAYM8ID_SSTATE")));
    EXPECT_TRUE(aliases.contains(QStringLiteral("PAYM8AMOUNT")));
    // The alias follows the same pattern as R8L: the referring column, 8, the referenced table.
    EXPECT_TRUE(from.contains(QStringLiteral("LEFT JOIN SSTATE ID_SSTATE8SSTATE ON "
                                             "PAYM.ID_SSTATE = ID_SSTATE8SSTATE.ID_SSTATE")));
    db::Query q(*s_, select + QStringLiteral("\n") + from + QStringLiteral("\n") + where);
    q.execute();
    int n = 0;
    while (q.next()) {
        ++n;
        // The state is shown by its text, not by its key.
        bool isNumber = false;
        // The flag tells whether the whole text reads as an integer, which a numeric key would.
        q.field(QStringLiteral("PAYM8ID_SSTATE")).toString().toInt(&isNumber);
        EXPECT_FALSE(isNumber);
    }
    // The count also guards the checks in the loop, which would pass without running if the query
    // returned no row.
    EXPECT_EQ(n, 40);
}

} // namespace
