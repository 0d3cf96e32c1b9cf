// A display of the test's own: Xvfb and openbox started and stopped, the window list read and keys
// sent through the X protocol (xcb).
#include "xscreen.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <xcb/xcb.h>

namespace {

// Key symbols of the keys type() knows beside the Latin letters and digits, whose symbols are
// their characters.
xcb_keysym_t namedKey(const QString &name) {
    // Names are matched in their exact case. One that is not listed gives 0, which type() answers
    // with false.
    if (name == QLatin1String("Tab"))
        return 0xff09;
    if (name == QLatin1String("Return"))
        return 0xff0d;
    if (name == QLatin1String("Escape"))
        return 0xff1b;
    if (name == QLatin1String("Delete"))
        return 0xffff;
    static const QRegularExpression function(QStringLiteral("^F([1-9]|1[0-2])$"));
    // The symbols of the function keys follow each other from F1 at 0xffbe, so F5 gives 0xffbe + 5
    // - 1 = 0xffc2. The pattern stops at F12, and F13 falls through to 0.
    if (const auto m = function.match(name); m.hasMatch())
        return 0xffbe + m.captured(1).toUInt() - 1;
    return 0;
}

// Asks the process to end, gives it 5 s, then kills it. A process that was never started is
// NotRunning and costs no wait, so the destructor can call this after a start() that failed early.
void stop(QProcess &p) {
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(5000)) {
        p.kill();
        // Waits for the killed process too, so that the QProcess is not destroyed while its child
        // still runs.
        p.waitForFinished(5000);
    }
}

} // namespace

// One connection to the display with what was asked of it once: the root window and the atoms.
// titlesOf() creates and fills it; the methods here expect c to be connected. Kept out of the
// header, so that its users do not need xcb.
struct XScreen::Connection {
    xcb_connection_t *c = nullptr;
    xcb_window_t root = 0;
    // Atom numbers belong to one server, so they are asked for again with every new connection.
    xcb_atom_t netName = 0, utf8 = 0, active = 0;

