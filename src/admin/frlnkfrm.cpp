// The picker of the form a menu item opens: the chooser rows with the columns of the action.
#include "frlnkfrm.h"

#include "core/core.h"
#include "editmenu.h"

#include <QHeaderView>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

const QString LayoutKey = QStringLiteral("frLnkFrm");

} // namespace

TfrmLnkFrm::TfrmLnkFrm(TfrmEditMenu *editor, int code) : QDialog(editor), editor_(editor) {
    setObjectName(LayoutKey);
    setWindowTitle(QStringLiteral("Настройка связанных форм"));
    QList<std::pair<QString, QString>> columns = {{QStringLiteral("FRM"), QStringLiteral("Форма")}};
    if (code == 1) {
        setWindowTitle(QStringLiteral("Все документы - форма"));
    } else if (code == 22) {
        setWindowTitle(QStringLiteral("Настройка подчиненных форм"));
        columns << std::pair{QStringLiteral("TABLE_NAME"), QStringLiteral("Таблица")}
                << std::pair{QStringLiteral("COLUMN_NAME2"), QStringLiteral("Поле связи")};
    } else if (code == 23) {
        setWindowTitle(QStringLiteral("Настройка главной формы"));
        columns << std::pair{QStringLiteral("TABLE_NAME"), QStringLiteral("Таблица")}
                << std::pair{QStringLiteral("COLUMN_NAME1"), QStringLiteral("Поле связи")};
    } else if (code == 24) {
        setWindowTitle(QStringLiteral("Настройка связанных форм"));
        columns << std::pair{QStringLiteral("TABLE_NAME"), QStringLiteral("Таблица")}
                << std::pair{QStringLiteral("COLUMN_NAME1"), QStringLiteral("Поле связи 1")}
                << std::pair{QStringLiteral("COLUMN_NAME2"), QStringLiteral("Поле связи 2")};
    }
    const db::ResultSet &rows = editor->chooser();
    grid_ = new QTableWidget(int(rows.rows.size()), int(columns.size()), this);
    grid_->setObjectName(QStringLiteral("FGrid1"));
    grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid_->setSelectionMode(QAbstractItemView::SingleSelection);
    grid_->verticalHeader()->hide();
    for (int c = 0; c < columns.size(); ++c) {
        shown_ << columns[c].first;
        auto *head = new QTableWidgetItem(columns[c].second);
        head->setData(TableViewLayoutGrid::FieldNameRole, columns[c].first);
        grid_->setHorizontalHeaderItem(c, head);
        const int at = rows.column(columns[c].first);
        for (int r = 0; r < rows.rows.size(); ++r)
            grid_->setItem(r, c, new QTableWidgetItem(rows.rows[r].value(at).toString()));
    }
    grid_->resizeColumnsToContents();
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(grid_);
    TableViewLayoutGrid layoutGrid(grid_);
    LoadGridLayout(layoutGrid, LayoutKey);
    LoadFormPlacement(this, LayoutKey);
    if (editor->chooserRow() >= 0)
        grid_->selectRow(editor->chooserRow());
    connect(grid_, &QTableWidget::currentCellChanged, this,
            [this](int row) { editor_->setChooserRow(row); });
    connect(grid_, &QTableWidget::cellDoubleClicked, this, [this](int row) {
        editor_->setChooserRow(row);
        accept();
    });
}

TfrmLnkFrm::~TfrmLnkFrm() {
    TableViewLayoutGrid layoutGrid(grid_);
    SaveGridLayout(layoutGrid, LayoutKey);
    SaveFormPlacement(this, LayoutKey);
}
