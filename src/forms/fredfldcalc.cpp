// TfrmEdFldCalc, the calculated-field editor of the designer: source table, column, aliases,
// join condition, type, caption, flags, place and look of a field brought in from another table.
#include "fredfldcalc.h"

#include "dbcontrols.h"
#include "formsmsg.h"
#include "fredfld.h"
#include "fredfrm.h"
#include "frform.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/dictionary.h"
#include "db/packages.h"
#include "db/session.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

// Edits one calculated field of the form straight in the current row of the designer's ODSet,
// through data-bound controls. The constructor builds and lays out the controls, fills the choice
// lists, sets the initial enabling and only then connects the handlers. Choosing a table empties
// NAME and reloads the column list; choosing a column derives the caption and type from the
// dictionary. OK and Apply save through PostAndCommit, while reject cancels what is still pending.
// The table list must be filled before the columns are read, because the column list depends on
// the table's displayed name.
TfrmEdFldCalc::TfrmEdFldCalc(TfrmForm &designer, QWidget *parent)
    : QDialog(parent), designer_(designer) {
    setObjectName(QStringLiteral("frmEdFldCalc"));
    setWindowTitle(QStringLiteral("Настройка вычисляемого поля формы"));
    db::DataSet *ds = designer.ODSet;
    db::Session &s = designer.session();
    const auto edit = [&](const char *column, bool integer = false) {
        auto *e = new TDBEdit(ds, QLatin1String(column), this);
        e->setInteger(integer);
        return e;
    };
    DBLCBTable = new TDBLookupCombo(ds, QStringLiteral("ID_NTABLE"), this);
    DBEdit1 = edit("ALIASTABLE");
    DBLCBField = new TDBLookupCombo(ds, QStringLiteral("NAME"), this);
    DBEdit2 = edit("ALIASFIELD");
    DBEdit3 = edit("CALCCONDITION");
    DBLookupComboBox1 = new TDBLookupCombo(ds, QStringLiteral("ID_STYPEFIELD"), this);
    edText = edit("TEXT");
    cbGrid = new TDBCheckBox(QStringLiteral("Отображается в списке"), ds, QStringLiteral("ISGRID"),
                             this);
    cbVis = new TDBCheckBox(QStringLiteral("Отображается на панели"), ds,
                            QStringLiteral("ISVISIBLE"), this);
    DBRGReg = MakeCaseGroup(this, *ds);
    const PlaceEdits place = MakePlaceEdits(this, *ds);
    edTop = place.edTop;
    edLeft = place.edLeft;
    edHeight = place.edHeight;
    edWidth = place.edWidth;
    DBRadioGroup1 = new TDBRadioGroup(
        QStringLiteral("Название"),
        {QStringLiteral("Слева"), QStringLiteral("Сверху"), QStringLiteral("Не отображать")}, ds,
        QStringLiteral("ISTEXTUP"), this);
    edSym = edit("MASK");
    DBLookupComboBox3 = new TDBLookupCombo(ds, QStringLiteral("ID_NGROUPITEM"), this);
    // The samples and their buttons, which act as in the field editor.
    const FieldSample sample = MakeFieldSample(this, *ds, *designer.ODSForm);
    pnEx = sample.pnEx;
    edEx = sample.edEx;
    btFont = sample.btFont;
    btColor = sample.btColor;
    // The show and cancel buttons come already connected; OK and Apply do not, so their handlers
    // are connected at the end of this constructor.
    const EditorButtons buttons = MakeEditorButtons(this, designer);
    Button4 = buttons.show;
    Button1 = buttons.ok;
    Button3 = buttons.apply;
    Button2 = buttons.cancel;

    auto *head = new QFormLayout;
    head->addRow(QStringLiteral("Таблица"), DBLCBTable);
    head->addRow(QStringLiteral("Псевдоним"), DBEdit1);
    head->addRow(QStringLiteral("Поле"), DBLCBField);
    head->addRow(QStringLiteral("Псевдоним"), DBEdit2);
    head->addRow(QStringLiteral("Условие"), DBEdit3);
    head->addRow(QStringLiteral("Тип"), DBLookupComboBox1);
    head->addRow(QStringLiteral("Название"), edText);
    head->addRow(QStringLiteral("Маска"), edSym);
    head->addRow(QStringLiteral("Групповой элемент"), DBLookupComboBox3);
    auto *side = new QVBoxLayout;
    side->addWidget(cbGrid);
    side->addWidget(cbVis);
    side->addWidget(DBRGReg);
    side->addWidget(DBRadioGroup1);
    side->addWidget(place.box);
    auto *cols = new QHBoxLayout;
    auto *leftCol = new QVBoxLayout;
    leftCol->addLayout(head);
    leftCol->addWidget(pnEx);
    cols->addLayout(leftCol);
    cols->addLayout(side);
    auto *lay = new QVBoxLayout(this);
    lay->addLayout(cols);
    // The button row is made without a parent, and this call hands its ownership to the dialog's
    // layout.
    lay->addLayout(buttons.row);

    // 1: tables, types and containers.
    DBLCBTable->fill(s, QStringLiteral("select t.* from %1.NTABLE t order by NAME").arg(s.schema()),
                     QStringLiteral("ID_NTABLE"), QStringLiteral("NAME"));
    DBLookupComboBox1->fill(s, QStringLiteral("select t.* from %1.STYPEFIELD t").arg(s.schema()),
                            QStringLiteral("ID_STYPEFIELD"), QStringLiteral("TEXT"));
    DBLookupComboBox3->setChoices(
        ContainerChoices(s, ds->value(QStringLiteral("ID_NFORM")).toLongLong(), {1, 2, 3, 4}));
    // 2: the columns of the row's table.
    readColumns();
    // 3 (the samples above), 4.
    VisibilityRule();

    // QCheckBox::clicked comes from user clicks and not from setChecked, so the rule also has to
    // be run once directly above for the initial state.
    connect(cbVis, &QCheckBox::clicked, this, &TfrmEdFldCalc::VisibilityRule);
    connect(DBLCBTable, &TDBLookupCombo::chosen, this, &TfrmEdFldCalc::TableChosen);
    connect(DBLCBField, &TDBLookupCombo::chosen, this,
            [this] { ShowingErrors([this] { FieldChosen(); }); });
    connect(Button1, &QPushButton::clicked, this, &TfrmEdFldCalc::OkClick);
    connect(Button3, &QPushButton::clicked, this, &TfrmEdFldCalc::ApplyClick);
}

