// A display of the test's own: an Xvfb with openbox on it, its windows as the X server lists them
// and keys typed into a window of a program running there.
#pragma once

#include <QProcess>
#include <QSize>
#include <QString>
#include <QStringList>
#include <memory>

class XScreen {
public:
    XScreen();
    ~XScreen(); // the window manager and the server stopped
    XScreen(const XScreen &) = delete;
    XScreen &operator=(const XScreen &) = delete;

    // Xvfb and openbox started, openbox making each new window the active one; false, with the
    // reason, when either is missing or does not start.
    // Where they are not installed a test is skipped, except in CI, where it fails: missing()
    // tells which.
    // The screen is 1024x768 unless a size is given.
    bool start(QString *why, const QSize &size = QSize(1024, 768));
    static bool missing();
    QString display() const { return display_; } // ":N"

    // The titles of the windows the X server holds now, the manager's frames left out.
    QStringList titles();
    // The titles of those of them that stand on the screen (mapped, their frames too), the
    // manager's own window left out.
    QStringList shownTitles();
    // How many colours the picture of the window of that title holds: 0 when no such window
    // stands, 1 when nothing is painted in it.
    int colours(const QString &title);
    // The window of that title has the window manager's focus, so that keys reach it.
    bool activeIs(const QString &title);
    // The whole title of the active window when it stands and its title ends with the text;
    // empty otherwise.
    QString activeEndingWith(const QString &end);
    // Types into the focused window of the program that owns the window of that title: plain
    // characters (Latin letters, digits) and {Tab}, {Return}, {Escape}, {Delete}, {F1} … {F12},
    // a key in braces with Ctrl+ or Shift+ before it held with them ({Ctrl+S}). False when
    // no such window stands or a key has no key code on the display.
    bool type(const QString &title, const QString &keys);

private:
    QStringList titlesOf(bool shownOnly);
    bool managesNewWindows(int ms);
    struct Connection;
    QProcess server_, manager_;
    QString display_;
    std::unique_ptr<Connection> x_;
};
