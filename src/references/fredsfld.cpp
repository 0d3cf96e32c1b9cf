// TfrmEdSFld, the editor of the FIELD row of one column of a reference book's storage table, and
// EditReferenceField that prepares and opens it.
#include "fredsfld.h"

#include "fredlks.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/dialect.h"
#include "db/packages.h"
#include "db/session.h"
#include "forms/forms.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Edits the FIELD row of one storage-table column through controls bound to ODSet. Prepare must
// run between construction and exec: it finds or creates the row, fills in a missing type,
// commits, and then sets which controls are enabled. PanelRule and LookupRule keep that state in
// step with the check boxes. OK posts the pending edits, while the lookup button posts them first
// and then opens the lookup editor for the same ID_FIELD. This helper starts an edit only from
// Browse, so a row still being inserted stays an insert.
void editRow(db::DataSet &ds) {
    if (ds.state() == db::DataSet::State::Browse)
        ds.edit();
}

} // namespace

// Works in two steps: the Oracle type with its length, precision and scale becomes a type code,
// and the package function turns that code into an id. A null or zero result means that no type
// has the code.
qint64 ReferenceColumnTypeId(db::Session &s, const ReferenceColumn &column) {
    const int code = FieldTypeOfOracleType(column.DATA_TYPE, column.DATA_LENGTH,
                                           column.DATA_PRECISION, column.DATA_SCALE);
    const db::PackageCall call = db::Packages::call(s, QStringLiteral("QVT_FORM.GET_TYPE_BY_CODE"),
                                                    {{QStringLiteral("P_CODE"), code}});
    if (call.result.isNull() || call.result.toLongLong() == 0)
        throw AppError(QStringLiteral("Нет типа поля с кодом %1").arg(code));
    return call.result.toLongLong();
}

// Only the id is taken from the form row here, while the column is copied, so the caller's column
// may change or go away during the dialog. The controls are bound to ODSet before it has any SQL;
// Prepare opens it.
TfrmEdSFld::TfrmEdSFld(db::Session &s, db::DataSet &form, const ReferenceColumn &column,
                       QWidget *parent)
    : QDialog(parent), s_(s), formId_(form.value(QStringLiteral("ID_FORM")).toInt()),
      column_(column) {
    setObjectName(QStringLiteral("frmEdSFld"));
    setWindowTitle(QStringLiteral("Редактирование поля справочника"));
    ODSet = new db::DataSet(s_, this);
    ODSet->setReadOnlyQuery(false);
    const auto edit = [&](const char *col, bool integer = false) {
        auto *e = new TDBEdit(ODSet, QLatin1String(col), this);
        e->setInteger(integer);
        return e;
    };
    const auto check = [&](const char *caption, const char *col) {
        return new TDBCheckBox(QString::fromUtf8(caption), ODSet, QLatin1String(col), this);
    };
    edName = edit("NAME");
    // The name stays locked because Prepare finds the row by it.
    SetSilver(edName, false);
    edOrder = edit("ORDERFIELD", true);
    edText = edit("TEXT");
    cbType = new TDBLookupCombo(ODSet, QStringLiteral("ID_STYPEFIELD"), this);
    cbGrid = check("Отображается в списке", "ISGRID");
    cbRepl = check("Реплицируется", "ISREPL");
    cbPanel = check("Отображается на панели", "ISPANEL");
    const PlaceEdits place = MakePlaceEdits(this, *ODSet);
    edTop = place.edTop;
    edLeft = place.edLeft;
    edHeight = place.edHeight;
    edWidth = place.edWidth;
    // Changes the caption of the shared placement box for this dialog only. If the box has another
    // kind of layout, or no label for the field, the caption stays as it was made.
    if (auto *l = qobject_cast<QFormLayout *>(place.box->layout()))
        if (auto *label = qobject_cast<QLabel *>(l->labelForField(edTop)))
            label->setText(QStringLiteral("Сверху"));
    edMask = edit("MASK");
    cbLkp = check("Выпадающий справочник", "ISLKP");
    cbLkpOnly = check("Только из справочника", "ISLKPONLY");
    btLkp = new QPushButton(QStringLiteral("Настроить ..."), this);
    const FieldSample sample = MakeFieldSample(this, *ODSet, form);
    pnEx = sample.pnEx;
    pnEx->setTitle(QStringLiteral("     Пример "));
    edEx = sample.edEx;
    btFont = sample.btFont;
    btColor = sample.btColor;
    btOk = new QPushButton(QStringLiteral("&ОК"), this);
    btOk->setDefault(true);
    btCancel = new QPushButton(QStringLiteral("О&тмена"), this);

    auto *head = new QFormLayout;
    head->addRow(QStringLiteral("Имя"), edName);
    head->addRow(QStringLiteral("Порядок"), edOrder);
    head->addRow(QStringLiteral("Название"), edText);
    head->addRow(QStringLiteral("Тип"), cbType);
    head->addRow(QStringLiteral("Маска"), edMask);
    auto *flags = new QVBoxLayout;
    for (QWidget *w :
         std::initializer_list<QWidget *>{cbGrid, cbRepl, cbPanel, cbLkp, cbLkpOnly, btLkp})
        flags->addWidget(w);
    flags->addStretch(1);
    auto *cols = new QHBoxLayout;
    auto *leftCol = new QVBoxLayout;
    leftCol->addLayout(head);
    leftCol->addWidget(place.box);
    cols->addLayout(leftCol);
    cols->addLayout(flags);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btOk);
    buttons->addWidget(btCancel);
    auto *lay = new QVBoxLayout(this);
    lay->addLayout(cols);
    lay->addWidget(pnEx);
    lay->addLayout(buttons);

    // The clicked signal comes from the user's action and not from a programmatic change of the
    // check mark, so Prepare has to call PanelRule itself for the first display.
    connect(cbPanel, &QCheckBox::clicked, this, &TfrmEdSFld::PanelRule);
    connect(cbLkp, &QCheckBox::clicked, this, [this] {
        // "Only from the book" makes no sense without a book: clearing ISLKP on a row with 1/1
        // also sets ISLKPONLY to 0, giving 0/0.
        if (!cbLkp->isChecked() && cbLkpOnly->isChecked()) {
            editRow(*ODSet);
            ODSet->setValue(QStringLiteral("ISLKPONLY"), 0);
        }
        LookupRule();
    });
    connect(btLkp, &QPushButton::clicked, this,
            [this] { ShowingErrors([this] { LookupClick(); }); });
    connect(btOk, &QPushButton::clicked, this, &TfrmEdSFld::OkClick);
    connect(btCancel, &QPushButton::clicked, this, &TfrmEdSFld::reject);
}