    ~Connection() {
        if (c)
            xcb_disconnect(c);
    }
    // The 0 after the connection lets the server create a name it does not know yet, so this works
    // before openbox has used it. Gives 0 when no reply comes.
    xcb_atom_t atom(const char *name) {
        xcb_intern_atom_reply_t *r =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : 0;
        free(r);
        return a;
    }
    // Reads at most 1024 units of four bytes, that is 4096 bytes. A window already gone, a
    // property not set and one of another type all give an empty value.
    QByteArray property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
        xcb_get_property_reply_t *r =
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, name, type, 0, 1024), nullptr);
        QByteArray value;
        if (r)
            value = QByteArray(static_cast<const char *>(xcb_get_property_value(r)),
                               xcb_get_property_value_length(r));
        // Replies are allocated by xcb and freed by the caller; free() accepts the null of a
        // failed request.
        free(r);
        return value;
    }
    // Prefers the UTF-8 name and asks for the older WM_NAME only when that is empty. A window with
    // neither has an empty title.
    QString title(xcb_window_t w) {
        const QByteArray name = property(w, netName, utf8);
        return QString::fromUtf8(name.isEmpty() ? property(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING)
                                                : name);
    }
    // Every window under the root, depth first.
    void walk(xcb_window_t w, const std::function<void(xcb_window_t)> &visit) {
        // Each level is a request of its own, so a window can vanish between being listed and
        // being asked for its children. The null reply then ends that branch and the walk goes on
        // with the next sibling.
        xcb_query_tree_reply_t *r = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
        if (!r)
            return;
        const xcb_window_t *children = xcb_query_tree_children(r);
        for (int i = 0; i < xcb_query_tree_children_length(r); ++i) {
            visit(children[i]);
            walk(children[i], visit);
        }
        // children points into the reply, so it is freed only after the loop.
        free(r);
    }
    // The window manager keeps this property on the root window. Without a manager, or with a
    // value shorter than a window id, the result is 0.
    xcb_window_t activeWindow() {
        const QByteArray value = property(root, active, XCB_ATOM_WINDOW);
        xcb_window_t w = 0;
        if (value.size() >= int(sizeof w))
            memcpy(&w, value.constData(), sizeof w);
        return w;
    }
    bool viewable(xcb_window_t w) {
        xcb_get_window_attributes_reply_t *a =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
        // VIEWABLE means that the window and all its ancestors are mapped. A mapped window inside
        // an unmapped frame therefore does not count as shown.
        const bool shown = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
        return shown;
    }
    xcb_window_t windowTitled(const QString &title) {
        xcb_window_t found = 0;
        // walk() cannot be stopped, so the test of found keeps the first match when titles repeat,
        // and also spares the title requests for the windows after it.
        walk(root, [&](xcb_window_t w) {
            if (!found && this->title(w) == title)
                found = w;
        });
        return found;
    }
    // The key code and whether Shift is held for the symbol, {0, false} when none has it.
    std::pair<xcb_keycode_t, bool> keyOf(xcb_keysym_t symbol) {
        const xcb_setup_t *setup = xcb_get_setup(c);
        // Both ends count: key codes 8 to 255 make 248.
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t *r = xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, setup->min_keycode, uint8_t(count)), nullptr);
        std::pair<xcb_keycode_t, bool> key{0, false};
        if (!r)
            return key;
        const xcb_keysym_t *symbols = xcb_get_keyboard_mapping_keysyms(r);
        const int per = r->keysyms_per_keycode;
        // The table holds per symbols for each key code, the first without Shift, the second with
        // it; further columns are not looked at. With per 7 and codes from 8, a match at index 211
        // is k = 30, level 1: key code 38 with Shift. The lowest key code wins.
        for (int k = 0; k < count && key.first == 0; ++k)
            for (int level = 0; level < qMin(per, 2) && key.first == 0; ++level)
                if (symbols[k * per + level] == symbol)
                    key = {xcb_keycode_t(setup->min_keycode + k), level == 1};
        free(r);
        return key;
    }
    // The event goes straight to the window, not through the keyboard: no modifier key goes down,
    // and the program learns of Ctrl or Shift from the state field alone. Press and release share
    // one layout, so one struct serves both.
    void send(xcb_window_t w, uint8_t type, xcb_keycode_t code, uint16_t modifiers) {
        xcb_key_press_event_t e;
        // The whole struct goes to the server, so the fields not set below must be zero rather
        // than leftovers of the stack.
        memset(&e, 0, sizeof e);
        e.response_type = type;
        e.detail = code;
        e.time = XCB_CURRENT_TIME;
        e.root = root;
        e.event = w;
        e.child = XCB_NONE;
        e.same_screen = 1;
        e.state = modifiers;
        xcb_send_event(
            c, 0, w, type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE,
            reinterpret_cast<const char *>(&e));
    }
};

XScreen::XScreen() = default;

// Defined here because unique_ptr needs the complete Connection to delete it. The order matters:
// our connection closes while the server still answers, and the manager ends before the server it
// is connected to.
XScreen::~XScreen() {
    x_.reset();
    stop(manager_);
    stop(server_);
}

bool XScreen::missing() {
    return QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
           QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty();
}

// The steps depend on each other: the server names the display, openbox is started on it, and the
// probe window needs both. On failure, what has already started keeps running until the destructor
// stops it.
bool XScreen::start(QString *why, const QSize &size) {
    if (missing()) {
        *why = QStringLiteral("Xvfb or openbox is not installed (scripts/setup)");
        return false;
    }
    // Xvfb picks a free display and writes its number to its standard output.
    server_.start(QStandardPaths::findExecutable(QStringLiteral("Xvfb")),
                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                   QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                   QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height())});
    // A busy machine (every core taken twice over) can keep a server from starting for long.
    constexpr int ServerWaitMs = 120000;
    // This tells only that the process runs; the display is ready to be named when its number
    // arrives below.
    if (!server_.waitForStarted(ServerWaitMs)) {
        *why = QStringLiteral("Xvfb did not start within 120 s: ") + server_.errorString();
        return false;
    }
    QByteArray number;
    const QDeadlineTimer named(ServerWaitMs);
    // The number can come in pieces, and the line end marks it complete: "1" followed by "2\n"
    // must give display 12, not 1. A server that exits ends the loop before the deadline.
    while (!number.contains('\n') && !named.hasExpired() && server_.state() == QProcess::Running) {
        // At least 1 ms, as the deadline can pass between the loop's test and this call.
        server_.waitForReadyRead(int(std::max<qint64>(1, named.remainingTime())));
        number += server_.readAllStandardOutput();
    }
    if (!number.contains('\n')) {
        *why = QStringLiteral("Xvfb named no display within 120 s: ") +
               QString::fromLocal8Bit(server_.readAllStandardError());
        return false;
    }
    // "99\n" becomes ":99". This must be set before managesNewWindows(), which connects to it.
    display_ = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
    // Only openbox gets this DISPLAY; the environment of the test itself stays as it was, and
    // other programs have to be given display().
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    manager_.setProcessEnvironment(env);
    manager_.start(QStandardPaths::findExecutable(QStringLiteral("openbox")),
                   {QStringLiteral("--sm-disable")});
    if (!manager_.waitForStarted(ServerWaitMs)) {
        *why = QStringLiteral("openbox did not start within 120 s: ") + manager_.errorString();
        return false;
    }
    if (!managesNewWindows(ServerWaitMs)) {
        *why = QStringLiteral("openbox did not make a new window the active one within 120 s");
        return false;
    }
    return true;
}

