// TfrmEdFld, the field editor of the designer: caption, type, flags, place, look, letter case,
// mask, editing rule, drop-down reference and macros of one storage field, with its enabling
// rules.
#include "fredfld.h"

#include "dbcontrols.h"
#include "formsmsg.h"
#include "fredfrm.h"
#include "fredlkp.h"
#include "frform.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/dictionary.h"
#include "db/query.h"
#include "db/session.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

// Lists the containers of a form in the order of the group query, as pairs of identifier and text.
// Rows of other kinds are skipped, but their descendants keep the indent of their own level.
QList<QPair<QVariant, QString>> ContainerChoices(db::Session &s, qint64 formId,
                                                 const QList<int> &kinds) {
    db::Query q(s, GroupTreeQuery(s.schema()));
    q.bind(QStringLiteral("VAR"), formId);
    q.execute();
    QList<QPair<QVariant, QString>> out;
    while (q.next()) {
        if (!kinds.contains(q.field(QStringLiteral("KINDCODE")).toInt()))
            continue;
        // Two spaces per level show the nesting in a flat drop-down: an item of level 3 is
        // indented by six.
        const int level = q.field(QStringLiteral("LEVEL")).toInt();
        out << qMakePair(q.field(QStringLiteral("ID_NGROUPITEM")),
                         QString(level * 2, QLatin1Char(' ')) +
                             q.field(QStringLiteral("TEXT")).toString());
    }
    return out;
}

QList<QPair<QVariant, QString>> ColumnChoices(db::Session &s, const QString &table) {
    QList<QPair<QVariant, QString>> out;
    // A field without a foreign key arrives here with an empty table name and gets an empty list,
    // with no dictionary lookup.
    if (table.isEmpty())
        return out;
    const db::Dictionary dict(s);
    if (!dict.tableExists(table))
        return out;
    for (const db::ColumnInfo &c : dict.columns(table)) {
        // The column name is the stored value; the comment, when there is one, is added to the
        // shown text after two spaces.
        out << qMakePair(QVariant(c.name),
                         c.comment.isEmpty() ? c.name : c.name + QStringLiteral("  ") + c.comment);
    }
    return out;
}

// Finds what a column refers to, as a pair of table and column. Both parts are empty when the
// table id is null, the column name is empty, the table is not registered or not in the
// dictionary, or no foreign key contains the column.
QPair<QString, QString> FieldForeignKey(db::Session &s, const QVariant &tableId,
                                        const QString &column) {
    if (tableId.isNull() || column.isEmpty())
        return {};
    // The schema name is put into the text because an identifier cannot be a bound parameter; the
    // table id is bound.
    db::Query q(
        s,
        QStringLiteral("select upper(NAME) from %1.NTABLE where ID_NTABLE = :T").arg(s.schema()));
    q.bind(QStringLiteral("T"), tableId.toLongLong());
    q.execute();
    if (!q.next())
        return {};
    const QString table = q.field(0).toString();
    const db::Dictionary dict(s);
    if (!dict.tableExists(table))
        return {};
    for (const db::ForeignKey &fk : dict.foreignKeys(table)) {
        // The column's position within the key picks its partner. For a key on A and B referring
        // to X and Y, column "b" is found at index 1 and gives Y. The first foreign key containing
        // the column wins.
        const int i = fk.columns.indexOf(column.toUpper());
        if (i >= 0)
            return {fk.refTable, fk.refColumns.value(i)};
    }
    return {};
}

