// Rows gathered into multi-row INSERTs: every row once, in order, and nothing stale after a
// failed block.
#include "dbtest.h"

using db::DbError;
using db::InsertBatch;
using db::Query;

namespace {

const char *kRowsTable = R"(
CREATE TABLE ROWSB (
    ID NUMBER(10) NOT NULL,
    KIND NUMBER(5),
    NAME VARCHAR2(40),
    TWICE NUMBER(10),
    PRIMARY KEY (ID)
);
)";

} // namespace

TEST_F(DbTest, GatheredRowsGoInWholeAndInOrderWhateverTheirNumber) {
    ddl(kRowsTable);
    // A constant and a bind used twice in the row; the counts cross full blocks and the
    // halving sizes of the rest.
    InsertBatch batch(*s, "insert into ROWSB (ID, KIND, NAME, TWICE)", "(:ID, 7, :NAME, :ID * 2)");
    int next = 0;
    for (const int count : {1, 3, 128, 300}) {
        for (int i = 0; i < count; ++i, ++next)
            batch.add({next, next % 5 ? QStringLiteral("r%1").arg(next) : QString()});
        EXPECT_LT(batch.pending(), 128);
        batch.flush();
        EXPECT_EQ(batch.pending(), 0);
        EXPECT_EQ(scalar("SELECT count(*) FROM ROWSB").toInt(), next) << count;
    }
    Query r(*s, "SELECT ID, KIND, NAME, TWICE FROM ROWSB ORDER BY ID");
    r.execute();
    for (int i = 0; i < next; ++i) {
        ASSERT_TRUE(r.next());
        EXPECT_EQ(r.field(0).toInt(), i);
        EXPECT_EQ(r.field(1).toInt(), 7);
        EXPECT_EQ(r.field(2), i % 5 ? QVariant(QStringLiteral("r%1").arg(i)) : QVariant()) << i;
        EXPECT_EQ(r.field(3).toInt(), 2 * i);
    }
    EXPECT_FALSE(r.next());
}

TEST_F(DbTest, AFailedBlockDropsTheRowsNotYetSent) {
    ddl(kRowsTable);
    InsertBatch batch(*s, "insert into ROWSB (ID, NAME)", "(:ID, :NAME)");
    batch.add({1, "один"});
    batch.flush();
    s->commit();
    batch.add({2, "два"});
    batch.add({1, "снова"}); // the key is taken
    EXPECT_THROW(batch.flush(), DbError);
    EXPECT_EQ(batch.pending(), 0);
    s->rollback();
    batch.add({3, "три"});
    batch.flush();
    s->commit();
    EXPECT_EQ(scalar("SELECT count(*) FROM ROWSB").toInt(), 2);
    EXPECT_EQ(scalar("SELECT NAME FROM ROWSB WHERE ID = 3").toString(), "три");
}
