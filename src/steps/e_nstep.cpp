// The step editor: controls bound to the list's current NSTEP row, enabled by the step kind,
// and the check of the row before it is saved.
#include "nstep.h"
#include "steplist.h"

#include "db/dataset.h"
#include "db/dialect.h"
#include "db/query.h"
#include "db/unitrule.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace {

// Edits one step row through controls that write into the dataset as the user changes them, so the
// row, not the window, holds the truth. FormCreate fills the boxes from the lookup tables, loads
// the row into the controls and enables those the step kind uses. A flag, loading_, is up while
// controls are filled by code, so that loading does not write back. On OK the row is checked,
// stripped of the fields its kind does not use, and posted in a transaction; cancel or close drops
// the pending changes.
const QStringList PostingGroup{"ID_STSCH_DT", "ID_SACC_DT", "DTACCK",
                               "ID_STSCH_CT", "ID_SACC_CT", "CTACCK"};
// ValidateStep empties these groups for the step kinds that do not use them, so a field added to a
// group is also cleared on saving for those kinds.
const QStringList MacroGroup{"MACROFILE", "MACROPROC"};
const QStringList AnalysisGroup{"ID_SSTATE_NO", "ID_SSTATE_YES"};
const QStringList SendGroup{"SENDKIND", "RECKIND", "EXTRECKIND", "ID_SSIGN1", "ID_SSIGN2"};
const QStringList SignGroup{"ID_SSIGN_CHECK", "ID_SSIGN_POST"};

} // namespace

// Ties one control to one field of the row. The type decides how the value is converted: an
// emptied Number is written as null, while an emptied Text is written as an empty string. For
// SendKind the control is the group box, and the choice itself is read from the two radio buttons.
struct TFormE_nStep::Binding {
    enum Type { Text, Number, Check, Box, SendKind };
    QWidget *control = nullptr;
    QString field;
    Type type = Text;
};

