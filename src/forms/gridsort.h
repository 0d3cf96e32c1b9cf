// The sorting of a list frame by a title click: the column's mark cycles and is written into
// the list query's order slot.
#pragma once

#include "queryslots.h"

#include <QMap>
#include <QObject>

class TFGrid;

class GridSort : public QObject {
    Q_OBJECT
public:
    explicit GridSort(TFGrid *frame);

    // Title clicks sort the list only when this is on (off at first).
    void setTitleClickSort(bool on) { titleClick_ = on; }
    bool titleClickSort() const { return titleClick_; }
    // The column's next mark, written into the query; the other columns lose theirs. A sort the
    // database refuses leaves the list and the marks as they were and ends in a Russian message
    // (AppError).
    void titleClick(int column);
    SortMark mark(int column) const { return marks_.value(column, SortMark::None); }
    // Forgets the marks (a new data set).
    void clear() { marks_.clear(); }

private:
    // A text column whose fetched values are all digits (document numbers).
    bool holdsNumberText(int column) const;
    // The title arrow of the marked column, or none.
    void showMarks();
    TFGrid *frame_;
    QMap<int, SortMark> marks_;
    bool titleClick_ = false;
};
