// Loading a reference book from its definition, the query it runs, and the pool that lends it.
#include "sprfixture.h"

#include "core/apperror.h"
#include "forms/framegrid.h"

namespace {

// Names in the order of Fields, which is the order the book loaded its columns in.
QStringList columnsOf(const PSpr *spr) {
    QStringList out;
    for (const auto &f : spr->Fields)
        out << f->COLUMN_NAME;
    return out;
}

// Fetches everything first, because fetchedRows counts only the rows read so far. The ids keep the
// order of the query, so comparisons with a list check the sorting too.
QList<int> idsOf(db::DataSet &ds, const QString &column) {
    ds.fetchAll();
    QList<int> out;
    for (int r = 0; r < ds.fetchedRows(); ++r)
        out << ds.value(r, ds.fieldIndex(column)).toInt();
    return out;
}

} // namespace

TEST_F(SprTest, LoadsEveryColumnOfTheTableWithItsFieldRow) {
    PSpr *spr = GetSpr(BookA);
    ASSERT_NE(spr, nullptr);
    EXPECT_TRUE(spr->Loaded);
    EXPECT_TRUE(spr->InUse);
    EXPECT_EQ(spr->CODE, 7);
    EXPECT_EQ(spr->TableName, "BOOKA");
    EXPECT_EQ(spr->ORDERFIELDS, "BOOKA.ID_A");
    EXPECT_TRUE(spr->Editable);
    EXPECT_TRUE(spr->HasPanelFields);
    // Columns without FIELD row come first (order 0), in the table's order; GHOST has no column.
    EXPECT_EQ(columnsOf(spr), QStringList({"ID_A", "EXTRA", "VERSIONREC", "CODE", "NUM", "AMOUNT",
                                           "DT", "NOTE", "ID_PARENT", "ID_X1", "ID_X2"}));
    // A column known only from the table has no settings: its id and type are 0, its texts are
    // empty and its flags are off.
    const PSprField *extra = spr->FieldByColumn("EXTRA");
    EXPECT_EQ(extra->ID_FIELD, 0);
    EXPECT_EQ(extra->Type, 0);
    EXPECT_TRUE(extra->TEXT.isEmpty() && extra->NAME.isEmpty());
    EXPECT_FALSE(extra->IsRepl || extra->IsGrid || extra->IsPanel || extra->IsForeignKey);
    const PSprField *code = spr->FieldByColumn("CODE");
    EXPECT_EQ(code->NAME, "CODE");
    EXPECT_EQ(code->TEXT, "Код");
    EXPECT_EQ(code->Type, 1);
    EXPECT_TRUE(code->IsRepl && code->IsPanel);

    // A foreign key may point back at the book's own table. It is recorded like the others, but
    // the query treats it differently, as the next test shows.
    const PSprField *parent = spr->FieldByColumn("ID_PARENT");
    EXPECT_TRUE(parent->IsForeignKey);
    EXPECT_EQ(parent->RefTable, "BOOKA");
    EXPECT_EQ(parent->RefColumn, "ID_A");
    const PSprField *x1 = spr->FieldByColumn("ID_X1");
    EXPECT_EQ(x1->RefTable, "SPRX");
    EXPECT_EQ(x1->RefColumn, "ID_X");
    ASSERT_TRUE(x1->Lkp);
    EXPECT_EQ(x1->Lkp->ID_FORM, BookX);
    // The lookup points back at the field that owns it, and its key pair names the same field as
    // Main, so these must be the very objects in Fields and not copies.
    EXPECT_EQ(x1->Lkp->Owner, x1);
    ASSERT_EQ(x1->Lkp->Fields.size(), 2u);
    EXPECT_EQ(x1->Lkp->Fields[0].Main, x1);
    EXPECT_EQ(x1->Lkp->Fields[0].ChildName, "ID_X");
    EXPECT_TRUE(x1->Lkp->Fields[0].ISKEY);
    EXPECT_EQ(x1->Lkp->Fields[1].ChildText, "Наименование");
    // Lookups holds plain pointers to objects that the fields own, so it is valid only as long as
    // they are.
    EXPECT_EQ(spr->Lookups, QList<PLkp *>({x1->Lkp.get()}));
    spr->Release();
}