// The controls are bound to the designer's own data set, so an edit goes to its current record and
// stays pending until OK or Apply posts it. Some rules below are applied here directly and not
// through the rule methods, because those methods can also change the record.
TfrmEdFld::TfrmEdFld(TfrmForm &designer, QWidget *parent) : QDialog(parent), designer_(designer) {
    setObjectName(QStringLiteral("frmEdFld"));
    setWindowTitle(QStringLiteral("Настройка поля формы"));
    db::DataSet *ds = designer.ODSet;
    db::Session &s = designer.session();
    const auto edit = [&](const char *column, bool integer = false) {
        auto *e = new TDBEdit(ds, QLatin1String(column), this);
        e->setInteger(integer);
        return e;
    };
    const auto check = [&](const char *caption, const char *column) {
        return new TDBCheckBox(QString::fromUtf8(caption), ds, QLatin1String(column), this);
    };
    // The order number and the name are shown but not edited in this dialog; the rule methods
    // leave both alone.
    edNum = edit("ORDERFIELD", true);
    edNum->setReadOnly(true);
    SetSilver(edNum, false);
    edName = edit("NAME");
    SetSilver(edName, false);
    edText = edit("TEXT");
    DBLookupComboBox1 = new TDBLookupCombo(ds, QStringLiteral("ID_STYPEFIELD"), this);
    edLen = edit("LEN", true);
    DBLookupComboBox2 = new TDBLookupCombo(ds, QStringLiteral("REFFIELD"), this);
    cbGrid = check("Отображается в списке", "ISGRID");
    cbSend = check("Передается", "ISSEND");
    cbSign = check("Подписывается", "ISSIGN");
    cbVis = check("Отображается на панели", "ISVISIBLE");
    // The helper creates the four place fields, and they are also kept as members because
    // VisibilityRule switches them on and off.
    const PlaceEdits place = MakePlaceEdits(this, *ds);
    edTop = place.edTop;
    edLeft = place.edLeft;
    edHeight = place.edHeight;
    edWidth = place.edWidth;
    cbTextUp = check("Комментарий сверху", "ISTEXTUP");
    cbIsReq = check("Обязательное", "ISREQ");
    edSym = edit("MASK");
    DBLookupComboBox3 = new TDBLookupCombo(ds, QStringLiteral("ID_NGROUPITEM"), this);
    DBRGReg = MakeCaseGroup(this, *ds);
    cbLkp = check("Выпадающий справочник", "ISLKP");
    cbLkpOnly = check("Только из справочника", "ISLKPONLY");
    btLkp = new QPushButton(QStringLiteral("Настроить..."), this);
    edcFile = edit("CHKFILE");
    edcProc = edit("CHKPROC");
    edlFile = edit("LKPFILE");
    edlProc = edit("LKPPROC");
    // The position of a caption is the value that matters: the third choice, index 2, is the one
    // that EditRule and the ISEDIT test below compare with. Reordering the captions would break
    // both.
    DBRGEdit = new TDBRadioGroup(
        QStringLiteral("Редактирование"),
        {QStringLiteral("Нет"), QStringLiteral("Да"), QStringLiteral("Полномочие")}, ds,
        QStringLiteral("ISEDIT"), this);
    DBLCBEdit = new TDBLookupCombo(ds, QStringLiteral("ID_SRIGHT"), this);
    const FieldSample sample = MakeFieldSample(this, *ds, *designer.ODSForm);
    pnEx = sample.pnEx;
    edEx = sample.edEx;
    btFont = sample.btFont;
    btColor = sample.btColor;
    const EditorButtons buttons = MakeEditorButtons(this, designer);
    Button3 = buttons.show;
    Button1 = buttons.ok;
    Button4 = buttons.apply;
    Button2 = buttons.cancel;

    // Layout.
    auto *head = new QFormLayout;
    head->addRow(QStringLiteral("Порядок"), edNum);
    head->addRow(QStringLiteral("Имя"), edName);
    head->addRow(QStringLiteral("Название"), edText);
    head->addRow(QStringLiteral("Тип"), DBLookupComboBox1);
    head->addRow(QStringLiteral("Длина"), edLen);
    head->addRow(QStringLiteral("Поле ссылки"), DBLookupComboBox2);
    head->addRow(QStringLiteral("Маска"), edSym);
    head->addRow(QStringLiteral("Групповой элемент"), DBLookupComboBox3);
    auto *flags = new QVBoxLayout;
    // The casts give the braced list a single element type, which the loop needs in order to
    // deduce it from different widget classes.
    for (QWidget *w : {static_cast<QWidget *>(cbGrid), static_cast<QWidget *>(cbSend),
                       static_cast<QWidget *>(cbSign), static_cast<QWidget *>(cbVis),
                       static_cast<QWidget *>(cbTextUp), static_cast<QWidget *>(cbIsReq),
                       static_cast<QWidget *>(cbLkp), static_cast<QWidget *>(cbLkpOnly),
                       static_cast<QWidget *>(btLkp)})
        flags->addWidget(w);
    auto *macros = new QGroupBox(QStringLiteral("Макросы"), this);
    // Row 0 and column 0 hold the labels. Row 1 has the file and procedure for checks, and row 2
    // those for the lookup.
    auto *ml = new QGridLayout(macros);
    ml->addWidget(new QLabel(QStringLiteral("макрофайл"), macros), 0, 1);
    ml->addWidget(new QLabel(QStringLiteral("макропроцедура"), macros), 0, 2);
    ml->addWidget(new QLabel(QStringLiteral("Проверки"), macros), 1, 0);
    ml->addWidget(edcFile, 1, 1);
    ml->addWidget(edcProc, 1, 2);
    ml->addWidget(new QLabel(QStringLiteral("Справочника"), macros), 2, 0);
    ml->addWidget(edlFile, 2, 1);
    ml->addWidget(edlProc, 2, 2);
    auto *rights = new QHBoxLayout;
    rights->addWidget(DBRGEdit);
    rights->addWidget(DBLCBEdit, 1);
    auto *cols = new QHBoxLayout;
    auto *leftCol = new QVBoxLayout;
    leftCol->addLayout(head);
    leftCol->addWidget(place.box);
    leftCol->addWidget(pnEx);
    auto *rightCol = new QVBoxLayout;
    rightCol->addLayout(flags);
    rightCol->addWidget(DBRGReg);
    rightCol->addLayout(rights);
    cols->addLayout(leftCol);
    cols->addLayout(rightCol);
    auto *lay = new QVBoxLayout(this);
    lay->addLayout(cols);
    lay->addWidget(macros);
    lay->addLayout(buttons.row);

    // 1-2: the column's foreign key and the referenced table's columns.
    const auto fk = FieldForeignKey(s, ds->value(QStringLiteral("ID_NTABLE")),
                                    ds->value(QStringLiteral("NAME")).toString());
    // Kept for the life of the dialog: the lookup button passes both on each click. They are read
    // once for the field that is current when the dialog is created.
    refTable_ = fk.first;
    refColumn_ = fk.second;
    DBLookupComboBox2->setChoices(ColumnChoices(s, refTable_));
    // 3.
    SetSilver(DBLookupComboBox2, hasForeignKey());
    // 4: containers, types and rights.
    DBLookupComboBox3->setChoices(ContainerChoices(
        s, ds->value(QStringLiteral("ID_NFORM")).toLongLong(), {1, 2, 3, 4, 5, 7}));
    DBLookupComboBox1->fill(s, QStringLiteral("select t.* from  %1.STYPEFIELD t").arg(s.schema()),
                            QStringLiteral("ID_STYPEFIELD"), QStringLiteral("TEXT"));
    DBLCBEdit->fill(s, QStringLiteral("select t.* from  %1.SRIGHT t").arg(s.schema()),
                    QStringLiteral("ID_SRIGHT"), QStringLiteral("TEXT"));
    // 5: the samples (made with the buttons above).
    // 6-8.
    if (ds->value(QStringLiteral("ISEDIT")).toInt() != 2)
        SetSilver(DBLCBEdit, false);
    // A field that is shown needs no call, as its controls start out enabled. A null ISVISIBLE
    // reads as 0 and is treated as hidden.
    if (ds->value(QStringLiteral("ISVISIBLE")).toInt() == 0)
        VisibilityRule();
    // With a foreign key the two lookup flags are locked, while the button that sets up the lookup
    // stays usable.
    if (hasForeignKey()) {
        cbLkp->setEnabled(false);
        cbLkpOnly->setEnabled(false);
    }

    connect(cbVis, &QCheckBox::clicked, this, &TfrmEdFld::VisibilityRule);
    connect(cbLkp, &QCheckBox::clicked, this, &TfrmEdFld::LookupRule);
    connect(DBRGEdit, &TDBRadioGroup::changed, this, &TfrmEdFld::EditRule);
    connect(DBLookupComboBox1, &TDBLookupCombo::chosen, this, &TfrmEdFld::TypeRule);
    // The data set pointer is captured by value, since the local variable is gone when the click
    // comes. REFFIELD is read at that moment, so a choice made in the dialog but not yet posted is
    // passed on.
    connect(btLkp, &QPushButton::clicked, this, [this, ds] {
        ShowingErrors([&] {
            EditFormFieldLookup(designer_.session(),
                                ds->value(QStringLiteral("ID_NFORM")).toLongLong(),
                                ds->value(QStringLiteral("ID_NFIELD")).toLongLong(), refTable_,
                                refColumn_, ds->value(QStringLiteral("REFFIELD")).toString());
        });
    });
    connect(Button1, &QPushButton::clicked, this, &TfrmEdFld::OkClick);
    connect(Button4, &QPushButton::clicked, this, &TfrmEdFld::ApplyClick);
}

