// The printer escape-sequence book of a new installation behind the output viewer's "..." button:
// a clerk picks a sequence in the book's own list, with the rights the installer gave; a user
// without the book's read right is told so.
#include "references/frnsigrd.h"
#include "references/references.h"

#include "core/core.h"
#include "db/dataset.h"
#include "forms/forms.h"
#include "macro/frvclview.h"
#include "macro/macro.h"
#include "server/server.h"
#include "testdb.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

TEST(EscapeBook, WhoeverPrintsFromTheViewerChoosesTheSequenceOrIsToldWhyNot) {
    testdb::TestDatabase database;
    TDM dm;
    QTemporaryDir dir, layouts;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, layouts.path());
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
    QStringList boxes;
    forms::SetBoxHook([&boxes](const QString &text, const QString &caption, int) {
        boxes << caption + '|' + text;
        return int(forms::AnswerOk);
    });
    const bool headless = HeadlessMode;
    HeadlessMode = false;
    PLAINPRINT = true;
    PrinterEscCode = QStringLiteral("NORMAL");
    PrinterEscText = QStringLiteral("<ESC>@<18>");
    const QString output = dir.filePath(QStringLiteral("out.txt"));
    QFile(output).open(QIODevice::WriteOnly);
    const auto logIn = [](const QString &user) {
        CurrentUserId = user;
        DM->OSMain.context().userId = user;
    };

    // The clerk, as every user who prints from the viewer, holds the book's read right: the
    // book's list opens on the current code and he picks the row above it.
    logIn(QStringLiteral("oper"));
    ShowOutputFile(output);
    auto *viewer = qobject_cast<TfrmVclView *>(CurrentOutputViewer());
    ASSERT_NE(viewer, nullptr);
    QString shownOn;
    QTimer::singleShot(0, [&shownOn] {
        auto *grid = qobject_cast<TfrmNSIGrd *>(QApplication::activeModalWidget());
        ASSERT_NE(grid, nullptr) << "the book's list did not open";
        shownOn = grid->Spr->DataSet().value(QStringLiteral("KOD")).toString();
        QTest::keyClick(grid->FGrid1->dbGrid(), Qt::Key_Up);
        QTest::keyClick(grid->FGrid1->dbGrid(), Qt::Key_Return);
    });
    QTest::mouseClick(viewer->Button5, Qt::LeftButton);
    EXPECT_EQ(shownOn, QStringLiteral("NORMAL"));
    EXPECT_EQ(viewer->edEsc->text(), QStringLiteral("CONDENSED"));
    EXPECT_EQ(PrinterEscText, QStringLiteral("<ESC>@<15>"));
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join('\n').toStdString();

    // The security officer holds no right of the staff: the button says why nothing opens.
    logIn(QStringLiteral("security"));
    QTest::mouseClick(viewer->Button5, Qt::LeftButton);
    EXPECT_EQ(boxes, QStringList{QStringLiteral(
                         "Предупреждение|Нет права на просмотр справочника «Esc-последовательности "
                         "принтера»: выбрать Esc-последовательность нельзя, обратитесь к "
                         "администратору")});
    EXPECT_EQ(viewer->edEsc->text(), QStringLiteral("CONDENSED"));

    viewer->close();
    forms::SetBoxHook({});
    logIn(QString());
    HeadlessMode = headless;
    PLAINPRINT = false;
    PrinterEscCode.clear();
    PrinterEscText.clear();
    macroLinks() = MacroLinks{};
    ResetAllSpr();
    DM->OSMain.rollback();
    DM->OSMain.close();
}
