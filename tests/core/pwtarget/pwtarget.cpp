// A small program carrying the stored-password block: /I stores PWTARGET_PASSWORD, /J removes
// the left-over copy, and every run writes the password it reads to password.txt.
#include "core/globals.h"
#include "core/settings.h"
#include "core/storedpassword.h"

#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    HeadlessMode = true;
    LOGSDIR = QDir::currentPath() + QLatin1Char('/');
    const QStringList args = app.arguments();
    if (args.contains(QStringLiteral("/I"))) {
        const int r = SetStoredPassword([]() -> std::optional<QString> {
            if (!qEnvironmentVariableIsSet("PWTARGET_PASSWORD"))
                return std::nullopt;
            return qEnvironmentVariable("PWTARGET_PASSWORD");
        });
        if (r != 0)
            return r;
    }
    if (args.contains(QStringLiteral("/J")))
        RemoveStoredPasswordTemp();
    QString password;
    LoadStoredPassword(password);
    QSaveFile out(QStringLiteral("password.txt"));
    if (!out.open(QIODevice::WriteOnly))
        return 3;
    out.write(password.toUtf8());
    return out.commit() ? 0 : 3;
}
