// The installer: creates an installation directory with tarvolt.ini and its schema with demo
// content, or completes an existing one.
#include "core/core.h"
#include "nocoredump.h"
#include "noecho.h"
#include "server/server.h"

#include <QCoreApplication>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

// Demo documents are for trying the program out; more than this is a load test.
constexpr int MaxDemoDocuments = 100000;

// Printed to stdout with status 0 when help is asked for, and to stderr after the error message
// when the arguments can't be parsed.
const char *const Usage =
    "Использование: tarvoltine-install КАТАЛОГ [--database ПУТЬ|postgresql://...] "
    "[--schema ИМЯ]\n"
    "       [--admin-password ПАРОЛЬ] [--user-password ЛОГИН=ПАРОЛЬ ...] [--demo-documents N]\n"
    "       [--own-node КОД] [--upgrade]\n"
    "Пользователи oper, kontr и security без --user-password получают случайные пароли; "
    "установка печатает их.\n";

void print(std::FILE *to, const QString &text) {
    std::fputs(text.toUtf8().constData(), to);
    std::fputc('\n', to);
}

// The prompt goes to stderr, so redirected stdout holds only the results. It is flushed because it
// ends without a line break. End of input gives an empty string, which the caller has to judge.
QString readHidden(const char *prompt) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    std::string line;
    {
        // The block ends the object's life right after the line is read, so echo is back on before
        // anything else is printed or thrown.
        NoEcho noEcho;
        std::getline(std::cin, line);
    }
    // With echo off the Enter key shows nothing either, so the line break is written here.
    std::fputc('\n', stderr);
    return QString::fromStdString(line);
}

// Handed to the installation as a callback and not called while arguments are parsed. An error
// thrown here during the installation therefore ends the program with status 1 and without the
// usage text.
QString askAdminPassword() {
    if (!isatty(STDIN_FILENO))
        throw AppError(QStringLiteral("Не задан пароль администратора: укажите "
                                      "--admin-password (ввод с терминала недоступен)"));
    const QString password = readHidden("Пароль администратора admin: ");
    if (password.isEmpty())
        throw AppError(QStringLiteral("Пароль администратора не может быть пустым"));
    // The typing is hidden, so a slip would go unseen: the password is accepted only when two
    // entries agree.
    if (readHidden("Повторите пароль: ") != password)
        throw AppError(QStringLiteral("Пароли не совпадают"));
    return password;
}

