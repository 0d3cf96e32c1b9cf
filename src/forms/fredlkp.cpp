// The drop-down reference of a form field: TfrmEdLkp, the editor of its NLKP row and of its
// field pairs (NLKPFL), and EditFormFieldLookup that opens it.
#include "fredlkp.h"

#include "dbcontrols.h"
#include "formsmsg.h"
#include "framegrid.h"
#include "fredfrm.h"
#include "fredlkfl.h"
#include "frform.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/dialect.h"
#include "db/packages.h"
#include "db/session.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

// Edits the one NLKP row of a form field on the first page and its NLKPFL pairs in a grid on the
// second. The constructor only builds and connects the widgets; Prepare() must run before exec()
// to open both data sets, and it creates the lookup row when the field has none. The buttons act
// through commands_, which holds the row, the apply button and the check for a chosen book. Pairs
// are edited in TfrmEdLkFl on this dialog's tbLFld, and only after the lookup row has been stored.
// A non-empty refTable_ marks a foreign key and restricts the book, the key flag and the field's
// own pair.
TfrmEdLkp::TfrmEdLkp(db::Session &s, qint64 formId, qint64 fieldId, const QString &refTable,
                     const QString &refColumn, const QString &refField, QWidget *parent)
    : QDialog(parent), s_(s), formId_(formId), fieldId_(fieldId), refTable_(refTable),
      refColumn_(refColumn), refField_(refField) {
    setObjectName(QStringLiteral("frmEdLkp"));
    setWindowTitle(QStringLiteral("Настройка выпадающего справочника"));
    tbLkp = new db::DataSet(s_, this);
    tbLkp->setReadOnlyQuery(false);
    tbLFld = new db::DataSet(s_, this);
    tbLFld->setReadOnlyQuery(false);

    PageControl1 = new QTabWidget(this);
    auto *general = new QWidget(PageControl1);
    cbTbl = new TDBLookupCombo(tbLkp, QStringLiteral("ID_FORM"), general);
    edFilter = new TDBEdit(tbLkp, QStringLiteral("FILTER"), general);
    edOrder = new TDBEdit(tbLkp, QStringLiteral("ORDERFIELD"), general);
    auto *gl = new QFormLayout(general);
    gl->addRow(QStringLiteral("Выпадающий справочник"), cbTbl);
    gl->addRow(QStringLiteral("Фильтр"), edFilter);
    gl->addRow(QStringLiteral("Сортировка по полям"), edOrder);
    PageControl1->addTab(general, QStringLiteral("Общее"));
    FGrid1 = new TFGrid(PageControl1);
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    PageControl1->addTab(FGrid1, QStringLiteral("Соответствие полей"));
    btOk = new QPushButton(QStringLiteral("&ОК"), this);
    btExit = new QPushButton(QStringLiteral("О&тмена"), this);
    btSave = new QPushButton(QStringLiteral("&Применить"), this);
    btSave->setEnabled(false);
    // QDialog would otherwise make one of these buttons react to Enter. Together with
    // keyPressEvent this keeps Enter in an edit from closing the dialog.
    for (QPushButton *b : {btOk, btExit, btSave})
        b->setAutoDefault(false);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (QPushButton *b : {btOk, btExit, btSave})
        buttons->addWidget(b);
    auto *lay = new QVBoxLayout(this);
    lay->addWidget(PageControl1);
    lay->addLayout(buttons);
    resize(560, 360);

    commands_ = {tbLkp, btSave, [this] { return CheckLookup(); }};
    connect(btSave, &QPushButton::clicked, this, &TfrmEdLkp::SaveClick);
    connect(btOk, &QPushButton::clicked, this, &TfrmEdLkp::OkClick);
    connect(btExit, &QPushButton::clicked, this, &TfrmEdLkp::ExitClick);
    FGrid1->setHandler(FGrid1->New(), [this] { NewPair(); });
    FGrid1->setHandler(FGrid1->Edit(), [this] { EditPair(); });
    // The rule is tested again at the moment of deletion, so it holds even if the action's enabled
    // state is out of date.
    FGrid1->setHandler(FGrid1->Delette(), [this] {
        if (canDeletePair())
            FGrid1->DeletteExecute();
    });
    const auto changed = [this] { btSave->setEnabled(true); };
    connect(cbTbl, &TDBLookupCombo::chosen, this, changed);
    // textEdited comes from typing and not from setText(), so filling the edit from the row does
    // not enable the apply button.
    connect(edFilter, &QLineEdit::textEdited, this, changed);
    connect(edOrder, &QLineEdit::textEdited, this, changed);
}

// Null without a current row. Callers must treat null and 0 alike as no book chosen.
QVariant TfrmEdLkp::referenceBook() const {
    return tbLkp->currentRow() < 0 ? QVariant() : tbLkp->value(QStringLiteral("ID_FORM"));
}

