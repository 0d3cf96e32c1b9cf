// TfrmEdLkS, the drop-down reference of a reference book's column: its LKP row (the looked-up
// book, filter) and its column pairs (LKPFL); and EditReferenceFieldLookup that opens it.
#include "fredlks.h"

#include "fredlkfs.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/dialect.h"
#include "db/packages.h"
#include "db/session.h"
#include "forms/forms.h"

#include <QCloseEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

// Builds the controls and data sets without running a query; Prepare has to be called before the
// window is shown. Constraint type "R" marks the column as a foreign key, which later fixes the
// looked-up book and protects one column pair.
TfrmEdLkS::TfrmEdLkS(db::Session &s, int formId, qint64 fieldId, const QString &constraintType,
                     const QString &refTable, const QString &refColumn, QWidget *parent)
    : QDialog(parent), s_(s), formId_(formId), fieldId_(fieldId),
      foreignKey_(constraintType == QLatin1String("R")), refTable_(refTable),
      refColumn_(refColumn) {
    setObjectName(QStringLiteral("frmEdLkS"));
    setWindowTitle(QStringLiteral("Настройка выпадающего справочника"));
    ODSLkp = new db::DataSet(s_, this);
    ODSLkp->setReadOnlyQuery(false);
    ODSLkpFl = new db::DataSet(s_, this);
    ODSLkpFl->setReadOnlyQuery(false);

    PageControl1 = new QTabWidget(this);
    auto *general = new QWidget(PageControl1);
    cbSpr = new TDBLookupCombo(ODSLkp, QStringLiteral("ID_FORM"), general);
    edFilter = new TDBEdit(ODSLkp, QStringLiteral("FILTER"), general);
    edIndex = new QLineEdit(general);
    SetSilver(edIndex, false);
    auto *gl = new QFormLayout(general);
    gl->addRow(QStringLiteral("Выпадающий справочник"), cbSpr);
    gl->addRow(QStringLiteral("Фильтр"), edFilter);
    gl->addRow(QStringLiteral("Сортировка по полям"), edIndex);
    PageControl1->addTab(general, QStringLiteral("Общее"));
    FGrid1 = new TFGrid(PageControl1);
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    PageControl1->addTab(FGrid1, QStringLiteral("Соответствие полей"));
    btOk = new QPushButton(QStringLiteral("&ОК"), this);
    btCancel = new QPushButton(QStringLiteral("О&тмена"), this);
    btApply = new QPushButton(QStringLiteral("&Применить"), this);
    // Stays disabled until the user changes something. The connections that enable it are made in
    // Prepare, after the LKP row exists, so storing that row does not count as a change.
    btApply->setEnabled(false);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (QPushButton *b : {btOk, btCancel, btApply}) {
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    auto *lay = new QVBoxLayout(this);
    lay->addWidget(PageControl1);
    lay->addLayout(buttons);
    resize(560, 360);

    // The data set, the apply button and the check travel together, so the three click handlers
    // only delegate to commands_.
    commands_ = {ODSLkp, btApply, [this] { return CheckLookupReferenceChosen(); }};
    connect(btApply, &QPushButton::clicked, this,
            [this] { ShowingErrors([this] { ApplyClick(); }); });
    connect(btOk, &QPushButton::clicked, this, &TfrmEdLkS::OkClick);
    connect(btCancel, &QPushButton::clicked, this, &TfrmEdLkS::CancelClick);
    FGrid1->setHandler(FGrid1->New(), [this] { ShowingErrors([this] { NewPair(); }); });
    FGrid1->setHandler(FGrid1->Edit(), [this] { EditPair(); });
    // The key pair is tested here again besides the disabled action, so deletion does not depend
    // on pairRules having run for the current row.
    FGrid1->setHandler(FGrid1->Delette(), [this] {
        if (!isKeyPair())
            FGrid1->DeletteExecute();
    });
}

// 0 stands both for no LKP row and for a row with an empty ID_FORM; CheckLookupReferenceChosen
// takes it as "no book chosen".
int TfrmEdLkS::lookedUpForm() const {
    return ODSLkp->currentRow() < 0 ? 0 : ODSLkp->value(QStringLiteral("ID_FORM")).toInt();
}

// The order is fixed by the data: the LKP row must be there before the pairs are opened, because
// their query is bound to its ID_LKP. Database errors and the AppError below go to the caller.
void TfrmEdLkS::Prepare() {
    const QString S = s_.schema();
    // 1: the other reference books.
    PageControl1->setCurrentIndex(0);
    cbSpr->fill(
        s_,
        QStringLiteral("select  f.* from %1.FORM f WHERE f.ID_FORM <> :F order by f.CODE").arg(S),
        QStringLiteral("ID_FORM"), QStringLiteral("TEXT"), {{QStringLiteral("F"), formId_}});
    // 2: the LKP row, stored at once when the column has none.
    ODSLkp->setSql(QStringLiteral("select f.* from %1.LKP f WHERE f.ID_FIELD = :F order by "
                                  "f.ID_LKP")
                       .arg(S));
    ODSLkp->params().bind(QStringLiteral("F"), fieldId_);
    ODSLkp->setUpdateTable(S + QStringLiteral(".LKP"), QStringLiteral("ID_LKP"),
                           VersionColumnName());
    ODSLkp->open();
    if (ODSLkp->fetchedRows() == 0) {
        // A column without a foreign key starts with its own book. For a foreign key the book is
        // found by the referenced table's name.
        QVariant book = formId_;
        if (foreignKey_) {
            const db::PackageCall call =
                db::Packages::call(s_, QStringLiteral("QVT_FORM.GET_IDSFORM_BY_TABLENAME"),
                                   {{QStringLiteral("P_TABLENAME"), refTable_}});
            // Thrown before insert, so an unregistered table leaves no pending LKP row behind.
            if (call.result.isNull())
                throw AppError(QStringLiteral("Таблица выпадающего справочника не "
                                              "зарегистрирована либо отсутствует справочник"));
            book = call.result;
        }
        // The key is drawn from the sequence and the row committed right away, so pairs added
        // later refer to an ID_LKP that is already stored. The row remains even if the user then
        // cancels the window.
        ODSLkp->insert();
        ODSLkp->setValue(QStringLiteral("ID_LKP"),
                         s_.dialect().nextSequenceValue(s_, QStringLiteral("SEQUENCE_LKP")));
        ODSLkp->setValue(QStringLiteral("ID_FIELD"), fieldId_);
        ODSLkp->setValue(QStringLiteral("ID_FORM"), book);
        PostAndCommit(*ODSLkp);
    }
    // 3-4: from now on a change enables "&Применить"; the key fixes a foreign key's book.
    const auto changed = [this] { btApply->setEnabled(true); };
    // textEdited fires for the user's typing but not for text set by the program, so showing the
    // row's filter leaves the button disabled.
    connect(cbSpr, &TDBLookupCombo::chosen, this, changed);
    connect(edFilter, &QLineEdit::textEdited, this, changed);
    if (foreignKey_)
        SetSilver(cbSpr, false);
    // 5: the pairs.
    ODSLkpFl->setSql(QStringLiteral("select f.*, fldm.TEXT as FLDMTEXT, fldc.TEXT as FLDCTEXT  "
                                    "from %1.LKPFL f left join %1.FIELD fldm on "
                                    "f.ID_FIELD_MAIN = fldm.ID_FIELD left join %1.FIELD fldc on "
                                    "f.ID_FIELD_CHILD = fldc.ID_FIELD WHERE f.ID_LKP = :L "
                                    "order by f.ID_LKPFL")
                         .arg(S));
    // Bound once, since the window works on one LKP row. The left joins keep a pair in the list
    // even when one of its columns is missing from FIELD.
    ODSLkpFl->params().bind(QStringLiteral("L"), ODSLkp->value(QStringLiteral("ID_LKP")));
    FGrid1->setDataSet(ODSLkpFl);
    FGrid1->setUpdateTable(S + QStringLiteral(".LKPFL"), QStringLiteral("ID_LKPFL"),
                           VersionColumnName());
    ODSLkpFl->open();
    ShowLookupPairColumns(FGrid1);
    // The braced list can hold only member pointers of one type, so modelReset is connected on its
    // own.
    for (auto signal : {&db::DataSet::currentRowChanged, &db::DataSet::rowChanged})
        connect(ODSLkpFl, signal, this, &TfrmEdLkS::pairRules);
    connect(ODSLkpFl, &db::DataSet::modelReset, this, &TfrmEdLkS::pairRules);
    FGrid1->updateActions();
    // Runs after updateActions so that the rule for the key pair has the last word on the delete
    // action.
    pairRules();
}

// Deletion needs an editable record, at least one row and a current pair that does not belong to
// the foreign key. It is worked out anew on each change of row or content.
void TfrmEdLkS::pairRules() {
    FGrid1->Delette()->setEnabled(!isKeyPair() && FGrid1->CanEditRecord() &&
                                  ODSLkpFl->fetchedRows() > 0);
}

// With the column 40 being edited and a foreign key on it, the pair whose ID_FIELD_MAIN is 40 is
// the key pair, and one with 41 is an ordinary pair. Without a current row the answer is false and
// no value is read.
bool TfrmEdLkS::isKeyPair() const {
    return foreignKey_ && ODSLkpFl->currentRow() >= 0 &&
           ODSLkpFl->value(QStringLiteral("ID_FIELD_MAIN")).toLongLong() == fieldId_;
}

// Shows the user the page and control to fill in before it refuses.
bool TfrmEdLkS::CheckLookupReferenceChosen() {
    if (lookedUpForm() != 0)
        return true;
    ShowNoLookupBook(PageControl1, cbSpr, QString(), forms::BoxOk);
    return false;
}

void TfrmEdLkS::ApplyClick() {
    commands_.Apply();
}

void TfrmEdLkS::OkClick() {
    commands_.Ok(this);
}

void TfrmEdLkS::CancelClick() {
    commands_.Cancel(this);
}

// Escape reaches a QDialog as reject, so it is treated exactly like the Cancel button.
void TfrmEdLkS::reject() {
    CancelClick();
}

void TfrmEdLkS::closeEvent(QCloseEvent *e) {
    // The window's close button drops a pending change without asking.
    CancelPending(*ODSLkp);
    // QDialog answers the close of a visible window by calling reject, which leads to CancelClick.
    // The pending change must be gone by then, or the cancel command would still find it.
    QDialog::closeEvent(e);
}

// Enter is swallowed so that it cannot close the window from an input field; turning off
// autoDefault on the buttons serves the same end.
void TfrmEdLkS::keyPressEvent(QKeyEvent *e) {
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter)
        return;
    QDialog::keyPressEvent(e);
}

