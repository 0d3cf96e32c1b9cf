// The business rules screen over NVTYP and NVRUL and its visa type and rule dialogs.
#include "frbp.h"
#include "steps.h"

#include "db/dataset.h"
#include "db/dialect.h"
#include "db/query.h"
#include "db/unitrule.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTextCursor>
#include <QVBoxLayout>

namespace {

// The argument goes in unchanged, so a caller may pass an alias with the table: "nvtyp t" becomes
// "<schema>.nvtyp t", ready for a from clause.
QString schemaTable(const QString &table) {
    return DM->OSMain.schema() + QLatin1Char('.') + table;
}

// Sets the column only when the value differs, so an untouched dialog leaves the row unedited.
void setIfChanged(db::DataSet *ds, const QString &column, const QVariant &value) {
    // Both sides are compared as text, because the controls hand over ints and strings while the
    // column may hold another type: a stored 1 and a checked box both read "1". Null and the empty
    // string count as equal, so an empty editor does not overwrite a null column.
    const QVariant now = ds->value(column);
    const bool same = (now.isNull() || now.toString().isEmpty())
                          ? (value.isNull() || value.toString().isEmpty())
                          : now.toString() == value.toString();
    if (!same)
        ds->setValue(column, value);
}

// Posts and commits the row being edited in a unit of work of the data set's window; a new row
// takes its key from the table's sequence first, so that it reads back with its key.
void postAndCommit(db::DataSet *ds, const QString &keyColumn, const QString &sequence) {
    // A dialog closed with OK but without a changed value has not put the row into an edit state;
    // then there is nothing to post and no transaction is opened.
    if (ds->state() != db::DataSet::State::Insert && ds->state() != db::DataSet::State::Edit)
        return;
    const db::ActingFor acting(ds);
    db::Transaction unit(DM->OSMain);
    // The key is drawn only while it is null. When a post fails and OK is pressed again on the
    // same row, the key already set is used and the sequence is not advanced once more.
    if (ds->state() == db::DataSet::State::Insert && ds->value(keyColumn).isNull())
        ds->setValue(keyColumn, DM->OSMain.dialect().nextSequenceValue(DM->OSMain, sequence));
    ds->post();
    // Reached only when post() did not throw; otherwise the exception leaves with the unit
    // uncommitted and the dialog's accept() shows it.
    unit.commit();
}

// A row left in insert or edit state by a dialog that did not end with OK is cancelled.
void cancelPending(db::DataSet *ds) {
    // After a successful OK the row is no longer in either state, so calling this then would
    // change nothing.
    if (ds->state() == db::DataSet::State::Insert || ds->state() == db::DataSet::State::Edit)
        ds->cancel();
}

// Builds the buttons shared by both dialogs and hands them back through the two pointers. The
// caller must add the returned layout to its own, since the layout has no parent until then; the
// buttons belong to the dialog from the start.
QHBoxLayout *buttonRow(QDialog *d, QPushButton **ok, QPushButton **cancel) {
    auto *row = new QHBoxLayout;
    row->addStretch();
    *ok = new QPushButton(QStringLiteral("OK"), d);
    (*ok)->setObjectName(QStringLiteral("btOk"));
    (*ok)->setDefault(true);
    *cancel = new QPushButton(QStringLiteral("О&тмена"), d);
    (*cancel)->setObjectName(QStringLiteral("btCancel"));
    // accept() is virtual, so the click reaches the dialog's override, which writes the row first
    // and calls QDialog::accept() only on success.
    QObject::connect(*ok, &QPushButton::clicked, d, &QDialog::accept);
    QObject::connect(*cancel, &QPushButton::clicked, d, &QDialog::reject);
    row->addWidget(*ok);
    row->addWidget(*cancel);
    return row;
}

// Shows the failure of OK in the dialog that stays open.
void showPostError(const std::exception &e) {
    forms::ShowError(e);
}

} // namespace