// The order matters: the lookup row has to exist before the pairs are opened, because their query
// is bound to its ID_NLKP.
void TfrmEdLkp::Prepare() {
    const QString S = s_.schema();
    // 1-2.
    PageControl1->setCurrentIndex(0);
    cbTbl->fill(s_, QStringLiteral("select  f.* from %1.FORM f order by f.CODE").arg(S),
                QStringLiteral("ID_FORM"), QStringLiteral("TEXT"));
    // 3-4: the lookup row, made when the field has none.
    tbLkp->setSql(QStringLiteral("select f.* from %1.NLKP f where f.ID_NFIELD = :F "
                                 "order by f.ID_NLKP")
                      .arg(S));
    tbLkp->params().bind(QStringLiteral("F"), fieldId_);
    tbLkp->setUpdateTable(QStringLiteral("NLKP"), QStringLiteral("ID_NLKP"));
    tbLkp->open();
    if (tbLkp->fetchedRows() == 0) {
        // The new row stays pending and isn't posted here, so the user can still leave without
        // storing it. Its key is taken from the sequence at once, which lets the pair query below
        // be bound before the row is stored.
        tbLkp->insert();
        tbLkp->setValue(QStringLiteral("ID_NLKP"),
                        s_.dialect().nextSequenceValue(s_, QStringLiteral("SEQUENCE_NLKP")));
        tbLkp->setValue(QStringLiteral("ID_NFIELD"), fieldId_);
        if (hasForeignKey()) {
            // The book of a foreign key is found by the name of the referenced table. If there is
            // none, the exception leaves EditFormFieldLookup before the dialog is shown.
            const db::PackageCall call =
                db::Packages::call(s_, QStringLiteral("QVT_FORM.GET_IDSFORM_BY_TABLENAME"),
                                   {{QStringLiteral("P_TABLENAME"), refTable_}});
            if (call.result.isNull())
                throw AppError(QStringLiteral("Таблица выпадающего справочника не "
                                              "зарегистрирована либо отсутствует справочник"));
            tbLkp->setValue(QStringLiteral("ID_FORM"), call.result);
        }
        // The values were set straight on the data set after the controls had been built, so each
        // control reads its value again.
        cbTbl->load();
        edFilter->load();
        edOrder->load();
    }
    // 6: the reference book of a foreign key is that of the referenced table.
    if (hasForeignKey())
        SetSilver(cbTbl, false);
    // 7: the pairs.
    tbLFld->setSql(QStringLiteral("select f.*, fldm.TEXT as FLDMTEXT, fldc.TEXT as FLDCTEXT  from "
                                  "%1.NLKPFL f left join %1.NFIELD fldm on f.ID_NFIELD = "
                                  "fldm.ID_NFIELD left join %1.FIELD fldc on f.ID_FIELD = "
                                  "fldc.ID_FIELD where f.ID_NLKP = :L order by f.ID_NLKPFL")
                       .arg(S));
    tbLFld->params().bind(QStringLiteral("L"), tbLkp->value(QStringLiteral("ID_NLKP")));
    FGrid1->setDataSet(tbLFld);
    FGrid1->setUpdateTable(QStringLiteral("NLKPFL"), QStringLiteral("ID_NLKPFL"));
    tbLFld->open();
    ShowLookupPairColumns(FGrid1);
    // After the frame's own rules: the pair of a foreign key's field itself stays.
    const auto pairRules = [this] {
        // The grid allows deletion by its own conditions; this narrows it further and never widens
        // it.
        FGrid1->Delette()->setEnabled(FGrid1->CanEditRecord() && canDeletePair());
    };
    // Qt runs the slots of one signal in the order of connection, so this rule has the last word
    // only over handlers connected before this point.
    for (auto signal : {&db::DataSet::currentRowChanged, &db::DataSet::rowChanged})
        connect(tbLFld, signal, this, pairRules);
    connect(tbLFld, &db::DataSet::modelReset, this, pairRules);
    connect(tbLFld, &db::DataSet::rowsInserted, this, pairRules);
    // The first evaluation is done by hand in the same order, the grid's actions and then the
    // narrower rule, since updateActions() may set the delete action again.
    FGrid1->updateActions();
    pairRules();
}

bool LookupRowCommands::pending() const {
    return row->state() == db::DataSet::State::Edit || row->state() == db::DataSet::State::Insert;
}

// Without a pending row, or when the check refuses, nothing is posted and the button keeps its
// state. It is disabled only after the commit has succeeded.
void LookupRowCommands::Apply() const {
    if (!pending() || !check())
        return;
    PostAndCommit(*row);
    apply->setEnabled(false);
}

void LookupRowCommands::Ok(QDialog *dialog) const {
    if (!pending()) {
        dialog->accept();
        return;
    }
    // The check shows its own refusal and ShowingErrors shows a failed post; either way the dialog
    // stays open with the row pending.
    if (check() && ShowingErrors([this] { PostAndCommit(*row); }))
        dialog->accept();
}

void LookupRowCommands::Cancel(QDialog *dialog) const {
    // The qualified call skips the virtual reject(). TfrmEdLkp::reject() leads back here through
    // ExitClick(), so a plain call would ask again and recurse.
    if (AskSaveAndCommit(*row, check) != 1)
        dialog->QDialog::reject();
}

