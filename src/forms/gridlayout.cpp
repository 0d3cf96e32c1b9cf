// What a list frame keeps in the window-layout store: its columns, its filter dialog, its tool
// bars and its auto-refresh choice, each under the host's layout key.
#include "gridlayout.h"

#include "core/core.h"
#include "framegrid.h"

#include <QDialog>

namespace {

// The shown columns of a list frame in display order, with the frame's own fonts and colours.
class FrameColumns : public LayoutGrid {
public:
    // The list of columns is taken once, at construction, so the fields must be in the grid before
    // this is built. A position pos counts only shown columns, and cols_ turns it into the model's
    // column number.
    explicit FrameColumns(TFGrid *g) : g_(g), cols_(g->visibleColumns()) {}
    int columnCount() const override { return int(cols_.size()); }
    QString fieldName(int pos) const override { return g_->fieldName(cols_[pos]); }
    int width(int pos) const override { return g_->dbGrid()->columnWidth(cols_[pos]); }
    void setWidth(int pos, int width) override { g_->dbGrid()->setColumnWidth(cols_[pos], width); }
    void moveColumn(int from, int to) override {
        QHeaderView *h = g_->dbGrid()->horizontalHeader();
        // Positions skip hidden columns but moveSection counts them, hence the visual indexes.
        // With columns 0, 2, 3 shown and 1 hidden between them, moving position 2 to 0 moves
        // section 3 from visual place 3 to 0.
        h->moveSection(h->visualIndex(cols_[from]), h->visualIndex(cols_[to]));
        // The move changes which column stands at each position, so a stale list would send the
        // next width or colour to the wrong column.
        cols_ = g_->visibleColumns();
    }
    quint32 color(int pos) const override {
        const QColor c = g_->gridModel()->columnColor(cols_[pos]);
        // A column without a colour of its own reads as clWindow, and setColor turns clWindow back
        // into no colour, so a save and a load do not pin one.
        return c.isValid() ? ColorToTColor(c) : clWindow;
    }
    void setColor(int pos, quint32 color) override {
        g_->gridModel()->setColumnColor(cols_[pos],
                                        color == clWindow ? QColor() : TColorToColor(color));
    }
    LayoutFont font(int pos) const override {
        LayoutFont f = defaultFont();
        if (g_->gridModel()->hasColumnFont(cols_[pos]))
            f.font = g_->gridModel()->columnFont(cols_[pos]);
        return f;
    }
    void setFont(int pos, const LayoutFont &font) override {
        // From here on the column has a font of its own, and font() no longer falls back to the
        // grid's.
        g_->gridModel()->setColumnFont(cols_[pos], font.font);
    }
    LayoutFont defaultFont() const override {
        LayoutFont f;
        f.font = g_->dbGrid()->font();
        return f;
    }

private:
    TFGrid *g_;
    QVector<int> cols_;
};

} // namespace

void LoadGridColumns(TFGrid *grid, const QString &key) {
    FrameColumns cols(grid);
    LoadGridLayout(cols, key);
}

void SaveGridColumns(TFGrid *grid, const QString &key) {
    FrameColumns cols(grid);
    SaveGridLayout(cols, key);
}

void LoadGridBands(TFGrid *grid, const QString &key) {
    LoadCoolBands(grid->CoolBar(), key);
}

void SaveGridBands(TFGrid *grid, const QString &key) {
    SaveCoolBands(grid->CoolBar(), key);
}

void LoadGridAutoRefresh(bool &on, int &period, const QString &key) {
    LoadAutoRefresh(on, period, key);
}

void SaveGridAutoRefresh(bool on, int period, const QString &key) {
    SaveAutoRefresh(on, period, key);
}

void LoadFilterDialogLayout(QDialog *dlg, const QString &key) {
    LoadFormPlacement(dlg, key);
    // The panel is looked up by object name at any depth; a dialog without it keeps just its
    // placement. Saving uses the same name and key.
    if (QWidget *panel = dlg->findChild<QWidget *>(QStringLiteral("Panel4")))
        LoadPanelSize(panel, key);
}

void SaveFilterDialogLayout(QDialog *dlg, const QString &key) {
    SaveFormPlacement(dlg, key);
    if (QWidget *panel = dlg->findChild<QWidget *>(QStringLiteral("Panel4")))
        SavePanelSize(panel, key);
}
