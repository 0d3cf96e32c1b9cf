// The installed program at a display of the test's own, as its user sees it: disconnected by
// another program, it shows why in its notice window, on the screen with its text painted, as
// its last window, and then ends. The X server's own list of windows says what is on the screen.
#include "db/dialect.h"
#include "db/query.h"
#include "db/session.h"
#include "demoinstall.h"
#include "owndisplay.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QSet>
#include <QThread>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

namespace {

using namespace demoinstall;

// A window of a program as the X server holds it.
struct ShownWindow {
    xcb_window_t id = XCB_NONE;
    QString title;
    bool viewable = false;
};

// A connection to the display that reads its windows, their titles and owning processes.
class Screen {
public:
    explicit Screen(const QString &display)
        : c_(xcb_connect(display.toLatin1().constData(), nullptr)) {
        if (xcb_connection_has_error(c_))
            return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        pidAtom_ = atom("_NET_WM_PID");
        nameAtom_ = atom("_NET_WM_NAME");
        utf8Atom_ = atom("UTF8_STRING");
    }
    ~Screen() { xcb_disconnect(c_); }
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;

    bool connected() const { return root_ != XCB_NONE; }

    // The windows of the process, at any depth below the root (the window manager puts each in
    // a frame of its own).
    QList<ShownWindow> windowsOf(qint64 pid) {
        QList<ShownWindow> found;
        walk(root_, pid, found);
        return found;
    }

    // How many colours the window's picture holds: one for a window with nothing painted in it.
    int colours(xcb_window_t w) {
        xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
        if (!g)
            return 0;
        const uint16_t width = g->width, height = g->height;
        std::free(g);
        xcb_get_image_reply_t *image = xcb_get_image_reply(
            c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, width, height, ~0u), nullptr);
        if (!image)
            return 0;
        QSet<uint32_t> seen;
        const int length = xcb_get_image_data_length(image) / 4;
        const uint8_t *data = xcb_get_image_data(image);
        for (int i = 0; i < length; ++i) {
            uint32_t pixel;
            std::memcpy(&pixel, data + 4 * i, 4);
            seen.insert(pixel & 0xFFFFFF);
        }
        std::free(image);
        return int(seen.size());
    }

private:
    xcb_atom_t atom(const char *name) {
        xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_NONE;
        std::free(r);
        return a;
    }
    QByteArray property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
        xcb_get_property_reply_t *r =
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, name, type, 0, 1024), nullptr);
        QByteArray value;
        if (r)
            value = QByteArray(static_cast<const char *>(xcb_get_property_value(r)),
                               xcb_get_property_value_length(r));
        std::free(r);
        return value;
    }
    void walk(xcb_window_t parent, qint64 pid, QList<ShownWindow> &found) {
        xcb_query_tree_reply_t *tree =
            xcb_query_tree_reply(c_, xcb_query_tree(c_, parent), nullptr);
        if (!tree)
            return;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        const int count = xcb_query_tree_children_length(tree);
        for (int i = 0; i < count; ++i) {
            const xcb_window_t w = children[i];
            const QByteArray owner = property(w, pidAtom_, XCB_ATOM_CARDINAL);
            uint32_t ownerPid = 0;
            if (owner.size() >= 4)
                std::memcpy(&ownerPid, owner.constData(), 4);
            if (ownerPid == uint32_t(pid)) {
                xcb_get_window_attributes_reply_t *a =
                    xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
                found.append({w, QString::fromUtf8(property(w, nameAtom_, utf8Atom_)),
                              a && a->map_state == XCB_MAP_STATE_VIEWABLE});
                std::free(a);
            }
            walk(w, pid, found);
        }
        std::free(tree);
    }

    xcb_connection_t *c_;
    xcb_window_t root_ = XCB_NONE;
    xcb_atom_t pidAtom_ = XCB_NONE, nameAtom_ = XCB_NONE, utf8Atom_ = XCB_NONE;
};

class EndNotice : public DemoInstallation<0> {};

// The administrator's program at the display, signed on by the batch values; another program
// disconnects it. Before it ends its notice «Завершение работы» stands on the screen, painted,
// the program's only window left; the program then ends with 0 and its log says who ended it.
TEST_F(EndNotice, ADisconnectedProgramShowsWhyOnTheScreenBeforeItEnds) {
    OwnDisplay display;
    if (!display.missing.isEmpty()) {
        if (qgetenv("CI") == "true")
            FAIL() << display.missing.toStdString();
        GTEST_SKIP() << display.missing.toStdString();
    }
    ASSERT_TRUE(display.failure.isEmpty()) << display.failure.toStdString();
    Screen screen(display.name);
    ASSERT_TRUE(screen.connected()) << display.name.toStdString();

    QProcess program;
    QProcessEnvironment env = display.environment();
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
    const auto viewable = [&] {
        QList<ShownWindow> shown;
        for (const ShownWindow &w : screen.windowsOf(pid))
            if (w.viewable)
                shown << w;
        return shown;
    };
    const auto titles = [](const QList<ShownWindow> &windows) {
        QStringList t;
        for (const ShownWindow &w : windows)
            t << w.title;
        return t.join(QStringLiteral(", ")).toStdString();
    };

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
        if (!target.serial.isEmpty() && !viewable().isEmpty())
            break;
        QThread::msleep(100);
    }
    ASSERT_FALSE(target.serial.isEmpty()) << "the program keeps no row among the programs at work\n"
                                          << program.readAll().toStdString();
    ASSERT_FALSE(viewable().isEmpty()) << "the program shows no window";
    {
        db::Transaction tr(s);
        ASSERT_TRUE(s.dialect().disconnectSession(s, target));
        tr.commit();
    }

    // What the screen shows until the program has ended.
    bool noticeShown = false, noticeAlone = false;
    int noticeColours = 0;
    QString lastSeen;
    QDeadlineTimer ended(120000);
    while (program.state() == QProcess::Running && !ended.hasExpired()) {
        const QList<ShownWindow> shown = viewable();
        for (const ShownWindow &w : shown) {
            if (w.title != QStringLiteral("Завершение работы"))
                continue;
            noticeShown = true;
            noticeAlone = noticeAlone || shown.size() == 1;
            noticeColours = std::max(noticeColours, screen.colours(w.id));
        }
        lastSeen = QString::fromStdString(titles(shown));
        program.waitForFinished(50);
    }
    ASSERT_EQ(program.state(), QProcess::NotRunning) << "the program went on";
    EXPECT_TRUE(noticeShown) << "no notice on the screen; last seen: " << lastSeen.toStdString();
    EXPECT_TRUE(noticeAlone) << "the notice was never the program's last window";
    EXPECT_GT(noticeColours, 2) << "the notice's text was not painted";
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAll().toStdString();
    EXPECT_TRUE(
        anyContains(logLines(installDir() + QStringLiteral("/Logs")),
                    QStringLiteral("Работа программы завершена по требованию: ") + target.reason));
}

} // namespace
