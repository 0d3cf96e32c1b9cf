// The macro bridge on the shared session of one test database: a module run whose printed lines
// the test compares, with S. in its text standing for the schema.
#pragma once

#include "macrofixture.h"

#include "core/datamodule.h"
#include "db/packages.h"
#include "db/query.h"
#include "server/server.h"
#include "testdb.h"

class KavDbTest : public MacroTest {
protected:
    void SetUp() override {
        MacroTest::SetUp();
        KAVCODEPAGE = true; // the classes hand texts to macros in code page 866
        server::registerPackages();
        DM->OSMain.open(db.database(), db.schema());
        DM->Database = db.database();
        DM->Schema = db.schema();
        server::installSchema(DM->OSMain);
        DM->OSMain.commit();
        db::Packages::registerProcedure("KAVTEST.ROWS", [](db::Session &, db::PackageCall &c) {
            const int n = c.arg("N").toInt();
            db::ResultSet rs;
            rs.columns = {"K", "TXT"};
            for (int i = 1; i <= n; ++i)
                rs.rows.append({i, QStringLiteral("строка %1").arg(i)});
            c.cursors.insert("C", rs);
            c.out.insert("TOTAL", n * 10);
            c.result = n + 1;
        });
    }
    void TearDown() override {
        DM->OSMain.rollback();
        DM->OSMain.close();
        MacroTest::TearDown();
    }

    // Runs Main of a module whose text uses S for the schema; the printed lines.
    std::string run(const QString &source) {
        QString text = source;
        text.replace(QLatin1String("S."), db.schema() + QLatin1Char('.'));
        writeModule("ORA.MAC", text);
        shown.clear();
        KavCache->Clear(); // registration follows the settings of this run
        const bool ok = RunMacro(QStringLiteral("ORA"), QStringLiteral("Main"));
        EXPECT_TRUE(ok) << logLines.join('\n').toStdString() << shown.join('\n').toStdString();
        return shown.join(QString()).trimmed().toStdString();
    }

    testdb::TestDatabase db;
    TDM dm;
};
