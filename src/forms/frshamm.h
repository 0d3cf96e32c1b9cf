// The small table of counts and sums of a list: all rows, rows before the current one, marked rows.
#pragma once

#include <QDialog>

class QTableWidget;

struct CountsAndSums {
    qint64 countAll = 0, countMarked = 0, countBefore = 0;
    double sumAll = 0, sumMarked = 0, sumBefore = 0;
};

class TfrmShAmm : public QDialog {
    Q_OBJECT
public:
    explicit TfrmShAmm(QWidget *parent = nullptr);
    // Writes the labels, the counts and, unless all sums are zero, the sums.
    void fill(const CountsAndSums &r);
    QString cellText(int column, int row) const;
    int columnCount() const;

    QTableWidget *StringGrid1;
};

// Fills and shows the table modally.
void ShowCountAndSum(qint64 countAll, double sumAll, qint64 countMarked, double sumMarked,
                     qint64 countBefore, double sumBefore);