// The row is inserted first because the editor's controls work on the current row. The editor's
// OkClick stores it.
void TfrmEdLkS::NewPair() {
    ODSLkpFl->insert();
    ODSLkpFl->setValue(QStringLiteral("ID_LKPFL"),
                       s_.dialect().nextSequenceValue(s_, QStringLiteral("SEQUENCE_LKPFL")));
    ODSLkpFl->setValue(QStringLiteral("ID_LKP"), ODSLkp->value(QStringLiteral("ID_LKP")));
    ODSLkpFl->setValue(QStringLiteral("ISKEY"), 0);
    ODSLkpFl->setValue(QStringLiteral("ISFLT"), 0);
    TfrmEdLkFS editor(*this, this);
    editor.exec();
    // After a save nothing is pending. If the user declined to save, this removes the inserted row
    // again.
    CancelPending(*ODSLkpFl);
    pairRules();
}

void TfrmEdLkS::EditPair() {
    if (ODSLkpFl->currentRow() < 0)
        return;
    TfrmEdLkFS editor(*this, this);
    editor.exec();
    // Drops edits the user chose not to save, so the pair shows its stored values again.
    CancelPending(*ODSLkpFl);
    pairRules();
}

// Runs the window modally and ignores its result, since saving happens inside it. An error in
// Prepare leaves before anything is shown. The last call drops an LKP change still pending after
// the window has closed.
void EditReferenceFieldLookup(db::Session &s, int formId, qint64 fieldId,
                              const QString &constraintType, const QString &refTable,
                              const QString &refColumn) {
    TfrmEdLkS editor(s, formId, fieldId, constraintType, refTable, refColumn);
    editor.Prepare();
    editor.exec();
    CancelPending(*editor.ODSLkp);
}
