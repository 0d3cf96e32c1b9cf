// The ready-made dialogs of macros: the value dialog TfrmVclKav with VclGetInt ... VclGetTime,
// the question VclGetTrue, the message VclMsgBox, the radio choice TfrmVclChoice (VclChoice)
// and the list choice TfrmVclMenu (VclMenu).
#include "macro.h"
#include "vclkav.h"

#include "core/core.h"
#include "forms/forms.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDialog>
#include <QGroupBox>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QVBoxLayout>
#include <cmath>

using namespace vclkav;

namespace {

// The kinds of the value dialog.
enum ValueKind { KindText = 1, KindMoney, KindInteger, KindDouble, KindDate, KindTime };

// The current value of each kind, kept from one call to the next.
struct CurrentValues {
    QString text;
    double money = 0; // four decimals
    int integer = 0;
    double number = 0;
    // Taking a date resets the time part to midnight and taking a time resets the date part to
    // 30.12.1899, so the two kinds overwrite each other's remembered value.
    QDateTime dateTime{QDate(1899, 12, 30), QTime(0, 0)}; // shared by dates and times
} Current;

// The empty date: taken for an empty entry, for an argument that holds no date, and as the date
// part beside a bare time.
const QDate NoDate(1899, 12, 30);

// Rounds half away from zero at the fourth decimal: 12.34567 becomes 123456.7, then 123457, then
// 12.3457.
double roundMoney(double v) {
    return std::round(v * 10000.0) / 10000.0;
}

QFont dialogFont() {
    QFont f(QStringLiteral("Sans Serif"));
    f.setPointSize(8);
    return f;
}

// Needs the final size of the window, so callers set texts and sizes first. With a free area of
// 1920 x 1080 at the origin, a 436 x 100 window goes to 959 - 217 = 742 and 539 - 49 = 490.
// Without a primary screen the window stays where it is.
void centreOnScreen(QWidget *w) {
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        w->move(screen->availableGeometry().center() - w->rect().center());
}

// A missing argument or one of another type gives an empty text, which RunValueDialog takes as
// "keep the dialog's own".
QString scriptArg(int i) {
    return isString(i) ? scriptToText(bytesOf(i)) : QString();
}

// ---------------------------------------------------------------------------------------
// The value dialog.

class TfrmVclKav : public QDialog {
public:
    // The positions set here are those for the standard label and edit; layOut replaces the
    // horizontal ones once the prompt and the edit width are known. OK ends the dialog with 1, the
    // one result that RunValueDialog accepts.
    TfrmVclKav() {
        setObjectName(QStringLiteral("frmVclKav"));
        setWindowTitle(QStringLiteral("Ввод значения"));
        setFont(dialogFont());
        setFixedSize(436, 100);
        lbMain = new QLabel(QStringLiteral("Введите значение"), this);
        lbMain->setObjectName(QStringLiteral("lbMain"));
        lbMain->move(60, 28);
        lbMain->adjustSize();
        edMain = new TEditTyped(this);
        edMain->setObjectName(QStringLiteral("edMain"));
        edMain->setGeometry(176, 24, 121, 21);
        btOk = new QPushButton(QStringLiteral("O&K"), this);
        btOk->setObjectName(QStringLiteral("btOk"));
        btOk->setGeometry(176, 64, 75, 25);
        btOk->setDefault(true);
        connect(btOk, &QPushButton::clicked, this, [this] { done(1); });
    }

    // The window takes the label and the edit, the OK button is centred.
    void layOut() {
        // The label is measured again because its text may have changed since construction. The
        // 135 pixels are 60 left of the label, 15 between label and edit, and 60 right of the
        // edit. A label of 90 and an edit of 121 give a width of 346, the edit at 165 and the
        // button at (346 - 75) / 2 = 135. The height is kept.
        lbMain->adjustSize();
        const int width = edMain->width() + lbMain->width() + 135;
        setFixedSize(width, height());
        edMain->move(lbMain->width() + 75, edMain->y());
        btOk->move((width - btOk->width()) / 2, btOk->y());
    }

