// The routing map window and its entry editor.
#include "frroute.h"
#include "netedit.h"
#include "references.h"

#include "db/dataset.h"
#include "forms/forms.h"

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace netedit;

namespace {
// Lists the entries of table NROUTE in a grid and edits them one at a time in a modal dialog.
// ShowRouteMap builds the window for a mode, restores its placement and grid layout, runs it and
// stores both again. The mode decides which rows the query returns and how the editor treats the
// counterparty. Window and editor work on one data set: the add and edit handlers first put it on
// the right row, then the editor changes that row through its controls and posts it on OK.
const QString Key = QStringLiteral("frmRoute");
}

TfrmRoute::TfrmRoute(QWidget *owner, qint64 mode) : QDialog(owner), Mode(mode) {
    setObjectName(QStringLiteral("frmRoute"));
    setWindowTitle(QStringLiteral("Настройка карты маршрутизации"));
    resize(720, 420);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    FGrid1 = new TFGrid(this);
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    layout->addWidget(FGrid1);
    ODSet = new db::DataSet(DM->OSMain, this);
    ODSet->setObjectName(QStringLiteral("ODSet"));
    FGrid1->setDataSet(ODSet);
    const QString schema = DM->OSMain.schema() + QLatin1Char('.');
    QString condition;
    // Mode 0 adds nothing and lists the whole table, -1 keeps the entries with no counterparty,
    // and another value such as 15 keeps those whose id_nkorr is 15. The text starts with "and"
    // because it is appended to "where 1 = 1".
    if (mode == -1)
        condition = QStringLiteral(" and t.id_nkorr is null\n");
    else if (mode != 0)
        condition = QStringLiteral(" and t.id_nkorr = :ID_NKORR\n");
    // Left joins keep entries that have no counterparty or no bank code type. Within a
    // counterparty the rows run by prio, and those without one come last.
    ODSet->setSql(QStringLiteral("select t.*, k.text as k8text, k.code as k8code, b.text as "
                                 "b8text from\n") +
                  schema + QStringLiteral("nroute t\nleft join ") + schema +
                  QStringLiteral("nkorr k on t.id_nkorr = k.id_nkorr\nleft join ") + schema +
                  QStringLiteral("stbic b on t.id_stbic = b.id_stbic\nwhere 1 = 1\n") + condition +
                  FilterSlotLine() + QStringLiteral("order by ") +
                  QString::fromUtf16(OrderStartMarker) + QString::fromUtf16(OrderFinishMarker) +
                  QStringLiteral(" t.id_nkorr nulls last, t.prio"));
    // The SQL holds this parameter under the same condition, so the two tests must stay alike.
    if (mode != 0 && mode != -1)
        ODSet->params().bind(QStringLiteral("ID_NKORR"), mode);
    // The query joins three tables, so the table to write and its key column are named for the
    // data set and for the grid.
    ODSet->setUpdateTable(schema + QStringLiteral("NROUTE"), QStringLiteral("ID_NROUTE"));
    FGrid1->setUpdateTable(schema + QStringLiteral("NROUTE"), QStringLiteral("ID_NROUTE"));
    ODSet->open();
    FGrid1->HideAllFields();
    FGrid1->ShowField(QStringLiteral("PRIO"), QStringLiteral("Приоритет"));
    FGrid1->ShowField(QStringLiteral("BIC"), QStringLiteral("БИК(маска)"));
    FGrid1->ShowField(QStringLiteral("ACCMASK"), QStringLiteral("Счет(маска)"));
    FGrid1->ShowField(QStringLiteral("TIMEFROM"), QStringLiteral("Время с"));
    FGrid1->ShowField(QStringLiteral("TIMETO"), QStringLiteral("Время до"));
    FGrid1->ShowField(QStringLiteral("K8TEXT"), QStringLiteral("Контрагент"));
    FGrid1->ShowField(QStringLiteral("B8TEXT"), QStringLiteral("Тип БИКа"));
    FGrid1->SetShortTimeFormat(QStringLiteral("TIMEFROM"));
    FGrid1->SetShortTimeFormat(QStringLiteral("TIMETO"));
    FGrid1->FitColumns();
    FGrid1->setHandler(FGrid1->New(), [this] { btAddClick(); });
    FGrid1->setHandler(FGrid1->Edit(), [this] { btEditClick(); });
    FGrid1->updateActions();
}

void TfrmRoute::btAddClick() {
    try {
        ODSet->insert();
        // A window opened for counterparty 15 gives the new entry ID_NKORR 15, and the editor then
        // shows that choice locked. In mode 0 the user picks one; in mode -1 the column is left as
        // the insert made it.
        if (Mode > 0)
            ODSet->setValue(QStringLiteral("ID_NKORR"), Mode);
        showEditor(QStringLiteral(" (Новый)"));
    } catch (const std::exception &e) {
        forms::ShowError(e);
    }
}

void TfrmRoute::btEditClick() {
    if (FGrid1->isEmpty())
        return;
    try {
        // The editor reads the data set's current row, so it is first moved to the row selected in
        // the grid.
        ODSet->setCurrentRow(FGrid1->currentRow());
        showEditor(QStringLiteral(" (Редактирование)"));
    } catch (const std::exception &e) {
        forms::ShowError(e);
    }
}

void TfrmRoute::showEditor(const QString &suffix) {
    TfrmEdRou editor(this, *ODSet, Mode);
    editor.setWindowTitle(editor.windowTitle() + suffix);
    editor.exec();
}

