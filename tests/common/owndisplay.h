// A display of the test's own, as a user's: Xvfb on a display number it picks itself, with
// openbox managing its windows; both end with the object.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <algorithm>

class OwnDisplay {
public:
    // How long the servers may take to start on a machine whose every core is busy.
    static constexpr int StartMilliseconds = 120000;

    explicit OwnDisplay(const QString &screen = QStringLiteral("1024x768x24")) {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        const QString wm = QStandardPaths::findExecutable(QStringLiteral("openbox"));
        if (xvfb.isEmpty() || wm.isEmpty()) {
            missing = QStringLiteral("Xvfb or openbox is not installed (scripts/setup)");
            return;
        }
        // Xvfb picks a free display and writes its number to its standard output.
        server_.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"),
                             QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                             QStringLiteral("-screen"), QStringLiteral("0"), screen});
        const QDeadlineTimer deadline(StartMilliseconds);
        QByteArray number;
        while (!number.contains('\n') && !deadline.hasExpired() &&
               server_.state() != QProcess::NotRunning) {
            server_.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 1)));
            number += server_.readAllStandardOutput();
        }
        if (!number.contains('\n')) {
            failure = QStringLiteral("Xvfb named no display within %1 s: %2")
                          .arg(StartMilliseconds / 1000)
                          .arg(QString::fromLocal8Bit(server_.readAllStandardError()));
            return;
        }
        name = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), name);
        manager_.setProcessEnvironment(env);
        manager_.start(wm, {QStringLiteral("--sm-disable")});
        if (!manager_.waitForStarted(StartMilliseconds))
            failure =
                QStringLiteral("openbox did not start within %1 s").arg(StartMilliseconds / 1000);
    }
    ~OwnDisplay() {
        for (QProcess *p : {&manager_, &server_}) {
            if (p->state() == QProcess::NotRunning)
                continue;
            p->terminate();
            if (!p->waitForFinished(10000))
                p->kill();
            p->waitForFinished();
        }
    }
    OwnDisplay(const OwnDisplay &) = delete;
    OwnDisplay &operator=(const OwnDisplay &) = delete;

    // The environment of a program shown on this display through the X platform.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), name);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        return env;
    }

    QString name;    // ":N" once the server runs
    QString missing; // why there is none on this machine: the test is skipped, in CI it fails
    QString failure; // why the servers did not start

private:
    QProcess server_, manager_;
};
