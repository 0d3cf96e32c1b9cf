// Screens that macros build at run time: the screen TfrmKavScr, the registry of the handles of
// issued controls, and the sixteen built-ins ScrCreate ... ScrSetColor.
#include "macro.h"
#include "vclkav.h"

#include "core/core.h"
#include "db/unitrule.h"
#include "forms/forms.h"

#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <map>
#include <optional>

using namespace vclkav;

namespace {

// The handle is also kept on the object itself, so handleOf needs no search of the registry.
constexpr const char *HandleProperty = "kavHandle";
constexpr const char *TagProperty = "kavTag";
// What ScrGetText answers on failure, so that a macro can tell it from an empty text.
const QByteArray Undefined("<Undefined>");

// The result of the modal screen being shown.
int ScreenResult = 0;

// ---------------------------------------------------------------------------------------
// Handles: issued from 1 upward for every screen and control; a destroyed object's handle
// names nothing any more.

std::map<int, QPointer<QObject>> &issued() {
    // The QPointer turns null when its object is destroyed, also when that happens through the
    // parent, so deleting a screen voids the handles of its controls without touching the map.
    static std::map<int, QPointer<QObject>> handles;
    return handles;
}

int issue(QObject *o) {
    static int next = 0;
    // Entries of destroyed objects are swept out here, at the next issue. Their numbers are not
    // given out again: after 1, 2 and 3, with 2 deleted, the next handle is 4.
    for (auto it = issued().begin(); it != issued().end();)
        it = it->second ? std::next(it) : issued().erase(it);
    const int handle = ++next;
    issued()[handle] = o;
    o->setProperty(HandleProperty, handle);
    return handle;
}

// Null both for a number never issued and for an object already destroyed; callers need not tell
// the two apart.
QObject *lookup(int handle) {
    auto it = issued().find(handle);
    return it == issued().end() ? nullptr : it->second.data();
}

// 0 for null or for an object without a handle; issue() starts at 1, so 0 never names anything.
int handleOf(const QObject *o) {
    return o ? o->property(HandleProperty).toInt() : 0;
}

// ---------------------------------------------------------------------------------------
// The screen.

class TfrmKavScr : public QDialog {
public:
    // The screen acts for what the macro that builds it acts for (a window's right, a menu item's,
    // the background processing): its handlers run later, in its own loop or after the macro.
    TfrmKavScr() : QDialog(nullptr), madeFor_(db::currentActing()) {
        // The right is taken over now, because the later scopes name the screen itself
        // (ActingAsMade) and not the object it was made for.
        if (madeFor_.object)
            SetActingRight(this, ActingRightOf(madeFor_.object));
        setObjectName(QStringLiteral("frmKavScr"));
        // CustomizeWindowHint turns off the default decorations, so just the listed ones appear: a
        // title, a system menu and a close button, without minimise or maximise.
        setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                       Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
        QFont f(QStringLiteral("Sans Serif"));
        f.setPointSize(8);
        setFont(f);
    }

    // A modal screen needs only the procedure name, while a modeless one needs the module too and
    // otherwise calls nothing.
    QByteArray HandlerProc;
    QByteArray HandlerModule;
    // Set to 1 by ScrShowModal and to 0 by ScrShow; it decides how handlers are run and whether
    // button tags end the screen.
    int Modal = 0;

    // On a modal screen a button with a non-zero tag ends the dialog without calling the handler:
    // tag 2 makes ScrShowModal return 2. With tag 0, or on a modeless screen, the click goes to
    // the handler.
    void ButtonClick(QPushButton *button) {
        if (Modal) {
            const int tag = button->property(TagProperty).toInt();
            if (tag != 0) {
                // The result must be stored before done(), since ScrShowModal reads ScreenResult
                // once exec() returns and ignores the dialog's own code.
                ScreenResult = tag;
                done(1);
                return;
            }
        }
        runHandler(1, handleOf(button));
    }
    // The handler's first argument tells the event: 1 a button click, 2 an edit left, 3 the button
    // of an edit, 4 the closing of a modeless screen. The second is the handle of the control or
    // screen concerned.
    void EdBtClick(TEditTyped *edit) { runHandler(3, handleOf(edit)); }
    void EditExit(TEditTyped *edit) { runHandler(2, handleOf(edit)); }

protected:
    void keyPressEvent(QKeyEvent *e) override {
        // QDialog would answer Escape with reject(), which sends no close event; close() makes a
        // modeless screen report event 4 here as well.
        if (e->key() == Qt::Key_Escape) {
            close();
            return;
        }
        QDialog::keyPressEvent(e);
    }
    void closeEvent(QCloseEvent *e) override {
        QDialog::closeEvent(e);
        if (!Modal && !HandlerProc.isEmpty() && !HandlerModule.isEmpty())
            runModuleHandler(4, handleOf(this));
    }

private:
    // A handler's units are begun for what the screen acts for: its moves of documents ask that
    // right. A screen built for nobody opens no scope.
    struct ActingAsMade {
        explicit ActingAsMade(TfrmKavScr *screen) {
            // Background work is tested first and wins over an object. The scope stays open as
            // long as this struct lives, that is, for the whole handler call.
            if (screen->madeFor_.background)
                acting.emplace(db::ActingFor::Background{});
            else if (screen->madeFor_.object)
                acting.emplace(screen);
        }
        std::optional<db::ActingFor> acting;
    };

