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

TEST(EscapeBook, NewInstallationOffersItsSequencesToTheViewer) {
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

    // The hook stands for the book's window, which opens the book's rows, is positioned on the
    // current code and leaves the chosen row current.
    QVariant positionedOn;
    SetSprChooser([&](const QString &keys, const QVariant &values, PSpr *spr) {
        EXPECT_EQ(keys, QStringLiteral("KOD"));
        positionedOn = values;
        if (!spr->DataSet().isOpen())
            spr->DataSet().open();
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