// Builds the controls, lays them out and binds them, but reads no data: the boxes have no entries
// until FormCreate runs. The dataset is kept as a pointer and used by the handlers, so it must
// outlive the window and stay on the row being edited.
TFormE_nStep::TFormE_nStep(db::DataSet *step, QWidget *parent)
    : TModalForm(parent), ds_(step), bindings_(new QVector<Binding>) {
    setObjectName(QStringLiteral("FormE_nStep"));
    auto edit = [this](const char *name, bool number) {
        auto *e = new QLineEdit(this);
        e->setObjectName(QLatin1String(name));
        // The validator does two jobs: it limits typing to 0..2147483647, and its presence is what
        // makes bind treat the edit as a number.
        if (number)
            e->setValidator(new QIntValidator(0, 2147483647, e));
        return e;
    };
    auto box = [this](const char *name) {
        auto *b = new QComboBox(this);
        b->setObjectName(QLatin1String(name));
        b->setMaxVisibleItems(20);
        // The window watches the keys of its boxes so that eventFilter can turn Delete into an
        // empty choice.
        b->installEventFilter(this);
        return b;
    };
    auto check = [this](const char *caption) {
        return new QCheckBox(QString::fromUtf8(caption), this);
    };

    DBCB_IsBlk = check("Блокирован");
    DBE_ArmId = edit("DBE_ArmId", true);
    DBLCB_Step = box("DBLCB_Step");
    DBLCB_From = box("DBLCB_From");
    DBLCB_ToOk = box("DBLCB_ToOk");
    DBLCB_ToFoo = box("DBLCB_ToFoo");
    DBCB_IsTreed = check("Отдельный поток");
    DBE_Timeout = edit("DBE_Timeout", true);
    DBE_CountDoc = edit("DBE_CountDoc", true);
    DBCB_DetailReport = check("Подробный отчет");
    DBLCB_SignCheck = box("DBLCB_SignCheck");
    DBLCB_SignPost = box("DBLCB_SignPost");
    DBLCB_TschDt = box("DBLCB_TschDt");
    DBLCB_AccDt = box("DBLCB_AccDt");
    DBE_DtAccK = edit("DBE_DtAccK", false);
    DBLCB_TschCt = box("DBLCB_TschCt");
    DBLCB_AccCt = box("DBLCB_AccCt");
    DBE_CtAccK = edit("DBE_CtAccK", false);
    DBE_MacroFile = edit("DBE_MacroFile", false);
    DBE_MacroProc = edit("DBE_MacroProc", false);
    DBLCB_Yes = box("DBLCB_Yes");
    DBLCB_No = box("DBLCB_No");
    DBRG_SendKind = new QGroupBox(QStringLiteral("Отправлять"), this);
    rbSendDoc = new QRadioButton(QStringLiteral("Документ"), DBRG_SendKind);
    rbSendKvit = new QRadioButton(QStringLiteral("Квитанция"), DBRG_SendKind);
    auto *sendRow = new QHBoxLayout(DBRG_SendKind);
    sendRow->addWidget(rbSendDoc);
    sendRow->addWidget(rbSendKvit);
    DBE_RecKind = edit("DBE_RecKind", false);
    DBE_ExtRecKind = edit("DBE_ExtRecKind", false);
    DBLCB_Sign1 = box("DBLCB_Sign1");
    DBLCB_Sign2 = box("DBLCB_Sign2");
    Label15 = new QLabel(QStringLiteral("Макрофайл"), this);
    Label16 = new QLabel(QStringLiteral("Макропроцедура"), this);
    Button1 = new QPushButton(QStringLiteral("&ОК"), this);
    Button1->setDefault(true);
    Button2 = new QPushButton(QStringLiteral("О&тмена"), this);

    // Layout: the groups as on the window.
    auto *top = new QGridLayout;
    top->addWidget(DBCB_IsBlk, 0, 0);
    top->addWidget(new QLabel(QStringLiteral("Номер АРМа"), this), 0, 1);
    top->addWidget(DBE_ArmId, 0, 2);
    top->addWidget(new QLabel(QStringLiteral("Тип Шага"), this), 1, 1);
    top->addWidget(DBLCB_Step, 1, 2);
    // Puts captioned controls into a box, one per row. A null caption leaves the left column of
    // its row empty, as for the send choice, whose own frame already has a title.
    auto group = [this](const QString &title,
                        std::initializer_list<std::pair<const char *, QWidget *>> rows) {
        auto *g = new QGroupBox(title, this);
        auto *grid = new QGridLayout(g);
        int r = 0;
        for (const auto &[caption, w] : rows) {
            if (caption)
                grid->addWidget(new QLabel(QString::fromUtf8(caption), g), r, 0);
            grid->addWidget(w, r, 1);
            ++r;
        }
        return g;
    };
    auto *states = group(
        QStringLiteral("Состояние"),
        {{"Из", DBLCB_From}, {"В (при успехе)", DBLCB_ToOk}, {"В (при неудаче)", DBLCB_ToFoo}});
    auto *right = new QGridLayout;
    right->addWidget(DBCB_IsTreed, 0, 0, 1, 2);
    right->addWidget(new QLabel(QStringLiteral("Ожидание (сек.)"), this), 1, 0);
    right->addWidget(DBE_Timeout, 1, 1);
    right->addWidget(new QLabel(QStringLiteral("Обрабатывать по  (док.)"), this), 2, 0);
    right->addWidget(DBE_CountDoc, 2, 1);
    right->addWidget(DBCB_DetailReport, 3, 0, 1, 2);
    auto *sign = group(QStringLiteral("Подпись"),
                       {{"Проверить", DBLCB_SignCheck}, {"Наложить", DBLCB_SignPost}});
    // The debit above the credit: side by side they made the window wider than a screen of
    // 1024 points, its buttons out of reach.
    auto *posting = new QGroupBox(QStringLiteral("Проводка"), this);
    auto *postingRow = new QVBoxLayout(posting);
    postingRow->addWidget(group(
        QStringLiteral("Дебет"),
        {{"Схема Счета", DBLCB_TschDt}, {"Тип Счета", DBLCB_AccDt}, {"Запись \"К\"", DBE_DtAccK}}));
    postingRow->addWidget(group(
        QStringLiteral("Кредит"),
        {{"Схема Счета", DBLCB_TschCt}, {"Тип Счета", DBLCB_AccCt}, {"Запись \"К\"", DBE_CtAccK}}));
    auto *macro = new QGridLayout;
    macro->addWidget(Label15, 0, 0);
    macro->addWidget(DBE_MacroFile, 0, 1);
    macro->addWidget(Label16, 1, 0);
    macro->addWidget(DBE_MacroProc, 1, 1);
    auto *analysis = group(QStringLiteral("Анализ"),
                           {{"Стадия если ДА", DBLCB_Yes}, {"Стадия если НЕТ", DBLCB_No}});
    auto *send = group(QStringLiteral("Отправка"), {{nullptr, DBRG_SendKind},
                                                    {"Тип записи", DBE_RecKind},
                                                    {"Тип расширений", DBE_ExtRecKind},
                                                    {"Первая подпись", DBLCB_Sign1},
                                                    {"Вторая подпись", DBLCB_Sign2}});
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    auto *columns = new QHBoxLayout;
    auto *leftColumn = new QVBoxLayout;
    leftColumn->addLayout(top);
    leftColumn->addWidget(states);
    leftColumn->addWidget(sign);
    leftColumn->addLayout(macro);
    leftColumn->addWidget(analysis);
    auto *rightColumn = new QVBoxLayout;
    rightColumn->addLayout(right);
    rightColumn->addWidget(posting);
    rightColumn->addWidget(send);
    columns->addLayout(leftColumn);
    columns->addLayout(rightColumn);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(columns);
    layout->addLayout(buttons);

    // A disabled edit or box shows silver.
    for (QWidget *w : findChildren<QWidget *>()) {
        if (qobject_cast<QLineEdit *>(w) || qobject_cast<QComboBox *>(w)) {
            // A changed copy of the palette is set back, and only its Disabled colours differ, so
            // the enabled look stays as it was.
            QPalette p = w->palette();
            p.setColor(QPalette::Disabled, QPalette::Base, QColor(192, 192, 192));
            p.setColor(QPalette::Disabled, QPalette::Button, QColor(192, 192, 192));
            w->setPalette(p);
        }
    }

    // Binding comes after the controls are complete: bind looks at the edits' validators, and for
    // DBRG_SendKind it connects both radio buttons, which must exist by then.
    bind(DBCB_IsBlk, "ISBLK");
    bind(DBE_ArmId, "ARMID");
    bind(DBLCB_Step, "ID_SSTEP");
    bind(DBLCB_From, "ID_SSTATE_FROM");
    bind(DBLCB_ToOk, "ID_SSTATE_TOOK");
    bind(DBLCB_ToFoo, "ID_SSTATE_TOFOO");
    bind(DBCB_IsTreed, "ISTREED");
    bind(DBE_Timeout, "TIMEOUT");
    bind(DBE_CountDoc, "COUNTDOC");
    bind(DBCB_DetailReport, "DETAILREPORT");
    bind(DBLCB_SignCheck, "ID_SSIGN_CHECK");
    bind(DBLCB_SignPost, "ID_SSIGN_POST");
    bind(DBLCB_TschDt, "ID_STSCH_DT");
    bind(DBLCB_AccDt, "ID_SACC_DT");
    bind(DBE_DtAccK, "DTACCK");
    bind(DBLCB_TschCt, "ID_STSCH_CT");
    bind(DBLCB_AccCt, "ID_SACC_CT");
    bind(DBE_CtAccK, "CTACCK");
    bind(DBE_MacroFile, "MACROFILE");
    bind(DBE_MacroProc, "MACROPROC");
    bind(DBLCB_Yes, "ID_SSTATE_YES");
    bind(DBLCB_No, "ID_SSTATE_NO");
    bind(DBRG_SendKind, "SENDKIND");
    bind(DBE_RecKind, "RECKIND");
    bind(DBE_ExtRecKind, "EXTRECKIND");
    bind(DBLCB_Sign1, "ID_SSIGN1");
    bind(DBLCB_Sign2, "ID_SSIGN2");

    // Button1Click throws on when the post fails. The exception is caught here because it must not
    // travel through Qt's event loop; the window then stays open with the error shown.
    connect(Button1, &QPushButton::clicked, this, [this] {
        try {
            Button1Click();
        } catch (const std::exception &e) {
            forms::ShowError(e);
        }
    });
    // Leads to the window's own reject, which drops the pending row changes before closing.
    connect(Button2, &QPushButton::clicked, this, &TFormE_nStep::reject);
}

