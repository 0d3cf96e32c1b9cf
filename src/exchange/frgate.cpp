// The node list "Шлюзование", the node editor and the session repeat dialog.
#include "frgate.h"
#include "exchange.h"

#include "db/dataset.h"
#include "db/dialect.h"
#include "db/query.h"
#include "db/session.h"
#include "db/unitrule.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// Background of locked editor fields. It is used only in the palette's disabled group, so open
// fields keep their usual colour.
const QColor Silver(192, 192, 192);

// True while the current row holds changes not yet posted, whether it is an existing row or a new
// one. In the member functions of TfrmEdGate this function must be called as ::editing, since a
// method of the same name hides it there.
bool editing(const db::DataSet *ds) {
    return ds->state() == db::DataSet::State::Edit || ds->state() == db::DataSet::State::Insert;
}

// Puts the main session's schema before the name. The argument is spliced in as it stands, so it
// may carry an alias: with schema S, "node t" gives "S.node t".
QString schemaTable(const QString &table) {
    return DM->OSMain.schema() + QLatin1Char('.') + table;
}

} // namespace

// ---- repeat ---------------------------------------------------------------------------------

TfrmRepeat::TfrmRepeat(int node, QWidget *parent) : QDialog(parent) {
    setObjectName(QStringLiteral("frmRepeat"));
    setWindowTitle(QStringLiteral("Повтор сеанса"));
    edNode = new QLineEdit(QString::number(node), this);
    edNode->setObjectName(QStringLiteral("edNode"));
    // The node is shown but cannot be changed: the repeat is for the node the caller passed, and
    // only the session number is typed.
    edNode->setReadOnly(true);
    edSeans = new QLineEdit(this);
    edSeans->setObjectName(QStringLiteral("edSeans"));
    btOk = new QPushButton(QStringLiteral("&ОК"), this);
    btOk->setObjectName(QStringLiteral("btOk"));
    btOk->setDefault(true);
    btCancel = new QPushButton(QStringLiteral("О&тмена"), this);
    btCancel->setObjectName(QStringLiteral("btCancel"));
    connect(btOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btCancel, &QPushButton::clicked, this, &QDialog::reject);
    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Узел"), edNode);
    form->addRow(QStringLiteral("Сеанс"), edSeans);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btOk);
    buttons->addWidget(btCancel);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
}

// Asks for a session number and has the gate resend that session of the node, with dir handed on
// unchanged. Cancelling does nothing. A failure is logged and shown here and does not reach the
// caller.
void AskSessionRepeat(GateFile *gate, int node, const QString &dir) {
    TfrmRepeat dialog(node, QApplication::activeWindow());
    if (dialog.exec() != QDialog::Accepted)
        return;
    // A session that is no number asks for session 0.
    const int seans = dialog.edSeans->text().trimmed().toInt();
    // The node is read back from its read-only field, so this is the number given to the dialog's
    // constructor.
    const int code = dialog.edNode->text().trimmed().toInt();
    try {
        // A missing gate is tested inside the try, so that it is logged and shown the same way as
        // a failed resend.
        if (!gate)
            throw AppError(QStringLiteral("Файловый шлюз не запущен"));
        gate->ResendSession(code, seans, dir);
    } catch (const std::exception &e) {
        LogMessage(QStringLiteral("Ошибка ручного повтора сеанса ") + ExceptionText(e));
        forms::ShowError(e);
    }
}

// ---- editor ---------------------------------------------------------------------------------

