// A reader of Windows-style configuration files such as tarvolt.ini.
#include "inifile.h"

#include "toolsbtr.h"

#include <QFile>
#include <QStringDecoder>
#include <QStringList>

// Parses a whole file into a hash of sections, each a hash of keys, and answers look-ups from it.
// load drops the old contents before opening the file, so nothing stale survives a failed open.
// Both load and value lower-case the names, which makes matching case-blind.
bool IniFile::load(const QString &fileName) {
    sections_.clear();
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = f.readAll();
    // Files written on the Windows workstations are in code page 1251, others in UTF-8.
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(bytes);
    if (utf8.hasError())
        text = AnsiToText(bytes);
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    QHash<QString, QString> *current = nullptr;
    for (const QString &raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            // A section header that appears again continues the same section, since operator[]
            // returns the existing entry.
            current = &sections_[line.mid(1, line.size() - 2).trimmed().toLower()];
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        // Skips lines before the first header, lines without '=' and lines with nothing before it.
        if (!current || eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed().toLower();
        QString value = line.mid(eq + 1).trimmed();
        // The size test keeps a value that is one lone quote from being cut.
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
            value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        // The first of duplicate keys wins.
        if (!current->contains(key))
            current->insert(key, value);
    }
    return true;
}

std::optional<QString> IniFile::value(const QString &section, const QString &key) const {
    const auto s = sections_.constFind(section.toLower());
    if (s == sections_.constEnd())
        return std::nullopt;
    const auto v = s->constFind(key.toLower());
    if (v == s->constEnd())
        return std::nullopt;
    return *v;
}