// Only the bindings belong to the window; the dataset is left alone.
TFormE_nStep::~TFormE_nStep() {
    delete bindings_;
}

// Picks the binding type from the control's class and connects the signal that writes the field; a
// control that is no edit, check or box is taken for the send choice. The handlers capture a copy
// of the binding, so its type has to be set before each connect.
void TFormE_nStep::bind(QWidget *control, const QString &field) {
    Binding b{control, field, Binding::Text};
    if (auto *e = qobject_cast<QLineEdit *>(control)) {
        b.type = e->validator() ? Binding::Number : Binding::Text;
        // textEdited comes only from the user's typing, not from setText, so loading an edit does
        // not reach this handler. The check and box signals also come from changes made by code
        // and depend on loading_.
        connect(e, &QLineEdit::textEdited, this, [this, b] { writeControl(b); });
    } else if (auto *c = qobject_cast<QCheckBox *>(control)) {
        b.type = Binding::Check;
        connect(c, &QCheckBox::toggled, this, [this, b] { writeControl(b); });
    } else if (auto *x = qobject_cast<QComboBox *>(control)) {
        b.type = Binding::Box;
        connect(x, &QComboBox::currentIndexChanged, this, [this, b] {
            // Tested here as well as in writeControl, because the reactions below would otherwise
            // run during a load and start FormCreate again from inside it.
            if (loading_)
                return;
            // The field is written first: the reactions below read the dataset, not just the box.
            writeControl(b);
            if (b.field == QLatin1String("ID_SSTEP"))
                Tp_nStepStepKindChange();
            else if (b.field == QLatin1String("ID_SSIGN_CHECK"))
                Tp_nStepSignCheckKindChange();
        });
    } else {
        b.type = Binding::SendKind;
        for (QRadioButton *r : {rbSendDoc, rbSendKvit})
            connect(r, &QRadioButton::toggled, this, [this, b](bool on) {
                // Switching the choice sends two signals, one button going off and the other going
                // on. Only the one going on writes, so a switch is stored once.
                if (!on || loading_)
                    return;
                writeControl(b);
                DBRG_SendKindChange();
            });
    }
    bindings_->append(b);
}

