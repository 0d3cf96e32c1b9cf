// The macro bridge on the data module's shared session: what a macro leaves open is rolled back
// after its run (not inside a step transaction), output files carry the session id, and a
// module that does not compile raises a journal event.
#include "macrofixture.h"

#include "core/datamodule.h"
#include "db/query.h"
#include "server/server.h"
#include "testdb.h"

#include <QCoreApplication>

// Runs macros through RunMacro while the same DM->OSMain session holds rows the test has inserted,
// then checks transaction state, row counts, output names and journal text. SetUp opens the
// session on the test database and commits the installed schema, so later uncommitted work comes
// from the test or the macro run. TearDown rolls back before closing, ahead of the base fixture's
// own cleanup.
class MacroDbTest : public MacroTest {
protected:
    void SetUp() override {
        MacroTest::SetUp();
        server::registerPackages();
        DM->OSMain.open(db.database(), db.schema());
        server::installSchema(DM->OSMain);
        // Without this commit the new tables could still belong to the open transaction that the
        // rollback after a run undoes.
        DM->OSMain.commit();
        writeModule("DB.MAC", QStringLiteral("function P() end\nfunction Bad() error('x') end\n"));
    }
    void TearDown() override {
        DM->OSMain.rollback();
        DM->OSMain.close();
        MacroTest::TearDown();
    }

    QString table(const QString &name) const { return db.schema() + QLatin1Char('.') + name; }
    void insertSetup(int id) {
        db::Query q(DM->OSMain, "insert into " + table("SETUP") +
                                    " (ID_SETUP, NAME, VALUE) values (:ID, 'M', 'V')");
        q.bind("ID", id);
        q.execute();
    }
    int setupRows() {
        db::Query q(DM->OSMain);
        return q.scalar("select count(*) from " + table("SETUP") + " where NAME = 'M'").toInt();
    }

    testdb::TestDatabase db;
    TDM dm;
};

TEST_F(MacroDbTest, RunsRollBackWhatTheSharedSessionLeftOpen) {
    insertSetup(9001);
    ASSERT_TRUE(DM->OSMain.inTransaction());
    EXPECT_TRUE(RunMacro(QStringLiteral("DB"), QStringLiteral("P")));
    EXPECT_FALSE(DM->OSMain.inTransaction());
    EXPECT_EQ(setupRows(), 0);

    insertSetup(9002);
    // While the flag is set, neither the good run nor the failing one rolls back. Row 9002
    // therefore stays pending for the last part, where a failing run outside a step takes the
    // count from 1 to 0.
    StepTransactionActive = true;
    EXPECT_TRUE(RunMacro(QStringLiteral("DB"), QStringLiteral("P")));
    EXPECT_FALSE(RunMacro(QStringLiteral("DB"), QStringLiteral("Bad")));
    EXPECT_TRUE(DM->OSMain.inTransaction()) << "the step engine decides inside its transaction";
    EXPECT_EQ(setupRows(), 1);
    StepTransactionActive = false;

    EXPECT_FALSE(RunMacro(QStringLiteral("DB"), QStringLiteral("Bad")));
    EXPECT_FALSE(DM->OSMain.inTransaction());
    EXPECT_EQ(setupRows(), 0);
}

TEST_F(MacroDbTest, OutputFilesCarryTheSessionId) {
    const qint64 id = testdb::postgresLane()
                          ? db::Query(DM->OSMain).scalar("select pg_backend_pid()").toLongLong()
                          : QCoreApplication::applicationPid();
    EXPECT_EQ(KavCache->MakeOutputName(QStringLiteral("Doc.mac")),
              QFile::encodeName(TEMPDIR + "Doc." + QString::number(id)));
    // Lower-case .mac is replaced by the id, upper-case .MAC is kept: with id 77 the names end in
    // Doc.77 and DOC.MAC.77.
    EXPECT_EQ(KavCache->MakeOutputName(QStringLiteral("DOC.MAC")),
              QFile::encodeName(TEMPDIR + "DOC.MAC." + QString::number(id)));
}

TEST_F(MacroDbTest, ModuleThatDoesNotCompileRaisesAJournalEvent) {
    db::Query(DM->OSMain)
        .execute("insert into " + table("SEVENT") +
                 " (ID_SEVENT, CODE, TEXT) values (20, 20, 'macro')");
    // The failing run below ends in a rollback, which would drop an uncommitted SEVENT row.
    DM->OSMain.commit();
    writeModule("SYN.MAC", QStringLiteral("function Main()\n  x = = 1\nend\n"));
    EXPECT_FALSE(RunMacro(QStringLiteral("SYN"), QStringLiteral("Main")));
    db::Query q(DM->OSMain, "select TEXT from " + table("JRNEVENT") + " where ID_SEVENT = 20");
    q.execute();
    ASSERT_TRUE(q.next());
    EXPECT_TRUE(q.field(0).toString().startsWith(
        QStringLiteral("Ошибка SYN.MAC строка 2[0]: Синтаксическая ошибка")))
        << q.field(0).toString().toStdString();
}