TfrmEdGate::TfrmEdGate(db::DataSet *ds, bool newRow, GateFile *gate, QWidget *parent)
    : QDialog(parent), ds_(ds), gate_(gate) {
    setObjectName(QStringLiteral("frmEdGate"));
    setWindowTitle(QStringLiteral("Редактирование записи об узле"));
    // Makes one line edit tied to a column: it is filled from the current row, and each edit by
    // the user goes straight back into the row. The data set is therefore the editor's only store,
    // and save() has no widgets to collect from. A null value shows as an empty field.
    auto edit = [this](const char *name, const char *column, bool number) {
        auto *e = new QLineEdit(this);
        e->setObjectName(QLatin1String(name));
        if (number)
            e->setValidator(new QIntValidator(-2147483647, 2147483647, e));
        const QVariant v = ds_->value(QLatin1String(column));
        e->setText(v.isNull() ? QString() : v.toString());
        QPalette p = e->palette();
        // The colours are set once for the disabled state. Later setEnabled calls switch the look
        // by themselves.
        p.setColor(QPalette::Disabled, QPalette::Base, Silver);
        // What a locked field holds stays readable on the silver.
        p.setColor(QPalette::Disabled, QPalette::Text, QColor(64, 64, 64));
        e->setPalette(p);
        const QString field = QLatin1String(column);
        // textEdited comes only from the user's typing, not from setText, so filling the field
        // does not put the row into edit state. The lambda takes its own copies of the pointer and
        // the column name because it outlives this call.
        connect(e, &QLineEdit::textEdited, this, [this, e, field, number] {
            editing();
            // The row must be in edit or insert state before a value is set.
            const QString t = e->text().trimmed();
            // An emptied number field is stored as null, not as 0: "" gives null, " 12 " gives 12.
            // Texts are stored with their blanks, and an emptied text stays an empty string.
            ds_->setValue(field, number ? (t.isEmpty() ? QVariant() : QVariant(t.toLongLong()))
                                        : QVariant(e->text()));
        });
        return e;
    };
    edCode = edit("edCode", "CODE", true);
    edArmId = edit("edArmId", "ARMID", true);
    edText = edit("edText", "TEXT", false);
    edLastInp = edit("edLastInp", "LASTINP", true);
    edLastOut = edit("edLastOut", "LASTOUT", true);
    edLastSeen = edit("edLastSeen", "LASTSEEN", true);
    edVersion = edit("edVersion", "VERSION", false);
    edVersion->setReadOnly(true);
    edDirInp = edit("edDirInp", "DIRINP", false);
    edDirOut = edit("edDirOut", "DIROUT", false);
    edAddress = edit("edAddress", "ADDRESS", false);
    edPort = edit("edPort", "PORT", true);
    edKeyId = edit("edKeyId", "KEYID", false);
    cbBlkInp = new QCheckBox(QStringLiteral("Блокирован прием"), this);
    cbBlkOut = new QCheckBox(QStringLiteral("Блокирована передача"), this);
    cbCryp = new QCheckBox(QStringLiteral("Шифровать данные"), this);
    cbCall = new QCheckBox(QStringLiteral("Вызывать его"), this);
    rbFile = new QRadioButton(QStringLiteral("Файловый обмен"), this);
    rbIp = new QRadioButton(QStringLiteral("Обмен через IP"), this);
    // The two radio buttons end up in different group boxes, and Qt makes radio buttons exclude
    // each other by themselves only under one parent. The button group keeps exactly one of them
    // checked across the boxes.
    auto *kind = new QButtonGroup(this);
    kind->addButton(rbFile);
    kind->addButton(rbIp);
    Button1 = new QPushButton(QStringLiteral("Повтор сеанса..."), this);
    btSave = new QPushButton(QStringLiteral("&ОК"), this);
    btSave->setDefault(true);
    btCancel = new QPushButton(QStringLiteral("О&тмена"), this);
    // The first pair is spelled out in full to give the list its element type; the bare braces
    // after it convert to that type.
    for (auto [w, name] : {std::pair<QWidget *, const char *>{cbBlkInp, "cbBlkInp"},
                           {cbBlkOut, "cbBlkOut"},
                           {cbCryp, "cbCryp"},
                           {cbCall, "cbCall"},
                           {rbFile, "rbFile"},
                           {rbIp, "rbIp"},
                           {Button1, "Button1"},
                           {btSave, "btSave"},
                           {btCancel, "btCancel"}})
        w->setObjectName(QLatin1String(name));

    auto *grid = new QGridLayout;
    int row = 0;
    // Adds one row to the grid: caption, field and, where given, a check box beside it. The row
    // counter is captured by reference, so the order of the calls below is the order on screen.
    auto line = [&](const QString &caption, QWidget *w, QWidget *side = nullptr) {
        grid->addWidget(new QLabel(caption, this), row, 0);
        grid->addWidget(w, row, 1);
        if (side)
            grid->addWidget(side, row, 2);
        ++row;
    };
    line(QStringLiteral("Узел"), edCode);
    line(QStringLiteral("Номер АРМа"), edArmId);
    line(QStringLiteral("Описание"), edText);
    line(QStringLiteral("Принят сеанс"), edLastInp, cbBlkInp);
    line(QStringLiteral("Передан сеанс"), edLastOut, cbBlkOut);
    line(QStringLiteral("Виден сеанс"), edLastSeen);
    line(QStringLiteral("Версия"), edVersion);
    auto *fileBox = new QGroupBox(this);
    auto *fileForm = new QFormLayout(fileBox);
    fileForm->addRow(rbFile);
    fileForm->addRow(QStringLiteral("Каталог приема"), edDirInp);
    fileForm->addRow(QStringLiteral("Каталог передачи"), edDirOut);
    auto *ipBox = new QGroupBox(this);
    auto *ipForm = new QFormLayout(ipBox);
    ipForm->addRow(rbIp);
    ipForm->addRow(QStringLiteral("Адрес"), edAddress);
    ipForm->addRow(QStringLiteral("Порт"), edPort);
    ipForm->addRow(cbCall);
    auto *crypt = new QFormLayout;
    crypt->addRow(cbCryp);
    crypt->addRow(QStringLiteral("ID ключа получателя"), edKeyId);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(Button1);
    buttons->addStretch();
    buttons->addWidget(btSave);
    buttons->addWidget(btCancel);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addWidget(fileBox);
    layout->addWidget(ipBox);
    layout->addLayout(crypt);
    layout->addLayout(buttons);

    // The row's values, before any click handler is attached: nothing is written here.
    if (!newRow)
        paintEnabled(edCode, false);
    cbCryp->setChecked(ds_->value(QStringLiteral("ISCRYP")).toInt() != 0);
    // Every session and every IP handshake is signed, and the receiver checks the signatures
    // against this key: it is asked of every node, enciphered or not.
    cbBlkInp->setChecked(ds_->value(QStringLiteral("BLKINP")).toInt() != 0);
    cbBlkOut->setChecked(ds_->value(QStringLiteral("BLKOUT")).toInt() != 0);
    cbCall->setChecked(ds_->value(QStringLiteral("ISCALL")).toInt() != 0);
    // A null CONNECTTYPE converts to 0 and so counts as file exchange; any other number than 0
    // counts as IP.
    const bool ip = ds_->value(QStringLiteral("CONNECTTYPE")).toInt() != 0;
    (ip ? rbIp : rbFile)->setChecked(true);
    // From here to the call box the same split is applied as in rbFileClick, with the opposite
    // sign: ip here, file there. A field added to one kind must be added in both places.
    Button1->setEnabled(!ip);
    paintEnabled(edDirInp, !ip);
    paintEnabled(edDirOut, !ip);
    paintEnabled(edAddress, ip);
    paintEnabled(edPort, ip);
    cbCall->setEnabled(ip);

    // Ties a check box to a column that holds 1 or 0. The signal is clicked and not toggled, so
    // only the user's action writes to the row, not a setChecked from code.
    auto flag = [this](QCheckBox *box, const char *column) {
        const QString field = QLatin1String(column);
        connect(box, &QCheckBox::clicked, this, [this, box, field] {
            editing();
            ds_->setValue(field, box->isChecked() ? 1 : 0);
        });
    };
    flag(cbBlkInp, "BLKINP");
    flag(cbBlkOut, "BLKOUT");
    flag(cbCall, "ISCALL");
    flag(cbCryp, "ISCRYP");
    // Both radio buttons share one slot. It looks only at rbFile, whose state is already the new
    // one when clicked is sent.
    connect(rbFile, &QRadioButton::clicked, this, &TfrmEdGate::rbFileClick);
    connect(rbIp, &QRadioButton::clicked, this, &TfrmEdGate::rbFileClick);
    connect(btSave, &QPushButton::clicked, this, &TfrmEdGate::btSaveClick);
    // This is the overridden reject, so the button asks about unsaved changes. Escape and the
    // window's close button take the same path through QDialog.
    connect(btCancel, &QPushButton::clicked, this, &TfrmEdGate::reject);
    connect(Button1, &QPushButton::clicked, this, &TfrmEdGate::Button1Click);
}

