// The picker of the form a menu item opens: the chooser rows with the columns of the action, on
// the grid frame.
#include "frlnkfrm.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"
#include "editmenu.h"
#include "forms/forms.h"

#include <QVBoxLayout>

namespace {

// One key serves the grid layout, the form placement and the object name; changing it would cut
// users off from the settings they have saved.
const QString LayoutKey = QStringLiteral("frLnkFrm");
// The column that carries each row's index among the chooser rows.
const QString RowColumn = QStringLiteral("RN");

// A select of the rows themselves (their values bound), so that the frame's filter and order
// slots work on them as on any list: each text as VARCHAR2(255), each number as it is, and RN.
QString RowsSelect(const db::ResultSet &rows, QList<std::pair<QString, QVariant>> &binds) {
    // Each chooser row becomes one select without a table, and the branches are joined by union
    // all, which keeps duplicate rows. The values go into binds, so quotes in a text cannot break
    // the statement.
    QStringList branches;
    for (int r = 0; r < rows.rows.size(); ++r) {
        QStringList cells;
        for (int c = 0; c < rows.columns.size(); ++c) {
            // The name holds row and column and is thus unique in the whole union: two rows of two
            // columns give V0_0, V0_1, V1_0 and V1_1.
            const QString name = QStringLiteral("V%1_%2").arg(r).arg(c);
            const QVariant &v = rows.rows[r].value(c);
            // Numbers keep their type so that they sort by value; as text, 10 would come before 9.
            // Anything else is bound as text, and the cast gives it one declared type in every
            // branch.
            const bool number = v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong ||
                                v.typeId() == QMetaType::Double;
            binds.append({name, number ? v : QVariant(v.toString())});
            cells << (number ? QStringLiteral(":%1").arg(name)
                             : QStringLiteral("cast(:%1 as varchar(255))").arg(name)) +
                         QStringLiteral(" as ") + rows.columns[c];
        }
        // The index is written in as a literal. It survives sorting and filtering, which lets
        // takeRow() find the original chooser row.
        cells << QString::number(r) + QStringLiteral(" as ") + RowColumn;
        branches << QStringLiteral("select ") + cells.join(QStringLiteral(", "));
    }
    // Without rows there would be nothing to join. One branch with typed nulls and a false
    // condition keeps the columns, so the grid opens empty.
    if (branches.isEmpty()) {
        QStringList cells;
        for (const QString &c : rows.columns)
            cells << QStringLiteral("cast(null as varchar(255)) as ") + c;
        cells << QStringLiteral("0 as ") + RowColumn;
        branches << QStringLiteral("select ") + cells.join(QStringLiteral(", ")) +
                        QStringLiteral(" where 1 = 0");
    }
    // The rows are wrapped as t so that conditions can refer to its columns, and "where 1 = 1"
    // lets them be added with "and". Ordering by RN keeps the chooser's own order at first.
    return QStringLiteral("select t.* from (") + branches.join(QStringLiteral(" union all ")) +
           QStringLiteral(") t where 1 = 1\n") + FilterSlotLine() +
           QStringLiteral("order by /*STARTORDERHINT*//*FINISHORDERHINT*/ t.") + RowColumn;
}

} // namespace

TfrmLnkFrm::TfrmLnkFrm(TfrmEditMenu *editor, int code) : QDialog(editor), editor_(editor) {
    setObjectName(LayoutKey);
    setWindowTitle(QStringLiteral("Настройка связанных форм"));
    // FRM is shown for every code; 22, 23 and 24 add the table and one or both link columns. Any
    // code not handled below keeps the general title and this single column.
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
    ODSet = new db::DataSet(DM->OSMain, this);
    QList<std::pair<QString, QVariant>> binds;
    ODSet->setSql(RowsSelect(editor->chooser(), binds));
    // Gives each generated placeholder its value; this has to be complete before the set is
    // opened.
    for (const auto &[name, value] : binds)
        ODSet->params().bind(name, value);
    ODSet->open();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    FGrid1 = new TFGrid(this);
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    layout->addWidget(FGrid1);
    FGrid1->setDataSet(ODSet);
    // Everything is hidden first, so only the columns chosen for the code appear. RN stays in the
    // data set without being shown, and takeRow() still reads it.
    FGrid1->HideAllFields();
    for (const auto &[name, caption] : columns) {
        shown_ << name;
        FGrid1->ShowField(name, caption);
    }
    FGrid1->LoadLayout(LayoutKey);
    FGrid1->LoadToolbars();
    LoadFormPlacement(this, LayoutKey);
    // A negative chooserRow() means nothing is chosen yet. The row is sought by RN, and before the
    // selection signal is connected, so restoring the choice does not write it back to the editor.
    if (editor->chooserRow() >= 0 && ODSet->locate(RowColumn, editor->chooserRow()))
        FGrid1->setCurrentRow(ODSet->currentRow());
    // The editor's choice follows the current row at once, without waiting for the dialog to be
    // accepted.
    connect(FGrid1->dbGrid()->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { takeRow(); });
    // A double click takes the row: it replaces the frame's Edit.
    disconnect(FGrid1->dbGrid(), &TSMDBGrid::rowDoubleClicked, FGrid1, nullptr);
    // takeRow() is called explicitly because a double click on the row that is already current
    // emits no currentRowChanged.
    connect(FGrid1->dbGrid(), &TSMDBGrid::rowDoubleClicked, this, [this] {
        takeRow();
        accept();
    });
}

// Translates a grid position into a chooser index: if sorting puts the row with RN 3 on top, grid
// row 0 passes 3 to the editor. With no current row, or one beyond the fetched rows, the earlier
// choice stays.
void TfrmLnkFrm::takeRow() {
    const int row = FGrid1->currentRow();
    if (row >= 0 && row < ODSet->fetchedRows())
        editor_->setChooserRow(ODSet->value(row, ODSet->fieldIndex(RowColumn)).toInt());
}

// Saves the layout however the dialog was closed. The grid is still usable here, because Qt
// deletes child objects only after this body has run.
TfrmLnkFrm::~TfrmLnkFrm() {
    FGrid1->SaveLayout();
    FGrid1->SaveToolbars();
    SaveFormPlacement(this, LayoutKey);
}
