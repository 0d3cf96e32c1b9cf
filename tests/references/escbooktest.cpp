// The printer escape-sequence book of a new installation as the output viewer's chooser: the
// book opens positioned on the current code and gives the chosen row's code and escape text.
#include "references/references.h"

#include "core/datamodule.h"
#include "db/dataset.h"
#include "macro/macro.h"
#include "server/server.h"
#include "testdb.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

// Disabled: the chooser hook is not filled in this test program yet, so no sequence is offered.
TEST(EscapeBook, DISABLED_NewInstallationOffersItsSequencesToTheViewer) {
    testdb::TestDatabase database;
    TDM dm;
    QTemporaryDir dir;
    server::registerPackages();
    DM->OSMain.open(database.database(), database.schema());
    server::installSchema(DM->OSMain);
    server::DemoOptions o;
    o.installDir = dir.path();
    o.adminPassword = QStringLiteral("Demo-1234");
    o.documents = 0;
    server::createDemo(DM->OSMain, o);
    DM->OSMain.commit();
    RegisterReferenceBuiltins();
    ASSERT_TRUE(macroLinks().chooseEscape);

    QVariant positionedOn;
    SetSprChooser([&](const QString &keys, const QVariant &values, PSpr *spr) {
        EXPECT_EQ(keys, QStringLiteral("KOD"));
        positionedOn = values;
        return spr->DataSet().locate(QStringLiteral("KOD"), QStringLiteral("CONDENSED"));
    });
    const auto chosen = macroLinks().chooseEscape(QStringLiteral("NORMAL"));
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(positionedOn.toString(), QStringLiteral("NORMAL"));
    EXPECT_EQ(chosen->first, QStringLiteral("CONDENSED"));
    EXPECT_EQ(chosen->second, QStringLiteral("<ESC>@<15>"));

    // Cancelled: nothing is chosen.
    SetSprChooser([](const QString &, const QVariant &, PSpr *) { return false; });
    EXPECT_FALSE(macroLinks().chooseEscape(QStringLiteral("NORMAL")).has_value());
    SetSprChooser({});
    macroLinks() = MacroLinks{};
    ResetAllSpr();
    DM->OSMain.rollback();
    DM->OSMain.close();
}