// Only switches the widget. The silver look of a locked line edit comes from the palette it was
// given when it was made.
void TfrmEdGate::paintEnabled(QWidget *w, bool on) {
    w->setEnabled(on);
}

// Puts the row into edit state before a first change and does nothing on later ones. A new row has
// to stay in insert state, because save() tells new nodes from old ones by it.
void TfrmEdGate::editing() {
    if (!::editing(ds_))
        ds_->edit();
}

// Stores the chosen kind of exchange and opens the fields that belong to it, locking those of the
// other kind. The session repeat is offered for file nodes only.
void TfrmEdGate::rbFileClick() {
    editing();
    const bool file = rbFile->isChecked();
    // Only the kind changes: address, port and ISCALL keep their values.
    ds_->setValue(QStringLiteral("CONNECTTYPE"), file ? 0 : 1);
    Button1->setEnabled(file);
    paintEnabled(edDirInp, file);
    paintEnabled(edDirOut, file);
    paintEnabled(edAddress, !file);
    paintEnabled(edPort, !file);
    cbCall->setEnabled(!file);
}

// Posts the pending row and answers whether the editor may close. True also comes back when there
// was nothing to post; false means the error was shown and the row is still unsaved.
bool TfrmEdGate::save() {
    if (::editing(ds_)) {
        // Read before the post, while the state still tells a new row from a changed one.
        const bool inserted = ds_->state() == db::DataSet::State::Insert;
        // True only when this save turns the node into an IP node. An old 0 with a new 1 gives
        // true, an old 1 with a new 1 gives false, and a new row with 1 gives true without looking
        // at an old value.
        const bool becameIp =
            ds_->value(QStringLiteral("CONNECTTYPE")).toInt() == 1 &&
            (inserted || ds_->oldValue(QStringLiteral("CONNECTTYPE")).toInt() != 1);
        try {
            // The record and, on an IP host, the node's locks are stored together or not at all.
            const db::ActingFor acting(this);
            db::Transaction unit(DM->OSMain);
            if (inserted && ds_->value(QStringLiteral("ID_NODE")).isNull())
                ds_->setValue(QStringLiteral("ID_NODE"),
                              DM->OSMain.dialect().nextSequenceValue(
                                  DM->OSMain, QStringLiteral("SEQUENCE_NODE")));
            // The key has to be in the row by now. The locks below follow the post, inside the
            // same transaction, so an error in either skips the commit.
            ds_->post();
            if (IpHostMode && becameIp)
                CreateNodeLocks(DM->OSMain, ds_->value(QStringLiteral("CODE")).toInt());
            unit.commit();
        } catch (const std::exception &e) {
            forms::ShowError(e);
            return false;
        }
    }
    LogMessage(QStringLiteral("Изменена запись об узле %1, принятый сеанс %2, переданный сеанс %3")
                   .arg(ds_->value(QStringLiteral("CODE")).toLongLong())
                   .arg(ds_->value(QStringLiteral("LASTINP")).toLongLong())
                   .arg(ds_->value(QStringLiteral("LASTOUT")).toLongLong()));
    return true;
}

