// The counts and sums of a list.
#include "gridcounts.h"
#include "db/dataset.h"
#include "db/query.h"
#include <cmath>

// Counts a list in two ways: the whole list by a query wrapped around the list's own SQL, the rows
// before the current one and the marked rows by a walk over the data set. Both ways add absolute
// amounts, so -5 and 5 give 10.
CountsAndSums CountListRows(db::DataSet &ds, int amountColumn, const QString &amountField,
                            int currentRow, const QVector<int> &markedRows, bool countAll) {
    CountsAndSums r;
    if (countAll) {
        const QString sumExpr = amountColumn >= 0 ? QStringLiteral("sum(abs(%1))").arg(amountField)
                                                  : QStringLiteral("0");
        db::Query q(ds.session(),
                    QStringLiteral("select count(*) as CNT, %1 as SM from (").arg(sumExpr) +
                        ds.sql() + QStringLiteral(") CNTQ"));
        const db::Query &p = ds.params();
        // The wrapped text still holds the list's own placeholders, so their values must be copied
        // before execute().
        for (const QString &name : p.bindNames())
            q.bind(name, p.bindValue(name));
        q.execute();
        if (q.next()) {
            r.countAll = q.field(0).toLongLong();
            r.sumAll = q.field(1).toDouble();
        }
    }
    auto valueAt = [&](int row) {
        return amountColumn >= 0 ? std::abs(ds.value(row, amountColumn).toDouble()) : 0.0;
    };
    // The current row is left out: currentRow 3 counts rows 0, 1 and 2.
    for (int row = 0; row < currentRow; ++row) {
        ++r.countBefore;
        r.sumBefore += valueAt(row);
    }
    for (int row : markedRows) {
        ++r.countMarked;
        r.sumMarked += valueAt(row);
    }
    return r;
}
