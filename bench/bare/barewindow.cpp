// A bare Qt program, the start-up benchmark's peer: a main window of the program's main window's
// size (900 x 600) with a menu and a status bar shown and its first events processed, plus one
// PBKDF2-HMAC-SHA256 digest of the password with the salt, iteration count and length of the stored
// digest in TARV_BENCH_STORED_DIGEST (pbkdf2-sha256$N$salt$hash), as a log-in checks it, by the
// same PBKDF2 function the program's log-in uses. Prints "shown" once the window is up; with
// --stay it then keeps the window up, as a program does, until it is ended.
#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QStatusBar>
#include <cstdio>

#include "opensslkeys.h"

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    const QStringList parts = qEnvironmentVariable("TARV_BENCH_STORED_DIGEST").split(u'$');
    const QByteArray salt = QByteArray::fromHex(parts.value(2).toLatin1());
    const QByteArray password = qgetenv("TARV_BENCH_PASSWORD");
    QByteArray hash(parts.value(3).size() / 2, '\0');
    QMainWindow window;
    QMenu *file = window.menuBar()->addMenu(QStringLiteral("Файл"));
    file->addAction(QStringLiteral("Выход"), &app, &QApplication::quit);
    window.setStatusBar(new QStatusBar(&window));
    window.resize(900, 600);
    opensslkeys::pbkdf2Sha256(password.constData(), std::size_t(password.size()),
                              reinterpret_cast<const unsigned char *>(salt.constData()),
                              std::size_t(salt.size()), parts.value(1).toLongLong(),
                              reinterpret_cast<unsigned char *>(hash.data()),
                              std::size_t(hash.size()));
    if (hash.toHex() != parts.value(3).toLatin1()) {
        std::fputs("the password does not match the stored digest\n", stderr);
        return 1;
    }
    window.show();
    QApplication::processEvents();
    std::fputs("shown\n", stdout);
    std::fflush(stdout);
    return app.arguments().contains(QStringLiteral("--stay")) ? app.exec() : 0;
}
