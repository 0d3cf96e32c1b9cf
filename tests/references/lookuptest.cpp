// Lookup conditions, opening a book on one, and lookups between books resolved in chains.
#include "sprfixture.h"

namespace {

// Text of the column in the current row. A null gives an empty string, which the tests below rely
// on for rows that were not found.
QString valueOf(PSpr *spr, const QString &column) {
    return spr->DataSet().value(column).toString();
}

} // namespace

TEST(LookupCondition, BindsEachKeyAndComparesNullsWithIs) {
    // The flag at the end of a condition asks for a text value: 7 is bound as "7", while 15
    // without the flag stays a number. The null takes no parameter, so the numbering goes from
    // LKPVAR1 straight to LKPVAR2, and the values stay in step with it. The alias SPRX8NAME is
    // turned back into SPRX.NAME.
    const LookupFilter f = BuildLookupFilter({{"SPRX", "CODE", "ABC", true},
                                              {"SPRX", "ID_X", 15, false},
                                              {"SPRX", "ID_Y", QVariant(), false},
                                              {"SPRX", "SPRX8NAME", 7, true}});
    EXPECT_EQ(f.Text, "SPRX.CODE = :LKPVAR0 and SPRX.ID_X = :LKPVAR1 and SPRX.ID_Y is NULL and "
                      "SPRX.NAME = :LKPVAR2");
    EXPECT_EQ(f.Values, QVariantList({"ABC", 15, "7"}));
    EXPECT_TRUE(BuildLookupFilter({}).isEmpty());
}

TEST_F(SprTest, OpenSprWhereFindsTheKeyAsItIsAndKeepsTheBooksQuery) {
    PSpr *spr = GetSpr(BookX, "SPRX.ID_X > 0");
    ASSERT_NE(spr, nullptr);
    // Kept to prove that a search borrows the data set only for its rows: text, parameters and
    // filter of the book must read as before afterwards.
    const QString query = spr->SqlText;
    ASSERT_EQ(spr->DataSet().sql(), query);
    const auto find = [spr](const QVariant &code) {
        return OpenSprWhere(BuildLookupFilter({{"SPRX", "CODE", code, true}}), spr);
    };
    // Apostrophes, percent signs and underscores in a key are no part of the SQL.
    ASSERT_TRUE(find("O'Brien%_"));
    // Fetches what is left of the result, so that the count is the number of matches and not of
    // rows read so far.
    spr->DataSet().fetchAll();
    EXPECT_EQ(spr->DataSet().fetchedRows(), 1);
    EXPECT_EQ(valueOf(spr, "NAME"), "Ирландец");
    ASSERT_TRUE(find("A1"));
    EXPECT_EQ(valueOf(spr, "ID_X"), "1");
    EXPECT_EQ(spr->SqlText, query);
    EXPECT_EQ(spr->DataSet().sql(), query);
    EXPECT_TRUE(spr->DataSet().params().bindNames().isEmpty());
    EXPECT_EQ(spr->Filter, "SPRX.ID_X > 0");
    // The answer is true although no row matches: it says that the condition was run, not that
    // something was found. An empty condition answers false, and one the database refuses throws.
    ASSERT_TRUE(find("none"));
    EXPECT_EQ(spr->DataSet().fetchedRows(), 0);
    EXPECT_FALSE(OpenSprWhere(LookupFilter{}, spr));
    EXPECT_ANY_THROW(OpenSprWhere(LookupFilter{"SPRX.NOSUCH = 1", {}}, spr));
    EXPECT_EQ(spr->DataSet().sql(), query);
    // A refresh uses the book's own query again, so all four rows with ID_X above 0 return after
    // the search for "none" had left the data set empty.
    spr->DataSet().refresh();
    spr->DataSet().fetchAll();
    EXPECT_EQ(spr->DataSet().fetchedRows(), 4) << "the book's own query runs again";
    spr->Release();
}

TEST_F(SprTest, ForeignKeyLookupCopiesTheReferencedKeyAndTheDisplayColumns) {
    PSpr *a = GetSpr(BookA, "BOOKA.ID_A = 2");
    ASSERT_NE(a, nullptr);
    PLkp *lkp = a->FieldByColumn("ID_X1")->Lkp.get();
    // The condition takes its value from the current row: row 2 of book A holds 2 in ID_X1, which
    // is compared with the key column of SPRX.
    const LookupFilter f = BuildSprFilter(lkp, a);
    EXPECT_EQ(f.Text, "SPRX.ID_X = :LKPVAR0");
    EXPECT_EQ(f.Values.value(0).toInt(), 2);

    a->DataSet().setValue("ID_X1", 4);
    // Marks the lookups as due, so that ResolveLookups searches for the new key 4 and copies the
    // name of that row into SPRX8NAME.
    a->SetLookupsDirty(true);
    a->ResolveLookups();
    EXPECT_EQ(valueOf(a, "ID_X1"), "4");
    EXPECT_EQ(valueOf(a, "SPRX8NAME"), "Второй");
    EXPECT_EQ(lkp->Spr, nullptr) << "the looked-up book is given back";
    EXPECT_FALSE(lkp->Pending);
    // Drops the edit that setValue began, before the book goes back to the pool.
    a->DataSet().cancel();
    a->Release();
}

TEST_F(SprTest, LookupChainsResolveAndACycleEnds) {
    // XCODE finds X by its code and fills XID; XID finds X by its key and fills YNAME and, in
    // turn, XCODE: the two references keep making each other pending.
    PSpr *c = GetSpr(BookC, "1=1");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->Lookups.size(), 2);
    PLkp *byCode = c->FieldByColumn("XCODE")->Lkp.get();
    for (const auto &[code, id, name] :
         {std::tuple{"O'Brien%_", "2", "Ирландец"}, std::tuple{"A1", "1", "Первый"},
          std::tuple{"none", "", ""}}) {
        c->DataSet().setValue("XCODE", QString::fromUtf8(code));
        // Only the lookup by code may start the chain. For A1 it fills XID with 1, which makes the
        // lookup by key fill YNAME with Первый; for "none" both columns end up empty.
        c->SetLookupsDirty(false);
        byCode->Pending = true;
        c->ResolveLookups();
        EXPECT_EQ(valueOf(c, "XID"), id) << code;
        EXPECT_EQ(valueOf(c, "YNAME"), QString::fromUtf8(name)) << code;
        for (PLkp *l : c->Lookups)
            EXPECT_FALSE(l->Pending);
    }
    c->DataSet().cancel();
    c->Release();
}