void TfrmEdSFld::Prepare() {
    const QString S = s_.schema();
    // 1: the column's row, found by its upper-cased name as the engine finds it.
    ODSet->setSql(QStringLiteral("select f.*, t.CODE as T8CODE from %1.FIELD f left join "
                                 "%1.STYPEFIELD t on f.ID_STYPEFIELD = t.ID_STYPEFIELD "
                                 "WHERE f.ID_FORM = :F AND upper(f.NAME) = :N order by f.ID_FIELD")
                      .arg(S));
    ODSet->params().bind(QStringLiteral("F"), formId_);
    ODSet->params().bind(QStringLiteral("N"), column_.Column_Name.toUpper());
    // The query joins STYPEFIELD for T8CODE, so the table and key to write to are named
    // explicitly.
    ODSet->setUpdateTable(S + QStringLiteral(".FIELD"), QStringLiteral("ID_FIELD"),
                          VersionColumnName());
    ODSet->open();
    const bool exists = ODSet->fetchedRows() > 0;
    // The type is derived before anything is stored: an unknown one stores nothing.
    const bool typeMissing =
        !exists || ODSet->value(QStringLiteral("ID_STYPEFIELD")).toLongLong() == 0;
    const qint64 type = typeMissing ? ReferenceColumnTypeId(s_, column_) : 0;
    const int fk = isForeignKey() ? 1 : 0;
    if (!exists) {
        // 2: a new row.
        const qint64 id = s_.dialect().nextSequenceValue(s_, QStringLiteral("SEQUENCE_FIELD"));
        ODSet->insert();
        ODSet->setValue(QStringLiteral("ID_FIELD"), id);
        ODSet->setValue(QStringLiteral("ID_FORM"), formId_);
        // The new id doubles as the initial order: id 501 gives ORDERFIELD 501.
        ODSet->setValue(QStringLiteral("ORDERFIELD"), id);
        ODSet->setValue(QStringLiteral("NAME"), column_.Column_Name);
        for (const char *flag : {"ISREPL", "ISGRID", "ISPANEL"})
            ODSet->setValue(QLatin1String(flag), 0);
        // A plain column starts with 0/0 and a foreign-key column with 1/1, so the next step
        // changes nothing on a new row.
        ODSet->setValue(QStringLiteral("ISLKP"), fk);
        ODSet->setValue(QStringLiteral("ISLKPONLY"), fk);
    }
    // 3: a foreign-key column always takes its value from a reference book.
    if (fk && (ODSet->value(QStringLiteral("ISLKP")).toInt() == 0 ||
               ODSet->value(QStringLiteral("ISLKPONLY")).toInt() == 0)) {
        editRow(*ODSet);
        ODSet->setValue(QStringLiteral("ISLKP"), 1);
        ODSet->setValue(QStringLiteral("ISLKPONLY"), 1);
    }
    // 4: the derived type.
    if (typeMissing) {
        editRow(*ODSet);
        ODSet->setValue(QStringLiteral("ID_STYPEFIELD"), type);
    }
    // Browse here means that nothing had to be changed, so nothing is written. Otherwise the
    // commit happens before the dialog shows, and a later Cancel does not remove the stored row.
    // The id is kept because refresh re-reads the rows and the cursor has to be put back.
    if (ODSet->state() != db::DataSet::State::Browse) {
        const QVariant id = ODSet->value(QStringLiteral("ID_FIELD"));
        PostAndCommit(*ODSet);
        ODSet->refresh();
        ODSet->locate(QStringLiteral("ID_FIELD"), id);
    }
    // 5-6.
    cbType->fill(s_, QStringLiteral("select t.* from  %1.STYPEFIELD t").arg(S),
                 QStringLiteral("ID_STYPEFIELD"), QStringLiteral("TEXT"));
    cbType->setMaxVisibleItems(15);
    ShowLook(edEx, LookOfRow(*ODSet));
    // 7.
    PanelRule();
}

