// The sorting of a list frame by a title click.
#include "gridsort.h"

#include "framegrid.h"
#include "gridfilter.h"

#include "db/dataset.h"

#include <QHeaderView>
#include <QRegularExpression>
#include <algorithm>

GridSort::GridSort(TFGrid *frame) : QObject(frame), frame_(frame) {}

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
    const SortMark next = NextSortMark(mark(column));
    marks_.clear();
    if (next != SortMark::None)
        marks_[column] = next;
    QHeaderView *h = frame_->dbGrid()->horizontalHeader();
    h->setSortIndicatorShown(next != SortMark::None);
    if (next != SortMark::None)
        h->setSortIndicator(column,
                            next == SortMark::Ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    ReopenWithSql(
        *ds, ApplyOrderText(ds->sql(), frame_->fieldName(column), next, holdsNumberText(column)));
}
