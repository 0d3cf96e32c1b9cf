// The step settings list: every NSTEP row with its source state and kind, new and edit through
// the step editor.
#include "nstep.h"
#include "steps.h"

#include "db/dataset.h"

#include <QApplication>
#include <QHeaderView>
#include <QVBoxLayout>

namespace {

// Shows the step settings in a modal list and edits them through one dataset shared by the grid
// and the step editor. ShowStepSettings constructs the form, calls FormCreate to load it, and
// stores the layout once the window closes. New and Edit first put the dataset on the right row,
// then both go through runEditor. This key must stay the same for loading and saving, or the
// stored placement is not found again.
const QString LayoutKey = QStringLiteral("FormG_nStep");

} // namespace

TFormG_nStep::TFormG_nStep(QWidget *parent) : TModalForm(parent) {
    setObjectName(QStringLiteral("FormG_nStep"));
    setWindowTitle(QStringLiteral("Настройка Шагов"));
    Tp_nStep = new db::DataSet(DM->OSMain, this);
    FGrid1 = new TFGrid(this);
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(FGrid1);
    resize(640, 420);
    FGrid1->setDataSet(Tp_nStep);
    FGrid1->setHandler(FGrid1->New(), [this] { Button2Click(); });
    FGrid1->setHandler(FGrid1->Edit(), [this] { Button1Click(); });
}

void TFormG_nStep::FormCreate() {
    const QString S = DM->OSMain.schema() + QLatin1Char('.');
    // Both joins are inner, so a step whose source state or kind has no matching row is not
    // listed.
    Tp_nStep->setSql(
        QStringLiteral("select t.*, s.text as s8text,  s.code as code8text, ss.text as ss8text  "
                       "from \n") +
        S + QStringLiteral("nstep t, ") + S + QStringLiteral("sstate s, ") + S +
        QStringLiteral("sstep ss\n"
                       "where t.ID_SState_FROM = s.ID_SSTATE and t.ID_SSTEP = ss.ID_SSTEP\n") +
        FilterSlotLine() + QStringLiteral("order by /*STARTORDERHINT*//*FINISHORDERHINT*/ s.CODE"));
    // The query mixes three tables, so the one to write to is named here with its key and version
    // columns.
    FGrid1->setUpdateTable(S + QStringLiteral("NSTEP"), QStringLiteral("ID_NSTEP"),
                           VersionColumnName());
    Tp_nStep->open();
    FGrid1->HideAllFields();
    const std::pair<const char *, const char *> shown[] = {{"S8TEXT", "Состояние \"ИЗ\""},
                                                           {"CODE8TEXT", "Код состояния"},
                                                           {"SS8TEXT", "Тип шага"},
                                                           {"ISBLK", "Блокирован"},
                                                           {"ARMID", "АРМ"}};
    QHeaderView *header = FGrid1->dbGrid()->horizontalHeader();
    // Columns are placed left to right, and the visual index is read anew each time because every
    // move shifts the others. A sixth column also needs the bound 5 raised.
    for (int i = 0; i < 5; ++i) {
        const QString name = QLatin1String(shown[i].first);
        FGrid1->ShowField(name, QString::fromUtf8(shown[i].second));
        header->moveSection(header->visualIndex(FGrid1->fieldIndex(name)), i);
    }
    FGrid1->FitColumns();
    // Stored settings are loaded after the default columns and widths are set, so that they apply
    // on top of them.
    LoadFormPlacement(this, LayoutKey);
    FGrid1->LoadLayout(LayoutKey);
    FGrid1->LoadToolbars();
}

void TFormG_nStep::runEditor(const QString &caption) {
    // The editor works on the list's own dataset, so the caller must have inserted or selected the
    // row before this point.
    TFormE_nStep editor(Tp_nStep, this);
    editor.setWindowTitle(editor.windowTitle() + caption);
    editor.FormCreate();
    editor.exec();
    FGrid1->updateActions();
}

void TFormG_nStep::Button2Click() {
    Tp_nStep->insert();
    // The flags are set before the editor opens because it fills its controls from the row.
    for (const char *f : {"ISBLK", "ISTREED", "DETAILREPORT"})
        Tp_nStep->setValue(QLatin1String(f), 0);
    runEditor(QStringLiteral(" Добавление"));
}

void TFormG_nStep::Button1Click() {
    if (FGrid1->isEmpty())
        return;
    // The dataset is moved to the grid's current row, since the editor reads the dataset and not
    // the grid.
    Tp_nStep->setCurrentRow(FGrid1->currentRow());
    runEditor(QStringLiteral(" Редактирование"));
}

void ShowStepSettings() {
    try {
        TFormG_nStep list(QApplication::activeWindow());
        list.FormCreate();
        list.exec();
        // Reached however the window was closed, as the result of exec is ignored; an exception
        // skips the saving.
        list.FGrid1->SaveLayout();
        list.FGrid1->SaveToolbars();
        SaveFormPlacement(&list, LayoutKey);
    } catch (const std::exception &e) {
        forms::ShowError(e);
    }
}
