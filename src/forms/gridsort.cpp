// The sorting of a list frame by a title click.
#include "gridsort.h"

#include "framegrid.h"
#include "gridfilter.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/dberror.h"

#include <QHeaderView>
#include <QRegularExpression>
#include <algorithm>

// The frame is also the QObject parent, so this object is deleted with it and frame_ stays valid.
GridSort::GridSort(TFGrid *frame) : QObject(frame), frame_(frame) {}

// Judges by the first 200 fetched rows at most and reads no more. Nulls are skipped, one other
// value that is not a text of digits decides against, and a column with nothing but nulls gives
// false.
bool GridSort::holdsNumberText(int column) const {
    db::DataSet *ds = frame_->dataSet();
    if (!ds || !ds->isOpen())
        return false;
    static const QRegularExpression digits(QStringLiteral(R"(^\d+$)"));
    bool any = false;
    const int rows = std::min(ds->fetchedRows(), 200);
    for (int r = 0; r < rows; ++r) {
        const QVariant v = ds->value(r, column);
        if (v.isNull())
            continue;
        if (v.metaType().id() != QMetaType::QString || !digits.match(v.toString()).hasMatch())
            return false;
        any = true;
    }
    return any;
}

void GridSort::titleClick(int column) {
    db::DataSet *ds = frame_->dataSet();
    if (!ds)
        return;
    const QString before = ds->sql();
    const QMap<int, SortMark> marksBefore = marks_;
    // Read before the marks are cleared, since it depends on the column's present mark: none,
    // ascending, descending, then none again. Another column's mark is dropped, so marks_ holds
    // one entry at most.
    const SortMark next = NextSortMark(mark(column));
    marks_.clear();
    if (next != SortMark::None)
        marks_[column] = next;
    showMarks();
    try {
        // The digit test is an argument, so it runs on the rows still open, before the query is
        // replaced.
        ReopenWithSql(
            *ds, ApplyOrderText(before, frame_->fieldName(column), next, holdsNumberText(column)));
    } catch (const std::exception &e) {
        // The list keeps its former query, order and rows.
        marks_ = marksBefore;
        showMarks();
        // A lost connection goes on unchanged for callers to recognise; other errors become the
        // message below.
        if (db::isConnectionLost(e))
            throw;
        // The database refused the sorted query: the server's words go to the log.
        LogMessage(QStringLiteral("Сортировка списка не применена: ") + ExceptionText(e));
        throw AppError(QStringLiteral("Сортировка не применена: база данных не приняла её. "
                                      "Список показан в прежнем порядке."));
    }
}

void GridSort::showMarks() {
    QHeaderView *h = frame_->dbGrid()->horizontalHeader();
    h->setSortIndicatorShown(!marks_.isEmpty());
    // The first entry is the only one, and its key is the column the arrow belongs to.
    if (!marks_.isEmpty())
        h->setSortIndicator(marks_.firstKey(), marks_.first() == SortMark::Ascending
                                                   ? Qt::AscendingOrder
                                                   : Qt::DescendingOrder);
}