    QLabel *lbMain;
    TEditTyped *edMain;
    QPushButton *btOk;

protected:
    void keyPressEvent(QKeyEvent *e) override {
        // QDialog's own handling of Escape would end with 0. Ending with 2 keeps the key apart
        // from closing the window, though callers treat both as a refusal. Other keys go on to
        // QDialog, which makes Enter press the default button.
        if (e->key() == Qt::Key_Escape) {
            done(2);
            return;
        }
        QDialog::keyPressEvent(e);
    }
};

// Shows the kind's current value in the edit, setting the type before the text so that the text
// arrives in an edit already of its kind. The password flag and the left alignment concern texts
// alone. An unknown kind leaves the edit as it was built.
void loadEditor(TEditTyped *ed, int kind, bool password) {
    switch (kind) {
    case KindText:
        ed->setTypeValue(TEditTyped::teString);
        ed->setAlignment(Qt::AlignLeft);
        ed->setPasswordChar(password ? QLatin1Char('*') : QChar());
        ed->setText(Current.text);
        break;
    case KindMoney:
        ed->setTypeValue(TEditTyped::teNumber);
        ed->setText(TEditTyped::numberText(Current.money));
        break;
    case KindInteger:
        ed->setTypeValue(TEditTyped::teInteger);
        ed->setText(QString::number(Current.integer));
        break;
    case KindDouble:
        ed->setTypeValue(TEditTyped::teNumber);
        ed->setText(TEditTyped::numberText(Current.number));
        break;
    case KindDate:
        ed->setTypeValue(TEditTyped::teDate);
        ed->setText(TEditTyped::dateText(Current.dateTime.date()));
        break;
    case KindTime:
        ed->setTypeValue(TEditTyped::teTime);
        ed->setText(TEditTyped::timeText(Current.dateTime.time()));
        break;
    }
}

// Takes the entry into the kind's current value: an empty entry gives the kind's empty value;
// false (nothing changed) for an entry that is no value of the kind.
bool takeEntry(const TEditTyped *ed, int kind) {
    // Blanks alone count as empty for numbers, dates and times. A text is taken as typed, with its
    // blanks, and cannot fail.
    const bool empty = ed->text().trimmed().isEmpty();
    switch (kind) {
    case KindText:
        Current.text = ed->text();
        return true;
    case KindMoney: {
        // For an empty entry the check is skipped and v keeps this 0; the other kinds do the same
        // with their own empty value. Current is written after the check, so a bad entry leaves
        // the remembered value alone.
        double v = 0;
        if (!empty && !ed->numberValue(v))
            return false;
        Current.money = roundMoney(v);
        return true;
    }
    case KindInteger: {
        int v = 0;
        if (!empty && !ed->integerValue(v))
            return false;
        Current.integer = v;
        return true;
    }
    case KindDouble: {
        double v = 0;
        if (!empty && !ed->numberValue(v))
            return false;
        Current.number = v;
        return true;
    }
    case KindDate: {
        QDate d = NoDate;
        if (!empty && !ed->dateValue(d))
            return false;
        // The time part is cleared too, because the field is shared with the time kind.
        Current.dateTime = QDateTime(d, QTime(0, 0));
        return true;
    }
    case KindTime: {
        QTime t(0, 0);
        if (!empty && !ed->timeValue(t))
            return false;
        Current.dateTime = QDateTime(NoDate, t);
        return true;
    }
    }
    // Reached for a number outside ValueKind; the dialog then counts as refused.
    return false;
}

// Loads the kind's current value from argument 1 (converted in place where the kind says).
void loadCurrent(int kind, KavValue *v) {
    // Each case tests the type again after the conversion, so a value that could not be converted
    // loads as the kind's empty value and the union is not read under the wrong type.
    switch (kind) {
    case KindText:
        kav().CnvType(v, KAV_STRING);
        Current.text = v->type == KAV_STRING && v->u.s ? scriptToText(v->u.s) : QString();
        break;
    case KindMoney:
        kav().CnvType(v, KAV_DOUBLE);
        // Rounded on the way in as well as in takeEntry, so the dialog shows and returns at most
        // four decimals.
        Current.money = v->type == KAV_DOUBLE ? roundMoney(v->u.d) : 0;
        break;
    case KindInteger:
        kav().CnvType(v, KAV_INTEGER);
        Current.integer = v->type == KAV_INTEGER ? v->u.i : 0;
        break;
    case KindDouble:
        kav().CnvType(v, KAV_DOUBLE);
        Current.number = v->type == KAV_DOUBLE ? v->u.d : 0;
        break;
    case KindDate: {
        // Dates are not converted: a date or the date half of a timestamp is taken, and any other
        // type gives 0, which loads as NoDate.
        const quint32 packed = v->type == KAV_DATE        ? v->u.date
                               : v->type == KAV_TIMESTAMP ? v->u.ts.date
                                                          : 0;
        const QDate d = packed ? PackedToDate(packed) : NoDate;
        Current.dateTime = QDateTime(d.isValid() ? d : NoDate, QTime(0, 0));
        break;
    }
    case KindTime: {
        // Works like the date case on the time half. Here 0 is unpacked like any other number, and
        // a result that is no valid time becomes midnight.
        const quint32 packed = v->type == KAV_TIME        ? v->u.time
                               : v->type == KAV_TIMESTAMP ? v->u.ts.time
                                                          : 0;
        const QTime t = PackedToTime(packed);
        Current.dateTime = QDateTime(NoDate, t.isValid() ? t : QTime(0, 0));
        break;
    }
    }
}

// Writes the current value into argument 0, the by-reference variable of the macro. It relies on
// takeEntry having just succeeded, as Current otherwise still holds the value that was loaded.
void storeCurrent(int kind) {
    switch (kind) {
    case KindText:
        setString(0, textToScript(Current.text));
        break;
    case KindMoney:
        kav().SetParm(0, KAV_DOUBLE, &Current.money);
        break;
    case KindInteger:
        setInt(0, Current.integer);
        break;
    case KindDouble:
        kav().SetParm(0, KAV_DOUBLE, &Current.number);
        break;
    case KindDate: {
        // The value is handed over as a date even when a timestamp came in, so its time half is
        // not passed back.
        const quint32 packed = DateToPacked(Current.dateTime.date());
        kav().SetParm(0, KAV_DATE, &packed);
        break;
    }
    case KindTime: {
        const quint32 packed = TimeToPacked(Current.dateTime.time());
        kav().SetParm(0, KAV_TIME, &packed);
        break;
    }
    }
}

// The common course of the value built-ins: argument 0 is loaded into Current, the dialog edits
// Current, and after OK the result goes back into argument 0. The macro's return value tells only
// whether that happened; a refusal and an invalid entry both give false.
void valueBuiltin(int kind, const char *name) {
    KavValue *v = arg(0);
    // The argument is tested first, so a call without one answers false without writing the log
    // line of windowsAllowed.
    if (!v || !windowsAllowed(name)) {
        returnBool(false);
        return;
    }
    loadCurrent(kind, v);
    // Arguments 1 to 4 are prompt, caption, edit width and maximum length; missing ones become
    // empty or 0 and keep the dialog's own. Argument 5 is read after its type was checked, and it
    // counts for texts alone.
    const bool ok = RunValueDialog(kind, scriptArg(1), scriptArg(2), intOf(3), intOf(4),
                                   kind == KindText && isType(5, KAV_BOOL) && arg(5)->u.b);
    if (ok)
        storeCurrent(kind);
    returnBool(ok);
}

// This and the following wrappers supply the kind and the name that the log line shows when no
// window is allowed.
void KavVclGetInt() {
    valueBuiltin(KindInteger, "VclGetInt");
}
void KavVclGetDouble() {
    valueBuiltin(KindDouble, "VclGetDouble");
}
void KavVclGetMoney() {
    valueBuiltin(KindMoney, "VclGetMoney");
}
void KavVclGetString() {
    valueBuiltin(KindText, "VclGetString");
}
void KavVclGetDate() {
    valueBuiltin(KindDate, "VclGetDate");
}
void KavVclGetTime() {
    valueBuiltin(KindTime, "VclGetTime");
}

// Argument 0 serves both ways: it brings the question, or the standard one if it is no string, and
// is then overwritten with the answer. Without a window the answer is false, and it is still
// written back, so the macro does not find its question text in the variable.
void KavVclGetTrue() {
    uint8_t answer = 0;
    if (windowsAllowed("VclGetTrue")) {
        const QString question =
            isString(0) ? scriptToText(bytesOf(0)) : QStringLiteral("Вы уверены?");
        answer = ConfirmYesNo(question, QStringLiteral("Подтверждение"), MbIconQuestion) ? 1 : 0;
    }
    kav().SetParm(0, KAV_BOOL, &answer);
    returnBool(answer != 0);
}

// The arguments joined without separators; each converted on a copy.
void KavVclMsgBox() {
    // Two arguments "Saved: " and true give "Saved: true". Booleans are spelled out here and do
    // not pass through the engine's conversion.
    QByteArray text;
    const int n = argCount();
    for (int i = 0; i < n; ++i) {
        const KavValue *v = arg(i);
        if (!v)
            break;
        if (v->type == KAV_BOOL) {
            text += v->u.b ? "true" : "false";
            continue;
        }
        // Converting v itself would change the macro's own variable. The copy is cleared after its
        // text has been appended, since appending duplicates the characters; an argument that
        // cannot be converted adds nothing.
        KavValue copy;
        kav().ValueMake(&copy);
        kav().ValueCopy(v, &copy);
        if (kav().CnvType(&copy, KAV_STRING) && copy.type == KAV_STRING && copy.u.s)
            text += copy.u.s;
        kav().ValueClear(&copy);
    }
    // The text goes to the instance's handler and no window is opened here, hence no call of
    // windowsAllowed. Without an instance or a handler the message is dropped.
    KavInstance *inst = kav().KavGetInstance();
    if (inst && inst->handler)
        inst->handler(KAV_MSG_MESSAGE_BOX, text.data(), nullptr);
}

// ---------------------------------------------------------------------------------------
// The radio choice.

class TfrmVclChoice : public QDialog {
public:
    TfrmVclChoice() : QDialog(QApplication::activeWindow()) {
        setObjectName(QStringLiteral("frmVclChoice"));
        setWindowTitle(QStringLiteral("Выбор"));
        setFont(dialogFont());
        setFixedSize(335, 282);
        rg = new QGroupBox(QStringLiteral("Варианты выбора"), this);
        rg->setObjectName(QStringLiteral("rg"));
        rg->setGeometry(24, 16, 281, 201);
        // The layout belongs to the group box; addItem reaches it again through rg->layout().
        new QVBoxLayout(rg);
        group = new QButtonGroup(this);
        btOk = new QPushButton(QStringLiteral("&Выбрать"), this);
        btOk->setObjectName(QStringLiteral("btOk"));
        btOk->setGeometry(24, 240, 75, 25);
        btOk->setDefault(true);
        btRef = new QPushButton(QStringLiteral("&Отказаться"), this);
        btRef->setObjectName(QStringLiteral("btRef"));
        btRef->setGeometry(232, 240, 75, 25);
        connect(btOk, &QPushButton::clicked, this, [this] { done(1); });
        connect(btRef, &QPushButton::clicked, this, [this] { done(2); });
    }

