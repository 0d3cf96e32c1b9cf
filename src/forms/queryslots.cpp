// The filter and order slots of list queries: the marker texts and the rewrites of the SQL.
#include "queryslots.h"

#include "filtersql.h"

#include "core/core.h"

namespace {

const QString fltStart = QString::fromUtf16(FltStartMarker);
const QString fltFinish = QString::fromUtf16(FltFinishMarker);
const QString fltWrap = QString::fromUtf16(FltWrapMarker);
const QString ordStart = QString::fromUtf16(OrderStartMarker);
const QString ordFinish = QString::fromUtf16(OrderFinishMarker);

bool hasOrderBy(const QString &sql) {
    return sql.toUpper().contains(QLatin1String("ORDER BY"));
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
    return sql.contains(fltStart) && sql.contains(fltFinish);
}

QString StripFilterText(const QString &sql) {
    QString s = sql;
    qsizetype at = s.indexOf(fltWrap);
    if (at >= 0) {
        s = s.mid(at + fltWrap.size());
        at = s.indexOf(fltWrap);
        if (at >= 0)
            s.truncate(at);
    }
    const qsizetype start = s.indexOf(fltStart);
    const qsizetype finish = s.indexOf(fltFinish);
    if (start >= 0 && finish >= 0) {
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
    const qsizetype start = s.indexOf(fltStart);
    const qsizetype rest = s.indexOf(fltFinish) + fltFinish.size();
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
    if (s.contains(ordStart) && s.contains(ordFinish)) {
        const qsizetype start = s.indexOf(ordStart) + ordStart.size();
        const qsizetype finish = s.indexOf(ordFinish);
        if (finish > start)
            s.remove(start, finish - start);
        if (!hasOrderBy(s)) {
            // A slot appended by an earlier click carried its own ORDER BY: it goes whole.
            const qsizetype at = s.indexOf(ordStart);
            s.remove(at, ordStart.size() + ordFinish.size() + 1);
        }
    }
    if (mark == SortMark::None)
        return s;
    const QString desc = mark == SortMark::Descending ? QStringLiteral(" desc ") : QString();
    // An alias is no column inside an expression: the length is taken of the column itself,
    // which a slot-bearing query names as table.column and the filter wrapper as the alias.
    const QString column = FilterColumnName(field, s);
    const bool byLength = numberText && (HasFilterSlot(s) ? column.count(QLatin1Char('.')) == 1
                                                          : s.contains(fltWrap));
    const QString term = (byLength ? QStringLiteral("LENGTH(") + column + QStringLiteral(")") +
                                         desc + QStringLiteral(", ")
                                   : QString()) +
                         field + desc;
    const bool slot = s.contains(ordStart) && s.contains(ordFinish);
    if (slot && hasOrderBy(s)) {
        const qsizetype start = s.indexOf(ordStart) + ordStart.size();
        return s.left(start) + term + QStringLiteral(", ") + s.mid(s.indexOf(ordFinish));
    }
    if (hasOrderBy(s))
        return s;
    return s + ordStart + QStringLiteral(" ORDER BY ") + term + ordFinish;
}
