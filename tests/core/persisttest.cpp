// Window-layout store: user scope over system scope, placement, grid columns, fonts, bands and
// the small values, and what the headless run leaves alone.
#include "coretest.h"

#include "core/coolbar.h"
#include "core/persist.h"

#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QScreen>
#include <QSettings>
#include <QStandardItemModel>
#include <QTableView>

#include <sys/stat.h>

namespace {

class PersistTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir + "user");
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, dir + "system");
    }
    QSettings systemScope() const {
        return QSettings(QSettings::NativeFormat, QSettings::SystemScope, "Veltrona", "Tarvoltine");
    }
    bool anyStoreFile() const {
        return QFileInfo::exists(dir + "user/Veltrona/Tarvoltine.conf") ||
               QFileInfo::exists(dir + "system/Veltrona/Tarvoltine.conf");
    }
};

std::unique_ptr<QTableView> gridOf(const QStringList &fields, QStandardItemModel &model) {
    model.setColumnCount(int(fields.size()));
    for (int i = 0; i < fields.size(); ++i)
        model.setHeaderData(i, Qt::Horizontal, fields[i], TableViewLayoutGrid::FieldNameRole);
    auto view = std::make_unique<QTableView>();
    view->setModel(&model);
    return view;
}

QStringList order(LayoutGrid &g) {
    QStringList names;
    for (int i = 0; i < g.columnCount(); ++i)
        names << g.fieldName(i);
    return names;
}

TEST_F(PersistTest, HeadlessRunStoresAndRestoresNoWindowLayout) {
    HeadlessMode = true;
    QWidget form;
    QStandardItemModel model;
    auto view = gridOf({"A"}, model);
    TableViewLayoutGrid grid(view.get());
    SaveFormPlacement(&form, "frAllDoc");
    SaveGridLayout(grid, "frAllDoc");
    SavePanelSize(&form, "frAllDoc\\filter");
    EXPECT_FALSE(anyStoreFile());

    SaveAutoRefresh(true, 30, "frAllDoc\\AutoRefr");
    SaveLayoutFlag(true, "MainForm", "IsLog");
    PrinterEscCode = "1";
    SaveEscText("frmVclView");
    bool on = false;
    int period = 0;
    LoadAutoRefresh(on, period, "frAllDoc\\AutoRefr");
    EXPECT_TRUE(on);
    EXPECT_EQ(period, 30);
    EXPECT_TRUE(LoadLayoutFlag("MainForm", "IsLog"));

    // A placement stored by an interactive run is not applied either.
    HeadlessMode = false;
    form.setGeometry(10, 20, 300, 200);
    SaveFormPlacement(&form, "frGate");
    form.setGeometry(50, 60, 400, 250);
    HeadlessMode = true;
    LoadFormPlacement(&form, "frGate");
    EXPECT_EQ(form.geometry(), QRect(50, 60, 400, 250));
}

TEST_F(PersistTest, MachineWideLayoutServesUntilTheUserSavesOwn) {
    {
        QSettings sys = systemScope();
        sys.setValue("2.1/MainForm/IsDocs", 1);
    }
    EXPECT_TRUE(LoadLayoutFlag("MainForm", "IsDocs"));
    SaveLayoutFlag(false, "MainForm", "IsDocs");
    EXPECT_FALSE(LoadLayoutFlag("MainForm", "IsDocs"));
    EXPECT_FALSE(LoadLayoutFlag("Nowhere", "IsDocs"));
}

