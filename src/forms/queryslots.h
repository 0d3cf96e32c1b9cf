// The filter and order slots of list queries: the marker texts and the rewrites of the SQL.
#pragma once

#include <QString>

inline constexpr char16_t FltStartMarker[] = u"/*STARTFLTHINT*/";
inline constexpr char16_t FltFinishMarker[] = u"/*FINISHFLTHINT*/";
inline constexpr char16_t FltWrapMarker[] = u"/*SMFltStart*/";
inline constexpr char16_t OrderStartMarker[] = u"/*STARTORDERHINT*/";
inline constexpr char16_t OrderFinishMarker[] = u"/*FINISHORDERHINT*/";

// The empty filter slot line every list builder writes after its WHERE condition.
QString FilterSlotLine();

// The text without the filter wrapper and with an empty filter slot.
QString StripFilterText(const QString &sql);
// True when the text carries both filter-slot markers.
bool HasFilterSlot(const QString &sql);
// The column of a condition: inside a slot-bearing query the alias names table.column, so each
// digit 8 becomes a dot; under the wrapper the alias stands as it is.
QString FilterColumnName(const QString &alias, const QString &sql);
// The query with the condition written into its slot, or wrapped when it has none; an empty
// condition gives the stripped text.
QString ApplyFilterText(const QString &sql, const QString &condition);

enum class SortMark { None, Ascending, Descending };
// The next mark of a title click: none, ascending, descending, none.
SortMark NextSortMark(SortMark m);
// The query with its order slot emptied and, unless the mark is none, filled with the field.
// A text field of numbers (document numbers) orders by its length first, so that 9 comes
// before 10.
QString ApplyOrderText(const QString &sql, const QString &field, SortMark mark,
                       bool numberText = false);
