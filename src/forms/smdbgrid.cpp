// The list grid: a table view whose header carries a filter bar under the column titles.
#include "smdbgrid.h"

#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMetaMethod>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>

namespace {

// A cell of the filter row: Return applies the value typed in it and goes no further, so the
// list under the row does not open its current row as well.
class FilterCell : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void keyPressEvent(QKeyEvent *e) override {
        QLineEdit::keyPressEvent(e);
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)
            e->accept();
    }
};

} // namespace

FilterHeader::FilterHeader(QWidget *parent) : QHeaderView(Qt::Horizontal, parent) {
    setSectionsClickable(true);
    setSectionsMovable(true);
    setHighlightSections(false);
    // A hidden section reports its resize to nothing before it counts as hidden: the cells are
    // placed again once the header has settled.
    for (auto changed : {&QHeaderView::sectionResized, &QHeaderView::sectionMoved})
        connect(this, changed, this, [this] {
            placeEditors();
            QTimer::singleShot(0, this, &FilterHeader::placeEditors);
        });
    connect(this, &QHeaderView::geometriesChanged, this, &FilterHeader::placeEditors);
    connect(this, &QHeaderView::sectionCountChanged, this, &FilterHeader::syncEditors);
}

int FilterHeader::editorHeight() const {
    return barVisible_ ? fontMetrics().height() + 8 : 0;
}

QSize FilterHeader::sizeHint() const {
    QSize s = QHeaderView::sizeHint();
    s.setHeight(std::max(s.height(), 24) + editorHeight());
    return s;
}

void FilterHeader::setFilterBarVisible(bool on) {
    barVisible_ = on;
    for (QLineEdit *e : editors_)
        e->setVisible(on);
    updateGeometry();
    placeEditors();
}

QLineEdit *FilterHeader::filterEdit(int logical) const {
    return logical >= 0 && logical < editors_.size() ? editors_[logical] : nullptr;
}

QString FilterHeader::filterValue(int logical) const {
    const QLineEdit *e = filterEdit(logical);
    return e ? e->text() : QString();
}

void FilterHeader::setFilterValue(int logical, const QString &text) {
    if (QLineEdit *e = filterEdit(logical))
        e->setText(text);
}

void FilterHeader::paintSection(QPainter *painter, const QRect &rect, int logical) const {
    QHeaderView::paintSection(painter, rect.adjusted(0, 0, 0, -editorHeight()), logical);
}

void FilterHeader::resizeEvent(QResizeEvent *e) {
    QHeaderView::resizeEvent(e);
    placeEditors();
}

void FilterHeader::syncEditors() {
    while (editors_.size() < count()) {
        auto *e = new FilterCell(viewport());
        e->setFrame(false);
        e->setVisible(barVisible_);
        connect(e, &QLineEdit::editingFinished, this, [this, e] {
            if (e->isModified()) {
                e->setModified(false);
                emit filterChanged();
            }
        });
        editors_.append(e);
    }
    // A rewritten query passes through an empty field list: the values typed under the titles
    // stay for the columns that come back.
    placeEditors();
}

void FilterHeader::placeEditors() {
    const int h = editorHeight();
    for (int i = 0; i < editors_.size(); ++i) {
        QLineEdit *e = editors_[i];
        if (!barVisible_ || i >= count() || isSectionHidden(i) || sectionSize(i) <= 0) {
            e->hide();
            continue;
        }
        e->setGeometry(sectionViewportPosition(i) + 1, height() - h + 1, sectionSize(i) - 2, h - 2);
        e->show();
    }
}

TSMDBGrid::TSMDBGrid(QWidget *parent) : QTableView(parent), header_(new FilterHeader(this)) {
    setHorizontalHeader(header_);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setAlternatingRowColors(false);
    setWordWrap(false);
    verticalHeader()->setDefaultSectionSize(17);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    QFont title(QStringLiteral("Tahoma"));
    title.setPointSize(8);
    header_->setFont(title);
    connect(header_, &QHeaderView::sectionClicked, this, &TSMDBGrid::titleClicked);
    connect(horizontalScrollBar(), &QScrollBar::valueChanged, header_, &FilterHeader::placeEditors,
            Qt::QueuedConnection);
    connect(this, &QTableView::doubleClicked, this,
            [this](const QModelIndex &i) { emit rowDoubleClicked(i.row()); });
}

void TSMDBGrid::setMultiSelect(bool on) {
    multiSelect_ = on;
    setSelectionMode(on ? QAbstractItemView::ExtendedSelection
                        : QAbstractItemView::SingleSelection);
}

QVector<int> TSMDBGrid::markedRows() const {
    QVector<int> rows;
    if (!multiSelect_ || !selectionModel())
        return rows;
    for (const QItemSelectionRange &r : selectionModel()->selection())
        for (int row = r.top(); row <= r.bottom(); ++row)
            rows.append(row);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

bool TSMDBGrid::isMarked(int row) const {
    return multiSelect_ && selectionModel() && selectionModel()->isRowSelected(row, {});
}

void TSMDBGrid::clearMarks() {
    if (selectionModel())
        selectionModel()->clearSelection();
}

void TSMDBGrid::keyPressEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        // A window that gives Enter a meaning of its own (its grid's property "enterToWindow")
        // takes it also while the grid has the focus.
        if (property("enterToWindow").toBool()) {
            e->ignore(); // on to the parents, up to the window
            return;
        }
        if (currentIndex().isValid()) {
            emit rowDoubleClicked(currentIndex().row());
            return;
        }
    }
    if (e->key() == Qt::Key_End && (e->modifiers() & Qt::ControlModifier) &&
        isSignalConnected(QMetaMethod::fromSignal(&TSMDBGrid::lastRowWanted))) {
        emit lastRowWanted();
        return;
    }
    QTableView::keyPressEvent(e);
}

TSMDBGrid *MacroListGrid = nullptr;
db::DataSet *MacroListDataSet = nullptr;
TSMDBGrid *MacroSecondListGrid = nullptr;
db::DataSet *MacroSecondListDataSet = nullptr;