// A field that is not shown on the panel has no use for its place, look, macros or lookup, so
// these follow the check box. It reads the control and not the record, and leaves the stored
// values as they are.
void TfrmEdFld::VisibilityRule() {
    const bool on = cbVis->isChecked();
    for (QWidget *w : {static_cast<QWidget *>(btFont), static_cast<QWidget *>(btColor),
                       static_cast<QWidget *>(DBRGReg), static_cast<QWidget *>(DBRGEdit),
                       static_cast<QWidget *>(cbLkp), static_cast<QWidget *>(cbLkpOnly),
                       static_cast<QWidget *>(cbTextUp), static_cast<QWidget *>(cbIsReq),
                       static_cast<QWidget *>(btLkp)})
        w->setEnabled(on);
    for (QWidget *w : {static_cast<QWidget *>(edTop), static_cast<QWidget *>(edLeft),
                       static_cast<QWidget *>(edHeight), static_cast<QWidget *>(edWidth),
                       static_cast<QWidget *>(edSym), static_cast<QWidget *>(edcFile),
                       static_cast<QWidget *>(edcProc), static_cast<QWidget *>(edlFile),
                       static_cast<QWidget *>(edlProc), static_cast<QWidget *>(DBLookupComboBox3)})
        SetSilver(w, on);
    // The loop above has just enabled both flags along with the rest, so the foreign key's lock
    // has to be put back after it.
    if (hasForeignKey()) {
        cbLkp->setEnabled(false);
        cbLkpOnly->setEnabled(false);
    }
}