    void addItem(const QString &text) {
        auto *b = new QRadioButton(text, rg);
        // The number of buttons before the insertion serves as the id, so ids run from 0 in the
        // order of the array and checkedId() can be returned to the macro as an index.
        b->setObjectName(QStringLiteral("rgItem%1").arg(group->buttons().size()));
        group->addButton(b, int(group->buttons().size()));
        rg->layout()->addWidget(b);
    }

    // Items of the group's font size plus 8 pixels each: the group grows when they do not fit.
    void layOut() {
        // With the 8 point font an item counts 16 pixels and the group of 201 has room for 181.
        // Eleven items (176) fit; twelve (192) make the group 212 high and the dialog 310, with
        // the buttons moved to 243. Must run after the last addItem, because it counts the
        // buttons.
        const int h = rg->font().pointSize() + 8;
        const int n = int(group->buttons().size());
        if (h * n > rg->height() - 20) {
            rg->resize(rg->width(), h * n + 20);
            setFixedSize(width(), rg->height() + 98);
            btOk->move(btOk->x(), rg->height() + 31);
            btRef->move(btRef->x(), rg->height() + 31);
        }
    }

    QGroupBox *rg;
    QButtonGroup *group;
    QPushButton *btOk;
    QPushButton *btRef;
};

// The texts of an array argument; false when the argument is no array.
bool arrayTexts(int i, QStringList &out) {
    KavValue *v = arg(i);
    if (!v || v->type != KAV_ARRAY)
        return false;
    const int n = kav().ArraySize(v);
    for (int k = 0; k < n; ++k) {
        const KavValue *item = kav().ArrayGet(v, k);
        // An element that is no string becomes an empty text and is not skipped, so positions stay
        // those of the array: from "A", 5, "C" the choice of "C" gives 2.
        out << (item && item->type == KAV_STRING && item->u.s ? scriptToText(item->u.s)
                                                              : QString());
    }
    return true;
}

// Returns the index of the chosen item, or -1 after a refusal, without an array or without a
// window. Arguments 1 to 3 are the window title, the group title and the index to preset.
void KavVclChoice() {
    QStringList items;
    if (!arrayTexts(0, items) || !windowsAllowed("VclChoice")) {
        returnInt(-1);
        return;
    }
    TfrmVclChoice form;
    if (isString(1))
        form.setWindowTitle(scriptArg(1));
    if (isString(2))
        form.rg->setTitle(scriptArg(2));
    for (const QString &item : items)
        form.addItem(item);
    // An index without a button gives null and nothing is preset. If OK is then pressed without a
    // choice, checkedId() is -1, the same answer as a refusal.
    if (QAbstractButton *b = form.group->button(isInteger(3) ? intOf(3) : 0))
        b->setChecked(true);
    form.layOut();
    centreOnScreen(&form);
    const int result = form.exec() == 1 ? form.group->checkedId() : -1;
    returnInt(result);
}

// ---------------------------------------------------------------------------------------
// The list choice.

class TfrmVclMenu : public QDialog {
public:
    TfrmVclMenu() : QDialog(QApplication::activeWindow()) {
        setObjectName(QStringLiteral("frmVclMenu"));
        setWindowTitle(QStringLiteral("Выбор"));
        setFont(dialogFont());
        // The window is still hidden, so Qt holds the resize event back until it is shown. By then
        // cancel exists, which resizeEvent needs.
        resize(336, 277);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        rg = new QListWidget(this);
        rg->setObjectName(QStringLiteral("rg"));
        // A fixed pitch keeps columns that are padded with blanks aligned from line to line.
        QFont fixed(QStringLiteral("Courier"));
        fixed.setStyleHint(QFont::TypeWriter);
        fixed.setFixedPitch(true);
        fixed.setPointSize(8);
        rg->setFont(fixed);
        // Without this policy the list would not emit the signal that opens the menu below.
        rg->setContextMenuPolicy(Qt::CustomContextMenu);
        layout->addWidget(rg, 1);
        auto *panel = new QWidget(this);
        panel->setFixedHeight(41);
        auto *ok = new QPushButton(QStringLiteral("OK"), panel);
        ok->setObjectName(QStringLiteral("btOk"));
        ok->setGeometry(16, 8, 75, 25);
        ok->setDefault(true);
        cancel = new QPushButton(QStringLiteral("Отмена"), panel);
        cancel->setObjectName(QStringLiteral("btCancel"));
        cancel->resize(75, 25);
        layout->addWidget(panel);
        pm = new QMenu(this);
        pm->setObjectName(QStringLiteral("pm"));
        pm->addAction(QStringLiteral("Найти"), this, [this] { mpFindClick(); });
        pm->addAction(QStringLiteral("Продолжить поиск"), this, [this] { pmContClick(); });
        // The signal reports the position relative to the viewport of the list, so it is mapped to
        // the screen from there.
        connect(rg, &QListWidget::customContextMenuRequested, this,
                [this](const QPoint &at) { pm->popup(rg->viewport()->mapToGlobal(at)); });
        connect(ok, &QPushButton::clicked, this, [this] { done(1); });
        connect(cancel, &QPushButton::clicked, this, [this] { done(2); });
        connect(rg, &QListWidget::itemDoubleClicked, this, [this] { done(1); });
        // Lets eventFilter see the keys of the list before the list itself handles them.
        rg->installEventFilter(this);
    }

