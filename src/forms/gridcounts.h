// The counts and sums of a list: all rows counted by the database, the rows before the current
// one and the marked rows summed over the fetched rows.
#pragma once

#include "frshamm.h"

#include <QString>
#include <QVector>

namespace db {
class DataSet;
} // namespace db

// `amountColumn` is the column summed (-1 for none) and `amountField` its field name; the data
// set must be open. A long list is never fetched for the count of all rows; without countAll
// (a worker counts them) all rows are left at 0.
CountsAndSums CountListRows(db::DataSet &ds, int amountColumn, const QString &amountField,
                            int currentRow, const QVector<int> &markedRows, bool countAll = true);
