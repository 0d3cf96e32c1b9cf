// The program's Russian face whatever the machine's locale: Qt's own Russian texts, the reasons of
// failed file operations, and the written forms of dates, date-times, amounts and whole numbers,
// with their readers.
#include "russian.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

#include <cerrno>

namespace {

// Dates, amounts and numbers are written here with fixed patterns and separators, not through the
// default locale, so they come out the same whether or not UseRussianTexts has run. That call
// serves Qt's own texts and is the one place here that changes process-wide state. ParseRuInteger
// undoes the grouping that the writers put in.
const QChar GroupSpace(0x00A0);

} // namespace

QLocale RussianLocale() {
    return QLocale(QLocale::Russian, QLocale::Russia);
}

QStringList QtTranslationDirs() {
    QStringList dirs{QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                     QStringLiteral("/usr/share/qt6/translations")};
    // When Qt reports the same path as the fixed one, the directory is searched once.
    dirs.removeDuplicates();
    return dirs;
}

bool UseRussianTexts() {
    // The default locale stays Russian even when no translation is found and the answer is false.
    QLocale::setDefault(RussianLocale());
    // The application owns the translator and deletes it at exit; one that loaded nothing is
    // deleted below instead.
    auto *translator = new QTranslator(QCoreApplication::instance());
    for (const QString &dir : QtTranslationDirs()) {
        if (translator->load(QStringLiteral("qtbase_ru"), dir)) {
            QCoreApplication::installTranslator(translator);
            return true;
        }
    }
    delete translator;
    return false;
}

QString FileErrorText(int errorNumber) {
    switch (errorNumber) {
    case ENOENT:
        return QStringLiteral("нет такого файла или каталога");
    case EACCES:
    case EPERM:
        return QStringLiteral("нет доступа");
    case ENOSPC:
    case EDQUOT:
        return QStringLiteral("на диске нет места");
    case EFBIG:
        return QStringLiteral("файл слишком велик");
    case EROFS:
        return QStringLiteral("диск доступен только для чтения");
    case EISDIR:
        return QStringLiteral("это каталог, а не файл");
    case ENOTDIR:
        return QStringLiteral("часть пути не является каталогом");
    case ENAMETOOLONG:
        return QStringLiteral("слишком длинное имя файла");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("открыто слишком много файлов");
    case EIO:
        return QStringLiteral("ошибка ввода-вывода");
    case EWOULDBLOCK:
        return QStringLiteral("файл занят другим процессом");
    default:
        return QStringLiteral("ошибка файловой системы (код %1)").arg(errorNumber);
    }
}

QString RuDate(const QDate &date) {
    return date.isValid() ? date.toString(QStringLiteral("dd.MM.yyyy")) : QString();
}

QString RuDateTime(const QDateTime &moment) {
    return moment.isValid() ? moment.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")) : QString();
}

QString RuAmount(double amount) {
    // The sign is taken off first so that RuDigitGroups gets digits alone: -1048.29 gives
    // "1048.29", cut at the dot into "1048" and "29".
    const QString fixed = QString::number(qAbs(amount), 'f', 2);
    const qsizetype dot = fixed.indexOf(QLatin1Char('.'));
    QString text = RuDigitGroups(fixed.left(dot)) + QLatin1Char(',') + fixed.mid(dot + 1);
    // a negative amount that rounds to zero is written without its sign
    if (amount < 0 && text != QStringLiteral("0,00"))
        text.prepend(QLatin1Char('-'));
    return text;
}

qint64 ParseRuInteger(const QString &text, bool *ok) {
    QString digits = text.trimmed();
    digits.remove(GroupSpace);
    digits.remove(QChar(0x202F));
    digits.remove(QLatin1Char(' '));
    bool parsed = false;
    // Empty text, a comma or a number beyond 64 bits fails here and gives 0, so a caller that must
    // tell failure from a written 0 has to pass ok.
    const qint64 value = digits.toLongLong(&parsed);
    if (ok)
        *ok = parsed;
    return parsed ? value : 0;
}