    QListWidget *rg;
    QMenu *pm;

protected:
    void resizeEvent(QResizeEvent *e) override {
        QDialog::resizeEvent(e);
        // The button has no layout, so it is kept 16 pixels from the right edge by hand: at a
        // width of 336 it stands at 336 - 75 - 16 = 245.
        cancel->move(width() - cancel->width() - 16, 8);
    }
    bool eventFilter(QObject *o, QEvent *e) override {
        if (o == rg && e->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent *>(e)->key() == Qt::Key_Escape) {
            done(2);
            return true;
        }
        return QDialog::eventFilter(o, e);
    }

private:
    // Finds the next line holding the text, from the line after the selected one.
    void findFrom(int start) {
        // Runs down to the last line without starting over at the top; with no match the selection
        // stays. A new search starts at 0, a continued one below the current line, so the same
        // line is not found twice.
        for (int i = start; i < rg->count(); ++i) {
            if (rg->item(i)->text().contains(findText_, Qt::CaseInsensitive)) {
                rg->setCurrentRow(i);
                return;
            }
        }
    }
    void mpFindClick() {
        bool ok = false;
        const QString text = QInputDialog::getText(this, QStringLiteral("Найти"), QString(),
                                                   QLineEdit::Normal, findText_, &ok);
        // Cancelling or an empty text keeps the previous search text, so the search can still be
        // continued with it.
        if (!ok || text.isEmpty())
            return;
        findText_ = text;
        findFrom(0);
    }
    void pmContClick() {
        if (!findText_.isEmpty())
            findFrom(rg->currentRow() + 1);
    }