void ShowNoLookupBook(QTabWidget *pages, QWidget *bookBox, const QString &caption, int flags) {
    forms::Box(QStringLiteral("Не указан справочник!"), caption, flags);
    // The page is switched before the focus is set, because a widget on a hidden page can't show
    // the focus to the user.
    pages->setCurrentIndex(0);
    bookBox->setFocus();
}

void ShowLookupPairColumns(TFGrid *grid) {
    // The pair query returns all NLKPFL columns, so they are hidden first. FLDMTEXT and FLDCTEXT
    // are aliases that the grid's query must supply.
    grid->HideAllFields();
    grid->ShowField(QStringLiteral("FLDMTEXT"), QStringLiteral("Поле формы"));
    grid->ShowField(QStringLiteral("FLDCTEXT"), QStringLiteral("Поле выпадающего справочника"));
    grid->ShowField(QStringLiteral("ISKEY"), QStringLiteral("Ключевое"));
    grid->ShowField(QStringLiteral("ISFLT"), QStringLiteral("Фильтрующее"));
}

bool TfrmEdLkp::CheckLookup() {
    const QVariant book = referenceBook();
    if (!book.isNull() && book.toLongLong() != 0)
        return true;
    ShowNoLookupBook(PageControl1, cbTbl, QStringLiteral("Ошибка"), forms::BoxOk | forms::BoxError);
    return false;
}

void TfrmEdLkp::SaveClick() {
    commands_.Apply();
}

void TfrmEdLkp::OkClick() {
    commands_.Ok(this);
}

void TfrmEdLkp::ExitClick() {
    commands_.Cancel(this);
}

void TfrmEdLkp::reject() {
    ExitClick();
}

// Enter is swallowed here and does not reach QDialog, which would press the default button. Other
// keys, Esc among them, keep their usual effect.
void TfrmEdLkp::keyPressEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)
        return;
    QDialog::keyPressEvent(e);
}

void TfrmEdLkp::NewPair() {
    // Tries to store the lookup row first. If the check refuses, the row stays pending and no pair
    // is begun.
    SaveClick();
    // A pair is stored only for a lookup that is stored itself.
    if (commands_.pending())
        return;
    // Taken before insert(), so the new row itself can't count as an existing pair.
    const bool first = tbLFld->fetchedRows() == 0;
    tbLFld->insert();
    tbLFld->setValue(QStringLiteral("ID_NLKPFL"),
                     s_.dialect().nextSequenceValue(s_, QStringLiteral("SEQUENCE_NLKPFL")));
    tbLFld->setValue(QStringLiteral("ID_NLKP"), tbLkp->value(QStringLiteral("ID_NLKP")));
    tbLFld->setValue(QStringLiteral("ISKEY"), 0);
    tbLFld->setValue(QStringLiteral("ISFLT"), 0);
    TfrmEdLkFl editor(*this, this);
    if (first) {
        // The first pair is proposed for the field being edited. With a foreign key its
        // counterpart is the column named refField_; if the book has no such column, ID_FIELD
        // stays null and the user has to choose. The combos were built before these values were
        // set, hence the load() calls.
        tbLFld->setValue(QStringLiteral("ID_NFIELD"), fieldId_);
        if (hasForeignKey())
            tbLFld->setValue(QStringLiteral("ID_FIELD"), editor.columnByName(refField_));
        editor.cbDField->load();
        editor.cbSField->load();
        if (hasForeignKey())
            editor.cbDField->setEnabled(false);
    }
    editor.exec();
    // The pair editor can close without saving, which leaves the inserted row pending; it must not
    // linger in the grid.
    if (tbLFld->state() != db::DataSet::State::Browse)
        tbLFld->cancel();
    FGrid1->updateActions();
    FGrid1->Delette()->setEnabled(FGrid1->CanEditRecord() && canDeletePair());
}

void TfrmEdLkp::EditPair() {
    if (tbLFld->currentRow() < 0)
        return;
    TfrmEdLkFl editor(*this, this);
    editor.exec();
    if (tbLFld->state() != db::DataSet::State::Browse)
        tbLFld->cancel();
}

// For a field with key 15 and a foreign key, the pair whose ID_NFIELD is 15 can't be deleted while
// a pair for field 16 can. Without a foreign key any current pair may go.
bool TfrmEdLkp::canDeletePair() const {
    if (tbLFld->currentRow() < 0)
        return false;
    return !hasForeignKey() || tbLFld->value(QStringLiteral("ID_NFIELD")).toLongLong() != fieldId_;
}

void EditFormFieldLookup(db::Session &s, qint64 formId, qint64 fieldId, const QString &refTable,
                         const QString &refColumn, const QString &refField) {
    TfrmEdLkp editor(s, formId, fieldId, refTable, refColumn, refField);
    editor.Prepare();
    editor.exec();
    // Closing without saving leaves an edited or newly created lookup row pending, and it is
    // dropped here. Pairs were committed separately by their own editor.
    if (editor.tbLkp->state() != db::DataSet::State::Browse)
        editor.tbLkp->cancel();
}
