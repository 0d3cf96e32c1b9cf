// The sorting of a list frame by a title click.
#include "gridsort.h"

#include "framegrid.h"
#include "gridfilter.h"

#include "db/dataset.h"

#include <QHeaderView>

GridSort::GridSort(TFGrid *frame) : QObject(frame), frame_(frame) {}

void GridSort::titleClick(int column) {
    db::DataSet *ds = frame_->dataSet();
    if (!ds)
        return;
    const SortMark next = NextSortMark(mark(column));
    marks_.clear();
    if (next != SortMark::None)
        marks_[column] = next;
    QHeaderView *h = frame_->dbGrid()->horizontalHeader();
    h->setSortIndicatorShown(next != SortMark::None);
    if (next != SortMark::None)
        h->setSortIndicator(column,
                            next == SortMark::Ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    ReopenWithSql(*ds, ApplyOrderText(ds->sql(), frame_->fieldName(column), next));
}