// Copies one control into its field. The value starts as null and stays so for an empty number,
// the blank box entry or a send choice with neither button checked, which is how a field is
// emptied from the window.
void TFormE_nStep::writeControl(const Binding &b) {
    if (loading_)
        return;
    QVariant v;
    switch (b.type) {
    case Binding::Text:
        v = static_cast<QLineEdit *>(b.control)->text();
        break;
    case Binding::Number: {
        // An empty edit leaves the value null instead of storing 0; "0015" is stored as 15.
        const QString t = static_cast<QLineEdit *>(b.control)->text().trimmed();
        if (!t.isEmpty())
            v = t.toLongLong();
        break;
    }
    case Binding::Check:
        v = static_cast<QCheckBox *>(b.control)->isChecked() ? 1 : 0;
        break;
    case Binding::Box:
        // The entry's data is the lookup row's id; the blank first entry carries a null.
        v = static_cast<QComboBox *>(b.control)->currentData();
        break;
    case Binding::SendKind:
        if (rbSendDoc->isChecked())
            v = 1;
        else if (rbSendKvit->isChecked())
            v = 2;
        break;
    }
    ds_->setValue(b.field, v);
}

// Shows the row in the controls. With loading_ up, the signals this causes write nothing back and
// start no reactions. The flag is not a counter, so a load nested in another would drop the guard
// too early.
void TFormE_nStep::loadControls() {
    loading_ = true;
    for (const Binding &b : *bindings_) {
        const QVariant v = ds_->value(b.field);
        switch (b.type) {
        case Binding::Text:
        case Binding::Number:
            static_cast<QLineEdit *>(b.control)->setText(v.isNull() ? QString() : v.toString());
            break;
        case Binding::Check:
            // Only 1 shows as checked; null and other numbers show as unchecked.
            static_cast<QCheckBox *>(b.control)->setChecked(v.toInt() == 1);
            break;
        case Binding::Box: {
            auto *box = static_cast<QComboBox *>(b.control);
            // Entry 0 is the blank one. An id that is not in the lookup gives -1 from findData,
            // which qMax turns into 0: the box shows blank while the field keeps its id.
            const int i = v.isNull() ? 0 : box->findData(v.toLongLong());
            box->setCurrentIndex(qMax(i, 0));
            break;
        }
        case Binding::SendKind: {
            const int kind = v.toInt();
            // The group shows no choice for a kind that is neither.
            rbSendDoc->setAutoExclusive(false);
            rbSendKvit->setAutoExclusive(false);
            // Qt does not let the checked button of an exclusive group be unchecked by itself,
            // hence the exclusivity taken off around these two calls. A kind of 0 clears both
            // buttons, and 2 leaves just the second one checked.
            rbSendDoc->setChecked(kind == 1);
            rbSendKvit->setChecked(kind == 2);
            rbSendDoc->setAutoExclusive(true);
            rbSendKvit->setAutoExclusive(true);
            break;
        }
        }
    }
    loading_ = false;
}

// Refills a box from lookup rows. Clearing and adding change the current index and so send
// signals; the caller must have loading_ up. With withCode, code "10" and text "Принят" show as
// "10  Принят".
void TFormE_nStep::fillBox(QComboBox *box, const QVector<LookupRow> &rows, bool withCode) {
    box->clear();
    // The blank entry has to stay first with null data: loadControls falls back to index 0, and
    // the Delete key selects it to empty the field.
    box->addItem(QString(), QVariant());
    for (const LookupRow &r : rows)
        box->addItem(withCode ? r.code + QStringLiteral("  ") + r.text : r.text, r.id);
}