TEST_F(PersistTest, PlacementKeepsNormalBoundsAndState) {
    QMainWindow form;
    form.setGeometry(40, 50, 320, 240);
    form.show();
    form.setWindowState(Qt::WindowMaximized);
    SaveFormPlacement(&form, "frForm");
    QSettings user(QSettings::NativeFormat, QSettings::UserScope, "Veltrona", "Tarvoltine");
    EXPECT_EQ(user.value("2.1/frForm/FormState").toInt(), 2);
    EXPECT_EQ(user.value("2.1/frForm/FormWidth").toInt(), 320);

    QMainWindow again;
    again.setGeometry(0, 0, 100, 100);
    LoadFormPlacement(&again, "frForm");
    EXPECT_TRUE(again.windowState() & Qt::WindowMaximized);
    again.setWindowState(Qt::WindowNoState);
    EXPECT_EQ(again.geometry().size(), QSize(320, 240));

    // A top beyond the work area: default position, restored size and state.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    user.setValue("2.1/frForm/FormTop", area.height());
    user.setValue("2.1/frForm/FormState", 0);
    user.sync();
    QWidget third;
    third.setGeometry(7, 9, 100, 100);
    LoadFormPlacement(&third, "frForm");
    EXPECT_EQ(third.geometry(), QRect(7, 9, 320, 240));

    // No state: bounds restored, then centred.
    user.setValue("2.1/frForm/FormTop", 5);
    user.remove("2.1/frForm/FormState");
    user.sync();
    QWidget fourth;
    LoadFormPlacement(&fourth, "frForm");
    EXPECT_EQ(fourth.size(), QSize(320, 240));
    EXPECT_LE((fourth.geometry().center() - area.center()).manhattanLength(), 2);

    // Stored on a larger screen: the window comes back inside the work area.
    user.setValue("2.1/frForm/FormTop", 5);
    user.setValue("2.1/frForm/FormLeft", -400);
    user.setValue("2.1/frForm/FormWidth", area.width() + 500);
    user.setValue("2.1/frForm/FormState", 0);
    user.sync();
    QWidget fifth;
    LoadFormPlacement(&fifth, "frForm");
    EXPECT_TRUE(area.contains(fifth.geometry()))
        << fifth.geometry().x() << " " << fifth.geometry().width();
}

// Whatever was stored or built, a window opens inside the screen's available area, frame
// included: a placement from a larger screen, one beyond the bottom right corner, and a window
// built larger than this screen with nothing stored.
TEST_F(PersistTest, WindowsOpenInsideTheAvailableScreen) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QSettings user(QSettings::NativeFormat, QSettings::UserScope, "Veltrona", "Tarvoltine");
    const struct {
        const char *key;
        int left, top, width, height;
    } stored[] = {
        {"frAllDoc", -300, -200, area.width() * 2, area.height() * 2},
        {"frVisDoc", area.width() - 50, area.height() - 60, 400, 300},
        {"frBP", 100, 100, 300, area.height() + 10},
    };
    for (const auto &c : stored) {
        const QString k = QStringLiteral("2.1/") + c.key;
        user.setValue(k + "/FormLeft", c.left);
        user.setValue(k + "/FormTop", c.top);
        user.setValue(k + "/FormWidth", c.width);
        user.setValue(k + "/FormHeight", c.height);
        user.setValue(k + "/FormState", 0);
    }
    user.sync();
    auto inside = [&](QWidget &w, const char *key) {
        LoadFormPlacement(&w, key);
        w.show();
        EXPECT_TRUE(area.contains(w.frameGeometry()))
            << key << " " << w.frameGeometry().x() << "," << w.frameGeometry().y() << " "
            << w.frameGeometry().width() << "x" << w.frameGeometry().height();
        EXPECT_GT(w.width(), 100) << key;
    };
    for (const auto &c : stored) {
        QWidget w;
        inside(w, c.key);
    }
    // Nothing stored: a window built larger than the screen shrinks into it.
    QWidget wide;
    wide.resize(area.width() + 300, area.height() + 200);
    inside(wide, "frGate");
    // Nothing stored and it fits: not left to the window system, whose cascade goes below the
    // screen's edge, but put in the middle of the area.
    QWidget small;
    small.resize(320, 200);
    inside(small, "frmPlug");
    EXPECT_EQ(small.size(), QSize(320, 200));
    // (within a title bar and borders, which the window system may or may not draw)
    EXPECT_LE((small.geometry().center() - area.center()).manhattanLength(), 40);
}

