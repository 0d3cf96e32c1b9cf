// The free SQL line of a list filter: a condition over the list's own columns and nothing else.
#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

namespace db {
class Session;
}

// The names a filter condition may use: the columns of the list's tables, alone or after their
// table or its alias, and the names of the columns the list selects. All upper case.
struct FilterNames {
    QSet<QString> columns;
    QHash<QString, QSet<QString>> qualified; // table or alias -> its columns
};

// The names of the list whose query is sql: the tables of its FROM and JOIN parts with their
// columns from the dictionary, and resultColumns.
FilterNames FilterNamesOfList(db::Session &s, const QString &sql, const QStringList &resultColumns);

// The first word of the condition that a filter may not use (a SELECT, a statement separator, a
// comment, a function not offered to filters, a name that is none of the list's columns); a null
// text when the whole condition is allowed.
QString RefusedFilterWord(const QString &condition, const FilterNames &names);

// The message that refuses a filter's free SQL line for that word.
QString RefusedFilterText(const QString &word);