// Works after the fact: each change of the text is checked and an excess is cut from the end. The
// length is counted in QString units, so a character outside the basic plane counts as two.
void LimitPlainText(QPlainTextEdit *edit, int maxLength) {
    QObject::connect(edit, &QPlainTextEdit::textChanged, edit, [edit, maxLength] {
        const QString text = edit->toPlainText();
        if (text.size() <= maxLength)
            return;
        QTextCursor c = edit->textCursor();
        // The cursor position is taken before the text is replaced, because setPlainText() moves
        // it to the start. It is capped by the new length: with a limit of 2045, a cursor at 2050
        // after a paste lands at 2045.
        const int pos = qMin(c.position(), maxLength);
        // Replacing the text would emit textChanged again and re-enter this handler.
        const QSignalBlocker block(edit);
        edit->setPlainText(text.left(maxLength));
        c = edit->textCursor();
        c.setPosition(pos);
        edit->setTextCursor(c);
    });
}

// ---- visa type ----------------------------------------------------------------------------

TfrmEdVTp::TfrmEdVTp(db::DataSet *ds, QWidget *parent) : QDialog(parent), ds_(ds) {
    // Builds the controls, then fills them from the current row of ds. The caller must have placed
    // the data set on the wanted row, or inserted a new one, before creating the dialog.
    setObjectName(QStringLiteral("frmEdVTp"));
    setWindowTitle(QStringLiteral("Виза"));
    auto *typeBox = new QGroupBox(QStringLiteral("Тип"), this);
    auto *typeRow = new QHBoxLayout(typeBox);
    rbVisa = new QRadioButton(QStringLiteral("Виза"), typeBox);
    rbBan = new QRadioButton(QStringLiteral("Запрет"), typeBox);
    rgTyp = new QButtonGroup(this);
    // The button ids are the values stored in TYP, 0 and 1. accept() reads them back through
    // checkedId(), so the ids and the column must stay in step.
    rgTyp->addButton(rbVisa, 0);
    rgTyp->addButton(rbBan, 1);
    typeRow->addWidget(rbVisa);
    typeRow->addWidget(rbBan);
    edText = new QLineEdit(this);
    edText->setObjectName(QStringLiteral("edText"));
    edText->setMaxLength(255);
    cbBlk = new QCheckBox(QStringLiteral("Блокирована"), this);
    memComment = new QPlainTextEdit(this);
    memComment->setObjectName(QStringLiteral("memComment"));
    // Attached before the text is loaded below, so the limit applies to the loaded comment as well
    // as to typing.
    LimitPlainText(memComment, 2045);
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Название"), edText);
    form->addRow(QString(), cbBlk);
    form->addRow(QStringLiteral("Комментарий"), memComment);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(typeBox);
    layout->addLayout(form);
    layout->addLayout(buttonRow(this, &btOk, &btCancel));

    (ds_->value(QStringLiteral("TYP")).toInt() == 1 ? rbBan : rbVisa)->setChecked(true);
    edText->setText(ds_->value(QStringLiteral("TEXT")).toString());
    cbBlk->setChecked(ds_->value(QStringLiteral("ISBLK")).toInt() == 1);
    memComment->setPlainText(ds_->value(QStringLiteral("VARLEN")).toString());
}

// Copies the controls into the row and saves it. On an exception the dialog does not close and the
// row keeps its pending state, so the user can correct the values and press OK again, or cancel
// and have EditVisaType() drop the row.
void TfrmEdVTp::accept() {
    try {
        setIfChanged(ds_, QStringLiteral("TYP"), rgTyp->checkedId() == 1 ? 1 : 0);
        setIfChanged(ds_, QStringLiteral("TEXT"), edText->text());
        setIfChanged(ds_, QStringLiteral("ISBLK"), cbBlk->isChecked() ? 1 : 0);
        setIfChanged(ds_, QStringLiteral("VARLEN"), memComment->toPlainText());
        postAndCommit(ds_, QStringLiteral("ID_NVTYP"), QStringLiteral("SEQUENCE_NVTYP"));
    } catch (const std::exception &e) {
        showPostError(e);
        return;
    }
    QDialog::accept();
}