    // On a modal screen the procedure runs in the instance that showed it, and a non-zero
    // integer answer ends the dialog; otherwise it runs from its module through the cache.
    void runHandler(int32_t event, int32_t handle) {
        const ActingAsMade acting(this);
        if (!Modal) {
            if (!HandlerProc.isEmpty() && !HandlerModule.isEmpty())
                runModuleHandler(event, handle);
            return;
        }
        // A modal screen that is not showing (its dialog ended, or not begun) answers nothing:
        // a late focus change of its hidden edit would run the handler into another screen's
        // dialog and its answer would end that one.
        if (HandlerProc.isEmpty() || !isVisible())
            return;
        // The handler may delete this very screen through ScrDelete, so the members are touched
        // afterwards only if it still exists.
        QPointer<TfrmKavScr> self(this);
        if (!kav().RunMacroName(HandlerProc.constData(), KAV_INTEGER, &event, KAV_INTEGER, &handle,
                                KAV_ARGS_END))
            return;
        const KavValue *answer = kav().RunResult();
        // An answer of 5 closes the dialog and makes ScrShowModal return 5; an answer of 0 or of
        // another type leaves it open.
        if (self && answer && answer->type == KAV_INTEGER && answer->u.i != 0) {
            ScreenResult = answer->u.i;
            done(1);
        }
    }

    void runModuleHandler(int32_t event, int32_t handle) {
        if (!KavCache)
            return;
        // closeEvent comes here without passing through runHandler, so the scope has to be opened
        // here too.
        const ActingAsMade acting(this);
        tagUserParm args;
        args.SetCount(2);
        args.SetValue(0, KAV_INTEGER, &event);
        args.SetValue(1, KAV_INTEGER, &handle);
        KavCache->RunProcedure(scriptToText(HandlerModule), scriptToText(HandlerProc), &args);
    }

