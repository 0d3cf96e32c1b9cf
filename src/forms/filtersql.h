// The conditions of list filters: the free SQL line's check against the list's own columns, and
// the list frame's condition written beside the one its host put into the filter slot.
#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

namespace db {
class Session;
}

// The names a filter condition may use, all upper case: in a list whose query has a filter slot
// the columns of the tables of its outer FROM and JOIN parts, alone or after their table or its
// alias (the condition stands in the query's own WHERE); in a list without one the names of the
// columns the list selects (the condition stands around the whole query).
struct FilterNames {
    QSet<QString> columns;
    QSet<QString> ambiguous; // columns of more than one of the tables: only after their table
    QHash<QString, QSet<QString>> qualified; // table or alias -> its columns
};

// The names of the list whose query is sql (without its applied filter) and whose rows have
// resultColumns.
FilterNames FilterNamesOfList(db::Session &s, const QString &sql, const QStringList &resultColumns);

// The message that refuses a condition able to leave the brackets it is written in: brackets
// that do not pair, a comment, a statement separator, an unterminated or prefixed literal, or a
// character no condition uses (bind names aside); a null text when it stays inside them.
QString UnenclosedFilterText(const QString &condition);

// The marker inside the filter slot after which the list frame's own condition stands.
inline constexpr char16_t FltGridMarker[] = u"/*GRIDFLTHINT*/";

// The query with the list frame's filter condition, which only narrows what the list shows: a
// condition its host wrote into the slot (a reference book opened on a condition by a macro or
// a lookup) stays, and the frame's own follows it after FltGridMarker, in brackets as
// ApplyFilterText writes it, replacing the frame's earlier one. A query without a slot is
// wrapped as ApplyFilterText does.
QString ApplyGridFilterText(const QString &sql, const QString &condition);

// The message that refuses a user's free SQL line on the list with these names: the check above,
// then every word (a SELECT, a function not offered to filters, a name that is none of the
// list's columns); a null text when the line is accepted.
QString RefusedFilterLine(const QString &condition, const FilterNames &names);
