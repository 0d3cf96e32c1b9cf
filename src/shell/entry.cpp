// The command line of the program: whole-argument options without regard to case, the headless
// and batch values they set, and the terminal-workstation mark.
#include "entry.h"

#include "core/core.h"

#include <QFile>
#include <QGuiApplication>
#include <iterator>

namespace {

QString upper(const QString &text) {
    return text.toUpper();
}

} // namespace

bool HasOption(const QStringList &args, const QString &option) {
    const QString wanted = upper(option);
    for (qsizetype i = 1; i < args.size(); ++i)
        if (upper(args[i]) == wanted)
            return true;
    return false;
}

QString GetOptionValue(const QStringList &args, const QString &option) {
    const QString wanted = upper(option);
    for (qsizetype i = args.size() - 1; i >= 1; --i) {
        if (upper(args[i]) == wanted)
            return i + 1 < args.size() ? args[i + 1] : QString();
    }
    return {};
}

bool IsTerminalWorkstation() {
    return QFile::exists(QStringLiteral("TermZKB.Ini"));
}

void ReadHeadlessOptions(const QStringList &args) {
    if (HasOption(args, QStringLiteral("/V"))) {
        HeadlessStateCode = GetOptionValue(args, QStringLiteral("/V")).toInt();
        if (HeadlessStateCode == 0)
            throw AppError(
                QStringLiteral("Не задано Состояние \"ИЗ\" шага для безинтерфейсного режима"));
        HeadlessMode = true;
    }
    if (HasOption(args, QStringLiteral("/M"))) {
        HeadlessMacroFile = GetOptionValue(args, QStringLiteral("/M"));
        if (HeadlessMacroFile.isEmpty())
            throw AppError(QStringLiteral("Не задано имя макрофайла для безинтерфейсного режима"));
        HeadlessMode = true;
        if (HasOption(args, QStringLiteral("/MF")))
            HeadlessMacroProc = GetOptionValue(args, QStringLiteral("/MF"));
        if (HasOption(args, QStringLiteral("/MP")))
            HeadlessMacroParam = GetOptionValue(args, QStringLiteral("/MP"));
    }
}

void ReadSignInOptions(const QStringList &args) {
    if (HasOption(args, QStringLiteral("/S")))
        IpHostMode = true;
    // The passwords of a batch sign-in may come from the environment, which other local users
    // cannot read as they read the command line. Each variable is removed once read, so that no
    // program started from this one inherits it, and its characters overwritten.
    const struct {
        const char *variable;
        const char *option;
        QString *target;
    } fromEnvironment[] = {{"TARV_PASSWORD", "/P", &BatchPassword},
                           {"TARV_KEY_PASSWORD", "/C", &BatchCryptoPassword}};
    QString environmentValues[std::size(fromEnvironment)];
    for (size_t i = 0; i < std::size(fromEnvironment); ++i) {
        environmentValues[i] = TakeSecretEnvironmentVariable(fromEnvironment[i].variable);
    }
    if (HasOption(args, QStringLiteral("/B"))) {
        BatchSignIn = true;
        BatchLogin.clear();
        BatchPassword.clear();
        BatchCryptoUser.clear();
        BatchCryptoPassword.clear();
        const struct {
            const char *option;
            QString *target;
        } values[] = {{"/L", &BatchLogin},
                      {"/P", &BatchPassword},
                      {"/U", &BatchCryptoUser},
                      {"/C", &BatchCryptoPassword}};
        for (const auto &v : values) {
            const QString option = QString::fromLatin1(v.option);
            if (HasOption(args, option))
                *v.target = GetOptionValue(args, option);
        }
        // A value on the command line wins over the environment's.
        for (size_t i = 0; i < std::size(fromEnvironment); ++i) {
            const auto &v = fromEnvironment[i];
            if (!HasOption(args, QString::fromLatin1(v.option)))
                *v.target = environmentValues[i];
        }
    }
    // A value not taken leaves nothing behind; one taken lives on in its target alone.
    for (QString &value : environmentValues)
        WipeSecret(value);
    if (HeadlessMode && BatchLogin.isEmpty())
        throw AppError(QStringLiteral("Не задана учетная запись для безинтерфейсного режима"));
    if (HasOption(args, QStringLiteral("/A")))
        SettingsRoot = GetOptionValue(args, QStringLiteral("/A"));
}

bool BatchRequested(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (QByteArray(argv[i]).toUpper() == "/B")
            return true;
    return false;
}

bool DisplayAvailable() {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

bool NoScreenPlatform() {
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

bool HeadlessRequested(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg = QByteArray(argv[i]).toUpper();
        if (arg == "/V" || arg == "/M")
            return true;
    }
    return false;
}