// Runs again whenever the step kind changes, not only on opening. The lookups are read once per
// window; later calls just reload the controls and their enabling.
void TFormE_nStep::FormCreate() {
    if (!lookupsOpen_) {
        auto read = [](const QString &table, const QString &key, QVector<LookupRow> &rows) {
            db::Query q(DM->OSMain);
            q.setReadOnly(true);
            q.execute(QStringLiteral("select t.*  from %1.%2 t order by t.code")
                          .arg(DM->OSMain.schema(), table));
            // The key and CODE columns are used without a check and must exist in the table. TEXT
            // may be absent: its negative index gives an empty text.
            const int id = q.fieldIndex(key), code = q.fieldIndex(QStringLiteral("CODE")),
                      text = q.fieldIndex(QStringLiteral("TEXT"));
            rows.clear();
            while (q.next())
                rows.append({q.field(id).toLongLong(), q.field(code).toString(),
                             text >= 0 ? q.field(text).toString() : QString()});
        };
        read(QStringLiteral("sstep"), QStringLiteral("ID_SSTEP"), Tp_sStep);
        read(QStringLiteral("ssign"), QStringLiteral("ID_SSIGN"), Tp_sSign);
        read(QStringLiteral("sstate"), QStringLiteral("ID_SSTATE"), Tp_sState);
        read(QStringLiteral("sTsch"), QStringLiteral("ID_STSCH"), Tp_sTsch);
        read(QStringLiteral("sAcc"), QStringLiteral("ID_SACC"), Tp_sAcc);
        // Without the flag, filling a box would write its blank entry into the row and call
        // FormCreate again before lookupsOpen_ is set.
        loading_ = true;
        fillBox(DBLCB_Step, Tp_sStep, false);
        for (QComboBox *b : {DBLCB_SignCheck, DBLCB_SignPost, DBLCB_Sign1, DBLCB_Sign2})
            fillBox(b, Tp_sSign, false);
        for (QComboBox *b : {DBLCB_From, DBLCB_ToOk, DBLCB_ToFoo, DBLCB_Yes, DBLCB_No})
            fillBox(b, Tp_sState, true);
        for (QComboBox *b : {DBLCB_TschDt, DBLCB_TschCt})
            fillBox(b, Tp_sTsch, false);
        for (QComboBox *b : {DBLCB_AccDt, DBLCB_AccCt})
            fillBox(b, Tp_sAcc, false);
        loading_ = false;
        // Set only after the reads and fills have succeeded, so a failed query leaves it down and
        // the next call reads again.
        lookupsOpen_ = true;
    }
    // The order matters: applyKind takes the kind from the step box, which loadControls has to
    // position first.
    loadControls();
    applyKind();
}

// Gets the kind by way of the lookup: the id selected in the step box finds its row, and that
// row's code read as a number is the kind. A selected id of 57 whose code is "5" gives 5. The
// blank entry, an unknown id or a code that is not a number gives 0.
int TFormE_nStep::StepKind() const {
    const qint64 id = DBLCB_Step->currentData().toLongLong();
    for (const LookupRow &r : Tp_sStep)
        if (r.id == id && id != 0)
            return r.code.toInt();
    return 0;
}

void TFormE_nStep::enable(QWidget *control, bool on) {
    control->setEnabled(on);
}