TfrmEdRou::TfrmEdRou(QWidget *owner, db::DataSet &ds, qint64 mode) : TNetEditor(owner, ds) {
    setObjectName(QStringLiteral("frmEdRou"));
    setWindowTitle(QStringLiteral("Карта маршрутизации"));
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint) |
                   Qt::MSWindowsFixedSizeDialogHint);
    const QString schema = ds.session().schema() + QLatin1Char('.');
    auto *form = new QFormLayout;
    edPrio = boundEdit(this, ds, QStringLiteral("PRIO"), QStringLiteral("edPrio"), Kind::Integer);
    form->addRow(QStringLiteral("Приоритет"), edPrio);
    if (mode == -1) {
        // In the list of own aliases a disabled line with fixed text stands in this row. It is
        // bound to no column, and edKor stays null.
        edOwnAlias = new QLineEdit(QStringLiteral("Свой алиас"), this);
        edOwnAlias->setObjectName(QStringLiteral("edOwnAlias"));
        paintEnabled(edOwnAlias, false);
        form->addRow(QStringLiteral("Контрагент"), edOwnAlias);
    } else {
        edKor = boundLookup(this, ds, QStringLiteral("ID_NKORR"),
                            QStringLiteral("select * from ") + schema + QStringLiteral("nkorr"),
                            QStringLiteral("TEXT"), QStringLiteral("ID_NKORR"),
                            QStringLiteral("edKor"), 17);
        if (mode != 0)
            paintEnabled(edKor, false);
        form->addRow(QStringLiteral("Контрагент"), edKor);
    }
    edBic = boundEdit(this, ds, QStringLiteral("BIC"), QStringLiteral("edBic"));
    edBic->setMaxLength(20);
    form->addRow(QStringLiteral("БИК (маска)"), edBic);
    edAcc = boundEdit(this, ds, QStringLiteral("ACCMASK"), QStringLiteral("edAcc"));
    edAcc->setMaxLength(25);
    form->addRow(QStringLiteral("Счет (маска)"), edAcc);
    edTBId = boundLookup(this, ds, QStringLiteral("ID_STBIC"),
                         QStringLiteral("select * from ") + schema + QStringLiteral("stbic"),
                         QStringLiteral("TEXT"), QStringLiteral("ID_STBIC"),
                         QStringLiteral("edTBId"), 8);
    form->addRow(QStringLiteral("Тип кода банка"), edTBId);
    edTimeFrom = boundTime(this, ds, QStringLiteral("TIMEFROM"), QStringLiteral("edTimeFrom"));
    edTimeTo = boundTime(this, ds, QStringLiteral("TIMETO"), QStringLiteral("edTimeTo"));
    auto *times = new QHBoxLayout;
    times->addWidget(edTimeFrom);
    times->addWidget(new QLabel(QStringLiteral("по"), this));
    times->addWidget(edTimeTo);
    form->addRow(QStringLiteral("Время с "), times);
    Button1 = new QPushButton(QStringLiteral("&ОК"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setDefault(true);
    Button2 = new QPushButton(QStringLiteral("О&тмена"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    connect(Button1, &QPushButton::clicked, this, &TfrmEdRou::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TfrmEdRou::Button2Click);
    connect(edBic, &QLineEdit::textChanged, this, &TfrmEdRou::edBicChange);
    // textChanged does not fire for text the field held before the connection, so the account
    // field's first state is set by a direct call.
    edBicChange();
    setFixedSize(sizeHint());
}

// An account mask can be entered only together with a BIC mask. Deleting the last character of the
// BIC disables the account field, sets a filled ACCMASK to null and empties the control; typing
// one character enables the field again, still empty.
void TfrmEdRou::edBicChange() {
    if (!edBic->text().isEmpty()) {
        paintEnabled(edAcc, true);
        return;
    }
    paintEnabled(edAcc, false);
    if (!ds_.value(QStringLiteral("ACCMASK")).toString().isEmpty())
        write(ds_, QStringLiteral("ACCMASK"), QVariant());
    edAcc->clear();
}

// With no pending change there is nothing to post and the dialog closes at once. Otherwise it
// closes only when postShown answers true, so after a failed post the dialog stays open for
// another try.
void TfrmEdRou::Button1Click() {
    if (!editing(ds_) || postShown())
        done(QDialog::Accepted);
}

void TfrmEdRou::Button2Click() {
    done(QDialog::Rejected);
}

// Any way out but a successful OK (Cancel, Escape, the title bar's close) cancels the entry.

void ShowRouteMap(qint64 mode) {
    TfrmRoute form(QApplication::activeWindow(), mode);
    // For one counterparty the caption takes K8CODE from row 0: the filter leaves rows of that
    // counterparty alone, so the first serves for all. With no rows there is nothing to read and
    // the code is left blank.
    QString caption = form.windowTitle();
    if (mode == -1)
        caption += QStringLiteral(" (свои алиасы)");
    else if (mode != 0)
        caption +=
            QStringLiteral(" (контрагент ") +
            (form.ODSet->fetchedRows() > 0
                 ? form.ODSet->value(0, form.ODSet->fieldIndex(QStringLiteral("K8CODE"))).toString()
                 : QString()) +
            QLatin1Char(')');
    form.setWindowTitle(caption);
    LoadFormPlacement(&form, Key);
    form.FGrid1->LoadLayout(Key);
    form.FGrid1->LoadToolbars();
    form.FGrid1->updateActions();
    form.exec();
    form.FGrid1->SaveLayout();
    form.FGrid1->SaveToolbars();
    SaveFormPlacement(&form, Key);
}