    QPushButton *cancel;
    QString findText_;
};

// Returns the row of the chosen line, counted from 0 as in the array, or -1. Arguments 1 to 4 are
// the title, the width, the height and the row to select first.
void KavVclMenu() {
    QStringList items;
    if (!arrayTexts(0, items) || !windowsAllowed("VclMenu")) {
        returnInt(-1);
        return;
    }
    TfrmVclMenu form;
    if (isString(1))
        form.setWindowTitle(scriptArg(1));
    form.rg->addItems(items);
    // Gives OK a line to return when the macro names none. An empty list has no current row and so
    // answers -1 even after OK.
    form.rg->setCurrentRow(0);
    // Sizes at or below the limits are ignored: a width of 500 gives 500 x 277, a width of 200
    // leaves 336. Both come before centring, which needs the final size.
    if (isInteger(2) && intOf(2) > 240)
        form.resize(intOf(2), form.height());
    if (isInteger(3) && intOf(3) > 200)
        form.resize(form.width(), intOf(3));
    if (isInteger(4))
        form.rg->setCurrentRow(intOf(4));
    centreOnScreen(&form);
    const int result = form.exec() == 1 ? form.rg->currentRow() : -1;
    returnInt(result < 0 ? -1 : result);
}

} // namespace

bool windowsAllowed(const char *builtin) {
    // Widgets need a QApplication; under a plain QCoreApplication the cast gives null. The log
    // line is also written while the program is ending.
    if (!Unattended() && !ProgramEnding &&
        qobject_cast<QApplication *>(QCoreApplication::instance()))
        return true;
    LogMessage(QString::fromLatin1(builtin) +
               QStringLiteral(": окно не показывается в безынтерфейсном режиме"));
    return false;
}