// A failed save leaves the dialog open with the typed values, so the user can correct them and try
// again.
void TfrmEdGate::btSaveClick() {
    if (save())
        accept();
}

// Node and directory are taken from the row as it stands, so a directory typed but not yet saved
// is already used.
void TfrmEdGate::Button1Click() {
    AskSessionRepeat(gate_, ds_->value(QStringLiteral("CODE")).toInt(),
                     ds_->value(QStringLiteral("DIROUT")).toString());
}

// Every way of leaving without OK comes here. Answer 1 keeps the editor open. Answer 2 with a
// successful save closes it as accepted. Anything else closes it as rejected, and ShowNodeEditor
// then drops the pending changes.
void TfrmEdGate::reject() {
    bool saved = false;
    // The lambda both records the result of save() and returns it: the asking function needs the
    // answer, and the switch needs it again to choose between accepting and rejecting.
    switch (AskSaveModifiedRecord(ds_, [this, &saved] { return saved = save(); })) {
    case 1:
        return;
    case 2:
        if (saved) {
            accept();
            return;
        }
        break;
    default:
        break;
    }
    QDialog::reject();
}

// ---- list -----------------------------------------------------------------------------------

TfrmGate::TfrmGate(GateFile *gate, QWidget *parent) : QDialog(parent), gate_(gate) {
    setObjectName(QStringLiteral("frmGate"));
    setWindowTitle(QStringLiteral("Шлюзование"));
    // The data set has no query yet. FormCreate sets it and opens it, so it must run before the
    // window is shown.
    tbGate = new db::DataSet(DM->OSMain, this);
    FGrid = new TFGrid(this);
    FGrid->setObjectName(QStringLiteral("FGrid"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(FGrid);
    // The grid's menu bar holds the window's menus "Прием" and "Отправка".
    layout->setMenuBar(FGrid->MMenu());
    FGrid->MMenu()->show();
    resize(560, 400);
    FGrid->setDataSet(tbGate);
    FGrid->setHandler(FGrid->New(), [this] { btAddClick(); });
    FGrid->setHandler(FGrid->Edit(), [this] { btFullClick(); });

    QMenu *input = FGrid->MMenu()->addMenu(QStringLiteral("Прием"));
    QMenu *output = FGrid->MMenu()->addMenu(QStringLiteral("Отправка"));
    miBlkInpAll = input->addAction(QStringLiteral("Блокировать"));
    miUnbInpAll = input->addAction(QStringLiteral("Разблокировать"));
    miBlkOutAll = output->addAction(QStringLiteral("Блокировать"));
    miUnbOutAll = output->addAction(QStringLiteral("Разблокировать"));
    // One entry for each menu command: the flag column, the value to set and the opening words of
    // its error message in the log. All four lead to blockAll.
    const struct {
        QAction *action;
        const char *name, *column;
        int value;
        const char *prefix;
    } commands[] = {
        {miBlkInpAll, "miBlkInpAll", "BLKINP", 1, "Блокировка приема: "},
        {miUnbInpAll, "miUnbInpAll", "BLKINP", 0, "Разблокировка приема: "},
        {miBlkOutAll, "miBlkOutAll", "BLKOUT", 1, "Блокировка отправки: "},
        {miUnbOutAll, "miUnbOutAll", "BLKOUT", 0, "Разблокировка отправки: "},
    };
    for (const auto &c : commands) {
        c.action->setObjectName(QLatin1String(c.name));
        // The table and the loop variable are gone when a command is triggered, so the lambda
        // captures copies. The prefix is Cyrillic and needs UTF-8 decoding; the names and columns
        // are plain ASCII.
        const QString column = QLatin1String(c.column);
        const QString prefix = QString::fromUtf8(c.prefix);
        const int value = c.value;
        connect(c.action, &QAction::triggered, this,
                [this, column, value, prefix] { blockAll(column, value, prefix); });
    }
}

// Saves the window's settings unless FormDestroy was already called. This happens in the
// destructor's body, while the grid and the data set, as child objects, still exist.
TfrmGate::~TfrmGate() {
    if (!destroyed_)
        FormDestroy();
}

// Second step of the construction: sets the query, opens it and lays out the grid. ShowNodeList
// calls it after restoring the window's placement and before exec.
void TfrmGate::FormCreate() {
    // The condition 1=1 keeps the where clause valid when no filter is set. t.code stands behind
    // the two order markers, so nodes come in order of number when nothing is put between them.
    tbGate->setSql(QStringLiteral("select t.*  from ") + schemaTable(QStringLiteral("node t")) +
                   QStringLiteral("\n where 1=1\n") + FilterSlotLine() +
                   QStringLiteral("\n order by /*STARTORDERHINT*//*FINISHORDERHINT*/ t.code"));
    FGrid->setUpdateTable(schemaTable(QStringLiteral("NODE")), QStringLiteral("ID_NODE"),
                          VersionColumnName());
    tbGate->open();
    // The query selects every column, so all are hidden first and only these five shown. The saved
    // layout is loaded after that, over this default choice.
    FGrid->HideAllFields();
    FGrid->ShowField(QStringLiteral("CODE"), QStringLiteral("Номер"));
    FGrid->ShowField(QStringLiteral("TEXT"), QStringLiteral("Наименование"));
    FGrid->ShowField(QStringLiteral("BLKINP"), QStringLiteral("Бл. прием"));
    FGrid->ShowField(QStringLiteral("BLKOUT"), QStringLiteral("Бл. отправка"));
    FGrid->ShowField(QStringLiteral("ARMID"), QStringLiteral("АРМ"));
    FGrid->LoadLayout(QStringLiteral("frGate"));
    FGrid->LoadToolbars();
}

void TfrmGate::FormDestroy() {
    // Set first, so that the destructor does not save and close a second time.
    destroyed_ = true;
    SaveFormPlacement(this, QStringLiteral("frGate"));
    FGrid->SaveLayout();
    FGrid->SaveToolbars();
    tbGate->close();
}

// Sets one flag column of all nodes at once, without regard to a filter in the list. The column
// name is put into the text because a name cannot be a bound parameter; it comes from the
// constructor's fixed table.
void TfrmGate::blockAll(const QString &column, int value, const QString &prefix) {
    // A node whose flag is empty counts as not blocked: it is set too.
    try {
        const db::ActingFor acting(this);
        db::Transaction unit(DM->OSMain);
        // Only rows that would change are touched. With V = 1, an empty flag counts as -1 and is
        // set, 0 is set, and 1 is left alone. With V = 0, an empty flag becomes 0. This works as
        // long as -1 is not itself a value to set.
        db::Query q(DM->OSMain, QStringLiteral("update %1 set %2 = :V where coalesce(%2, -1) <> :V")
                                    .arg(schemaTable(QStringLiteral("node")), column));
        q.bind(QStringLiteral("V"), value);
        q.execute();
        unit.commit();
    } catch (const std::exception &e) {
        LogMessage(prefix + ExceptionText(e));
        forms::ShowError(e);
    }
    // Outside the try, so the list is read again after a failure too.
    tbGate->refresh();
}

// Runs the editor on the data set's current row, which the caller must have chosen or inserted
// beforehand. True means the editor was closed as accepted.
bool TfrmGate::ShowNodeEditor(bool newRow) {
    // The former value is kept and put back, so a call made while Busy is already set does not
    // clear it.
    const bool busy = Busy;
    Busy = true;
    bool ok = false;
    {
        TfrmEdGate editor(tbGate, newRow, gate_, this);
        ok = editor.exec() == QDialog::Accepted;
    }
    Busy = busy;
    // A rejected editor can leave the row in edit or insert state. Cancelling here takes back the
    // changes, or the row that btAddClick inserted. The editor is already destroyed by then, so
    // none of its fields still refers to the row.
    if (!ok && editing(tbGate))
        tbGate->cancel();
    FGrid->updateActions();
    return ok;
}

void TfrmGate::btAddClick() {
    // The row and its defaults must be in place before the editor is made, since its constructor
    // fills the fields from them. The defaults are unsaved values that go away if the editor is
    // cancelled.
    tbGate->insert();
    for (const char *column : {"BLKINP", "BLKOUT", "CONNECTTYPE", "ISCALL"})
        tbGate->setValue(QLatin1String(column), 0);
    // A new node's sessions are enciphered for its key: a call recorded on the wire and played
    // back later gets only what the listener saw, sessions it cannot read.
    tbGate->setValue(QStringLiteral("ISCRYP"), 1);
    // A workstation exchanges only with the nodes of its own numbers (ARMS): a new node is
    // proposed for this one's first number, so that it is not left out unseen.
    if (!ARMSList.isEmpty())
        tbGate->setValue(QStringLiteral("ARMID"), ARMSList.first());
    // True leaves the node number open for typing; for an existing row the editor locks it.
    ShowNodeEditor(true);
}

void TfrmGate::btFullClick() {
    if (FGrid->isEmpty())
        return;
    // The editor works on the data set's current row, so that is first set to the row selected in
    // the grid.
    tbGate->setCurrentRow(FGrid->currentRow());
    ShowNodeEditor(false);
}

// Both Enter keys open the selected node. They are not passed on, because QDialog would press its
// default button on them. All other keys, Escape among them, keep the dialog's usual handling.
void TfrmGate::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        btFullClick();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Shows the list as a modal window and returns when it is closed. The form is a local object, so
// its destructor saves placement and layout at the end of the try block, also when opening the
// query throws.
void ShowNodeList(GateFile *gate) {
    try {
        TfrmGate form(gate, QApplication::activeWindow());
        LoadFormPlacement(&form, QStringLiteral("frGate"));
        form.FormCreate();
        form.exec();
    } catch (const std::exception &e) {
        forms::ShowError(e);
    }
}