TEST_F(SprTest, QueryJoinsEachReferencedTableOnceAndKeepsTheSlots) {
    PSpr *spr = GetSpr(BookA);
    ASSERT_NE(spr, nullptr);
    const QString S = DM->OSMain.schema();
    // The query is four lines: select, from, where and order by.
    const QStringList lines = spr->SqlText.split('\n');
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].startsWith("select BOOKA.ID_A as ROWID_, SPRX.ID_X as SPRX8ID_X, "
                                    "SPRX.NAME as SPRX8NAME, BOOKA.ID_A as ID_A"))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains("BOOKA.NOTE as NOTE"));
    // The reference to the book's own rows adds neither an alias nor a condition; the two keys
    // to SPRX share one join.
    EXPECT_EQ(lines[1], "from " + S + ".BOOKA BOOKA LEFT JOIN " + S +
                            ".SPRX SPRX ON BOOKA.ID_X1 = SPRX.ID_X AND BOOKA.ID_X2 = SPRX.ID_X");
    // The two markers fence off the place of the filter. ApplyFilter writes between them, so they
    // have to stay in the text even while there is no filter.
    EXPECT_EQ(lines[2], " where 1=1 /*STARTFLTHINT*/ /*FINISHFLTHINT*/");
    EXPECT_EQ(lines[3], "order by /*STARTORDERHINT*//*FINISHORDERHINT*/BOOKA.ID_A");

    // Every row shows, also those whose parent is another row.
    EXPECT_FALSE(spr->DataSet().isOpen());
    // GetSpr without a filter lends the book closed; applying one is what opens it.
    spr->ApplyFilter("BOOKA.NUM >= 10");
    EXPECT_EQ(idsOf(spr->DataSet(), "ID_A"), QList<int>({1, 2, 3}));
    db::DataSet &ds = spr->DataSet();
    EXPECT_EQ(ds.value(0, ds.fieldIndex("SPRX8NAME")).toString(), "Первый");
    EXPECT_EQ(ds.value(1, ds.fieldIndex("SPRX8NAME")).toString(), "Ирландец");
    // Both keys share one join, whose condition needs them to be equal. Row 3 holds two different
    // keys, so no row of SPRX matches and the name is null, but the LEFT JOIN keeps the row
    // itself.
    EXPECT_TRUE(ds.value(2, ds.fieldIndex("SPRX8NAME")).isNull()) << "keys to two rows of SPRX";
    EXPECT_EQ(ds.value(0, ds.fieldIndex("NOTE")).toString(), "note");
    spr->Release();
}

TEST_F(SprTest, FiltersOpenTheBookAndReplaceEachOther) {
    PSpr *spr = GetSpr(BookA, "BOOKA.NUM > 10");
    ASSERT_NE(spr, nullptr);
    EXPECT_TRUE(spr->DataSet().isOpen());
    EXPECT_EQ(idsOf(spr->DataSet(), "ID_A"), QList<int>({2, 3}));
    // The new filter takes the place of the old one. If they were added up, only row 2 would be
    // left, as rows 2 and 3 are above 10 and rows 1 and 2 below 30.
    spr->ApplyFilter("BOOKA.NUM < 30");
    EXPECT_EQ(idsOf(spr->DataSet(), "ID_A"), QList<int>({1, 2}));
    EXPECT_FALSE(spr->SqlText.contains("BOOKA.NUM >"));
    EXPECT_TRUE(spr->SqlText.contains("/*STARTFLTHINT*/ AND (BOOKA.NUM < 30)/*FINISHFLTHINT*/"));
    // Giving the book back closes its data set and clears the filter, so the next borrower does
    // not inherit either.
    spr->Release();
    EXPECT_FALSE(spr->DataSet().isOpen());
    EXPECT_TRUE(spr->Filter.isEmpty());
    EXPECT_FALSE(spr->SqlText.contains("BOOKA.NUM <"));
}

TEST_F(SprTest, PoolLendsOneObjectToOneBorrowerAndReusesLoadedBooks) {
    // An id with no definition gives a null pointer and no exception, so callers have to check it.
    EXPECT_EQ(GetSpr(999), nullptr);
    PSpr *first = GetSpr(BookX);
    // The first object is still lent out, so the pool has to load a second one for the same book.
    PSpr *second = GetSpr(BookX);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->Loaded && second->Loaded);
    first->Release();
    second->Release();
    EXPECT_TRUE(first->Loaded) << "the definition stays for the next borrower";
    PSpr *again = GetSpr(BookX);
    // Both objects are free by now, and the first of them is handed out again without being loaded
    // anew.
    EXPECT_EQ(again, first);
    PSpr *other = GetSpr(BookS);
    EXPECT_NE(other, first);
    EXPECT_NE(other, second) << "a free object stays bound to its book until the pool is reset";
    again->Release();
    other->Release();

    // Reset while a book is lent out: it is not lent a second time, and it is unloaded when it
    // comes back.
    PSpr *held = GetSpr(BookX);
    // A reset may not pull a book from under its borrower: held stays loaded and in use, and only
    // its Release unloads it. The borrower after the reset gets another object.
    ResetAllSpr();
    EXPECT_TRUE(held->Loaded && held->InUse);
    PSpr *next = GetSpr(BookX);
    EXPECT_NE(next, held);
    held->Release();
    EXPECT_FALSE(held->Loaded);
    EXPECT_FALSE(held->InUse);
    next->Release();
}