// One pass over the arguments, with options and the directory in any order. It starts at 1 because
// element 0 is the program's name. Any argument it can't accept ends the pass with AppError, so
// the caller gets complete options or none.
server::InstallOptions parseArguments(const QStringList &args) {
    server::InstallOptions o;
    o.askPassword = askAdminPassword;
    for (int i = 1; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        // Takes the argument after the option and moves the loop's own index onto it, so the loop
        // doesn't read the value as an option. For "--schema MAIN" at positions 2 and 3 the index
        // becomes 3 and the loop goes on at 4. The reference arg still names the option, as the
        // message needs.
        const auto value = [&]() -> QString {
            if (i + 1 >= args.size())
                throw AppError(QStringLiteral("Не указано значение параметра ") + arg);
            return args.at(++i);
        };
        if (arg == QLatin1String("--database")) {
            o.database = value();
        } else if (arg == QLatin1String("--schema")) {
            o.schema = value();
        } else if (arg == QLatin1String("--admin-password")) {
            o.adminPassword = value();
            // An empty value is refused here just as askAdminPassword refuses an empty entry.
            if (o.adminPassword.isEmpty())
                throw AppError(QStringLiteral("Пароль администратора не может быть пустым"));
        } else if (arg == QLatin1String("--user-password")) {
            const QString pair = value();
            const qsizetype at = pair.indexOf(QLatin1Char('='));
            // Refuses a missing "=" (at is -1), an empty login (at is 0) and an empty password.
            // The split is at the first "=", so a password may contain more of them: "oper=a=b"
            // gives login "oper" and password "a=b", while "oper=" has at + 1 equal to its size
            // and is refused.
            if (at <= 0 || at + 1 == pair.size())
                throw AppError(QStringLiteral("Пароль пользователя задаётся как ЛОГИН=ПАРОЛЬ"));
            o.userPasswords.insert(pair.left(at), pair.mid(at + 1));
        } else if (arg == QLatin1String("--demo-documents")) {
            const QString n = value();
            bool ok = false;
            o.documents = n.toInt(&ok);
            // toInt also clears ok for a number too large for int, so 5000000000 gets this message
            // and not the one about the limit.
            if (!ok || o.documents < 0)
                throw AppError(QStringLiteral("Число документов должно быть целым "
                                              "неотрицательным: ") +
                               n);
            // The limit itself is allowed: 100000 passes, 100001 is refused.
            if (o.documents > MaxDemoDocuments)
                throw AppError(QStringLiteral("Слишком много демонстрационных документов: %1 "
                                              "(не более %2)")
                                   .arg(n)
                                   .arg(MaxDemoDocuments));
        } else if (arg == QLatin1String("--own-node")) {
            const QString n = value();
            bool ok = false;
            o.ownNode = n.toInt(&ok);
            // The bounds are inclusive, and the upper one fits an int, so toInt can represent each
            // code in the range.
            if (!ok || o.ownNode < 1 || o.ownNode > 999999999)
                throw AppError(QStringLiteral("Код узла должен быть целым числом от 1 до "
                                              "999999999: ") +
                               n);
        } else if (arg == QLatin1String("--upgrade")) {
            o.upgrade = true;
        } else if (arg.startsWith(QLatin1String("--")) || !o.dir.isEmpty()) {
            // Reached by an unknown option with two dashes and by a second positional argument,
            // since one installation directory is accepted.
            throw AppError(QStringLiteral("Неизвестный параметр: ") + arg);
        } else {
            o.dir = arg;
        }
    }
    // Can be checked only after the loop, because the directory may stand after the options.
    if (o.dir.isEmpty())
        throw AppError(QStringLiteral("Не указан каталог установки"));
    return o;
}

} // namespace

// Exit status: 0 for success or help, 2 for bad arguments, 1 for an installation that failed. The
// core file guard comes first, before the arguments are parsed or a password is typed.
int main(int argc, char **argv) {
    KeepSecretsOutOfCoreFiles();
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    // Looked for among all arguments before parsing, so help is shown even when the rest of the
    // line is wrong.
    if (args.contains(QLatin1String("--help")) || args.contains(QLatin1String("-h"))) {
        std::fputs(Usage, stdout);
        return 0;
    }
    server::InstallOptions options;
    try {
        options = parseArguments(args);
    } catch (const AppError &e) {
        print(stderr, e.message());
        std::fputs(Usage, stderr);
        return 2;
    }
    try {
        const server::InstallResult r = server::install(options);
        print(stdout, (r.upgraded ? QStringLiteral("Установка дополнена: ")
                                  : QStringLiteral("Установка создана: ")) +
                          r.iniFile);
        print(stdout, QStringLiteral("База данных: ") + r.database);
        print(stdout, QStringLiteral("Схема: ") + r.schema);
        if (r.passwordOmitted)
            print(stdout, QStringLiteral("Пароль базы данных в tarvolt.ini не записан"));
        for (const QString &line : r.notes)
            print(stdout, line);
        // An account may come with a password, a key, both or neither. An empty field prints no
        // line.
        for (const server::DemoAccount &a : r.accounts) {
            if (!a.password.isEmpty())
                print(stdout, QStringLiteral("Пароль пользователя %1: %2").arg(a.nick, a.password));
            if (!a.keyId.isEmpty())
                print(stdout, QStringLiteral("Ключ подписи пользователя %1: %2 (его пароль — "
                                             "пароль пользователя)")
                                  .arg(a.nick, a.keyId));
        }
        // The reminder appears only if the loop above printed at least one password.
        if (std::any_of(r.accounts.cbegin(), r.accounts.cend(),
                        [](const server::DemoAccount &a) { return !a.password.isEmpty(); }))
            print(stdout, QStringLiteral("Запишите пароли: больше они нигде не показываются"));
        return 0;
    } catch (const AppError &e) {
        print(stderr, e.message());
        return 1;
    }
}