    const db::Acting madeFor_;
};

// Resizes a scroll box's content to hold every control placed in it.
void growContent(QWidget *content) {
    // The union starts at the origin, so the content always reaches from its top left corner.
    // QRect::right() is the last pixel inside, hence the + 1: a label at left 10 and 50 wide has
    // right 59 and needs a width of 60.
    QRect r(0, 0, 1, 1);
    for (const QWidget *w : content->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
        r |= w->geometry();
    content->resize(r.right() + 1, r.bottom() + 1);
}

// Keeps a client-aligned scroll box the size of its parent.
class FillParent : public QObject {
public:
    // Owned by the child, so the filter disappears together with the scroll box. The first
    // geometry is set by hand because no resize event may come before the box is shown.
    FillParent(QWidget *child, QWidget *parent) : QObject(child), child_(child) {
        parent->installEventFilter(this);
        child->setGeometry(parent->rect());
    }
    bool eventFilter(QObject *o, QEvent *e) override {
        if (e->type() == QEvent::Resize)
            child_->setGeometry(static_cast<QWidget *>(o)->rect());
        // The event is only observed; the parent must still handle its own resize.
        return false;
    }

private:
    QWidget *child_;
};

// ---------------------------------------------------------------------------------------
// Arguments.

bool argsAre(std::initializer_list<int> types, int minimum) {
    // Checks the types of the first minimum arguments only. Further ones are optional, and the
    // callers test them on their own, as ScrAddButton does with argument 7.
    const int n = argCount();
    if (n < minimum)
        return false;
    int i = 0;
    for (int type : types) {
        if (i >= minimum)
            break;
        if (!isType(i, type))
            return false;
        ++i;
    }
    return true;
}

// Null for a non-integer argument, a dead handle or a control of another class, which the
// built-ins turn into their failure answer.
template <class T> T *control(int i) {
    return isInteger(i) ? qobject_cast<T *>(lookup(intOf(i))) : nullptr;
}

// TfrmKavScr has no Q_OBJECT macro, so qobject_cast cannot recognise it and dynamic_cast is
// needed.
TfrmKavScr *screen(int i) {
    return isInteger(i) ? dynamic_cast<TfrmKavScr *>(lookup(intOf(i))) : nullptr;
}

// The widget that receives new controls of a parent handle: a screen, a tab page or the
// content of a scroll box.
QWidget *container(int i) {
    QObject *o = isInteger(i) ? lookup(intOf(i)) : nullptr;
    if (auto *box = qobject_cast<QScrollArea *>(o))
        return box->widget();
    // A tab control takes no controls directly; they go on one of its pages. Labels, buttons and
    // edits are refused as parents by the last test.
    if (qobject_cast<QTabWidget *>(o))
        return nullptr;
    auto *w = qobject_cast<QWidget *>(o);
    return w && (dynamic_cast<TfrmKavScr *>(w) || w->property("kavTabPage").toBool()) ? w : nullptr;
}

// The screen whose handlers a control calls: argument i when given, else the parent itself.
TfrmKavScr *handlingScreen(int i, int parent) {
    // Without argument i the parent must itself be a screen. For a control on a tab page or in a
    // scroll box the result is then null and its events call nothing, so the macro has to pass the
    // screen's handle.
    if (isInteger(i))
        return screen(i);
    return screen(parent);
}

// Takes top before left, the order of the script arguments, while move() wants x first. A child
// added to a parent already on screen stays hidden until show(), and the content can grow only
// once the control has its final size and place.
void place(QWidget *w, QWidget *parent, int top, int left) {
    w->move(left, top);
    w->show();
    if (parent->objectName() == QLatin1String("kavScrollContent"))
        growContent(parent);
}

// Runs a change of a control; an exception goes to the error box and answers false.
template <class F> bool guarded(F change) {
    // Only exceptions derived from std::exception are caught; others pass on to the caller.
    try {
        change();
        return true;
    } catch (const std::exception &e) {
        MessageOrLog(QString::fromUtf8(e.what()), QStringLiteral("Ошибка"), MbIconError);
        return false;
    }
}

void processEvents() {
    // Under an application object without widgets there is nothing to refresh, so no events are
    // run.
    if (qobject_cast<QApplication *>(QCoreApplication::instance()))
        QCoreApplication::processEvents();
}

QColor windowsColour(int bgr) {
    // Red lies in the lowest byte, the reverse of the usual RGB order: 0x0000FF is red and
    // 0xFF8000 gives red 0, green 128, blue 255.
    return QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
}

void colourEdit(TEditTyped *ed, bool grey) {
    QPalette p = ed->palette();
    p.setColor(QPalette::Base,
               grey ? QColor(0xC0, 0xC0, 0xC0) : QApplication::palette().color(QPalette::Base));
    ed->setPalette(p);
}

// ---------------------------------------------------------------------------------------
// Built-ins.

void KavScrCreate() {
    // The arguments are top, left, height, width, title, handler procedure and handler module.
    // Height and width must be integers; a title that is not a string is replaced by the default
    // one.
    if (argCount() < 4 || !isInteger(2) || !isInteger(3)) {
        returnInt(-1);
        return;
    }
    // The screen has no parent and is not deleted on close: closing only hides it, and the macro
    // can show it again until ScrDelete destroys it.
    auto *form = new TfrmKavScr;
    form->resize(intOf(3), intOf(2));
    form->setWindowTitle(isString(4) ? scriptToText(bytesOf(4))
                                     : QStringLiteral("Экран макроса KAV"));
    form->HandlerProc = isString(5) ? bytesOf(5) : QByteArray();
    form->HandlerModule = isString(6) ? bytesOf(6) : QByteArray();
    // A top or left of 0 means no position, so both must be non-zero; otherwise the screen is
    // centred, which relies on the resize above.
    if (isInteger(0) && isInteger(1) && intOf(0) != 0 && intOf(1) != 0) {
        form->move(intOf(1), intOf(0));
    } else if (const QScreen *s = QGuiApplication::primaryScreen()) {
        form->move(s->availableGeometry().center() - form->rect().center());
    }
    returnInt(issue(form));
}

void KavScrDelete() {
    if (QObject *o = isInteger(0) ? lookup(intOf(0)) : nullptr) {
        // Only these classes can be deleted by handle; a tab page matches none of them and goes
        // with its tab control. Deleting a screen takes all its controls with it.
        if (dynamic_cast<TfrmKavScr *>(o) || qobject_cast<QLabel *>(o) ||
            qobject_cast<QPushButton *>(o) || qobject_cast<TEditTyped *>(o) ||
            qobject_cast<QScrollArea *>(o) || qobject_cast<QTabWidget *>(o))
            delete o;
    }
    returnInt(-1);
}

void KavScrShowModal() {
    TfrmKavScr *form = isInteger(0) && intOf(0) != 0 ? screen(0) : nullptr;
    if (!form || !windowsAllowed("ScrShowModal")) {
        returnInt(-1);
        return;
    }
    // Cleared first, so that a screen closed by Escape or its title button, with no tag or answer,
    // returns 0.
    ScreenResult = 0;
    form->Modal = 1;
    // a screen shown without waiting becomes modal only when it is shown anew
    form->hide();
    const bool shown = guarded([&] { form->exec(); });
    returnInt(shown ? ScreenResult : -1);
}

void KavScrShow() {
    TfrmKavScr *form = isInteger(0) && intOf(0) != 0 ? screen(0) : nullptr;
    if (!form || !windowsAllowed("ScrShow")) {
        returnInt(-1);
        return;
    }
    form->Modal = 0;
    const bool shown = guarded([&] {
        // show() returns at once; running the pending events lets the screen be drawn while the
        // macro goes on.
        form->show();
        processEvents();
    });
    returnInt(shown ? 0 : -1);
}

void KavScrHide() {
    auto *w = isInteger(0) && intOf(0) != 0 ? control<QWidget>(0) : nullptr;
    returnInt(w && guarded([&] { w->hide(); }) ? 0 : -1);
}

void KavScrEnable() {
    auto *w = argCount() == 2 && isType(1, KAV_BOOL) ? control<QWidget>(0) : nullptr;
    const bool ok = w && guarded([&] {
                        const bool on = arg(1)->u.b != 0;
                        w->setEnabled(on);
                        // An edit also changes its background, grey when disabled, and gets the
                        // application's base colour back when enabled.
                        if (auto *ed = qobject_cast<TEditTyped *>(w))
                            colourEdit(ed, !on);
                        processEvents();
                    });
    returnInt(ok ? 0 : -1);
}

void KavScrReadOnly() {
    auto *ed = argCount() == 2 && isType(1, KAV_BOOL) ? control<TEditTyped>(0) : nullptr;
    const bool ok = ed && guarded([&] {
                        const bool on = arg(1)->u.b != 0;
                        ed->setReadOnly(on);
                        colourEdit(ed, on);
                        processEvents();
                    });
    returnInt(ok ? 0 : -1);
}

void KavScrAddLabel() {
    QWidget *parent =
        argCount() == 4 && argsAre({KAV_INTEGER, KAV_INTEGER, KAV_INTEGER, KAV_STRING}, 4)
            ? container(0)
            : nullptr;
    if (!parent) {
        returnInt(-1);
        return;
    }
    auto *label = new QLabel(scriptToText(bytesOf(3)), parent);
    label->setObjectName(QStringLiteral("kavLabel"));
    // The size must fit the text before place(), which may measure the label to grow a scroll box.
    label->adjustSize();
    place(label, parent, intOf(1), intOf(2));
    returnInt(issue(label));
}

void KavScrAddButton() {
    const bool valid = argsAre(
        {KAV_INTEGER, KAV_INTEGER, KAV_INTEGER, KAV_INTEGER, KAV_INTEGER, KAV_STRING, KAV_INTEGER},
        7);
    QWidget *parent = valid ? container(0) : nullptr;
    if (!parent) {
        returnInt(-1);
        return;
    }
    auto *button = new QPushButton(scriptToText(bytesOf(5)), parent);
    button->setObjectName(QStringLiteral("kavButton"));
    // Argument 3 is the height and 4 the width; each falls back on its own when 0, giving 75 by 25
    // if both are.
    button->resize(intOf(4) != 0 ? intOf(4) : 75, intOf(3) != 0 ? intOf(3) : 25);
    button->setProperty(TagProperty, intOf(6));
    // The handling screen can be another one than the screen holding the button and may be
    // destroyed first; the QPointer then turns the click into nothing.
    QPointer<TfrmKavScr> handler(handlingScreen(7, 0));
    QObject::connect(button, &QPushButton::clicked, button, [handler, button] {
        if (handler)
            handler->ButtonClick(button);
    });
    place(button, parent, intOf(1), intOf(2));
    returnInt(issue(button));
}

void KavScrAddEdit() {
    const bool valid = argsAre(
        {KAV_INTEGER, KAV_INTEGER, KAV_INTEGER, KAV_INTEGER, KAV_INTEGER, KAV_STRING, KAV_INTEGER},
        7);
    QWidget *parent = valid ? container(0) : nullptr;
    if (!parent) {
        returnInt(-1);
        return;
    }
    auto *ed = new TEditTyped(parent);
    ed->setObjectName(QStringLiteral("kavEdit"));
    // A height or width of 0 keeps the edit's own size in that direction.
    if (intOf(3) != 0)
        ed->resize(ed->width(), intOf(3));
    if (intOf(4) != 0)
        ed->resize(intOf(4), ed->height());
    // Types 2 and 3 both give an integer edit, and a number outside 1 to 6 leaves the type the
    // edit was created with. Only type 1 reads the maximum length in argument 9.
    switch (intOf(6)) {
    case 1:
        ed->setTypeValue(TEditTyped::teString);
        ed->setAlignment(Qt::AlignLeft);
        ed->setSelectionHint(true);
        if (isInteger(9))
            ed->setMaxLength(intOf(9));
        break;
    case 2:
    case 3:
        ed->setTypeValue(TEditTyped::teInteger);
        break;
    case 4:
        ed->setTypeValue(TEditTyped::teNumber);
        break;
    case 5:
        ed->setTypeValue(TEditTyped::teDate);
        break;
    case 6:
        ed->setTypeValue(TEditTyped::teTime);
        break;
    default:
        break;
    }
    QPointer<TfrmKavScr> handler(handlingScreen(7, 0));
    // The edit gets its button, and event 3 can occur, only when argument 8 is a non-zero integer.
    if (isInteger(8) && intOf(8) != 0) {
        ed->setButtonStyle(intOf(8));
        QObject::connect(ed, &TEditTyped::buttonClicked, ed, [handler, ed] {
            if (handler)
                handler->EdBtClick(ed);
        });
    }
    ed->setText(scriptToText(bytesOf(5)));
    QObject::connect(ed, &TEditTyped::exited, ed, [handler, ed] {
        if (handler)
            handler->EditExit(ed);
    });
    place(ed, parent, intOf(1), intOf(2));
    returnInt(issue(ed));
}

// The parent of a box of exactly five integer arguments: parent, top, left, height, width.
QWidget *boxParent() {
    return argCount() == 5 &&
                   argsAre({KAV_INTEGER, KAV_INTEGER, KAV_INTEGER, KAV_INTEGER, KAV_INTEGER}, 5)
               ? container(0)
               : nullptr;
}

void KavScrAddScroll() {
    QWidget *parent = boxParent();
    if (!parent) {
        returnInt(-1);
        return;
    }
    auto *box = new QScrollArea(parent);
    box->setObjectName(QStringLiteral("kavScroll"));
    auto *content = new QWidget;
    // growContent is called only for parents with this object name, so place() and the code below
    // depend on it.
    content->setObjectName(QStringLiteral("kavScrollContent"));
    box->setWidget(content);
    // The scroll area must leave the content's size alone, because growContent sets it and the
    // scroll bars follow from it.
    box->setWidgetResizable(false);
    // Only when both height and width are given does the box get a fixed place; if either is 0,
    // top and left are ignored and it fills its parent and follows its resizes.
    if (intOf(3) != 0 && intOf(4) != 0) {
        box->setGeometry(intOf(2), intOf(1), intOf(4), intOf(3));
    } else {
        new FillParent(box, parent);
    }
    box->show();
    if (parent->objectName() == QLatin1String("kavScrollContent"))
        growContent(parent);
    returnInt(issue(box));
}

void KavScrAddTabCtr() {
    QWidget *parent = boxParent();
    if (!parent) {
        returnInt(-1);
        return;
    }
    auto *tabs = new QTabWidget(parent);
    tabs->setObjectName(QStringLiteral("kavTabs"));
    tabs->resize(intOf(4), intOf(3));
    place(tabs, parent, intOf(1), intOf(2));
    returnInt(issue(tabs));
}

void KavScrAddTabShit() {
    auto *tabs = argCount() == 2 && isString(1) ? control<QTabWidget>(0) : nullptr;
    if (!tabs) {
        returnInt(-1);
        return;
    }
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("kavTabPage"));
    // The page is a plain QWidget, so this property is what lets container(), ScrSetText and
    // ScrGetText know it as a tab page.
    page->setProperty("kavTabPage", true);
    tabs->addTab(page, scriptToText(bytesOf(1)));
    returnInt(issue(page));
}

// The tab widget a page lies in, or none.
QTabWidget *tabsOf(QWidget *page) {
    // QTabWidget keeps its pages in an inner stacked widget, so the direct parent is not the tab
    // control and the search has to climb.
    for (QWidget *p = page->parentWidget(); p; p = p->parentWidget())
        if (auto *tabs = qobject_cast<QTabWidget *>(p))
            return tabs;
    return nullptr;
}

void KavScrSetText() {
    auto *w = argCount() == 2 && isString(1) ? control<QWidget>(0) : nullptr;
    const bool ok = w && guarded([&] {
                        const QString text = scriptToText(bytesOf(1));
                        if (auto *label = qobject_cast<QLabel *>(w)) {
                            label->setText(text);
                            label->adjustSize();
                        } else if (auto *button = qobject_cast<QPushButton *>(w)) {
                            button->setText(text);
                        } else if (auto *ed = qobject_cast<TEditTyped *>(w)) {
                            ed->setText(text);
                        } else if (w->property("kavTabPage").toBool()) {
                            // The caption of a page belongs to its tab control, not to the page,
                            // and is reached by the page's index.
                            if (QTabWidget *tabs = tabsOf(w))
                                tabs->setTabText(tabs->indexOf(w), text);
                        } else {
                            w->setWindowTitle(text);
                        }
                        // Painted at once, so that a text changed in a long-running macro shows
                        // without waiting for the event loop.
                        w->repaint();
                    });
    returnInt(ok ? 0 : -1);
}

void KavScrGetText() {
    auto *w = argCount() == 1 ? control<QWidget>(0) : nullptr;
    QString text;
    const bool ok = w && guarded([&] {
                        if (auto *label = qobject_cast<QLabel *>(w))
                            text = label->text();
                        else if (auto *button = qobject_cast<QPushButton *>(w))
                            text = button->text();
                        else if (auto *ed = qobject_cast<TEditTyped *>(w))
                            text = ed->text();
                        else if (w->property("kavTabPage").toBool())
                            text =
                                tabsOf(w) ? tabsOf(w)->tabText(tabsOf(w)->indexOf(w)) : QString();
                        else
                            text = w->windowTitle();
                    });
    returnString(ok ? textToScript(text) : Undefined);
}

void KavScrSetColor() {
    auto *w = argCount() == 2 && isInteger(1) ? control<QWidget>(0) : nullptr;
    const bool ok =
        w && guarded([&] {
            QPalette p = w->palette();
            const QColor c = windowsColour(intOf(1));
            // Labels, edits and buttons draw their text with different palette roles, so all three
            // are set; the background stays as it is.
            for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
                p.setColor(role, c);
            w->setPalette(p);
        });
    returnInt(ok ? 0 : -1);
}

} // namespace

