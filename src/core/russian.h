// The program's Russian face whatever the machine's locale: Qt's own Russian texts and the
// written forms of dates, date-times, amounts and whole numbers, with their readers.
#pragma once

#include "db/textroom.h" // RuInteger, RuCount

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QString>

// The locale the program writes and reads numbers and dates in.
QLocale RussianLocale();
// Makes the Russian locale the default one and installs Qt's Russian translation of its standard
// texts (buttons "Да", "Нет", "Отмена", the file dialogs); call once after the application object
// exists and before the first window. False when the translation file is not found.
bool UseRussianTexts();
// Where Qt's translation files are looked for, in order.
QStringList QtTranslationDirs();

// Why a file could not be opened, read or written, for the system's error number (errno) taken
// right after the failing call: the system's own words are in the machine's language.
QString FileErrorText(int errorNumber);

// dd.MM.yyyy; empty for an invalid date.
QString RuDate(const QDate &date);
// dd.MM.yyyy HH:mm:ss; empty for an invalid moment.
QString RuDateTime(const QDateTime &moment);
// Whole digits grouped by threes with a no-break space, a comma before the two decimals:
// "1 048,29", "-12,00".
QString RuAmount(double amount);
// Reads a whole number written as RuInteger writes it (any spaces between digits are ignored);
// false in *ok and 0 for anything else.
qint64 ParseRuInteger(const QString &text, bool *ok = nullptr);