// ---- rule ---------------------------------------------------------------------------------

TfrmEdVRl::TfrmEdVRl(db::DataSet *ds, QWidget *parent) : QDialog(parent), ds_(ds) {
    setObjectName(QStringLiteral("frmEdVRl"));
    setWindowTitle(QStringLiteral("Правило"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    edText = new QLineEdit(this);
    edText->setObjectName(QStringLiteral("edText"));
    edText->setMaxLength(255);
    cbBlk = new QCheckBox(QStringLiteral("Блокировано"), this);
    memRules = new QPlainTextEdit(this);
    memRules->setObjectName(QStringLiteral("memRules"));
    memRules->setLineWrapMode(QPlainTextEdit::NoWrap);
    memRules->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memRules->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The limit is in characters and applies to the loaded rule too, as the connection exists
    // before the text is set.
    LimitPlainText(memRules, 4000);
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Наименование"), edText);
    form->addRow(QString(), cbBlk);
    form->addRow(QStringLiteral("Содержание"), memRules);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttonRow(this, &btOk, &btCancel));
    resize(520, 320);

    edText->setText(ds_->value(QStringLiteral("TEXT")).toString());
    cbBlk->setChecked(ds_->value(QStringLiteral("ISBLK")).toInt() == 1);
    memRules->setPlainText(ds_->value(QStringLiteral("RULES")).toString());
}

void TfrmEdVRl::accept() {
    // The rule is evaluated by the visa analysis of the steps: one that does not parse is
    // refused here, where it was typed.
    const auto &check = stepLinks().checkVisaRules;
    // The check runs before anything is written to the row, so a refused rule leaves the data set
    // untouched. An empty result means the rule is accepted; when no checker is linked, the rule
    // is saved without a check.
    const QString error = check ? check(DM->OSMain, memRules->toPlainText()) : QString();
    if (!error.isEmpty()) {
        forms::Box(QStringLiteral("Ошибка в правиле: ") + error, QStringLiteral("Ошибка"),
                   forms::BoxOk | forms::BoxError);
        // The focus goes back to the rule's text, and returning without QDialog::accept() keeps
        // the dialog open.
        memRules->setFocus();
        return;
    }
    try {
        setIfChanged(ds_, QStringLiteral("TEXT"), edText->text());
        setIfChanged(ds_, QStringLiteral("ISBLK"), cbBlk->isChecked() ? 1 : 0);
        setIfChanged(ds_, QStringLiteral("RULES"), memRules->toPlainText());
        postAndCommit(ds_, QStringLiteral("ID_NVRUL"), QStringLiteral("SEQUENCE_NVRUL"));
    } catch (const std::exception &e) {
        showPostError(e);
        return;
    }
    QDialog::accept();
}

// ---- the screen ---------------------------------------------------------------------------

TfrmBP::TfrmBP(QWidget *parent) : QDialog(parent) {
    // Only builds and wires the window. Neither list is opened here; FormCreate() must follow
    // before the screen is shown.
    setObjectName(QStringLiteral("frBP"));
    setWindowTitle(QStringLiteral("Бизнес-правила"));
    tbVTp = new db::DataSet(DM->OSMain, this);
    tbVRl = new db::DataSet(DM->OSMain, this);
    auto *split = new QSplitter(Qt::Vertical, this);
    auto *upper = new QGroupBox(QStringLiteral(" Визы"), split);
    auto *lower = new QGroupBox(QStringLiteral(" Правила"), split);
    FGrid2 = new TFGrid(upper);
    FGrid2->setObjectName(QStringLiteral("FGrid2"));
    FGrid1 = new TFGrid(lower);
    FGrid1->setObjectName(QStringLiteral("FGrid1"));
    (new QVBoxLayout(upper))->addWidget(FGrid2);
    (new QVBoxLayout(lower))->addWidget(FGrid1);
    FGrid2->statusBar()->hide();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(split);
    resize(640, 520);

    FGrid2->setDataSet(tbVTp);
    FGrid1->setDataSet(tbVRl);
    FGrid2->setHandler(FGrid2->New(), [this] { btVAddClick(); });
    FGrid2->setHandler(FGrid2->Edit(), [this] { btVEditClick(); });
    FGrid1->setHandler(FGrid1->New(), [this] { btRAddClick(); });
    FGrid1->setHandler(FGrid1->Edit(), [this] { btREditClick(); });
    // The rules must follow both a move to another row and a reload of the visa types, because a
    // reset can change the row under an unchanged index. Signals that arrive before the rules are
    // open are ignored by the handler.
    connect(tbVTp, &db::DataSet::currentRowChanged, this, [this] { tbVTpAfterScroll(); });
    connect(tbVTp, &db::DataSet::modelReset, this, [this] { tbVTpAfterScroll(); });
}

TfrmBP::~TfrmBP() {
    // FormDestroy() may already have been called by hand; the flag keeps the layouts from being
    // saved and the lists from being closed twice.
    if (!destroyed_)
        FormDestroy();
}

qint64 TfrmBP::currentType() const {
    // Gives 0 when there is no usable key: the list is closed, no row is current, or the row is
    // still being inserted and has not been posted. The rules query is then bound to 0.
    if (!tbVTp->isOpen() || tbVTp->currentRow() < 0 || tbVTp->state() == db::DataSet::State::Insert)
        return 0;
    return tbVTp->value(QStringLiteral("ID_NVTYP")).toLongLong();
}

void TfrmBP::FormCreate() {
    // The constant condition gives the filter slot a where clause to continue, which the rules
    // query below has through its own condition.
    tbVTp->setSql(QStringLiteral("select t.*  from ") + schemaTable(QStringLiteral("nvtyp t")) +
                  QStringLiteral("\n where 1=1\n") + FilterSlotLine());
    FGrid2->setUpdateTable(schemaTable(QStringLiteral("NVTYP")), QStringLiteral("ID_NVTYP"),
                           VersionColumnName());
    tbVTp->open();
    // Every column is hidden first and the wanted ones are shown by name, so columns that "t.*"
    // brings along, such as the key, do not appear. The saved layout is loaded last so that it
    // overrides the fitted widths.
    FGrid2->HideAllFields();
    FGrid2->ShowField(QStringLiteral("TYP"), QStringLiteral("Тип"));
    FGrid2->ShowField(QStringLiteral("TEXT"), QStringLiteral("Наименование"));
    FGrid2->ShowField(QStringLiteral("ISBLK"), QStringLiteral("Блокирована"));
    FGrid2->FitColumns();
    FGrid2->LoadLayout(QStringLiteral("frBP\\BP"));
    FGrid2->LoadToolbars();

    tbVRl->setSql(QStringLiteral("select t.*  from ") + schemaTable(QStringLiteral("nvrul t")) +
                  QStringLiteral(" where t.ID_NVTYP = :IDV\n") + FilterSlotLine());
    FGrid1->setUpdateTable(schemaTable(QStringLiteral("NVRUL")), QStringLiteral("ID_NVRUL"),
                           VersionColumnName());
    // Bound after the visa types are open, because currentType() reads their current row, and
    // before the rules are opened, because their query needs the value.
    tbVRl->params().bind(QStringLiteral("IDV"), currentType());
    tbVRl->open();
    FGrid1->HideAllFields();
    FGrid1->ShowField(QStringLiteral("TEXT"), QStringLiteral("Наименование"));
    FGrid1->ShowField(QStringLiteral("ISBLK"), QStringLiteral("Блокировано"));
    FGrid1->ShowField(QStringLiteral("RULES"), QStringLiteral("Содержание"));
    FGrid1->FitColumns();
    FGrid1->LoadLayout(QStringLiteral("frBP\\Rul"));
    FGrid1->LoadToolbars();
}

void TfrmBP::FormDestroy() {
    // Set first, so the destructor does not repeat the work.
    destroyed_ = true;
    FGrid2->SaveLayout();
    FGrid2->SaveToolbars();
    FGrid1->SaveLayout();
    FGrid1->SaveToolbars();
    SaveFormPlacement(this, QStringLiteral("frBP"));
    // The rules close before the visa types: tbVTpAfterScroll() returns at once when the rules are
    // closed, so signals from the closing upper list cannot start a new query.
    tbVRl->close();
    tbVTp->close();
}

void TfrmBP::tbVTpAfterScroll() {
    if (!tbVRl->isOpen())
        return;
    const qint64 id = currentType();
    // Several signals can arrive for one move. Going from type 5 to type 7 rebinds and reloads
    // once; the next signal finds 7 already bound and stops here.
    if (tbVRl->params().bindValue(QStringLiteral("IDV")).toLongLong() == id)
        return;
    tbVRl->params().bind(QStringLiteral("IDV"), id);
    FGrid1->RefrechExecute();
}

bool TfrmBP::EditVisaType() {
    bool ok = false;
    {
        // The dialog lives in its own block, so it is destroyed before the row is cancelled and
        // the lists are updated below.
        TfrmEdVTp dialog(tbVTp, this);
        ok = dialog.exec() == QDialog::Accepted;
    }
    if (!ok)
        cancelPending(tbVTp);
    // During an insert currentType() was 0, so the rules may stand on 0. Once the row is posted or
    // cancelled, this call brings them back to the type that is current now.
    tbVTpAfterScroll();
    FGrid2->updateActions();
    return ok;
}

bool TfrmBP::EditVisaRule() {
    bool ok = false;
    {
        TfrmEdVRl dialog(tbVRl, this);
        ok = dialog.exec() == QDialog::Accepted;
    }
    // Covers the cancel button, Escape and the close box alike, since each ends exec() with
    // something other than Accepted.
    if (!ok)
        cancelPending(tbVRl);
    FGrid1->updateActions();
    return ok;
}

void TfrmBP::btVAddClick() {
    // The row is inserted before the dialog opens, because the dialog reads its starting values
    // from the current row. The two zeros show as a visa that is not blocked.
    tbVTp->insert();
    tbVTp->setValue(QStringLiteral("TYP"), 0);
    tbVTp->setValue(QStringLiteral("ISBLK"), 0);
    EditVisaType();
}

void TfrmBP::btVEditClick() {
    if (FGrid2->isEmpty())
        return;
    // The data set's row is aligned with the grid's, since the dialog works on the data set and
    // not on the grid.
    tbVTp->setCurrentRow(FGrid2->currentRow());
    EditVisaType();
}

void TfrmBP::btRAddClick() {
    // A rule needs a visa type to belong to, so nothing is added while the upper list is empty.
    if (FGrid2->isEmpty())
        return;
    const qint64 type = currentType();
    tbVRl->insert();
    tbVRl->setValue(QStringLiteral("ISBLK"), 0);
    // The link to the type is set here because the rule dialog has no control for it; the rules
    // list selects by this column.
    tbVRl->setValue(QStringLiteral("ID_NVTYP"), type);
    EditVisaRule();
}

void TfrmBP::btREditClick() {
    if (FGrid2->isEmpty() || FGrid1->isEmpty())
        return;
    tbVRl->setCurrentRow(FGrid1->currentRow());
    EditVisaRule();
}

void ShowBusinessRules() {
    try {
        // The form lives on the stack: leaving the block runs its destructor, which saves the
        // layouts and closes the lists. An exception from FormCreate() skips exec() and ends in
        // the error box.
        TfrmBP form(QApplication::activeWindow());
        LoadFormPlacement(&form, QStringLiteral("frBP"));
        form.FormCreate();
        form.exec();
    } catch (const std::exception &e) {
        forms::ShowError(e);
    }
}