// Sets the enabling from scratch: the controls that depend on the kind go off, then the kind's own
// go on. It touches no values, so a disabled control may still show a filled field until
// ValidateStep clears it. The failure state follows the signature check, not the kind.
void TFormE_nStep::applyKind() {
    const int kind = StepKind();
    enable(DBLCB_ToFoo, isSet(QStringLiteral("ID_SSIGN_CHECK")));
    enable(DBCB_IsBlk, true);
    const QList<QWidget *> byKind{DBLCB_TschDt,     DBLCB_AccDt, DBE_DtAccK,    DBLCB_TschCt,
                                  DBLCB_AccCt,      DBE_CtAccK,  DBE_MacroFile, DBE_MacroProc,
                                  DBLCB_Yes,        DBLCB_No,    DBRG_SendKind, DBE_RecKind,
                                  DBE_ExtRecKind,   DBLCB_Sign1, DBLCB_Sign2,   DBLCB_SignCheck,
                                  DBLCB_SignPost,   DBE_Timeout, DBE_CountDoc,  DBCB_IsTreed,
                                  DBCB_DetailReport};
    for (QWidget *w : byKind)
        enable(w, false);
    // Put back each time, since the stored procedure kind renames both labels and the names would
    // otherwise stay after a switch to another kind.
    Label15->setText(QStringLiteral("Макрофайл"));
    Label16->setText(QStringLiteral("Макропроцедура"));
    for (QWidget *w : {static_cast<QWidget *>(DBE_ArmId), static_cast<QWidget *>(DBLCB_Step),
                       static_cast<QWidget *>(DBLCB_From), static_cast<QWidget *>(DBLCB_ToOk)})
        enable(w, true);
    // With no step, or one whose code gives no kind, only the common controls stay enabled.
    if (!isSet(QStringLiteral("ID_SSTEP")) || kind == 0)
        return;
    auto on = [this](std::initializer_list<QWidget *> list) {
        for (QWidget *w : list)
            enable(w, true);
    };
    switch (kind) {
    case KindVisaAnalysis:
        on({DBLCB_Yes, DBLCB_No});
        break;
    case KindRouting:
        on({DBLCB_Yes, DBLCB_No, DBE_MacroFile, DBE_MacroProc});
        break;
    case KindStoredProc:
        on({DBLCB_Yes, DBLCB_No, DBE_MacroFile, DBE_MacroProc, DBE_Timeout, DBE_CountDoc,
            DBCB_IsTreed, DBCB_DetailReport});
        // This kind keeps its package and procedure in the same two macro fields, so only the
        // captions change.
        Label15->setText(QStringLiteral("Пакет"));
        Label16->setText(QStringLiteral("Процедура"));
        break;
    case KindMassMacro:
        on({DBE_MacroFile, DBE_MacroProc});
        break;
    case KindPosting:
        on({DBLCB_SignCheck, DBLCB_SignPost, DBE_MacroFile, DBE_MacroProc, DBLCB_TschDt,
            DBLCB_AccDt, DBE_DtAccK, DBLCB_TschCt, DBLCB_AccCt, DBE_CtAccK});
        break;
    case KindDocMacro:
        on({DBE_MacroFile, DBE_MacroProc, DBLCB_SignCheck, DBLCB_SignPost});
        break;
    case KindSend:
        on({DBRG_SendKind, DBE_RecKind});
        // Extensions and the two signatures go off only for a send kind of 2; a kind not chosen
        // yet reads as 0 and leaves them on. DBRG_SendKindChange keeps the same rule and must
        // change together with this one.
        if (ds_->value(QStringLiteral("SENDKIND")).toInt() != 2)
            on({DBE_ExtRecKind, DBLCB_Sign1, DBLCB_Sign2});
        on({DBLCB_SignCheck, DBLCB_SignPost});
        break;
    default:
        break;
    }
}

// The lookups are already read by now, so this reloads the controls from the row and enables those
// of the new kind.
void TFormE_nStep::Tp_nStepStepKindChange() {
    FormCreate();
}

// The field has already been written when this runs. Turning the check off only disables the
// failure state here; its value goes when the row is validated.
void TFormE_nStep::Tp_nStepSignCheckKindChange() {
    enable(DBLCB_ToFoo, isSet(QStringLiteral("ID_SSIGN_CHECK")));
}

void TFormE_nStep::DBRG_SendKindChange() {
    // Neither button checked counts as allowing extensions, the same as in applyKind.
    const bool extensions = !rbSendKvit->isChecked();
    for (QWidget *w : {static_cast<QWidget *>(DBE_ExtRecKind), static_cast<QWidget *>(DBLCB_Sign1),
                       static_cast<QWidget *>(DBLCB_Sign2)})
        enable(w, extensions);
}

// Null, blank text and 0 all count as not set, so a reference field holding 0 is treated like an
// empty one.
bool TFormE_nStep::isSet(const QString &field) const {
    const QVariant v = ds_->value(field);
    if (v.isNull())
        return false;
    const QString t = v.toString().trimmed();
    return !t.isEmpty() && t != QLatin1String("0");
}

// Only fields that hold something are set to null, so those already null are not written again.
// The reload afterwards takes the cleared values off the window.
void TFormE_nStep::empty(const QStringList &fields) {
    for (const QString &f : fields)
        if (!ds_->value(f).isNull())
            ds_->setValue(f, QVariant());
    loadControls();
}

// Its result is always false, so that a check can end with "return missing(...)". The control is
// null where either of two fields would do and neither can be singled out for the focus.
bool TFormE_nStep::missing(QWidget *control, const QString &name) {
    if (control)
        control->setFocus();
    ShowFieldNotFilled(name);
    return false;
}

