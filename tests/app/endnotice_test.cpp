// The installed program at a display of the test's own, as its user sees it: disconnected by
// another program, it shows why in its notice window, on the screen with its text painted, as
// its last window, whatever its user had open, and then ends. The X server's own list of windows
// says what is on the screen.
#include "db/dialect.h"
#include "db/query.h"
#include "db/session.h"
#include "demoinstall.h"
#include "xscreen.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <tuple>
#include <vector>

namespace {

using namespace demoinstall;

// What the user has open when the program is disconnected: the keys that open it, each typed
// into the window of its title once that window is the active one ("" the main window), and the
// title of the window that then stands.
struct Opened {
    const char *name;
    std::vector<std::pair<const char *, const char *>> steps; // {window title, keys}
    const char *standing;                                     // the title of what stands at last
};

const char *const MainTitle = "";

void PrintTo(const Opened &opened, std::ostream *out) {
    *out << opened.name;
}

class EndNotice : public DemoInstallation<1>,
                  public ::testing::WithParamInterface<std::tuple<Opened, QSize>> {
protected:
    // The workstation's lock on F8, as the administrator sets the main window's hot keys in
    // «Параметры системного меню».
    static void SetUpTestSuite() {
        DemoInstallation<1>::SetUpTestSuite();
        db::Session s;
        s.open(installed->database, installed->schema);
        db::Transaction tr(s);
        db::Query q(s, QStringLiteral("insert into %1.NMKEY (ID_NMKEY, CODE, TEXT, ID_SKEY, "
                                      "ISTOOLBAR) select coalesce(max(ID_NMKEY), 0) + 1000, 100, "
                                      "'mmBlock', (select ID_SKEY from %1.SKEY where CODE = 119), "
                                      "0 from %1.NMKEY")
                           .arg(s.schema()));
        q.execute();
        tr.commit();
    }
};

// The administrator's program at the display (the small screen and the large one), signed on by
// the batch values, with a window of his open; another program disconnects it. Before it ends its
// notice «Завершение работы» stands on the screen, painted, the program's only window left; the
// program then ends with 0 and its log says who ended it.
TEST_P(EndNotice, ADisconnectedProgramShowsWhyOnTheScreenBeforeItEnds) {
    XScreen screen;
    QString why;
    if (!screen.start(&why, std::get<QSize>(GetParam()))) {
        if (XScreen::missing() && qgetenv("CI") != "true")
            GTEST_SKIP() << why.toStdString();
        FAIL() << why.toStdString();
    }

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), screen.display());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("TARVOLTINE_HOME"), installDir());
    env.insert(QStringLiteral("TARV_PASSWORD"), Password);
    env.insert(QStringLiteral("TARV_KEY_PASSWORD"), Password);
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(
        QCoreApplication::applicationDirPath() + QStringLiteral("/tarvoltine"),
        {"/B", "/L", "admin", "/U", testdb::demoKeyId(*installed, QStringLiteral("admin"))});
    ASSERT_TRUE(program.waitForStarted(60000));
    const qint64 pid = program.processId();
    struct Stop {
        QProcess &p;
        ~Stop() {
            if (p.state() != QProcess::NotRunning) {
                p.kill();
                p.waitForFinished(30000);
            }
        }
    } stop{program};

    db::Session s;
    s.open(installed->database, installed->schema);
    db::SessionInfo target;
    target.sid = QString::number(pid);
    target.reason = QStringLiteral("пользователь security отключил программу с машины тестовой");
    QString main;
    QDeadlineTimer started(180000);
    while (!started.hasExpired() && program.state() == QProcess::Running) {
        db::Query q(s, QStringLiteral("select SERIAL from %1.WORKUSERS where SID = :P and "
                                      "ENDREASON is null")
                           .arg(s.schema()));
        q.bind(QStringLiteral("P"), pid);
        q.execute();
        if (q.next())
            target.serial = q.field(0).toString();
        s.rollback();
        for (const QString &t : screen.shownTitles())
            if (t.startsWith(QStringLiteral("Tarvoltine")))
                main = t;
        if (!target.serial.isEmpty() && !main.isEmpty() && screen.activeIs(main))
            break;
        QThread::msleep(100);
    }
    ASSERT_FALSE(target.serial.isEmpty()) << "the program keeps no row among the programs at work\n"
                                          << program.readAll().toStdString();
    ASSERT_TRUE(!main.isEmpty() && screen.activeIs(main))
        << "the program's main window is not the active one; shown: "
        << screen.shownTitles().join(", ").toStdString()
        << "; held by the server: " << screen.titles().join(", ").toStdString()
        << "\nthe program wrote: " << program.readAll().toStdString();

    const Opened &opened = std::get<Opened>(GetParam());
    // The active window's whole title when it ends with the text ("" the main window).
    const auto active = [&](const char *end) {
        return screen.activeEndingWith(*end ? QString::fromUtf8(end) : main);
    };
    for (const auto &[window, keys] : opened.steps) {
        QString title;
        ASSERT_TRUE(waitFor([&] { return !(title = active(window)).isEmpty(); }, 120000))
            << "«" << window << "» is not the active window; shown: "
            << screen.shownTitles().join(", ").toStdString();
        ASSERT_TRUE(screen.type(title, QString::fromLatin1(keys))) << keys << " into " << window;
    }
    ASSERT_TRUE(waitFor([&] { return !active(opened.standing).isEmpty(); }, 120000))
        << "«" << opened.standing
        << "» does not stand; shown: " << screen.shownTitles().join(", ").toStdString();
    {
        db::Transaction tr(s);
        ASSERT_TRUE(s.dialect().disconnectSession(s, target));
        tr.commit();
    }

    // What the screen shows until the program has ended.
    const QString notice = QStringLiteral("Завершение работы");
    bool noticeShown = false, noticeAlone = false;
    int noticeColours = 0;
    QStringList lastSeen, withNotice;
    QDeadlineTimer ended(120000);
    while (program.state() == QProcess::Running && !ended.hasExpired()) {
        const QStringList shown = screen.shownTitles();
        if (shown.contains(notice)) {
            noticeShown = true;
            noticeAlone = noticeAlone || shown == QStringList{notice};
            withNotice = shown;
            noticeColours = std::max(noticeColours, screen.colours(notice));
        }
        if (!shown.isEmpty())
            lastSeen = shown;
        program.waitForFinished(50);
    }
    ASSERT_EQ(program.state(), QProcess::NotRunning) << "the program went on";
    EXPECT_TRUE(noticeShown) << "no notice on the screen; last seen: "
                             << lastSeen.join(", ").toStdString();
    EXPECT_TRUE(noticeAlone) << "the notice was never the program's last window: "
                             << withNotice.join(", ").toStdString();
    EXPECT_GT(noticeColours, 2) << "the notice's text was not painted";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAll().toStdString();
    EXPECT_TRUE(
        anyContains(logLines(installDir() + QStringLiteral("/Logs")),
                    QStringLiteral("Работа программы завершена по требованию: ") + target.reason));
}

INSTANTIATE_TEST_SUITE_P(
    WhatIsOpen, EndNotice,
    ::testing::Combine(
        ::testing::Values(Opened{"MainWindow", {}, MainTitle},
                          Opened{"Card",
                                 {{MainTitle, "{F2}"}, {"Платежные документы", "{Return}"}},
                                 "Платежный документ"},
                          Opened{"Question",
                                 {{MainTitle, "{F2}"},
                                  {"Платежные документы", "{Return}"},
                                  {"Платежный документ", "7{Escape}"}},
                                 "Сообщение"},
                          Opened{"LockDialog", {{MainTitle, "{F8}"}}, "Работа блокирована"}),
        ::testing::Values(QSize(1024, 768), QSize(1600, 1000))),
    [](const auto &info) {
        const QSize size = std::get<QSize>(info.param);
        return std::string(std::get<Opened>(info.param).name) + "_" + std::to_string(size.width()) +
               "x" + std::to_string(size.height());
    });

} // namespace
