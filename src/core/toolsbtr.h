// Code-page conversions between 866 and 1251, fixed-width text fields and packed dates and times.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QStringView>
#include <QTime>

// 8-bit texts between code page 866 and code page 1251, taken up to their first zero byte.
// With NOINTERNALRECODING off the program's own tables apply: only the Russian and Ukrainian
// letters and № are mapped, every other byte from 128 to 255 becomes a blank. With it on, the
// full mappings of both code pages apply.
QByteArray OemToAnsi(const QByteArray &oem);
QByteArray AnsiToOem(const QByteArray &ansi);

// The same conversions for texts to and from the macro engine, applied only when KAVCODEPAGE
// is "866"; otherwise the text passes unchanged.
QByteArray ScriptToAnsi(const QByteArray &text);
QByteArray AnsiToScript(const QByteArray &text);

// Program text to code page 866 and back, by the same rules as OemToAnsi/AnsiToOem: the
// program's text stands for code page 1251 text. One byte per character; a
// character without a place in the code page becomes a blank (own tables) or "?" (full
// mapping). Zero characters are kept.
QByteArray TextToOem(QStringView text);
void AppendTextToOem(QByteArray &out, QStringView text); // the same bytes at out's end
// The same bytes at out, which has room for text.size() of them; answers how many there are.
qsizetype WriteTextToOem(QStringView text, char *out);
QString OemToText(const QByteArray &oem);
// The bytes of AnsiToOem(TextToAnsi(text)) up to their first zero byte, in one pass: code page
// 1251 first ("?" for what it lacks), then 866. Written at out, which has room for text.size()
// of them; answers how many there are.
qsizetype WriteTextToOemThroughAnsi(QStringView text, char *out);
// The same bytes for a text given as UTF-8: those of WriteTextToOemThroughAnsi of
// QString::fromUtf8(utf8, bytes), written at out, which has room for `bytes` of them.
qsizetype WriteUtf8ToOemThroughAnsi(const char *utf8, qsizetype bytes, char *out);

// Program text to code page 1251 and back (full mapping; "?" for what 1251 lacks).
QByteArray TextToAnsi(QStringView text);
QString AnsiToText(const QByteArray &ansi);

// Bytes of code page 866 decoded by the code page's standard mapping, whatever the settings:
// fields received from other installations.
QString StandardOemToText(const char *data, qsizetype size);
void StandardOemToText(const char *data, qsizetype size, QString &out); // reuses out's storage
// The same of a fixed-width field's bytes as TrimmedFixedFieldSize keeps them, in one pass.
void StandardOemFieldToText(const char *data, qsizetype width, QString &out);

// The bytes of a fixed-width field: the first width bytes up to a zero byte among them, then
// blanks and tabs removed backwards from the field's last position (a zero byte stops that, so
// blanks in front of a zero byte stay). The bytes stay in code page 866.
QByteArray TrimmedFixedField(const char *data, qsizetype width);
qsizetype TrimmedFixedFieldSize(const char *data, qsizetype width); // how many of them

// Packed dates (year << 16 | month << 8 | day) and times (hour << 24 | minute << 16 |
// second << 8). 0 is "no date" and "no time": an invalid date, any date of the year 1899 (the
// empty date 30.12.1899 falls in it) and a year outside 1..9999 pack to 0; midnight packs to 0
// as well. Unpacking 0, a zero part or an invalid value gives a null QDate/QTime.
quint32 DateToPacked(const QDate &date);
quint32 TimeToPacked(const QTime &time);
QDate PackedToDate(quint32 packed);
QTime PackedToTime(quint32 packed);