// Both cleans and checks the row: for each kind it first empties the groups the kind does not use,
// then requires the fields it does. What was emptied stays emptied in the pending row even when a
// later check fails. It writes to the dataset, so Button1Click calls it only while the row is
// being edited or inserted.
bool TFormE_nStep::ValidateStep() {
    if (!isSet(QStringLiteral("ID_SSTATE_FROM")))
        return missing(DBLCB_From, QStringLiteral("Состояние Из"));
    if (!isSet(QStringLiteral("ID_SSTATE_TOOK")))
        return missing(DBLCB_ToOk, QStringLiteral("Состояние В (при успехе)"));
    const int kind = StepKind();
    // The shown text is tested, not the field: an id missing from the lookup shows blank and is
    // reported as not filled.
    if (DBLCB_Step->currentText().isEmpty())
        return missing(DBLCB_Step, QStringLiteral("Тип Шага"));
    const bool checkSign = isSet(QStringLiteral("ID_SSIGN_CHECK"));
    // A step that checks a signature needs a state to go to when the check fails. Without a check
    // that state is cleared below, because its box is disabled and the user could not remove the
    // value himself.
    if (checkSign && !isSet(QStringLiteral("ID_SSTATE_TOFOO")))
        return missing(DBLCB_ToFoo, QStringLiteral("Состояние В (при неудаче)"));
    if (!checkSign)
        empty({QStringLiteral("ID_SSTATE_TOFOO")});
    auto macroFile = [this] {
        return ds_->value(QStringLiteral("MACROFILE")).toString().trimmed();
    };
    switch (kind) {
    case KindVisaAnalysis:
        // The analysis states are kept for this kind but not required; routing requires both of
        // them, a stored procedure at least one.
        empty(MacroGroup + PostingGroup + SendGroup + SignGroup);
        break;
    case KindRouting:
        empty(PostingGroup + SendGroup + SignGroup);
        if (!isSet(QStringLiteral("ID_SSTATE_YES")))
            return missing(DBLCB_Yes, QStringLiteral("Анализ Стадия если ДА"));
        if (!isSet(QStringLiteral("ID_SSTATE_NO")))
            return missing(DBLCB_No, QStringLiteral("Анализ Стадия если НЕТ"));
        break;
    case KindStoredProc:
        // The macro fields are not in this list, as they hold the package and procedure here.
        empty(PostingGroup + SendGroup + SignGroup);
        if (!isSet(QStringLiteral("ID_SSTATE_YES")) && !isSet(QStringLiteral("ID_SSTATE_NO")))
            return missing(nullptr,
                           QStringLiteral("Анализ Стадия если ДА или Анализ Стадия если НЕТ"));
        if (macroFile().isEmpty())
            return missing(DBE_MacroFile, QStringLiteral("Пакет"));
        break;
    case KindMassMacro:
        empty(SignGroup + PostingGroup + SendGroup + AnalysisGroup);
        if (macroFile().isEmpty())
            return missing(DBE_MacroFile, QStringLiteral("Макрофайл"));
        break;
    case KindPosting: {
        empty(SendGroup + AnalysisGroup);
        const qint64 dt = ds_->value(QStringLiteral("ID_STSCH_DT")).toLongLong();
        const qint64 ct = ds_->value(QStringLiteral("ID_STSCH_CT")).toLongLong();
        if (dt == 0)
            return missing(DBLCB_TschDt, QStringLiteral("Проводка Дебет Схема Счета"));
        // The account type is required only for scheme ids below 3: a debit scheme of 2 without
        // one is refused, while 3 passes. The credit side follows the same rule.
        if (dt < 3 && !isSet(QStringLiteral("ID_SACC_DT")))
            return missing(DBLCB_AccDt, QStringLiteral("Проводка Дебет Тип Счета"));
        if (ct == 0)
            return missing(DBLCB_TschCt, QStringLiteral("Проводка Кредит Схема Счета"));
        if (ct < 3 && !isSet(QStringLiteral("ID_SACC_CT")))
            return missing(DBLCB_AccCt, QStringLiteral("Проводка Кредит Тип Счета"));
        break;
    }
    case KindDocMacro:
        empty(PostingGroup + SendGroup + AnalysisGroup);
        if (macroFile().isEmpty())
            return missing(DBE_MacroFile, QStringLiteral("Макрофайл"));
        break;
    case KindSend: {
        empty(PostingGroup + MacroGroup + AnalysisGroup);
        // A null reads as 0, the case of no choice made. Kind 1 then needs the extensions, while
        // any other kind has them and both signatures cleared.
        const int sendKind = ds_->value(QStringLiteral("SENDKIND")).toInt();
        if (sendKind == 0)
            return missing(DBRG_SendKind, QStringLiteral("Отправка Отправлять"));
        if (ds_->value(QStringLiteral("RECKIND")).toString().trimmed().isEmpty())
            return missing(DBE_RecKind, QStringLiteral("Отправка Тип записи"));
        if (sendKind == 1) {
            if (ds_->value(QStringLiteral("EXTRECKIND")).toString().trimmed().isEmpty())
                return missing(DBE_ExtRecKind, QStringLiteral("Отправка Тип расширений"));
        } else {
            empty({QStringLiteral("EXTRECKIND"), QStringLiteral("ID_SSIGN1"),
                   QStringLiteral("ID_SSIGN2")});
        }
        break;
    }
    default:
        break;
    }
    // Stands after the switch so that it covers the kinds for which the macro is optional, such as
    // routing and posting: a file once given needs a procedure too. Kinds that empty the macro
    // group pass, their file being empty by now. The label supplies the name the user sees for the
    // current kind.
    if (!macroFile().isEmpty() &&
        ds_->value(QStringLiteral("MACROPROC")).toString().trimmed().isEmpty())
        return missing(DBE_MacroProc, Label16->text());
    return true;
}

