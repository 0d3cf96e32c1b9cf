// The data dictionary over a two-table fixture, with Oracle-style types on both backends.
#include "dbtest.h"

namespace {

// CLIENT comes first because PAYDOC's foreign key refers to it. ID_CLIENT2 looks like a second
// reference but has no constraint, and QTY is a NUMBER without precision.
const char *kFixture = R"(
CREATE TABLE CLIENT (
    ID_CLIENT NUMBER(10) NOT NULL,
    NAME VARCHAR2(40) NOT NULL,
    KIND CHAR(1),
    PRIMARY KEY (ID_CLIENT)
);
CREATE TABLE PAYDOC (
    ID_DOC NUMBER(12) NOT NULL,
    ID_CLIENT NUMBER(10),
    ID_CLIENT2 NUMBER(10),
    AMOUNT NUMBER(32,12),
    QTY NUMBER,
    DATEDOC DATE,
    STAMP TIMESTAMP(6),
    NOTE CLOB,
    SIGN BLOB,
    PRIMARY KEY (ID_DOC),
    CONSTRAINT FK_PAYDOC_CLIENT FOREIGN KEY (ID_CLIENT) REFERENCES CLIENT(ID_CLIENT)
);
COMMENT ON TABLE PAYDOC IS 'Платёжные документы';
COMMENT ON COLUMN PAYDOC.AMOUNT IS 'Сумма';
)";

} // namespace

TEST_F(DbTest, DictionaryReportsOracleStyleColumns) {
    ddl(kFixture);
    db::Dictionary dict(*s);
    // The table was created as PAYDOC, so finding it by a lower-case name shows that the lookup
    // ignores case.
    EXPECT_TRUE(dict.tableExists("paydoc"));
    EXPECT_FALSE(dict.tableExists("NOPE"));
    // The whole list is compared, order included, so any further table reported for the schema
    // fails here.
    EXPECT_EQ(dict.tables(), QStringList({"CLIENT", "PAYDOC"}));

    const QVector<db::ColumnInfo> cols = dict.columns("PAYDOC");
    // Must stop the test on a mismatch: the loop below indexes expected by the size of cols, and a
    // tenth column would read past the array.
    ASSERT_EQ(cols.size(), 9);
    struct Expected {
        const char *name, *type;
        int length, precision, scale;
        bool nullable;
    };
    // Numbers carry their size in precision and scale, so NUMBER(32,12) gives 32 and 12, and a
    // bare NUMBER gives 0 and 0. TIMESTAMP(6) keeps its digits in the type name instead.
    const Expected expected[] = {
        {"ID_DOC", "NUMBER", 0, 12, 0, false},    {"ID_CLIENT", "NUMBER", 0, 10, 0, true},
        {"ID_CLIENT2", "NUMBER", 0, 10, 0, true}, {"AMOUNT", "NUMBER", 0, 32, 12, true},
        {"QTY", "NUMBER", 0, 0, 0, true},         {"DATEDOC", "DATE", 0, 0, 0, true},
        {"STAMP", "TIMESTAMP(6)", 0, 0, 0, true}, {"NOTE", "CLOB", 0, 0, 0, true},
        {"SIGN", "BLOB", 0, 0, 0, true},
    };
    for (int i = 0; i < cols.size(); ++i) {
        const auto &c = cols.at(i);
        const auto &e = expected[i];
        EXPECT_EQ(c.name, e.name);
        EXPECT_EQ(c.type, e.type) << e.name;
        EXPECT_EQ(c.precision, e.precision) << e.name;
        EXPECT_EQ(c.scale, e.scale) << e.name;
        EXPECT_EQ(c.nullable, e.nullable) << e.name;
        // Positions count from 1: ID_DOC is 1 and SIGN is 9.
        EXPECT_EQ(c.position, i + 1);
    }
    EXPECT_EQ(cols.at(3).comment, "Сумма");
    EXPECT_EQ(dict.tableComment("PAYDOC"), "Платёжные документы");

    const auto client = dict.columns("CLIENT");
    EXPECT_EQ(client.at(1).type, "VARCHAR2");
    EXPECT_EQ(client.at(1).length, 40);
    EXPECT_EQ(client.at(2).type, "CHAR");
    EXPECT_EQ(client.at(2).length, 1);
}

TEST_F(DbTest, DictionaryReportsKeys) {
    ddl(kFixture);
    db::Dictionary dict(*s);
    EXPECT_EQ(dict.primaryKey("PAYDOC"), QStringList{"ID_DOC"});
    const auto fks = dict.foreignKeys("PAYDOC");
    // One key only, since ID_CLIENT2 has no constraint; at(0) below relies on this check.
    ASSERT_EQ(fks.size(), 1);
    EXPECT_EQ(fks.at(0).columns, QStringList{"ID_CLIENT"});
    EXPECT_EQ(fks.at(0).refTable, "CLIENT");
    EXPECT_EQ(fks.at(0).refColumns, QStringList{"ID_CLIENT"});
    if (pg()) {
        EXPECT_EQ(fks.at(0).name, "FK_PAYDOC_CLIENT");
    }
    // A key is listed for the table that holds it, not for the one it refers to.
    EXPECT_TRUE(dict.foreignKeys("CLIENT").isEmpty());
}

// The stamp of a table's definition stays while nothing changes and moves with a column added on
// another connection or retyped, and with the session opened again; reading it starts no
// transaction.
TEST_F(DbTest, DictionaryStampMovesWithTheTablesColumns) {
    ddl(kFixture);
    ddl(QStringLiteral("CREATE TABLE NOTEBOOK (ID NUMBER(5) NOT NULL, PRIMARY KEY (ID));"));
    db::DictionaryStamp stamp(*s, {"paydoc", "NOTEBOOK"});
    const QByteArray first = stamp.read();
    EXPECT_EQ(stamp.read(), first);
    EXPECT_FALSE(s->inTransaction());

    // The changes come from a second session, so the stamp cannot rely on what its own session has
    // executed.
    const auto other = tdb.open();
    db::applyDdl(*other,
                 QStringLiteral("ALTER TABLE %1.PAYDOC ADD NOTE2 INTEGER;").arg(other->schema()));
    const QByteArray added = stamp.read();
    EXPECT_NE(added, first);
    EXPECT_EQ(stamp.read(), added);

    // The new table has the same name and column, only NUMBER(12) for NUMBER(5). It is also the
    // second table of the stamp's list, so this shows that both are watched.
    db::applyDdl(*other, QStringLiteral("DROP TABLE %1.NOTEBOOK;").arg(other->schema()) +
                             QStringLiteral("\nCREATE TABLE NOTEBOOK (ID NUMBER(12) NOT NULL, "
                                            "PRIMARY KEY (ID));"));
    const QByteArray retyped = stamp.read();
    EXPECT_NE(retyped, added);

    other->close();
    // The same Session object is opened again, so the stamp's session stays valid. No table
    // changes after the previous read, which leaves the reopening as the only cause of a new
    // value.
    s->open(tdb.database(), s->schema());
    EXPECT_NE(stamp.read(), retyped);
}