// A window shown, closed and opened again many times stays where it was, frame and all.
TEST_F(PersistTest, ReopenedWindowComesBackWhereItWas) {
    QRect where;
    for (int round = 0; round < 3; ++round) {
        QWidget form;
        form.setGeometry(60, 80, 300, 200);
        LoadFormPlacement(&form, "frNSIGrd\\3");
        form.show();
        if (round == 0)
            where = form.geometry();
        EXPECT_EQ(form.geometry(), where) << "round " << round;
        SaveFormPlacement(&form, "frNSIGrd\\3");
    }
    // Saving an unchanged placement leaves the file alone (a write puts a new file in place).
    const auto inode = [this] {
        struct stat st {};
        ::stat(QFile::encodeName(dir + "user/Veltrona/Tarvoltine.conf").constData(), &st);
        return st.st_ino;
    };
    const auto before = inode();
    QWidget form;
    LoadFormPlacement(&form, "frNSIGrd\\3");
    form.show();
    SaveFormPlacement(&form, "frNSIGrd\\3");
    EXPECT_EQ(inode(), before);
    form.resize(310, 200);
    SaveFormPlacement(&form, "frNSIGrd\\3");
    EXPECT_NE(inode(), before);
}

TEST_F(PersistTest, GridColumnsComeBackInStoredOrderWithNewOnesAfter) {
    QStandardItemModel model;
    auto view = gridOf({"A", "B", "C"}, model);
    TableViewLayoutGrid grid(view.get());
    grid.setWidth(0, 71);
    grid.setWidth(1, 72);
    grid.setWidth(2, 73);
    grid.setColor(1, 0x0000FF);
    LayoutFont bold = grid.defaultFont();
    bold.font.setBold(true);
    bold.font.setUnderline(true);
    grid.setFont(2, bold);
    SaveGridLayout(grid, "frVisDoc");
    EXPECT_FALSE(QSettings(QSettings::NativeFormat, QSettings::UserScope, "Veltrona", "Tarvoltine")
                     .childGroups()
                     .isEmpty());

    QStandardItemModel model2;
    auto view2 = gridOf({"N", "C", "A", "B"}, model2);
    TableViewLayoutGrid grid2(view2.get());
    LoadGridLayout(grid2, "frVisDoc");
    EXPECT_EQ(order(grid2), QStringList({"A", "B", "C", "N"}));
    EXPECT_EQ(grid2.width(0), 71);
    EXPECT_EQ(grid2.width(2), 73);
    EXPECT_EQ(grid2.color(1), 0x0000FFu);
    EXPECT_EQ(grid2.color(3), clWindow); // no stored colour
    EXPECT_EQ(FontStyleDigits(grid2.font(2).font), 13);
    EXPECT_EQ(FontStyleDigits(grid2.font(0).font), 0);
}

TEST_F(PersistTest, FontStyleDigits) {
    struct Case {
        bool b, i, u, s;
        int digits;
    };
    for (const Case &c : {Case{true, false, false, false, 1}, Case{true, false, true, false, 13},
                          Case{false, true, false, true, 24}, Case{true, true, true, true, 1234},
                          Case{false, false, false, false, 0}}) {
        QFont f;
        f.setBold(c.b);
        f.setItalic(c.i);
        f.setUnderline(c.u);
        f.setStrikeOut(c.s);
        EXPECT_EQ(FontStyleDigits(f), c.digits);
        QFont back;
        back.setItalic(true);
        ApplyFontStyleDigits(back, c.digits);
        EXPECT_EQ(FontStyleDigits(back), c.digits);
    }
    QFont f;
    ApplyFontStyleDigits(f, 31);
    EXPECT_TRUE(f.bold() && f.underline() && !f.italic());

    LayoutFont font;
    font.font.setFamily("Sans");
    font.font.setPointSize(11);
    font.color = 0x00FF00;
    SaveFont(font, LayoutRoot + "frLog\\F_X");
    LayoutFont loaded;
    EXPECT_TRUE(LoadFont(loaded, LayoutRoot + "frLog\\F_X"));
    EXPECT_EQ(loaded.font.pointSize(), 11);
    EXPECT_EQ(loaded.color, 0x00FF00u);
    LayoutFont untouched = loaded;
    EXPECT_FALSE(LoadFont(untouched, LayoutRoot + "frLog\\F_Missing"));
    EXPECT_TRUE(untouched == loaded);
}