// openbox frames the windows already mapped when it starts without making any of them the active
// one, and a window mapped while it starts can be left unmapped for good: a program started on
// the display before openbox is through its start may show no window, or one that never takes
// the keys. A window of the helper's own, mapped again until openbox makes it the active one, says
// that openbox now takes each new window as a user's desktop does.
bool XScreen::managesNewWindows(int ms) {
    // One deadline covers both the connecting and all the rounds of mapping.
    const QDeadlineTimer deadline(ms);
    titles(); // connected
    // titles() drops a broken connection and makes a new one, so calling it again is the retry. It
    // leaves x_ set even when connecting fails, which is why x_->c can be read here.
    while (xcb_connection_has_error(x_->c)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(100);
        titles();
    }
    // The window gets no title, so titlesOf() never lists it.
    const xcb_window_t probe = xcb_generate_id(x_->c);
    xcb_create_window(x_->c, XCB_COPY_FROM_PARENT, probe, x_->root, 0, 0, 64, 64, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    bool active = false;
    // a busy openbox is given longer each round before the window is mapped again
    for (int round = 500; !active && !deadline.hasExpired() && !xcb_connection_has_error(x_->c);
         round = std::min(2 * round, 8000)) {
        // Mapping a window that is already mapped does nothing, so it is unmapped first to make
        // openbox see a new window again.
        xcb_unmap_window(x_->c, probe);
        xcb_map_window(x_->c, probe);
        xcb_flush(x_->c);
        // The rounds last 500, 1000, 2000, 4000 and then 8000 ms each, cut short by the overall
        // deadline.
        const QDeadlineTimer mapped(round);
        while (!(active = x_->activeWindow() == probe) && !mapped.hasExpired() &&
               !deadline.hasExpired())
            QThread::msleep(20);
    }
    xcb_destroy_window(x_->c, probe);
    xcb_flush(x_->c);
    return active;
}

QStringList XScreen::titles() {
    return titlesOf(false);
}

QStringList XScreen::shownTitles() {
    return titlesOf(true);
}

// Every query of the class comes through here first, also those that call titles() just to have a
// connection. It connects on first use and reuses the connection until it breaks.
QStringList XScreen::titlesOf(bool shownOnly) {
    QStringList all;
    // A connection the server refused or broke lists nothing: the next call connects again.
    if (x_ && xcb_connection_has_error(x_->c))
        x_.reset();
    if (!x_) {
        x_ = std::make_unique<Connection>();
        x_->c = xcb_connect(display_.toLocal8Bit().constData(), nullptr);
        if (xcb_connection_has_error(x_->c))
            return all;
        x_->root = xcb_setup_roots_iterator(xcb_get_setup(x_->c)).data->root;
        x_->netName = x_->atom("_NET_WM_NAME");
        x_->utf8 = x_->atom("UTF8_STRING");
        x_->active = x_->atom("_NET_ACTIVE_WINDOW");
    }
    // the window manager's own window, which names it
    const QByteArray check =
        x_->property(x_->root, x_->atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW);
    // Stays 0 when no manager has set the property. No window has the id 0, so nothing is then
    // left out on its account.
    xcb_window_t manager = 0;
    if (check.size() >= 4)
        memcpy(&manager, check.constData(), 4);
    x_->walk(x_->root, [&](xcb_window_t w) {
        if (shownOnly && (w == manager || !x_->viewable(w)))
            return;
        // Windows without a title are skipped; two windows with the same title are listed twice.
        if (const QString t = x_->title(w); !t.isEmpty())
            all << t;
    });
    return all;
}

int XScreen::colours(const QString &title) {
    titles(); // connected
    const xcb_window_t w = x_->c ? x_->windowTitled(title) : 0;
    // The server gives no picture of a window that is not viewable, so this is asked first.
    if (!w || !x_->viewable(w))
        return 0;
    xcb_get_geometry_reply_t *g =
        xcb_get_geometry_reply(x_->c, xcb_get_geometry(x_->c, w), nullptr);
    if (!g)
        return 0;
    const uint16_t width = g->width, height = g->height;
    free(g);
    xcb_get_image_reply_t *image = xcb_get_image_reply(
        x_->c, xcb_get_image(x_->c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, width, height, ~0u),
        nullptr);
    if (!image)
        return 0;
    QSet<uint32_t> seen;
    const uint8_t *data = xcb_get_image_data(image);
    // Reads the picture as four bytes per pixel, as on the 24-bit screen that start() asks for.
    for (int i = 0; i + 4 <= xcb_get_image_data_length(image); i += 4) {
        uint32_t pixel;
        memcpy(&pixel, data + i, 4);
        // The top byte carries no colour at that depth: 0xFF102030 and 0x00102030 count as one.
        seen.insert(pixel & 0xFFFFFF);
    }
    free(image);
    return int(seen.size());
}

bool XScreen::activeIs(const QString &title) {
    // Also makes the connection; past this line x_ is connected and usable.
    if (!titles().contains(title))
        return false;
    const xcb_window_t w = x_->activeWindow();
    return w != 0 && x_->title(w) == title;
}

QString XScreen::activeEndingWith(const QString &end) {
    // Several windows can share the ending, so each match is also checked for being the active
    // one.
    for (const QString &t : shownTitles())
        if (t.endsWith(end) && activeIs(t))
            return t;
    return {};
}

// Each key is looked up and sent in turn, so a key that is not on the display ends with false
// after the keys before it have already gone out.
bool XScreen::type(const QString &title, const QString &keys) {
    if (!titles().contains(title))
        return false;
    const xcb_window_t w = x_->windowTitled(title);
    // {Ctrl+S}, {Shift+Delete}: the key with those modifiers held.
    static const QRegularExpression token(
        QStringLiteral("\\{((?:Ctrl\\+|Shift\\+)*)([A-Za-z0-9]+)\\}|."));
    // "a{Ctrl+S}" splits into "a" and "{Ctrl+S}", the latter with "Ctrl+" in the first group and
    // "S" in the second. A brace that opens no valid token is taken as a plain character.
    for (auto it = token.globalMatch(keys); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const bool named = m.captured(0).size() > 1;
        // Latin letters and digits are their own symbols. A letter in braces is lowered, so
        // {Ctrl+S} holds Ctrl alone, while a plain S keeps its case and gets Shift from keyOf().
        const xcb_keysym_t symbol =
            named
                ? (m.captured(2).size() == 1 ? xcb_keysym_t(m.captured(2).at(0).toLower().unicode())
                                             : namedKey(m.captured(2)))
                : xcb_keysym_t(m.captured(0).at(0).unicode());
        const auto [code, shift] = x_->keyOf(symbol);
        // The symbol needs its own test: unused places in the keyboard table hold 0, so keyOf(0)
        // can return a real key code.
        if (symbol == 0 || code == 0)
            return false;
        uint16_t modifiers = shift ? XCB_MOD_MASK_SHIFT : 0;
        if (m.captured(1).contains(QLatin1String("Ctrl")))
            modifiers |= XCB_MOD_MASK_CONTROL;
        if (m.captured(1).contains(QLatin1String("Shift")))
            modifiers |= XCB_MOD_MASK_SHIFT;
        x_->send(w, XCB_KEY_PRESS, code, modifiers);
        x_->send(w, XCB_KEY_RELEASE, code, modifiers);
    }
    // Requests wait in a buffer; without this the last key could stay there.
    xcb_flush(x_->c);
    return true;
}