// The prompt and the edit width must be set before layOut, which measures them, and layOut must
// run before centring. The caller loads the current value beforehand, since the dialog shows what
// Current holds.
bool RunValueDialog(int kind, const QString &prompt, const QString &caption, int width,
                    int maxLength, bool password) {
    TfrmVclKav form;
    if (!prompt.isEmpty())
        form.lbMain->setText(prompt);
    if (!caption.isEmpty())
        form.setWindowTitle(caption);
    if (width != 0)
        form.edMain->resize(width, form.edMain->height());
    if (maxLength != 0)
        form.edMain->setMaxLength(maxLength);
    form.layOut();
    loadEditor(form.edMain, kind, password);
    centreOnScreen(&form);
    if (form.exec() != 1)
        return false;
    // The entry is checked after the dialog has closed, so an entry that is no value of the kind
    // returns false just as a refusal does.
    return takeEntry(form.edMain, kind);
}

// The value functions are declared as boolean because they return whether OK was given; the value
// itself travels through argument 0.
void RegisterValueBuiltins() {
    addProc(KAV_BOOL, "VclGetInt", KavVclGetInt);
    addProc(KAV_BOOL, "VclGetDouble", KavVclGetDouble);
    addProc(KAV_BOOL, "VclGetMoney", KavVclGetMoney);
    addProc(KAV_BOOL, "VclGetString", KavVclGetString);
    addProc(KAV_BOOL, "VclGetDate", KavVclGetDate);
    addProc(KAV_BOOL, "VclGetTime", KavVclGetTime);
    addProc(KAV_BOOL, "VclGetTrue", KavVclGetTrue);
    addProc(KAV_UNDEFINED, "VclMsgBox", KavVclMsgBox);
}

// Both return an index into the array passed as argument 0, or -1.
void RegisterChoiceBuiltins() {
    addProc(KAV_INTEGER, "VclMenu", KavVclMenu);
    addProc(KAV_INTEGER, "VclChoice", KavVclChoice);
}