// Reads the check box, not the data set. For a foreign key cbLkp stays disabled even with the
// panel flag on, because its lookup is mandatory. LookupRule runs last, as its controls depend on
// the same flag.
void TfrmEdSFld::PanelRule() {
    const bool panel = cbPanel->isChecked();
    for (QWidget *w : std::initializer_list<QWidget *>{edTop, edLeft, edHeight, edWidth, edMask})
        SetSilver(w, panel);
    btFont->setEnabled(panel);
    btColor->setEnabled(panel);
    cbLkp->setEnabled(panel && !isForeignKey());
    LookupRule();
}

// For a plain column both controls need ISPANEL and ISLKP. For a foreign key the "only" box is
// locked, yet the setup button works even with the panel flag off.
void TfrmEdSFld::LookupRule() {
    const bool panel = cbPanel->isChecked();
    const bool lkp = cbLkp->isChecked();
    cbLkpOnly->setEnabled(panel && lkp && !isForeignKey());
    btLkp->setEnabled(isForeignKey() || (panel && lkp));
}

// If posting fails, the dialog stays open and the user can correct the values or cancel.
void TfrmEdSFld::OkClick() {
    if (ShowingErrors([this] { PostAndCommit(*ODSet); }))
        accept();
}

// The lookup editor receives only ids and the key's target, so pending edits must be stored first.
// They are committed at that point, and cancelling this dialog afterwards does not undo them.
void TfrmEdSFld::LookupClick() {
    if (ODSet->state() != db::DataSet::State::Browse) {
        const QVariant id = ODSet->value(QStringLiteral("ID_FIELD"));
        PostAndCommit(*ODSet);
        ODSet->refresh();
        ODSet->locate(QStringLiteral("ID_FIELD"), id);
    }
    EditReferenceFieldLookup(s_, formId_, ODSet->value(QStringLiteral("ID_FIELD")).toLongLong(),
                             column_.Constraint_Type, column_.lkptable_name,
                             column_.lkpcolumn_name);
}

// Escape and the window's close button also end here, so unsaved edits are dropped on those ways
// out too.
void TfrmEdSFld::reject() {
    CancelPending(*ODSet);
    QDialog::reject();
}

// An exception from Prepare leaves before the dialog is shown. The last call drops whatever is
// still pending after exec, while the editor and its ODSet are still alive.
void EditReferenceField(db::Session &s, db::DataSet &form, const ReferenceColumn &column) {
    TfrmEdSFld editor(s, form, column);
    editor.Prepare();
    editor.exec();
    CancelPending(*editor.ODSet);
}
