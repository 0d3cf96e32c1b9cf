// The key tool of the OpenSSL crypto plug-in: makes a user's key in an installation's key store,
// exports a key for other installations, imports theirs and changes a key's password.
#include "nocoredump.h"
#include "noecho.h"
#include "opensslkeys.h"
#include "standin.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const char *const Usage =
    "Использование: tarvoltine-keytool КАТАЛОГ_УСТАНОВКИ КОМАНДА ...\n"
    "  make ЛОГИН                  создать ключ пользователя; печатает идентификатор ключа\n"
    "  export КЛЮЧ ФАЙЛ            записать открытый ключ и ключ шифрования для других узлов\n"
    "  import КЛЮЧ ФАЙЛ СВОЙ_КЛЮЧ  принять ключ другого узла; шифровать для него сможет "
    "СВОЙ_КЛЮЧ\n"
    "  password КЛЮЧ               сменить пароль ключа\n"
    "Пароли спрашиваются с терминала без отображения; без терминала читаются строками из "
    "стандартного ввода.\n";

// Thrown by the helpers below and caught by this type in main. It isn't derived from
// std::exception, so a handler for that class would not catch it.
struct Failure {
    std::string text;
};

// A password as the plug-in's sign-in passes it: in code page 1251.
std::string askPassword(const std::string &prompt) {
    // Without a terminal no prompt is written, and each call takes the next line of standard
    // input. Scripts must therefore supply the passwords in the order the command asks for them.
    const bool terminal = isatty(STDIN_FILENO);
    if (terminal) {
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
    }
    std::string line;
    bool read = false;
    {
        NoEcho noEcho;
        read = static_cast<bool>(std::getline(std::cin, line));
    }
    if (terminal)
        std::fputc('\n', stderr);
    // Only end of input counts as no password. An empty line is read successfully and returned as
    // an empty password.
    if (!read)
        throw Failure{"Не введён пароль: " + prompt};
    // Piped text with CRLF line ends leaves the CR in the line, where it would become part of the
    // password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return standin::toCp1251(line);
}

// Reads two lines, from a pipe as well as from a terminal. The two are compared after the
// conversion done by askPassword.
std::string askNewPassword(const std::string &prompt) {
    const std::string password = askPassword(prompt);
    if (password.empty())
        throw Failure{"Пароль не может быть пустым"};
    if (askPassword("Повторите пароль: ") != password)
        throw Failure{"Пароли не совпадают"};
    return password;
}

// The key functions answer with an error text, empty on success; this turns a text into a Failure
// so that the command stops.
void check(const std::string &error) {
    if (!error.empty())
        throw Failure{error};
}

// The arguments come without the program's name: the directory is args[0], the command args[1],
// its operands start at args[2].
int run(const std::vector<std::string> &args) {
    if (args.size() < 2)
        throw Failure{"Не указаны каталог установки и команда"};
    std::string plugins = args[0];
    // The directory may be given with or without its final slash: "/srv/t" and "/srv/t/" both
    // become "/srv/t/Plugins/".
    if (plugins.empty() || plugins.back() != '/')
        plugins += '/';
    plugins += "Plugins/";
    const std::string store = opensslkeys::storeDirectory(plugins);
    // Creating files in a directory takes both write and search permission. Checked before any
    // password is asked.
    if (access(store.c_str(), W_OK | X_OK) != 0)
        throw Failure{"Каталог ключей " + store + " недоступен"};
    const std::string &command = args[1];
    // Counts the operands after the directory and command, and refuses extra ones too: import
    // needs 3, so 5 arguments in all. Each command calls it before reading args[2] and beyond.
    const auto need = [&](std::size_t n) {
        if (args.size() != n + 2)
            throw Failure{"Неверное число параметров команды " + command};
    };
    if (command == "make") {
        need(1);
        const std::string id = opensslkeys::newKeyId(args[2]);
        if (id.empty())
            throw Failure{"Недопустимый логин для идентификатора ключа: " + args[2] +
                          " (латинские буквы, цифры, _ - ., не длиннее 23 знаков)"};
        // The password is an argument of makeKey, so an empty or mismatched entry throws before
        // makeKey is entered.
        check(opensslkeys::makeKey(store, id, askNewPassword("Пароль нового ключа: ")));
        std::printf("Ключ создан: %s\n", id.c_str());
    } else if (command == "export") {
        need(2);
        // Read in a statement of its own because C++ leaves the order of evaluating call arguments
        // open. Input is thus fixed as the key's password, then the transfer password twice.
        const std::string password = askPassword("Пароль ключа " + args[2] + ": ");
        check(opensslkeys::exportKey(store, args[2], password,
                                     askNewPassword("Пароль передачи (сообщите его другому узлу "
                                                    "отдельно от файла): "),
                                     args[3]));
        std::printf("Ключ %s выгружен в файл %s\n", args[2].c_str(), args[3].c_str());
    } else if (command == "import") {
        need(3);
        // Kept apart from the call below for the same reason: the transfer password is read first,
        // then the password of the user's own key.
        const std::string transfer = askPassword("Пароль передачи: ");
        check(opensslkeys::importKey(store, args[2], args[3], transfer, args[4],
                                     askPassword("Пароль ключа " + args[4] + ": ")));
        std::printf("Ключ %s принят\n", args[2].c_str());
    } else if (command == "password") {
        need(1);
        const std::string old = askPassword("Пароль ключа " + args[2] + ": ");
        check(opensslkeys::changePassword(store, args[2], old,
                                          askNewPassword("Новый пароль ключа: ")));
        std::printf("Пароль ключа %s изменён\n", args[2].c_str());
    } else {
        throw Failure{"Неизвестная команда: " + command};
    }
    return 0;
}

} // namespace

// Every Failure ends with status 1; the usage text follows only when the directory or the command
// is absent.
int main(int argc, char **argv) {
    KeepSecretsOutOfCoreFiles();
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string &a : args) {
        if (a == "--help" || a == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
    }
    try {
        return run(args);
    } catch (const Failure &f) {
        std::fprintf(stderr, "%s\n", f.text.c_str());
        if (args.size() < 2)
            std::fputs(Usage, stderr);
        return 1;
    }
}
