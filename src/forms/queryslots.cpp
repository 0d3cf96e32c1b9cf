// The filter and order slots of list queries: the marker texts and the rewrites of the SQL.
#include "queryslots.h"

#include "filtersql.h"
#include "sqllex.h"

#include "core/core.h"

namespace {

const QString fltStart = QString::fromUtf16(FltStartMarker);
const QString fltFinish = QString::fromUtf16(FltFinishMarker);
const QString fltWrap = QString::fromUtf16(FltWrapMarker);
const QString ordStart = QString::fromUtf16(OrderStartMarker);
const QString ordFinish = QString::fromUtf16(OrderFinishMarker);

// Markers are found only where they stand as comments of their own: the text of a marker inside a
// condition's literal is the condition's, and no rewrite finds or cuts it.
qsizetype markerAt(const QString &sql, const QString &marker, qsizetype from = 0) {
    return SqlMarkerIndex(sql, marker, from);
}

// The order slot's markers, the finish after the start; false when the query has no such slot.
bool orderSlot(const QString &sql, qsizetype &start, qsizetype &finish) {
    start = markerAt(sql, ordStart);
    finish = start < 0 ? -1 : markerAt(sql, ordFinish, start + ordStart.size());
    return finish >= 0;
}

void checkEnclosed(const QString &condition) {
    const QString refused = UnenclosedFilterText(condition);
    if (!refused.isNull())
        throw AppError(refused);
}

QString bracketed(const QString &condition) {
    return QStringLiteral(" AND (") + condition + QLatin1Char(')');
}

// A condition stands around a query without a slot, under an alias PostgreSQL asks for.
QString wrapped(const QString &sql, const QString &condition) {
    return QStringLiteral("select * from (") + fltWrap + sql + fltWrap +
           QStringLiteral(") SMFLT where (") + condition + QLatin1Char(')');
}

} // namespace

QString FilterSlotLine() {
    return fltStart + QLatin1Char(' ') + fltFinish + QLatin1Char('\n');
}

bool HasFilterSlot(const QString &sql) {
    const qsizetype start = markerAt(sql, fltStart);
    return start >= 0 && markerAt(sql, fltFinish, start + fltStart.size()) >= 0;
}

QString StripFilterText(const QString &sql) {
    QString s = sql;
    qsizetype at = markerAt(s, fltWrap);
    if (at >= 0) {
        s = s.mid(at + fltWrap.size());
        at = markerAt(s, fltWrap);
        if (at >= 0)
            s.truncate(at);
    }
    const qsizetype start = markerAt(s, fltStart);
    const qsizetype finish = start < 0 ? -1 : markerAt(s, fltFinish, start + fltStart.size());
    if (finish >= 0) {
        const qsizetype keep = start + fltStart.size() + 1; // the marker and one character
        if (finish > keep)
            s = s.left(keep) + s.mid(finish);
    }
    return s;
}

QString FilterColumnName(const QString &alias, const QString &sql) {
    if (!HasFilterSlot(sql))
        return alias;
    QString name = alias;
    name.replace(QLatin1Char('8'), QLatin1Char('.'));
    return name;
}

// The condition stands in brackets after the list's own, so that nothing in it can widen the
// list; one that could leave them is refused (AppError) before any database sees it.
QString ApplyFilterText(const QString &sql, const QString &condition) {
    const QString s = StripFilterText(sql);
    if (condition.isEmpty())
        return s;
    checkEnclosed(condition);
    if (!HasFilterSlot(s))
        return wrapped(s, condition);
    const qsizetype start = markerAt(s, fltStart);
    const qsizetype rest = markerAt(s, fltFinish, start + fltStart.size()) + fltFinish.size();
    return s.left(start) + fltStart + bracketed(condition) + fltFinish + QLatin1Char(' ') +
           s.mid(rest + 1);
}

SortMark NextSortMark(SortMark m) {
    switch (m) {
    case SortMark::None:
        return SortMark::Ascending;
    case SortMark::Ascending:
        return SortMark::Descending;
    case SortMark::Descending:
        return SortMark::None;
    }
    return SortMark::None;
}

QString ApplyOrderText(const QString &sql, const QString &field, SortMark mark, bool numberText) {
    QString s = sql;
    qsizetype start = -1;
    qsizetype finish = -1;
    if (orderSlot(s, start, finish)) {
        start += ordStart.size();
        if (finish > start)
            s.remove(start, finish - start);
        if (!SqlHasOrderBy(s)) {
            // A slot appended by an earlier click carried its own ORDER BY: it goes whole.
            s.remove(start - ordStart.size(), ordStart.size() + ordFinish.size() + 1);
        }
    }
    if (mark == SortMark::None)
        return s;
    const QString desc = mark == SortMark::Descending ? QStringLiteral(" desc ") : QString();
    // An alias is no column inside an expression: the length is taken of the column itself,
    // which a slot-bearing query, and the query inside the filter wrapper whose own order slot
    // takes the term, name as table.column, and the filter wrapper as the alias.
    const qsizetype wrapOpen = markerAt(s, fltWrap);
    const qsizetype wrapClose = wrapOpen < 0 ? -1 : markerAt(s, fltWrap, wrapOpen + fltWrap.size());
    const bool slotWrapped = orderSlot(s, start, finish) && wrapClose >= 0 && start < wrapClose;
    QString column = FilterColumnName(field, s);
    if (slotWrapped)
        column = QString(field).replace(QLatin1Char('8'), QLatin1Char('.'));
    const bool byLength =
        numberText &&
        (HasFilterSlot(s) || slotWrapped ? column.count(QLatin1Char('.')) == 1 : wrapOpen >= 0);
    const QString term = (byLength ? QStringLiteral("LENGTH(") + column + QStringLiteral(")") +
                                         desc + QStringLiteral(", ")
                                   : QString()) +
                         field + desc;
    const bool orderBy = SqlHasOrderBy(s);
    if (orderSlot(s, start, finish) && orderBy)
        return s.left(start + ordStart.size()) + term + QStringLiteral(", ") + s.mid(finish);
    if (orderBy)
        return s;
    return s + ordStart + QStringLiteral(" ORDER BY ") + term + ordFinish;
}
