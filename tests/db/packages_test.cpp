// The registry of server-package procedures.
#include "dbtest.h"

using db::DbError;
using db::PackageCall;
using db::Packages;

// Registers a lambda under an upper-case package name, then calls it in lower case and again with
// a schema prefix, taking results from out and cursors. An argument key matches with or without
// its colon and in either case, so ":VALUE" 41 gives 42. An unregistered name throws
// NoSuchProcedure and names it.
TEST_F(DbTest, PackageProceduresAreCalledByNameWithOrWithoutSchema) {
    Packages::registerProcedure("QVT_TEST.ADD_ONE", [](db::Session &, PackageCall &c) {
        c.out["RESULT"] = c.arg("value").toInt() + 1;
        db::ResultSet rs;
        rs.columns = {"N"};
        rs.rows = {{1}, {2}};
        c.cursors["CUR"] = rs;
    });
    const PackageCall a = Packages::call(*s, "qvt_test.add_one", {{":VALUE", 41}});
    EXPECT_EQ(a.out.value("RESULT").toInt(), 42);
    EXPECT_EQ(a.cursors.value("CUR").rows.size(), 2);
    const PackageCall b = Packages::call(*s, s->schema() + ".QVT_TEST.ADD_ONE", {{"value", 1}});
    EXPECT_EQ(b.out.value("RESULT").toInt(), 2);
    EXPECT_TRUE(Packages::has("TARV.QVT_TEST.ADD_ONE"));
    try {
        Packages::call(*s, "QVT_TEST.NO_SUCH");
        FAIL();
    } catch (const DbError &e) {
        EXPECT_EQ(e.code(), DbError::NoSuchProcedure);
        EXPECT_TRUE(e.message().contains("QVT_TEST.NO_SUCH"));
    }
}
