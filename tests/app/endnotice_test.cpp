// The installed program at a display of the test's own, as its user sees it: disconnected by
// another program, it shows why in its notice window, on the screen with its text painted, as
// its last window, and then ends. The X server's own list of windows says what is on the screen.
#include "db/dialect.h"
#include "db/query.h"
#include "db/session.h"
#include "demoinstall.h"
#include "xscreen.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

namespace {

using namespace demoinstall;

class EndNotice : public DemoInstallation<0> {};

// The administrator's program at the display, signed on by the batch values; another program
// disconnects it. Before it ends its notice «Завершение работы» stands on the screen, painted,
// the program's only window left; the program then ends with 0 and its log says who ended it.
TEST_F(EndNotice, ADisconnectedProgramShowsWhyOnTheScreenBeforeItEnds) {
    XScreen screen;
    QString why;
    if (!screen.start(&why)) {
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

    db::Session s;
    s.open(installed->database, installed->schema);
    db::SessionInfo target;
    target.sid = QString::number(pid);
    target.reason = QStringLiteral("пользователь security отключил программу с машины тестовой");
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
        if (!target.serial.isEmpty() && !screen.shownTitles().isEmpty())
            break;
        QThread::msleep(100);
    }
    ASSERT_FALSE(target.serial.isEmpty()) << "the program keeps no row among the programs at work\n"
                                          << program.readAll().toStdString();
    ASSERT_FALSE(screen.shownTitles().isEmpty()) << "the program shows no window";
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

} // namespace