// Takes the table from the text shown in DBLCBTable, not from its ID; a shown " Docs " is looked
// up as "DOCS".
void TfrmEdFldCalc::readColumns() {
    // Table names are compared in capitals, as every other dictionary read of the designer.
    DBLCBField->setChoices(
        ColumnChoices(designer_.session(), DBLCBTable->currentText().trimmed().toUpper()));
}

// Switches only the controls that concern the panel: look, letter case, caption position, place,
// mask and container. Table, column, condition, type and caption stay editable for a field shown
// only in the list.
void TfrmEdFldCalc::VisibilityRule() {
    const bool on = cbVis->isChecked();
    btFont->setEnabled(on);
    btColor->setEnabled(on);
    DBRGReg->setEnabled(on);
    DBRadioGroup1->setEnabled(on);
    // The casts give the braced list a single element type, since edits and a combo box are mixed
    // in it.
    for (QWidget *w : {static_cast<QWidget *>(edTop), static_cast<QWidget *>(edLeft),
                       static_cast<QWidget *>(edHeight), static_cast<QWidget *>(edWidth),
                       static_cast<QWidget *>(edSym), static_cast<QWidget *>(DBLookupComboBox3)})
        SetSilver(w, on);
}

void TfrmEdFldCalc::TableChosen() {
    db::DataSet *ds = designer_.ODSet;
    // Without a current row there is nothing to write, but the column list is still read again for
    // the chosen table.
    if (ds->currentRow() >= 0) {
        // A row already in edit or insert state is left as it is, with its pending values.
        if (ds->state() == db::DataSet::State::Browse)
            ds->edit();
        // The old column name belongs to the former table, so it must not survive the change.
        ds->setValue(QStringLiteral("NAME"), QVariant());
    }
    readColumns();
}

// Works from NAME in the row, so the choice must be stored there before this runs. With no column
// or no table, the caption and type stay untouched.
void TfrmEdFldCalc::FieldChosen() {
    db::DataSet *ds = designer_.ODSet;
    const QString column = ds->value(QStringLiteral("NAME")).toString();
    const QString table = DBLCBTable->currentText().trimmed().toUpper();
    if (column.isEmpty() || table.isEmpty())
        return;
    db::Session &s = designer_.session();
    for (const db::ColumnInfo &c : db::Dictionary(s).columns(table)) {
        // The comparison is case-sensitive; if no column matches, the loop ends without changing
        // the row.
        if (c.name != column)
            continue;
        // The column comment replaces any caption typed earlier, even when the comment is empty.
        ds->setValue(QStringLiteral("TEXT"), c.comment);
        edText->load();
        // The type is found in two steps: the Oracle type, length, precision and scale give a
        // code, then the database function turns that code into the ID_STYPEFIELD value to store.
        const int code = FieldTypeOfOracleType(c.type, c.length, c.precision, c.scale);
        const db::PackageCall call = db::Packages::call(
            s, QStringLiteral("QVT_FORM.GET_TYPE_BY_CODE"), {{QStringLiteral("P_CODE"), code}});
        ds->setValue(QStringLiteral("ID_STYPEFIELD"), call.result);
        DBLookupComboBox1->load();
        return;
    }
}

void TfrmEdFldCalc::OkClick() {
    db::DataSet &ds = *designer_.ODSet;
    // With nothing pending, the dialog closes as rejected; the base method is called directly
    // because there is nothing to cancel.
    if (ds.state() == db::DataSet::State::Browse)
        QDialog::reject();
    else if (ShowingErrors([&ds] {
                 // Saving comes before the refresh, and accept() runs only if both succeed, so
                 // after an error the dialog stays open.
                 PostAndCommit(ds);
                 ds.refresh();
             }))
        accept();
}

// Saves without closing or refreshing. The returned flag is not needed, as the error has already
// been shown.
void TfrmEdFldCalc::ApplyClick() {
    ShowingErrors([this] { PostAndCommit(*designer_.ODSet); });
}

// Esc, the window's close button and the cancel button all end up here; the row is restored before
// the dialog closes.
void TfrmEdFldCalc::reject() {
    CancelPending(*designer_.ODSet);
    QDialog::reject();
}