TEST_F(SprTest, LoadingErrorsLeaveTheObjectFreeAndUnloaded) {
    exec("update %1.form set ORDERFIELDS = 'NOSUCHCOLUMN' where ID_FORM = 2");
    // The definition itself can be read; it is the opening with the filter that fails on the
    // unknown sort column.
    EXPECT_ANY_THROW(GetSpr(BookX, "1=1"));
    exec("update %1.form set ORDERFIELDS = 'SPRX.ID_X' where ID_FORM = 2");
    // No reset comes in between, so success here shows that the failed load did not leave its
    // wrong sort order behind in the pool.
    PSpr *spr = GetSpr(BookX, "1=1");
    ASSERT_NE(spr, nullptr);
    EXPECT_EQ(idsOf(spr->DataSet(), "ID_X"), QList<int>({1, 2, 3, 4}));
    spr->Release();
}

TEST_F(SprTest, TableWithoutPrimaryKeyGivesAReadOnlyBook) {
    PSpr *spr = GetSpr(BookNoKey, "1=1");
    ASSERT_NE(spr, nullptr);
    EXPECT_TRUE(spr->KeyColumn.isEmpty());
    EXPECT_FALSE(spr->Editable);
    // Without a key there is no ROWID_ alias in front of the columns.
    EXPECT_TRUE(spr->SqlText.startsWith("select NOKEY.A as A, NOKEY.B as B\n"));
    spr->DataSet().edit();
    spr->DataSet().setValue("B", "y");
    // The change is accepted in memory, and posting is what fails, as no key tells which row to
    // write.
    EXPECT_ANY_THROW(spr->DataSet().post());
    spr->DataSet().cancel();
    spr->Release();
}

// A book a macro (DoLkp) or a lookup opened on a condition keeps it under the filters of the list
// frame that shows it: they narrow the book, never widen it. A condition that could leave its
// brackets is refused before the database sees it.
TEST_F(SprTest, ListFiltersNarrowABookOpenedOnACondition) {
    // Put into its brackets, this text would read (BOOKA.NUM > 10) OR (1=1) and let every row
    // through.
    EXPECT_THROW(GetSpr(BookA, "BOOKA.NUM > 10) OR (1=1"), AppError);
    PSpr *spr = GetSpr(BookA, "BOOKA.NUM > 10");
    ASSERT_NE(spr, nullptr);
    TFGrid grid;
    grid.setDataSet(&spr->DataSet());
    // Taken alone this filter fits every row. Joined to the book's condition as a bracketed whole,
    // it still leaves only rows 2 and 3.
    grid.filter()->apply("1=1 OR BOOKA.NUM < 30");
    EXPECT_EQ(idsOf(spr->DataSet(), "ID_A"), QList<int>({2, 3}));
    // Both conditions hold together: NUM above 10 and below 30 is row 2.
    grid.filter()->apply("BOOKA.NUM < 30");
    EXPECT_EQ(idsOf(spr->DataSet(), "ID_A"), QList<int>({2}));
    grid.filter()->clear();
    EXPECT_EQ(idsOf(spr->DataSet(), "ID_A"), QList<int>({2, 3}));
    // The frame lives until the end of the test, so it has to let go of the data set before the
    // book is given back.
    grid.setDataSet(nullptr);
    spr->Release();
}

TEST_F(SprTest, ARefusedFilterLeavesTheBookWithoutOneAndColumnsWithAn8AreNeverWritten) {
    EXPECT_ANY_THROW(GetSpr(BookS, "SMALL.NOSUCH = 1"));
    PSpr *spr = GetSpr(BookS, "1=1");
    ASSERT_NE(spr, nullptr);
    ASSERT_EQ(spr->DataSet().fetchedRows(), 1);
    // The book was open with a valid filter before, and a refused one does not bring that back:
    // Filter ends up empty.
    EXPECT_ANY_THROW(spr->ApplyFilter("SMALL.NOSUCH = 1"));
    EXPECT_TRUE(spr->Filter.isEmpty());
    spr->ApplyFilter("SMALL.ID_S = 1");
    // An 8 in a name is how the query marks looked-up columns, such as SPRX8NAME, so X8Y is taken
    // for one although the table really has it. The post writes N and leaves X8Y at its old "x".
    spr->DataSet().setValue("X8Y", "changed");
    spr->DataSet().setValue("N", 16);
    spr->DataSet().post();
    EXPECT_EQ(scalar("select X8Y from %1.small").toString(), "x");
    EXPECT_EQ(scalar("select N from %1.small").toInt(), 16);
    spr->Release();
}