// OK on a row that is not being edited or inserted just closes the window. Otherwise the row is
// validated, trimmed and posted, and the window closes only after the commit; a failed check or
// post leaves it open.
void TFormE_nStep::Button1Click() {
    if (ds_->state() != db::DataSet::State::Edit && ds_->state() != db::DataSet::State::Insert) {
        accept();
        return;
    }
    if (!ValidateStep())
        return;
    for (const char *f : {"MACROFILE", "MACROPROC"}) {
        const QString name = QLatin1String(f);
        const QString v = ds_->value(name).toString();
        // ValidateStep judged the trimmed texts, so the stored ones are brought in line with what
        // it accepted; a value without outer spaces is not written again.
        if (v != v.trimmed())
            ds_->setValue(name, v.trimmed());
    }
    try {
        const db::ActingFor acting(this);
        db::Transaction unit(DM->OSMain);
        // A number is drawn from the sequence only for a new row that has none, so an inserted row
        // that kept its number after a failed attempt is not given another.
        if (ds_->state() == db::DataSet::State::Insert &&
            ds_->value(QStringLiteral("ID_NSTEP")).isNull())
            ds_->setValue(QStringLiteral("ID_NSTEP"),
                          DM->OSMain.dialect().nextSequenceValue(DM->OSMain,
                                                                 QStringLiteral("SEQUENCE_NSTEP")));
        ds_->post();
        unit.commit();
    } catch (...) {
        // Shows the row as the failed attempt left it, then passes the error on to the OK handler,
        // which reports it.
        loadControls();
        throw;
    }
    accept();
}

// The state test makes a second call harmless, so closeEvent and reject may both run for one
// closing.
void TFormE_nStep::cancelPending() {
    if (ds_->state() == db::DataSet::State::Insert || ds_->state() == db::DataSet::State::Edit)
        ds_->cancel();
}

void TFormE_nStep::closeEvent(QCloseEvent *e) {
    cancelPending();
    TModalForm::closeEvent(e);
}

// The changes are dropped before the base class closes the window, so the caller does not get the
// row back half edited.
void TFormE_nStep::reject() {
    cancelPending();
    TModalForm::reject();
}

bool TFormE_nStep::eventFilter(QObject *watched, QEvent *event) {
    // Delete empties a state or sign box.
    if (event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent *>(event)->key() == Qt::Key_Delete) {
        auto *box = qobject_cast<QComboBox *>(watched);
        // The step, scheme and account boxes are watched too but are not listed, so Delete in them
        // goes on to the base class.
        const QList<QComboBox *> clearable{DBLCB_From,     DBLCB_ToOk,  DBLCB_ToFoo,
                                           DBLCB_Yes,      DBLCB_No,    DBLCB_SignCheck,
                                           DBLCB_SignPost, DBLCB_Sign1, DBLCB_Sign2};
        if (box && clearable.contains(box)) {
            // Choosing the blank entry goes through the box's usual change signal, which writes
            // null into the field and, for the signature check, updates the failure state box.
            // Returning true keeps the key from the box itself.
            box->setCurrentIndex(0);
            return true;
        }
    }
    return TModalForm::eventFilter(watched, event);
}
