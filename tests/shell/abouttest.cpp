// About window: the version texts from the build and the library version label.
#include "coretest.h"

#include "shell/frabout.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTimer>

namespace {

TEST(AboutTest, ShowsTheVersionTexts) {
    ProductName = ProductVersion = LegalTrademarks = LegalCopyright = QString();
    {
        TfrmAbout empty;
        EXPECT_EQ(empty.LbProductVersion->text(), "Версия ");
        EXPECT_TRUE(empty.LbProductName->text().isEmpty());
    }
    ReadVersionInfo();
    EXPECT_EQ(ProductVersion, TARV_VERSION);
    EXPECT_FALSE(LegalTrademarks.isEmpty());

    FRNABS = true;
    FrnAbsVersionText = [] { return QStringLiteral("FrnAbs 3.2"); };
    TfrmAbout about;
    EXPECT_EQ(about.windowTitle(), "Tarvoltine");
    EXPECT_EQ(about.width(), 418);
    // the window is as tall as its texts and button: no empty band above the button
    EXPECT_LT(about.height(), 300);
    about.layout()->activate();
    EXPECT_LE(about.btOk->geometry().top() - about.LbLegalCopyright->geometry().bottom(), 40);
    EXPECT_EQ(about.LbProductVersion->text(), "Версия " + ProductVersion);
    EXPECT_EQ(about.LbLegalTrademarks->text(), LegalTrademarks);
    EXPECT_EQ(about.LbLegalCopyright->text(), LegalCopyright);
    EXPECT_EQ(about.lbFrnAbsVersion->text(), "FrnAbs 3.2");
    EXPECT_EQ(about.btOk->text(), "&Продолжить");
    FRNABS = false;
    TfrmAbout without;
    EXPECT_TRUE(without.lbFrnAbsVersion->text().isEmpty());
    FrnAbsVersionText = nullptr;
}

// The about box is shown modally and ShowAbout returns once its button closes it.
TEST(AboutTest, ShowAboutShowsTheBoxAndReturnsWhenClosed) {
    int shown = 0;
    QTimer::singleShot(50, [&shown] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *about = qobject_cast<TfrmAbout *>(w);
            if (about && about->isVisible() && about->isModal()) {
                ++shown;
                about->btOk->click();
            }
        }
    });
    ShowAbout();
    EXPECT_EQ(shown, 1);
    for (QWidget *w : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<TfrmAbout *>(w) && w->isVisible());
}

} // namespace
