// The small table of counts and sums of a list: all rows, rows before the current one, marked rows.
#include "frshamm.h"

#include "core/core.h"
#include <QBoxLayout>
#include <QHeaderView>

#include <QLocale>
#include <QPushButton>
#include <QTableWidget>

namespace {

// Builds and shows a small modal grid of four rows by three columns, with labels in the first row
// and column. The constructor puts an item into each cell through this helper, and filling later
// only changes the texts of those items, so the items must exist first. Label cells are grey and
// centred, value cells white and right-aligned. An item is enabled but neither selectable nor
// editable. When the three sums are zero the sum column is dropped and the other two share the
// width. ShowCountAndSum builds a new dialog for each call, fills it once and blocks until it is
// closed.
QTableWidgetItem *cell(const QString &text, bool fixed) {
    auto *it = new QTableWidgetItem(text);
    QFont f = it->font();
    f.setBold(true);
    f.setPointSize(8);
    it->setFont(f);
    it->setBackground(fixed ? QColor(192, 192, 192) : QColor(Qt::white));
    it->setTextAlignment(fixed ? Qt::AlignCenter : (Qt::AlignRight | Qt::AlignVCenter));
    it->setFlags(Qt::ItemIsEnabled);
    return it;
}

} // namespace

TfrmShAmm::TfrmShAmm(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmShAmm"));
    setWindowTitle(QStringLiteral("Результат подсчета"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    resize(409, 169);
    StringGrid1 = new QTableWidget(4, 3, this);
    StringGrid1->setObjectName(QStringLiteral("StringGrid1"));
    StringGrid1->horizontalHeader()->hide();
    StringGrid1->verticalHeader()->hide();
    StringGrid1->setColumnWidth(0, 110);
    StringGrid1->setColumnWidth(1, 113);
    StringGrid1->setColumnWidth(2, 173);
    StringGrid1->setFixedSize(403, 110);
    StringGrid1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    StringGrid1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    for (int r = 0; r < 4; ++r)
        StringGrid1->setRowHeight(r, 26);
    StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    auto *ok = new QPushButton(QStringLiteral("O&K"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto *lay = new QVBoxLayout(this);
    lay->setContentsMargins(3, 3, 3, 3);
    lay->addWidget(StringGrid1);
    lay->addStretch(1);
    lay->addWidget(ok, 0, Qt::AlignHCenter);
    // fill() calls setText on these items without a null check, so each cell needs one here. Row 2
    // of column 0 is a grey label, row 2 of column 1 a white value.
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 4; ++r)
            StringGrid1->setItem(r, c, cell({}, c == 0 || r == 0));
}

void TfrmShAmm::fill(const CountsAndSums &r) {
    // Takes the column first, while QTableWidget::item takes the row first: put(1, 3, ...) writes
    // row 3 of column 1.
    auto put = [this](int column, int row, const QString &text) {
        StringGrid1->item(row, column)->setText(text);
    };
    put(0, 1, QStringLiteral("Всего "));
    put(0, 2, QStringLiteral("До текущей "));
    put(0, 3, QStringLiteral("Выделено "));
    put(1, 0, QStringLiteral("Количество "));
    put(1, 1, RuInteger(r.countAll));
    put(1, 2, RuInteger(r.countBefore));
    put(1, 3, RuInteger(r.countMarked));
    // One sum other than zero keeps the column, so a zero before the current row still shows next
    // to a total of 150.5.
    if (r.sumAll != 0 || r.sumBefore != 0 || r.sumMarked != 0) {
        put(2, 0, QStringLiteral("Сумма "));
        put(2, 1, RuAmount(r.sumAll));
        put(2, 2, RuAmount(r.sumBefore));
        put(2, 3, RuAmount(r.sumMarked));
        return;
    }
    StringGrid1->setColumnCount(2);
    // With the fixed width of 403 this gives 201 - 2 = 199, so the two columns take 398 and fit
    // without a scroll bar.
    const int w = StringGrid1->width() / 2 - 2;
    StringGrid1->setColumnWidth(0, w);
    StringGrid1->setColumnWidth(1, w);
}

QString TfrmShAmm::cellText(int column, int row) const {
    const QTableWidgetItem *it = StringGrid1->item(row, column);
    // A cell outside the table has no item, for example in column 2 after fill() dropped it, and
    // reads as empty.
    return it ? it->text() : QString();
}

int TfrmShAmm::columnCount() const {
    return StringGrid1->columnCount();
}

void ShowCountAndSum(qint64 countAll, double sumAll, qint64 countMarked, double sumMarked,
                     qint64 countBefore, double sumBefore) {
    TfrmShAmm dlg;
    // The braces follow the field order of CountsAndSums (counts first, marked ahead of before),
    // not the parameter order. A swap of two values of the same type would still compile.
    dlg.fill({countAll, countMarked, countBefore, sumAll, sumMarked, sumBefore});
    dlg.exec();
}
