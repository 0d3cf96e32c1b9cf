// Reading SQL text the way the layer needs it: named binds, statement kinds, identifiers.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

namespace db::detail {

// SQL split at its bind placeholders: chunks[0] slot[0] chunks[1] ... chunks[n].
struct ParsedSql {
    QStringList chunks;
    QVector<int> marks; // per placeholder occurrence: index into names
    QStringList names;  // distinct bind names, upper case, in order of first use
    QString withMarkers(QChar marker) const; // "?1", "$1" ... in place of the binds
};

ParsedSql parseSql(const QString &sql);

// The first keyword of a statement, upper case (after comments and opening parentheses).
QString firstKeyword(const QString &sql);

// True when the text holds more than one statement (a ';' with more code after it).
bool severalStatements(const QString &sql);
QString severalStatementsText();
// The refusal of a text bound to :name that holds the character 0, which one backend cannot store.
QString nulValueText(const QString &name);

// True for a statement that can change data or take locks (anything but a plain query).
bool changesData(const QString &sql);

// Upper-case bind name without the colon.
QString bindKey(const QString &name);

// How a bound value goes to the database; '' and null values are Null.
enum class ValueKind { Null, Integer, Real, Text, Date, DateTime, Blob };
ValueKind valueKind(const QVariant &v);
// The number a value of the kind Integer or Real holds.
qint64 integerValue(const QVariant &v);
double realValue(const QVariant &v);

// 'text' with its quotes doubled.
QString quoteLiteral(const QString &s);

// True when the name is a plain identifier (letters, digits, _ and $, not starting with a digit).
bool isIdentifier(const QString &name);

} // namespace db::detail