// Binds the names macros call to the functions above. Only a result type and a name are given
// here, so each function checks its own arguments.
void RegisterScreenBuiltins() {
    addProc(KAV_INTEGER, "ScrReadOnly", KavScrReadOnly);
    addProc(KAV_INTEGER, "ScrCreate", KavScrCreate);
    addProc(KAV_INTEGER, "ScrDelete", KavScrDelete);
    addProc(KAV_INTEGER, "ScrShowModal", KavScrShowModal);
    addProc(KAV_INTEGER, "ScrShow", KavScrShow);
    addProc(KAV_INTEGER, "ScrHide", KavScrHide);
    addProc(KAV_INTEGER, "ScrEnable", KavScrEnable);
    addProc(KAV_INTEGER, "ScrAddLabel", KavScrAddLabel);
    addProc(KAV_INTEGER, "ScrAddButton", KavScrAddButton);
    addProc(KAV_INTEGER, "ScrAddEdit", KavScrAddEdit);
    addProc(KAV_INTEGER, "ScrAddScroll", KavScrAddScroll);
    addProc(KAV_INTEGER, "ScrAddTabCtr", KavScrAddTabCtr);
    addProc(KAV_INTEGER, "ScrAddTabShit", KavScrAddTabShit);
    addProc(KAV_INTEGER, "ScrSetText", KavScrSetText);
    addProc(KAV_STRING, "ScrGetText", KavScrGetText);
    addProc(KAV_STRING, "ScrSetColor", KavScrSetColor);
}