TEST_F(PersistTest, SmallValuesAndTheirFailedReads) {
    PrinterEscCode = "27";
    PrinterEscText = "\\x1B@";
    SaveEscText("frmVclView");
    PrinterEscCode.clear();
    PrinterEscText.clear();
    LoadEscText("frmVclView");
    EXPECT_EQ(PrinterEscCode, "27");
    EXPECT_EQ(PrinterEscText, "\\x1B@");

    QSettings user(QSettings::NativeFormat, QSettings::UserScope, "Veltrona", "Tarvoltine");
    user.setValue("2.1/frGate/AutoRefr/AutoRefrFlag", 1);
    user.sync();
    bool on = true;
    int period = 77;
    LoadAutoRefresh(on, period, "frGate\\AutoRefr");
    EXPECT_FALSE(on);
    EXPECT_EQ(period, 77);

    QWidget panel;
    panel.resize(10, 10);
    SavePanelSize(&panel, "frForm\\filter");
    panel.resize(250, 120);
    SavePanelSize(&panel, "frForm\\filter");
    panel.resize(1, 1);
    LoadPanelSize(&panel, "frForm\\filter");
    EXPECT_EQ(panel.size(), QSize(250, 120));
}

TCoolBar *barWith(QWidget &host, const QStringList &names) {
    auto *bar = new TCoolBar(&host);
    for (const QString &n : names) {
        auto *w = new QLabel(n);
        w->setObjectName(n);
        bar->addBand(w);
    }
    return bar;
}

TEST_F(PersistTest, CoolBandsComeBackOnlyWhenTheVisibleBandsMatch) {
    QWidget host;
    TCoolBar *bar = barWith(host, {"ToolBar1", "Panel1"});
    TCoolBar::Band b = bar->band(1);
    b.breakBefore = true;
    b.width = 150;
    bar->setBand(1, b);
    SaveCoolBands(bar, "frLog\\CoolBar");

    // The same bands in another order: the stored order comes back.
    QWidget host2;
    TCoolBar *bar2 = barWith(host2, {"Panel1", "ToolBar1"});
    LoadCoolBands(bar2, "frLog\\CoolBar");
    EXPECT_EQ(bar2->band(0).control->objectName(), "ToolBar1");
    EXPECT_EQ(bar2->band(1).control->objectName(), "Panel1");
    EXPECT_TRUE(bar2->band(1).breakBefore);
    EXPECT_EQ(bar2->band(1).width, 150);

    // Another set of visible bands: nothing is restored.
    QWidget host3;
    TCoolBar *bar3 = barWith(host3, {"Panel1", "Other"});
    LoadCoolBands(bar3, "frLog\\CoolBar");
    EXPECT_EQ(bar3->band(0).control->objectName(), "Panel1");
    EXPECT_FALSE(bar3->band(1).breakBefore);

    // A stored name that is part of a visible name counts as present; a stored band whose
    // control is gone is skipped.
    QWidget host4;
    TCoolBar *bar4 = barWith(host4, {"ToolBar10", "Panel1"});
    LoadCoolBands(bar4, "frLog\\CoolBar");
    EXPECT_EQ(bar4->band(0).control->objectName(), "ToolBar10");
    EXPECT_TRUE(bar4->band(1).breakBefore);

    HeadlessMode = true;
    QWidget host5;
    TCoolBar *bar5 = barWith(host5, {"Panel1", "ToolBar1"});
    LoadCoolBands(bar5, "frLog\\CoolBar");
    EXPECT_EQ(bar5->band(0).control->objectName(), "Panel1");
}

} // namespace
