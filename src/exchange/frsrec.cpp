// The reception rules list "Настройка Приема" and the rule editor "Прием".
#include "frsrec.h"
#include "exchange.h"

#include "db/dataset.h"
#include "db/dialect.h"
#include "db/query.h"
#include "db/session.h"
#include "db/unitrule.h"

#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Background of the rule fields while they are disabled; the editor sets it for both Base and
// Button, so text boxes and lists grey alike.
const QColor Silver(192, 192, 192);

// The table text is appended as it stands, so it may carry an alias: for schema S, "srec g" gives
// "S.srec g".
QString schemaTable(const QString &table) {
    return DM->OSMain.schema() + QLatin1Char('.') + table;
}

// True while the row has changes that may be posted or cancelled. The editor's handlers test it
// before writing a value, and the list tests it before cancelling.
bool editing(const db::DataSet *ds) {
    return ds->state() == db::DataSet::State::Edit || ds->state() == db::DataSet::State::Insert;
}

// A field counts as set when it holds a non-zero integer.
bool isSet(const QVariant &v) {
    return !v.isNull() && v.toLongLong() != 0;
}

} // namespace

// ---- editor ---------------------------------------------------------------------------------

TFedit_nrec::TFedit_nrec(db::DataSet *ds, QWidget *parent) : QDialog(parent), ds_(ds) {
    setObjectName(QStringLiteral("Fedit_nrec"));
    setWindowTitle(QStringLiteral("Прием"));
    // Makes a text box tied to one column. Each keystroke goes straight to the dataset row, and
    // the first one puts the row into edit mode, so a rule opened and left alone is never in edit
    // mode. textEdited is used because setText does not emit it: loadControls can fill the box
    // without touching the row.
    auto edit = [this](const char *name, const char *column) {
        auto *e = new QLineEdit(this);
        e->setObjectName(QLatin1String(name));
        const QString field = QLatin1String(column);
        connect(e, &QLineEdit::textEdited, this, [this, e, field] {
            if (!::editing(ds_))
                ds_->edit();
            ds_->setValue(field, e->text());
        });
        return e;
    };
    // Makes a list tied to one reference column. currentIndexChanged also fires on changes made by
    // code, so loading_ has to be true while fill and loadControls work, or opening the editor
    // would write to the row.
    auto box = [this](const char *name, const char *column) {
        auto *b = new QComboBox(this);
        b->setObjectName(QLatin1String(name));
        b->setMaxVisibleItems(15);
        b->installEventFilter(this);
        const QString field = QLatin1String(column);
        connect(b, &QComboBox::currentIndexChanged, this, [this, b, field] {
            if (loading_)
                return;
            if (!::editing(ds_))
                ds_->edit();
            // The empty first item carries an invalid QVariant, so choosing it clears the column.
            ds_->setValue(field, b->currentData());
            // A new class changes which fields apply. The reference lists are already open by
            // then, so this call only sets the enabled state again.
            if (field == QLatin1String("ID_SREC"))
                FormCreate();
        });
        return b;
    };
    edLetter = edit("edLetter", "LETTER");
    lcClass = box("lcClass", "ID_SREC");
    lcSignCheck = box("lcSignCheck", "ID_SSIGN_CHECK");
    lcSignPost = box("lcSignPost", "ID_SSIGN_POST");
    lcFrom = box("lcFrom", "ID_SSTATE_FROM");
    lcToOk = box("lcToOk", "ID_SSTATE_TOOK");
    lcToFoo = box("lcToFoo", "ID_SSTATE_TOFOO");
    edMacroFile = edit("edMacroFile", "MACROFILE");
    edMacroProc = edit("edMacroProc", "MACROPROC");
    // Runs before the buttons and group boxes are created, so the disabled colour reaches the
    // rule's fields but not those.
    for (QWidget *w : findChildren<QWidget *>()) {
        QPalette p = w->palette();
        p.setColor(QPalette::Disabled, QPalette::Base, Silver);
        p.setColor(QPalette::Disabled, QPalette::Button, Silver);
        w->setPalette(p);
    }
    Button1 = new QPushButton(QStringLiteral("&ОК"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setDefault(true);
    Button2 = new QPushButton(QStringLiteral("О&тмена"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    // The dialog closes only when the rule was saved or had nothing to save; otherwise it stays
    // open for correction.
    connect(Button1, &QPushButton::clicked, this, [this] {
        if (Button1Click())
            accept();
    });
    // The editor does not undo anything itself: TForm_srec::edit cancels the row after the dialog
    // is gone.
    connect(Button2, &QPushButton::clicked, this, &QDialog::reject);

    auto *top = new QFormLayout;
    top->addRow(QStringLiteral("Тип записи"), edLetter);
    top->addRow(QStringLiteral("Класс приема"), lcClass);
    auto *sign = new QGroupBox(QStringLiteral("Подпись"), this);
    auto *signForm = new QFormLayout(sign);
    signForm->addRow(QStringLiteral("Проверять"), lcSignCheck);
    signForm->addRow(QStringLiteral("Накладывать"), lcSignPost);
    auto *state = new QGroupBox(QStringLiteral("Состояние"), this);
    auto *stateForm = new QFormLayout(state);
    stateForm->addRow(QStringLiteral("Из"), lcFrom);
    stateForm->addRow(QStringLiteral("В (при успехе)"), lcToOk);
    stateForm->addRow(QStringLiteral("В (при  неудаче)"), lcToFoo);
    auto *macro = new QFormLayout;
    macro->addRow(QStringLiteral("Макрофайл"), edMacroFile);
    macro->addRow(QStringLiteral("Макропроцедура"), edMacroProc);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(sign);
    layout->addWidget(state);
    layout->addLayout(macro);
    layout->addLayout(buttons);
}

// Fills a list from a reference table in CODE order, showing TEXT and keeping the key as item
// data. The key column is derived from the table name: "SREC" gives ID_SREC. Clearing and adding
// items moves the current index, so the caller must have set loading_ first.
void TFedit_nrec::fill(QComboBox *box, const QString &table) {
    db::Query q(DM->OSMain, QStringLiteral("select t.*  from ") + schemaTable(table) +
                                QStringLiteral(" t order by t.code"));
    q.execute();
    const int id = q.fieldIndex(QStringLiteral("ID_") + table.toUpper());
    const int text = q.fieldIndex(QStringLiteral("TEXT"));
    box->clear();
    // Item 0 stands for "not set"; loadControls and the Delete key rely on it being first.
    box->addItem(QString(), QVariant());
    while (q.next())
        box->addItem(q.field(text).toString(), q.field(id).toLongLong());
}

// Copies the row into the controls without writing back. It ends with loading_ false, which also
// ends the loading that FormCreate began before filling the lists.
void TFedit_nrec::loadControls() {
    loading_ = true;
    edLetter->setText(ds_->value(QStringLiteral("LETTER")).toString());
    edMacroFile->setText(ds_->value(QStringLiteral("MACROFILE")).toString());
    edMacroProc->setText(ds_->value(QStringLiteral("MACROPROC")).toString());
    for (auto [box, column] : {std::pair<QComboBox *, const char *>{lcClass, "ID_SREC"},
                               {lcSignCheck, "ID_SSIGN_CHECK"},
                               {lcSignPost, "ID_SSIGN_POST"},
                               {lcFrom, "ID_SSTATE_FROM"},
                               {lcToOk, "ID_SSTATE_TOOK"},
                               {lcToFoo, "ID_SSTATE_TOFOO"}}) {
        const QVariant v = ds_->value(QLatin1String(column));
        // A null column selects the empty item. So does a key the list lacks: findData answers -1
        // and qMax turns it into 0. The row itself keeps that key, because loading_ holds back the
        // handler.
        box->setCurrentIndex(v.isNull() ? 0 : qMax(box->findData(v.toLongLong()), 0));
    }
    loading_ = false;
}

// Looks up the CODE behind the row's ID_SREC, since the rules below depend on the code and not on
// the key. Answers 0 both for a rule without a class and for a key not found in srec. It reads the
// row, not the list, so the class must be written to the row before this is called.
int TFedit_nrec::classCode() const {
    const QVariant id = ds_->value(QStringLiteral("ID_SREC"));
    if (!isSet(id))
        return 0;
    db::Query q(DM->OSMain, QStringLiteral("select CODE from %1 where ID_SREC = :ID")
                                .arg(schemaTable(QStringLiteral("srec"))));
    q.bind(QStringLiteral("ID"), id.toLongLong());
    q.execute();
    return q.next() ? q.field(0).toInt() : 0;
}

void TFedit_nrec::FormCreate() {
    // The lists are filled on the first call only; later calls come from a change of class and
    // must not reload the controls.
    if (!listsOpen_) {
        listsOpen_ = true;
        loading_ = true;
        fill(lcClass, QStringLiteral("SREC"));
        fill(lcSignCheck, QStringLiteral("SSIGN"));
        fill(lcSignPost, QStringLiteral("SSIGN"));
        for (QComboBox *b : {lcFrom, lcToOk, lcToFoo})
            fill(b, QStringLiteral("SSTATE"));
        loadControls();
    }
    const int code = classCode();
    // Everything that depends on the class is switched off first, then each case switches its own
    // fields on. With code 0 the letter is off too, leaving the class as the only field to choose.
    // With code 10, or one not listed here, only the letter and the class stay enabled.
    QList<QWidget *> others{lcSignCheck, lcSignPost,  lcFrom,     lcToOk,
                            lcToFoo,     edMacroFile, edMacroProc};
    lcClass->setEnabled(true);
    edLetter->setEnabled(code != 0);
    for (QWidget *w : others)
        w->setEnabled(false);
    switch (code) {
    case 1:
        for (QWidget *w : {static_cast<QWidget *>(lcSignCheck), static_cast<QWidget *>(lcSignPost),
                           static_cast<QWidget *>(lcToOk), static_cast<QWidget *>(lcToFoo)})
            w->setEnabled(true);
        break;
    case 2:
    case 3:
        lcFrom->setEnabled(true);
        lcToOk->setEnabled(true);
        // Class 2 may have a failure state, class 3 has none; CheckReceptionRule clears it for
        // class 3.
        lcToFoo->setEnabled(code == 2);
        break;
    case 20:
        edMacroFile->setEnabled(true);
        edMacroProc->setEnabled(true);
        break;
    default:
        break;
    }
}

// Checks the letter and the class before clearing anything, so a rule lacking either keeps its
// other values. After that the columns foreign to the class are cleared even if a required one
// then proves missing. The row must be in edit or insert mode, as Button1Click ensures.
QString TFedit_nrec::CheckReceptionRule() {
    auto clear = [this](std::initializer_list<const char *> columns) {
        for (const char *c : columns)
            ds_->setValue(QLatin1String(c), QVariant());
    };
    auto noMacro = [this] {
        ds_->setValue(QStringLiteral("MACROFILE"), QString());
        ds_->setValue(QStringLiteral("MACROPROC"), QString());
    };
    if (ds_->value(QStringLiteral("LETTER")).toString().trimmed().isEmpty()) {
        edLetter->setFocus();
        return QStringLiteral("Тип записи");
    }
    const int code = classCode();
    if (code == 0) {
        lcClass->setFocus();
        return QStringLiteral("Класс Приема");
    }
    auto set = [this](const char *c) { return isSet(ds_->value(QLatin1String(c))); };
    switch (code) {
    case 1:
        // Class 1 needs both result states, while its two signature columns are kept and may be
        // empty.
        clear({"ID_SSTATE_FROM"});
        noMacro();
        if (!set("ID_SSTATE_TOOK"))
            return QStringLiteral("Состояние В (при успехе)");
        if (!set("ID_SSTATE_TOFOO"))
            return QStringLiteral("Состояние В (при неудаче)");
        break;
    case 2:
    case 3:
        // A receipt's state on failure (optional) takes the documents that the other node
        // refused; a notice has none.
        clear({"ID_SSIGN_CHECK", "ID_SSIGN_POST"});
        if (code == 3)
            clear({"ID_SSTATE_TOFOO"});
        noMacro();
        if (!set("ID_SSTATE_FROM"))
            return QStringLiteral("Состояние Из");
        if (!set("ID_SSTATE_TOOK"))
            return QStringLiteral("Состояние В (при успехе)");
        break;
    case 10:
        clear({"ID_SSIGN_CHECK", "ID_SSIGN_POST", "ID_SSTATE_FROM", "ID_SSTATE_TOOK",
               "ID_SSTATE_TOFOO"});
        noMacro();
        break;
    case 20:
        // Class 20 keeps only the macro names and needs both; a name of nothing but spaces counts
        // as missing.
        clear({"ID_SSIGN_CHECK", "ID_SSIGN_POST", "ID_SSTATE_FROM", "ID_SSTATE_TOOK",
               "ID_SSTATE_TOFOO"});
        if (ds_->value(QStringLiteral("MACROFILE")).toString().trimmed().isEmpty())
            return QStringLiteral("Макрофайл");
        if (ds_->value(QStringLiteral("MACROPROC")).toString().trimmed().isEmpty())
            return QStringLiteral("Макропроцедура");
        break;
    default:
        break;
    }
    return {};
}

bool TFedit_nrec::Button1Click() {
    // The row was never changed, so there is nothing to check or post and the dialog may close.
    if (!::editing(ds_))
        return true;
    const QString missing = CheckReceptionRule();
    if (!missing.isEmpty()) {
        // The check may have cleared columns already; the controls are loaded again so that they
        // show what the row now holds.
        loadControls();
        ShowFieldNotFilled(missing);
        return false;
    }
    // The check ignored surrounding spaces, so they are removed here before the names are stored.
    for (const char *c : {"MACROFILE", "MACROPROC"})
        ds_->setValue(QLatin1String(c), ds_->value(QLatin1String(c)).toString().trimmed());
    try {
        const db::ActingFor acting(this);
        db::Transaction unit(DM->OSMain);
        // A new row takes its key from the sequence just before the post. If the row still has
        // that key when the user tries again after a failure, no second number is drawn.
        if (ds_->state() == db::DataSet::State::Insert &&
            ds_->value(QStringLiteral("ID_NREC")).isNull())
            ds_->setValue(QStringLiteral("ID_NREC"),
                          DM->OSMain.dialect().nextSequenceValue(DM->OSMain,
                                                                 QStringLiteral("SEQUENCE_NREC")));
        ds_->post();
        // Reached only when the post did not throw. On an exception the error is shown and false
        // keeps the dialog open.
        unit.commit();
    } catch (const std::exception &e) {
        forms::ShowError(e);
        return false;
    }
    return true;
}

void TFedit_nrec::keyPressEvent(QKeyEvent *event) {
    // Delete on a list selects its empty item, which clears the column through the list's own
    // handler; on the class list this also disables the dependent fields. In other controls the
    // key is handled as usual.
    if (event->key() == Qt::Key_Delete) {
        if (auto *b = qobject_cast<QComboBox *>(focusWidget())) {
            b->setCurrentIndex(0);
            return;
        }
    }
    QDialog::keyPressEvent(event);
}

// ---- list -----------------------------------------------------------------------------------

TForm_srec::TForm_srec(QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Form_srec"));
    setWindowTitle(QStringLiteral("Настройка Приема"));
    Tp_nrec = new db::DataSet(DM->OSMain, this);
    FGrid = new TFGrid(this);
    FGrid->setObjectName(QStringLiteral("FGrid"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(FGrid);
    resize(480, 360);
    FGrid->setDataSet(Tp_nrec);
    FGrid->setHandler(FGrid->New(), [this] { Button2Click(); });
    FGrid->setHandler(FGrid->Edit(), [this] { Button1Click(); });
}

TForm_srec::~TForm_srec() {
    // Saves and closes here unless FormClose has already run. The grid and dataset are children of
    // the form, so they still exist while this body runs.
    if (!closed_)
        FormClose();
}

void TForm_srec::FormCreate() {
    // The join drops rules whose ID_SREC is null or has no match in srec: such rows do not appear
    // in the list.
    Tp_nrec->setSql(QStringLiteral("select t.*, g.text as g8text, g.code as g8code from ") +
                    schemaTable(QStringLiteral("nrec t, ")) +
                    schemaTable(QStringLiteral("srec g")) +
                    QStringLiteral("\nwhere t.ID_SREC = g.ID_SREC\n") + FilterSlotLine() +
                    QStringLiteral("\norder by /*STARTORDERHINT*//*FINISHORDERHINT*/ g.code"));
    // The query reads two tables, so the grid is told which one is updated, and its key and
    // version columns.
    FGrid->setUpdateTable(schemaTable(QStringLiteral("NREC")), QStringLiteral("ID_NREC"),
                          VersionColumnName());
    Tp_nrec->open();
    FGrid->HideAllFields();
    FGrid->ShowField(QStringLiteral("LETTER"), QStringLiteral("Тип записи"));
    FGrid->ShowField(QStringLiteral("G8TEXT"), QStringLiteral("Класс приема"));
    FGrid->LoadLayout(QStringLiteral("FormG_nRec"));
    FGrid->LoadToolbars();
}

void TForm_srec::FormClose() {
    // Set first, so that the destructor does not run this a second time.
    closed_ = true;
    // The reader sees the changed rules from its next record on.
    {
        // The inner block limits the lock to the clearing; it is released before the layout is
        // saved.
        TRecRecordList &records = ReceiveCaches().Records;
        TSafeListLock lock(records);
        records.Clear();
    }
    FGrid->SaveLayout();
    FGrid->SaveToolbars();
    SaveFormPlacement(this, QStringLiteral("FormG_nRec"));
    Tp_nrec->close();
}

bool TForm_srec::edit(const QString &caption) {
    bool ok = false;
    {
        // The constructor leaves the lists empty, so FormCreate has to come before exec. The
        // editor is destroyed at the end of this block, before the row is cancelled or reread.
        TFedit_nrec editor(Tp_nrec, this);
        editor.setWindowTitle(QStringLiteral("Прием") + caption);
        editor.FormCreate();
        ok = editor.exec() == QDialog::Accepted;
    }
    // A rejected editor leaves the row in edit mode only if something was changed, or in insert
    // mode for a new rule; an untouched row needs no cancel.
    if (!ok && editing(Tp_nrec))
        Tp_nrec->cancel();
    // The class text and code in the list come from the joined srec, not from the posted row, so
    // the query is read again.
    if (ok)
        Tp_nrec->refresh();
    FGrid->updateActions();
    return ok;
}

void TForm_srec::Button2Click() {
    // The row is inserted before the editor opens, because the editor works on the current row;
    // leaving without saving cancels it in edit.
    Tp_nrec->insert();
    edit(QStringLiteral(" Добавление"));
}

void TForm_srec::Button1Click() {
    if (FGrid->isEmpty())
        return;
    // The editor is bound to the dataset's current row, so that is first set to the one selected
    // in the grid.
    Tp_nrec->setCurrentRow(FGrid->currentRow());
    edit(QStringLiteral(" Редактирование"));
}

void OpenReceptionRules() {
    try {
        // The form is local to the try block, so leaving it, normally or by an exception, runs the
        // destructor and with it FormClose.
        TForm_srec form(QApplication::activeWindow());
        LoadFormPlacement(&form, QStringLiteral("FormG_nRec"));
        form.FormCreate();
        form.exec();
    } catch (const std::exception &e) {
        forms::ShowError(e);
    }
}
