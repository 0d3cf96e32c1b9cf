// The program's Russian face whatever the machine's locale: Qt's own Russian texts and the
// written forms of dates, date-times, amounts and whole numbers, with their readers.
#include "russian.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

namespace {

const QChar GroupSpace(0x00A0);

} // namespace

QLocale RussianLocale() {
    return QLocale(QLocale::Russian, QLocale::Russia);
}

QStringList QtTranslationDirs() {
    QStringList dirs{QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                     QStringLiteral("/usr/share/qt6/translations")};
    dirs.removeDuplicates();
    return dirs;
}

bool UseRussianTexts() {
    QLocale::setDefault(RussianLocale());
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

QString RuDate(const QDate &date) {
    return date.isValid() ? date.toString(QStringLiteral("dd.MM.yyyy")) : QString();
}

QString RuDateTime(const QDateTime &moment) {
    return moment.isValid() ? moment.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")) : QString();
}

QString RuAmount(double amount) {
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
    const qint64 value = digits.toLongLong(&parsed);
    if (ok)
        *ok = parsed;
    return parsed ? value : 0;
}