void TfrmEdFld::LookupRule() {
    // A foreign key already fixes the reference, and going on would unlock the flag that the
    // constructor and VisibilityRule keep disabled.
    if (hasForeignKey())
        return;
    const bool on = cbLkp->isChecked();
    btLkp->setEnabled(on);
    cbLkpOnly->setEnabled(on);
    SetSilver(edlFile, on);
    SetSilver(edlProc, on);
}

void TfrmEdFld::EditRule() {
    const bool byRight = DBRGEdit->chosenIndex() == 2;
    // A right has meaning only under the third choice. Under the other two it is cleared, so that
    // no leftover right is saved with the field.
    if (!byRight) {
        db::DataSet *ds = designer_.ODSet;
        // A value can be set only once the data set has left the browse state; if an edit or
        // insert is already running, it is simply continued.
        if (ds->state() == db::DataSet::State::Browse)
            ds->edit();
        ds->setValue(QStringLiteral("ID_SRIGHT"), QVariant());
        // The value was changed in the data set and not through the combo box, so the box reloads
        // to show it empty.
        DBLCBEdit->load();
    }
    SetSilver(DBLCBEdit, byRight);
}

// Runs on each choice of a type and on each showing of the dialog. The record holds the type's
// identifier, so its code is looked up first; a null type or a missing row leaves the code at 0,
// which means no length.
void TfrmEdFld::TypeRule() {
    db::DataSet *ds = designer_.ODSet;
    const QVariant type = ds->value(QStringLiteral("ID_STYPEFIELD"));
    int code = 0;
    if (!type.isNull()) {
        db::Query q(designer_.session(),
                    QStringLiteral("select CODE from %1.STYPEFIELD where ID_STYPEFIELD = :T")
                        .arg(designer_.session().schema()));
        q.bind(QStringLiteral("T"), type.toLongLong());
        q.execute();
        if (q.next())
            code = q.field(0).toInt();
    }
    const bool withLength = code == 1 || code == 11 || code == 12;
    // With LEN 50 and a type whose code is 2, the length is set to 0 and the box reloaded. A
    // length that is null or 0 is left alone, so the record is not put into editing for nothing.
    if (!withLength && ds->currentRow() >= 0 &&
        ds->value(QStringLiteral("LEN")).toLongLong() != 0) {
        if (ds->state() == db::DataSet::State::Browse)
            ds->edit();
        ds->setValue(QStringLiteral("LEN"), 0);
        edLen->load();
    }
    SetSilver(edLen, withLength);
}

void TfrmEdFld::showEvent(QShowEvent *e) {
    QDialog::showEvent(e);
    TypeRule();
}

// In the browse state there is nothing to post, so the dialog closes as rejected and the caller
// can tell that nothing was saved. The base reject is called directly, bypassing the override that
// cancels pending edits. If posting fails, the error is shown and the dialog stays open.
void TfrmEdFld::OkClick() {
    db::DataSet &ds = *designer_.ODSet;
    if (ds.state() == db::DataSet::State::Browse)
        QDialog::reject();
    else if (ShowingErrors([&ds] { PostAndCommit(ds); }))
        accept();
}

void TfrmEdFld::ApplyClick() {
    // The outcome is not used, because the dialog stays open whether or not the post succeeds.
    ShowingErrors([this] { PostAndCommit(*designer_.ODSet); });
}

// Qt also calls this for Escape and for the window's close button, so pending edits are dropped on
// those ways out too. It must happen before closing, as the data set belongs to the designer and
// outlives the dialog.
void TfrmEdFld::reject() {
    CancelPending(*designer_.ODSet);
    QDialog::reject();
}
