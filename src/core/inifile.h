// A reader of Windows-style configuration files such as tarvolt.ini.
#pragma once

#include <QHash>
#include <QString>
#include <optional>

// Sections and keys match without regard to case; values are taken as written (trimmed, one
// pair of enclosing double or single quotes removed), so backslashes and commas stay as they
// are. The file is read as UTF-8, or as code page 1251 when it is not valid UTF-8.
class IniFile {
public:
    IniFile() = default;
    explicit IniFile(const QString &fileName) { load(fileName); }

    // False when the file cannot be read; the reader is then empty.
    bool load(const QString &fileName);
    std::optional<QString> value(const QString &section, const QString &key) const;
    QString value(const QString &section, const QString &key, const QString &fallback) const {
        return value(section, key).value_or(fallback);
    }

private:
    QHash<QString, QHash<QString, QString>> sections_; // lower-case names
};
