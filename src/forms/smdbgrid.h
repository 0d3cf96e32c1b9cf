// The list grid: a table view whose header carries a filter bar under the column titles.
#pragma once

#include <QHeaderView>
#include <QTableView>
#include <QVector>

class QLineEdit;
namespace db {
class DataSet;
} // namespace db

// The header with one filter edit per section below the title.
class FilterHeader : public QHeaderView {
    Q_OBJECT
public:
    explicit FilterHeader(QWidget *parent = nullptr);

    void setFilterBarVisible(bool on);
    bool filterBarVisible() const { return barVisible_; }
    QString filterValue(int logical) const;
    void setFilterValue(int logical, const QString &text); // emits nothing
    QLineEdit *filterEdit(int logical) const;
    // Puts the edits under their sections again (after a scroll or a move).
    void placeEditors();

    QSize sizeHint() const override;

signals:
    void filterChanged();

protected:
    void paintSection(QPainter *painter, const QRect &rect, int logical) const override;
    void resizeEvent(QResizeEvent *e) override;

private:
    void syncEditors();
    int editorHeight() const;

    QVector<QLineEdit *> editors_;
    bool barVisible_ = true;
};

// The grid of every list: read-only, row selection, title clicks, optional multi-select.
class TSMDBGrid : public QTableView {
    Q_OBJECT
public:
    explicit TSMDBGrid(QWidget *parent = nullptr);

    FilterHeader *filterHeader() const { return header_; }
    void setMultiSelect(bool on);
    bool multiSelect() const { return multiSelect_; }
    // The marked rows (multi-select only), ascending.
    QVector<int> markedRows() const;
    bool isMarked(int row) const;
    void clearMarks();

signals:
    void titleClicked(int logical);
    // A double click or Enter on a row (the list's Edit).
    void rowDoubleClicked(int row);
    // Ctrl+End: the last row of the whole list is wanted, not of the rows fetched so far (the
    // grid moves itself when nothing listens).
    void lastRowWanted();

protected:
    void keyPressEvent(QKeyEvent *e) override;

private:
    FilterHeader *header_;
    bool multiSelect_ = false;
};

// The grid (with its marked rows) and the data set of the list whose user-menu macro runs, and
// of the second list of a screen with two lists; null at any other time. The list built-ins of
// macros read them.
extern TSMDBGrid *MacroListGrid;
extern db::DataSet *MacroListDataSet;
extern TSMDBGrid *MacroSecondListGrid;
extern db::DataSet *MacroSecondListDataSet;
