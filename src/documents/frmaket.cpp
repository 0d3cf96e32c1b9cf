// The document card: containers of the form's group items, one editor and label per shown field,
// read-only rules of the edit modes, caption, status panel and the window's size.
#include "frmaket.h"

#include "admin/admin.h"
#include "cardbind.h"
#include "core/core.h"
#include "db/dataset.h"
#include "db/query.h"
#include "documents.h"
#include "forms/forms.h"
#include "frmaketutil.h"
#include "listguard.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <functional>
#include <vector>

using namespace card;

namespace {

// The object name is how fillStatusPanel later finds the edit through findChild, so it must match
// the names used there. The panel owns the edit as its Qt parent.
QLineEdit *panelEdit(QWidget *panel, const char *name, int left, int top, int width) {
    auto *e = new QLineEdit(panel);
    e->setObjectName(QLatin1String(name));
    e->setGeometry(left, top, width, 21);
    e->setReadOnly(true);
    return e;
}

// The label takes its size from its text right here, because the constructor's place step reads
// its width before the window has ever been shown.
QLabel *panelLabel(QWidget *panel, const char *name, const QString &text, int left, int top) {
    auto *l = new QLabel(text, panel);
    l->setObjectName(QLatin1String(name));
    l->move(left, top);
    l->adjustSize();
    return l;
}

} // namespace

// The constructor makes the menu, the tool bars, an empty scroll area and the status panel; the
// field controls come with BuildLayout. openedToEdit_ keeps the fact that editing was asked for,
// since BuildLayout may lower editMode_ to 0 and followEditMode must still tell the two cases
// apart.
TfrmMaket::TfrmMaket(TDoc *doc, int editMode, QWidget *parent)
    : QDialog(parent), doc_(doc), editMode_(editMode), openedToEdit_(editMode != 0) {
    setObjectName(QStringLiteral("frmMaket"));
    if (doc_)
        doc_->Card = this;
    auto *box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    buildChrome();
    box->setMenuBar(MMenu);
    box->addWidget(coolBar_);
    pn_ = new QScrollArea(this);
    pn_->setObjectName(QStringLiteral("pn"));
    pn_->setFrameShape(QFrame::NoFrame);
    box->addWidget(pn_, 1);
    panel3_ = new QWidget(this);
    panel3_->setObjectName(QStringLiteral("Panel3"));
    // Each control stands at its usual place, or further right when the text before it is
    // wider in this font, so that no label runs into the next control; the second line stands
    // below the tallest control of the first.
    int x = 0, down = 0, bottom = 0;
    // x is the first free pixel after the previous control. If "Состояние" stands at 8 and is 50
    // wide, x becomes 62 and the next edit keeps its usual 72; if the text is 70 wide, x becomes
    // 82 and the edit moves there. bottom gathers the lowest edge of both lines and is never
    // reset.
    const auto place = [&x, &down, &bottom](QWidget *w, int left, int top) {
        left = std::max(left, x);
        w->move(left, top + down);
        x = left + w->width() + 4;
        bottom = std::max(bottom, w->y() + w->height());
    };
    place(panelLabel(panel3_, "Label3", QStringLiteral("Состояние"), 0, 0), 8, 4);
    place(panelEdit(panel3_, "edStaNum", 0, 2, 55), 72, 2);
    QLineEdit *edSta = panelEdit(panel3_, "edSta", 0, 2, 225);
    edSta->setFocusPolicy(Qt::NoFocus);
    place(edSta, 128, 2);
    place(panelLabel(panel3_, "Label1", QStringLiteral("Пр-т."), 0, 0), 357, 4);
    edPrio = panelEdit(panel3_, "edPrio", 0, 2, 61);
    edPrio->setEnabled(false);
    place(edPrio, 388, 2);
    btPrio = new QToolButton(panel3_);
    btPrio->setObjectName(QStringLiteral("btPrio"));
    btPrio->setText(QStringLiteral("..."));
    btPrio->resize(23, 23);
    place(btPrio, 450, 2);
    connect(btPrio, &QToolButton::clicked, this, [this] { btPrioClick(); });
    place(panelLabel(panel3_, "Label2", QStringLiteral("Введен"), 0, 0), 476, 4);
    QLineEdit *edDat = panelEdit(panel3_, "edDat", 0, 2, 118);
    edDat->setEnabled(false);
    // The input date and time show whole in this font; what follows moves right.
    edDat->resize(std::max(edDat->width(), edDat->fontMetrics().horizontalAdvance(
                                               QStringLiteral("00.00.0000 00:00:00")) +
                                               16),
                  edDat->height());
    place(edDat, 516, 2);
    lbDC_ = new QLabel(QStringLiteral("Деб"), panel3_);
    lbDC_->setObjectName(QStringLiteral("lbDC"));
    lbDC_->adjustSize();
    place(lbDC_, 640, 8);
    lbInf_ = new QLabel(QStringLiteral("Инф."), panel3_);
    lbInf_->setObjectName(QStringLiteral("lbInf"));
    lbInf_->adjustSize();
    place(lbInf_, 664, 8);
    for (QLabel *l : {lbDC_, lbInf_}) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, Qt::magenta);
        l->setPalette(p);
    }
    // The second line starts again from the left edge, shifted down as a whole. The priority
    // button alone ends at 2 + 23 = 25, which gives down = 3, so the comment edit asked for at 23
    // stands at 26, just under it. A taller font raises bottom and pushes the line further.
    x = 0;
    down = std::max(0, bottom + 1 - 23); // 23: the top of the second line's highest control
    place(panelLabel(panel3_, "Label4", QStringLiteral("Код ошибки"), 0, 0), 8, 26);
    place(panelEdit(panel3_, "edError", 0, 25, 73), 73, 25);
    place(panelLabel(panel3_, "Label5", QStringLiteral("Комментарий"), 0, 0), 152, 26);
    place(panelEdit(panel3_, "edComment", 0, 23, 402), 232, 23);
    imFil = new QLabel(panel3_);
    imFil->setObjectName(QStringLiteral("imFil"));
    imFil->resize(17, 17);
    place(imFil, 643, 25);
    imFil->installEventFilter(this);
    // "Подписан": the document's signatures check (showSignatures).
    auto *lbSign = new QLabel(QStringLiteral("Подписан"), panel3_);
    lbSign->setObjectName(QStringLiteral("lbSign"));
    lbSign->adjustSize();
    {
        QPalette p = lbSign->palette();
        p.setColor(QPalette::WindowText, QColor(0, 128, 0));
        lbSign->setPalette(p);
    }
    place(lbSign, 664, 29);
    // Hidden until showSignatures has a verdict to show. BuildLayout and fitSignLabel both leave a
    // hidden label out of the window's width.
    lbSign->hide();
    panel3_->setFixedHeight(std::max(StatusPanelHeight, bottom + 1));
    box->addWidget(panel3_);
}

// The document may meanwhile point to another card, so its link is cleared only while it still
// names this one. The image lists were created without a parent, unlike the action lists, and have
// to be deleted by hand.
TfrmMaket::~TfrmMaket() {
    if (doc_ && doc_->Card == this) {
        doc_->Card = nullptr;
        doc_->CardEditMode = -1;
    }
    // A document taken over after a change of form goes back to the pool with the card.
    if (ownDoc_)
        ownDoc_->InUse = false;
    delete IListSys;
    delete IListUser;
}

// The actions are made first, as the menu items and tool buttons are built on them. The object
// names given here are the keys by which removeItem finds each entry, so renaming one silently
// stops its removal.
void TfrmMaket::buildChrome() {
    AListSys = new TActionList(this);
    AListUser = new TActionList(this);
    IListSys = new TImageList;
    IListUser = new TImageList;
    // Each action is added to the dialog itself, so its shortcut works even after its menu item or
    // button has been removed. The shortcut sits on this action alone: the menu items are separate
    // actions without a key, which avoids an ambiguous shortcut.
    auto action = [this](QAction *&a, const char *name, const QString &caption,
                         const QKeySequence &key, void (TfrmMaket::*handler)()) {
        a = new QAction(caption, this);
        a->setObjectName(QLatin1String(name));
        a->setToolTip(caption);
        a->setShortcut(key);
        a->setShortcutContext(Qt::WindowShortcut);
        connect(a, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
        addAction(a);
        AListSys->add(a);
    };
    action(Save, "Save", QStringLiteral("Сохранить"), QKeySequence(Qt::CTRL | Qt::Key_S),
           &TfrmMaket::btSaveClick);
    action(Print, "Print", QStringLiteral("Печать"), QKeySequence(Qt::CTRL | Qt::Key_P),
           &TfrmMaket::btPrinhClick);
    action(Next, "Next", QStringLiteral("Провести"), QKeySequence(Qt::Key_F2),
           &TfrmMaket::NextExecute);
    action(Back, "Back", QStringLiteral("Отказать"), QKeySequence(Qt::Key_F8),
           &TfrmMaket::BackExecute);
    action(Sign, "Sign", QStringLiteral("Подписи"), {}, &TfrmMaket::SignExecute);
    action(Prv, "Prv", QStringLiteral("Проводки"), {}, &TfrmMaket::PrvExecute);
    action(Visa, "Visa", QStringLiteral("Визы"), {}, &TfrmMaket::VisaExecute);
    action(Fil, "Fil", QStringLiteral("Файлы"), {}, &TfrmMaket::FilExecute);
    Next->setEnabled(false);
    Back->setEnabled(false);

    // Menu items stand for their actions under their own names.
    auto item = [this](QMenu *menu, QAction *target, const char *name) {
        // The item copies the caption and the enabled state once, because changes made before the
        // connection are not signalled again, and then follows the target's changed signal. The
        // item is the context of that connection, so deleting it in removeItem also ends the
        // following.
        auto *a = menu->addAction(target->text());
        a->setObjectName(QLatin1String(name));
        a->setEnabled(target->isEnabled());
        connect(a, &QAction::triggered, target, &QAction::trigger);
        connect(target, &QAction::changed, a, [a, target] {
            a->setEnabled(target->isEnabled());
            a->setText(target->text());
        });
    };
    MMenu = new QMenuBar(this);
    MMenu->setObjectName(QStringLiteral("MMenu"));
    mmOper = MMenu->addMenu(QStringLiteral("Операции"));
    mmOper->setObjectName(QStringLiteral("mmOper"));
    mmOper->menuAction()->setObjectName(QStringLiteral("mmOper"));
    item(mmOper, Save, "mmSave");
    item(mmOper, Print, "mmPrint");
    item(mmOper, Next, "mmFor");
    item(mmOper, Back, "mmBac");
    mmDemo = MMenu->addMenu(QStringLiteral("Просмотр"));
    mmDemo->setObjectName(QStringLiteral("mmDemo"));
    mmDemo->menuAction()->setObjectName(QStringLiteral("mmDemo"));
    item(mmDemo, Sign, "mmSign");
    item(mmDemo, Prv, "mmPrv");
    item(mmDemo, Visa, "mmVisa");
    item(mmDemo, Fil, "mmFil");

    coolBar_ = new QWidget(this);
    coolBar_->setObjectName(QStringLiteral("CoolBar"));
    auto *bands = new QHBoxLayout(coolBar_);
    bands->setContentsMargins(0, 0, 0, 0);
    ToolBar1 = new QToolBar(coolBar_);
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    auto button = [this](QToolBar *bar, QAction *a, const char *name, int width) {
        auto *b = new QToolButton(bar);
        b->setDefaultAction(a);
        b->setObjectName(QLatin1String(name));
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        b->setMinimumWidth(width);
        bar->addWidget(b);
    };
    button(ToolBar1, Save, "ToolButton1", 43);
    ToolBar1->addSeparator()->setObjectName(QStringLiteral("ToolButton2"));
    button(ToolBar1, Print, "ToolButton3", 43);
    // Separators carry names as well: removePaymentItems takes this one out as "ToolButton4" when
    // nothing is left of the viewing group.
    ToolBar1->addSeparator()->setObjectName(QStringLiteral("ToolButton4"));
    button(ToolBar1, Sign, "ToolButton7", 43);
    button(ToolBar1, Prv, "ToolButton8", 43);
    button(ToolBar1, Visa, "ToolButton9", 43);
    button(ToolBar1, Fil, "ToolButton10", 43);
    TBStep = new QToolBar(coolBar_);
    TBStep->setObjectName(QStringLiteral("TBStep"));
    button(TBStep, Back, "ToolButton5", 76);
    button(TBStep, Next, "ToolButton6", 76);
    TBStep->setVisible(false);
    ToolBar2 = new QToolBar(coolBar_);
    ToolBar2->setObjectName(QStringLiteral("ToolBar2"));
    ToolBar2->setVisible(false);
    bands->addWidget(ToolBar1);
    bands->addWidget(TBStep);
    bands->addWidget(ToolBar2);
    bands->addStretch(1);
}

void TfrmMaket::removeItem(const QString &name) {
    // actions() returns a copy of the list, so deleting an entry during the loop does not disturb
    // it. A deleted QAction leaves its menu at once, which the emptiness test in
    // removePaymentItems relies on.
    for (QMenu *menu : {mmOper, mmDemo})
        for (QAction *a : menu->actions())
            if (a->objectName() == name)
                delete a;
    // A whole menu is hidden and not deleted, because mmOper and mmDemo are still used after this
    // call.
    if (name == QLatin1String("mmDemo") || name == QLatin1String("mmOper")) {
        QMenu *menu = name == QLatin1String("mmDemo") ? mmDemo : mmOper;
        menu->menuAction()->setVisible(false);
        return;
    }
    for (QToolBar *bar : {ToolBar1, TBStep})
        for (QAction *a : bar->actions()) {
            // A button put in with addWidget has its name on the widget, while a separator has it
            // on the action, so both names are compared.
            QWidget *w = bar->widgetForAction(a);
            if (a->objectName() == name || (w && w->objectName() == name))
                bar->removeAction(a);
        }
}

// Menu entry and tool button go in pairs. The order matters: the four viewing entries are dealt
// with before mmDemo is tested for being empty. With neither a file table nor a signature table
// all four are gone and the menu follows with its separator; with a signature table and no preview
// "mmSign" stays and keeps the menu.
void TfrmMaket::removePaymentItems(bool preview) {
    if (preview || doc_->FileTable.isEmpty()) {
        removeItem(QStringLiteral("mmFil"));
        removeItem(QStringLiteral("ToolButton10"));
    }
    removeItem(QStringLiteral("mmPrv"));
    removeItem(QStringLiteral("ToolButton8"));
    if (preview || doc_->SignTable.isEmpty()) {
        removeItem(QStringLiteral("mmSign"));
        removeItem(QStringLiteral("ToolButton7"));
    }
    removeItem(QStringLiteral("mmVisa"));
    removeItem(QStringLiteral("ToolButton9"));
    if (preview || mmDemo->actions().isEmpty()) {
        removeItem(QStringLiteral("mmDemo"));
        removeItem(QStringLiteral("ToolButton4"));
    }
    removeItem(QStringLiteral("mmFor"));
    removeItem(QStringLiteral("mmBac"));
}

// A linear search that gives null for a control without a binding. setEditable depends on it, so
// BuildLayout has to put a new link into links_ before it calls setEditable for that control.
TCardLink *TfrmMaket::linkOf(const QWidget *control) const {
    for (TCardLink *l : links_)
        if (l->control() == control)
            return l;
    return nullptr;
}

// The pointer travels as void * in the "field" property that BuildLayout sets. A control without
// the property yields null. The Field belongs to the document, so the result is good only while
// the document keeps its field list.
Field *TfrmMaket::fieldOf(const QWidget *control) const {
    if (!control)
        return nullptr;
    return static_cast<Field *>(control->property("field").value<void *>());
}

// Depth-first search below the given element; the element itself is not compared. If an id occurs
// twice, the first one met in tree order wins.
TNode *TfrmMaket::FindGroupItem(TElem *tree, int id) {
    if (!tree || !tree->Children)
        return nullptr;
    for (auto &child : *tree->Children) {
        auto *node = static_cast<TNode *>(child.get());
        if (node->ID_NGROUPITEM == id)
            return node;
        if (TNode *found = FindGroupItem(node, id))
            return found;
    }
    return nullptr;
}

// Makes the widget for one group item and then goes down into its children. TYP 1 is a framed
// panel, 2 a tab page, 3, 4, 5 and 7 a titled box; with another TYP the item has no container and
// the descent ends there. slot belongs to the parent level: sibling pages share one tab widget,
// and each item hands its children a fresh slot.
void TfrmMaket::BuildGroupItem(TNode *item, QWidget *parent, QTabWidget *&slot) {
    item->CardValue1 = 0; // the chosen flag of a choice group
    item->Container = nullptr;
    auto geometry = [item](QWidget *w) {
        // Zero means "not given": with LEFT 0 and TOP 40 the widget keeps its x and moves to y 40,
        // and a zero width or height keeps the current size.
        if (item->LEFT || item->TOP)
            w->move(item->LEFT ? item->LEFT : w->x(), item->TOP ? item->TOP : w->y());
        w->resize(item->WIDTH ? item->WIDTH : w->width(),
                  item->HEIGHT ? item->HEIGHT : w->height());
    };
    if (item->TYP == 1) {
        auto *panel = new QFrame(parent);
        panel->setFrameShape(QFrame::StyledPanel);
        geometry(panel);
        item->Container = panel;
    } else if (item->TYP == 2) {
        // The first tab page of a parent creates the tab widget, and it fills the parent's
        // rectangle as it is at that moment. The parent must therefore have its size before its
        // children are built.
        if (!slot) {
            slot = new QTabWidget(parent);
            slot->setGeometry(parent->rect());
        }
        auto *scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        auto *inner = new QWidget;
        scroll->setWidget(inner);
        scroll->setWidgetResizable(false);
        // With widgetResizable off the page keeps this size whatever the tab's size is, so fields
        // at any position inside it can be reached by scrolling.
        inner->resize(2000, 2000);
        slot->addTab(scroll, item->NAME);
        item->Container = inner;
    } else if (item->TYP >= 3 && item->TYP <= 7 && item->TYP != 6) {
        auto *group = new QGroupBox(item->NAME, parent);
        geometry(group);
        item->Container = group;
    }
    // A child added to a parent that is already visible stays hidden in Qt until it is shown
    // explicitly, which matters when the layout is built again in an open card.
    if (item->Container)
        item->Container->show();
    QTabWidget *own = nullptr;
    if (item->Children && item->Container)
        for (auto &child : *item->Children)
            BuildGroupItem(static_cast<TNode *>(child.get()), item->Container, own);
}

// Builds the whole content of the card and may run again on an open one. The order is: drop the
// old area, make containers, settle the edit mode, make a control, binding and label for each
// visible field, then Tab order, status panel and menus, and at the end the window's size from
// what was laid.
void TfrmMaket::BuildLayout() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Restores the cursor on every way out of the function, including an exception thrown by a
    // query or by the building of a control.
    struct CursorBack {
        ~CursorBack() { QApplication::restoreOverrideCursor(); }
    } cursorBack;
    // The earlier layout goes with its field area (labels and bindings included).
    labels_.clear();
    // Emptied before setWidget below destroys the old controls, so that linkOf cannot compare
    // against bindings of the earlier layout.
    links_.clear();
    firstEditable_ = nullptr;
    area_ = new QWidget;
    area_->setObjectName(QStringLiteral("pnArea"));
    area_->setMouseTracking(true);
    pn_->setWidget(area_); // deletes the earlier area
    // Only the area's background takes the form's colour: the fields inside keep the base
    // colour of editable text.
    QPalette areaColors = area_->palette();
    areaColors.setColor(QPalette::Window, doc_->BackColor ? windowsColor(doc_->BackColor)
                                                          : areaColors.color(QPalette::Button));
    area_->setPalette(areaColors);
    area_->setAutoFillBackground(true);
    // A generous working size, because top-level tab widgets take the area's rectangle while being
    // built. The area is cut to the measured extent further down.
    area_->resize(4000, 4000);

    TTree *tree = doc_->Layout.get();
    if (tree) {
        QTabWidget *slot = nullptr;
        if (tree->Children)
            for (auto &child : *tree->Children)
                BuildGroupItem(static_cast<TNode *>(child.get()), area_, slot);
    }

    if (doc_->IsNew)
        setWindowTitle(doc_->Caption + QStringLiteral(" (Новый)"));
    else if (doc_->NodeId != 0 && doc_->NodePaymentId != 0)
        setWindowTitle(QStringLiteral("%1 / %2  ").arg(doc_->NodeId).arg(doc_->NodePaymentId) +
                       doc_->Caption);
    else
        setWindowTitle(doc_->Caption);

    minLeft_ = INT_MAX, minTop_ = INT_MAX, maxRight_ = 0, maxBottom_ = 0;
    // Minimums start at INT_MAX so that the first rectangle sets them. The maximums include a
    // margin of 5: a control at x 10 with width 100 gives maxRight_ 115.
    auto widen = [this](const QRect &r) {
        minLeft_ = std::min(minLeft_, r.left());
        minTop_ = std::min(minTop_, r.top());
        maxRight_ = std::max(maxRight_, r.x() + r.width() + 5);
        maxBottom_ = std::max(maxBottom_, r.y() + r.height() + 5);
    };

    // The card edits only a document that still stands in the list it was opened from, under
    // that list's right; any other it shows read-only.
    if (!editRefusal().isEmpty())
        editMode_ = 0;
    // Recorded only after the refusal check, so the document carries the mode really in force. A
    // preview is recorded as 0 while editMode_ itself keeps its value.
    doc_->CardEditMode = preview_ ? 0 : editMode_;
    const bool docReadOnly = editMode_ == 0;

    db::DataSet *ds = doc_->DataSet.get();
    // Save follows the data set's state.
    delete dsWatch_;
    // This object is the context of the three connections below. Deleting the earlier one drops
    // its connections, so building the layout again does not make SaveUpdate run several times for
    // one change.
    dsWatch_ = new QObject(this);
    if (ds) {
        connect(ds, &db::DataSet::rowChanged, dsWatch_, [this] { SaveUpdate(); });
        connect(ds, &db::DataSet::currentRowChanged, dsWatch_, [this] { SaveUpdate(); });
        connect(ds, &db::DataSet::modelReset, dsWatch_, [this] { SaveUpdate(); });
    }
    for (auto &fp : doc_->Fields) {
        Field *f = fp.get();
        // Cleared for hidden fields too, since the earlier control was destroyed with its area and
        // orderFieldsAsLaid goes by this pointer.
        f->Control = nullptr;
        if (!f->IsVisible)
            continue;
        // A calculated field is read-only in every mode. In mode 2 IsEdit decides: 0 closes the
        // field, 1 opens it, 2 asks for the right ID_SRIGHT, another value opens it. In the other
        // editing mode IsEdit is not looked at, so a field with IsEdit 0 can be filled in there
        // but not in mode 2.
        bool readOnly = docReadOnly;
        if (f->IsCalc)
            readOnly = true;
        else if (editMode_ == 2) {
            if (f->IsEdit == 0)
                readOnly = true;
            else if (f->IsEdit == 1)
                readOnly = false;
            else if (f->IsEdit == 2)
                readOnly = HasRight(f->ID_SRIGHT) == 0;
            else
                readOnly = false;
        }
        const QString column = doc_->DataFieldOf(*f);

        QWidget *container = area_;
        // A field without a group item, or whose item was not found or got no container, is laid
        // straight on the area. Left and Top of the field count from whichever container is chosen
        // here.
        TNode *item = (f->ID_NGROUPITEM && tree) ? FindGroupItem(tree, f->ID_NGROUPITEM) : nullptr;
        if (item && item->Container)
            container = item->Container;

        QWidget *control = nullptr;
        // Stays null for memos and check boxes; the code below uses it as the test for a
        // single-line edit.
        TEditTyped *edit = nullptr;
        if (f->typefield == 11 || f->typefield == 13) {
            control = new QPlainTextEdit(container);
        } else if (f->typefield == 8) {
            control = new QCheckBox(container);
        } else {
            edit = new TEditTyped(container);
            if (const QString mask = TCardLink::editMaskOf(f->Mask, f->typefield); !mask.isEmpty())
                edit->setInputMask(mask);
            // The document's lookup goes before the macro lookup. The same two tests in the same
            // order choose the click handler below, so a change here has to be made there as well,
            // or a button would appear without an action.
            if (f->Lkp && !f->Lkp->Fields.empty())
                edit->setButtonStyle(TEditTyped::bsEllipsis);
            else if (f->IsLkp && !f->lkpFile.isEmpty() && !f->lkpProc.isEmpty())
                edit->setButtonStyle(TEditTyped::bsEllipsis);
            control = edit;
        }
        control->setObjectName(f->column());
        // An unset size is skipped; Qt also reports -1 for a font sized in pixels, and such a
        // control keeps the default font.
        if (f->Font.pointSize() > 0)
            control->setFont(f->Font);
        // Painted before the read-only step, since setEditable then covers this colour with
        // ReadOnlyColor where the field is closed.
        paint(control, fieldColor(f->cColor));
        auto *link = new TCardLink(control, ds, column, f->typefield);
        links_ << link;
        f->Control = control;
        // The property does two jobs: fieldOf reads the Field from it, and orderFieldsAsLaid takes
        // its presence as the sign of a field control and does not search inside that widget.
        control->setProperty("field", QVariant::fromValue(static_cast<void *>(f)));
        control->setProperty("editable", !readOnly);
        if (readOnly) {
            setEditable(control, false);
        } else {
            // A lookup-only or reference field takes no typing; its button and Delete work.
            if (edit && (f->IsLkpOnly || f->IsRef))
                edit->setProperty("noTyping", true);
            link->setReadOnly(edit && (f->IsLkpOnly || f->IsRef));
            control->installEventFilter(this);
            if (edit) {
                if (f->Lkp && !f->Lkp->Fields.empty())
                    connect(edit, &TEditTyped::buttonClicked, this,
                            [this, edit] { FldButtonClick(edit); });
                else if (f->IsLkp && !f->lkpFile.isEmpty() && !f->lkpProc.isEmpty())
                    connect(edit, &TEditTyped::buttonClicked, this,
                            [this, edit] { MacButtonClick(edit); });
            }
        }
        if (edit) {
            edit->setMouseTracking(true);
            if (f->typefield == 1 && f->Height == 0)
                connect(edit, &QLineEdit::textChanged, this, [this, edit] { MonoStrChange(edit); });
            else if (f->typefield == 1)
                connect(edit, &QLineEdit::textChanged, this, [this, edit] { StrChange(edit); });
            else
                connect(edit, &QLineEdit::textChanged, this, [this, edit] { FieldChange(edit); });
            // Editable controls already got the filter above; a read-only edit gets it here, so
            // both kinds pass their events through the dialog.
            if (readOnly)
                edit->installEventFilter(this);
        } else if (auto *memo = qobject_cast<QPlainTextEdit *>(control)) {
            // A QPlainTextEdit receives its mouse events on the viewport, so tracking and the
            // filter are needed there in addition to the filter on the memo itself.
            memo->viewport()->setMouseTracking(true);
            memo->viewport()->installEventFilter(this);
            if (readOnly)
                memo->installEventFilter(this);
            connect(memo, &QPlainTextEdit::textChanged, this, [this, memo] { StrChange(memo); });
        }
        control->move(f->Left, f->Top);
        control->resize(f->Width ? f->Width : control->sizeHint().width(),
                        f->Height ? f->Height : control->sizeHint().height());
        control->show();
        // Controls inside a panel or group box do not widen the extent, as their coordinates count
        // from that box; the tree's own bounds are merged in later for them. A tab page is a plain
        // widget, so its fields do count, in the page's coordinates.
        const bool boxed =
            qobject_cast<QFrame *>(container) != nullptr || qobject_cast<QGroupBox *>(container);
        if (!boxed)
            widen(control->geometry());

        QLabel *label = nullptr;
        // IsTextUp 2 means no label, 0 a label to the left, another value a label above. For a
        // control at (100, 50) and a label of 60 by 13, the left label stands at (35, 54) and the
        // upper one at (100, 35).
        if (!f->TEXT.isEmpty() && f->IsTextUp != 2) {
            label = new QLabel(f->TEXT, container);
            label->setProperty("Tag", -1);
            if (doc_->Font.pointSize() > 0)
                label->setFont(doc_->Font);
            label->adjustSize();
            if (f->IsTextUp != 0)
                label->move(control->x(), control->y() - label->height() - 2);
            else
                label->move(control->x() - label->width() - 5, control->y() + 4);
            label->show();
            labels_ << label;
            if (!boxed)
                widen(label->geometry());
        }
        // In a choice group each field gets a radio button in front of it. For a field at Left 100
        // the button takes 84 to 98, and a left label moves 17 further left to make room. Radio
        // buttons with one parent exclude each other in Qt by themselves.
        if (item && item->TYP == 7) {
            if (label && f->IsTextUp == 0)
                label->move(label->x() - 17, label->y());
            auto *radio = new QRadioButton(container);
            radio->setObjectName(f->column() + QStringLiteral("_choice"));
            // Ties the button to its field's control, and also marks it as a stop for the Tab
            // order.
            radio->setProperty("choiceOf", QVariant::fromValue(static_cast<QObject *>(control)));
            radio->setGeometry(f->Left - 16, f->Top, 15, radio->sizeHint().height());
            radio->setEnabled(!readOnly);
            connect(radio, &QRadioButton::clicked, this, [this, radio] { ChoiceClick(radio); });
            radio->show();
            // CardValue1 turns 1 once the group has its choice. A new document chooses the first
            // field; a stored one the first field with text. With stored values empty, "5", "7"
            // the first is closed, the second is chosen and the third is closed. If all are empty,
            // no button is checked. Check boxes are not closed here.
            if (item->CardValue1 || (!doc_->IsNew && controlText(control).isEmpty())) {
                if (!qobject_cast<QCheckBox *>(control))
                    setEditable(control, false);
            } else {
                radio->setChecked(true);
                item->CardValue1 = 1;
            }
        }
    }

    // These calls come before the measuring below: the status panel decides whether the signature
    // label counts towards the width, and the menus and tool bars have to be filled before their
    // size hints are read.
    orderFieldsAsLaid();
    fillStatusPanel();
    btPrio->setEnabled(editMode_ != 0 && !preview_);
    pn_->show();
    Print->setEnabled(!doc_->PRNFILE.isEmpty() && !doc_->PRNPROC.isEmpty());
    LoadMenus();

    if (tree) {
        minTop_ = std::min(minTop_, tree->MinTop);
        minLeft_ = std::min(minLeft_, tree->MinLeft);
        maxBottom_ = std::max(maxBottom_, tree->Bottom);
        maxRight_ = std::max(maxRight_, tree->Right);
    }
    // Still INT_MAX when no unboxed field was laid and there is no tree; without this the sums
    // below would overflow.
    if (minLeft_ == INT_MAX)
        minLeft_ = 0;
    if (minTop_ == INT_MAX)
        minTop_ = 0;
    area_->resize(maxRight_, maxBottom_);
    const int menuHeight = MMenu->sizeHint().height();
    const int coolHeight = coolBar_->sizeHint().height();
    // Adding minTop_ repeats the upper margin at the bottom. With menu 22, tools 30, extent 300,
    // top 10 and panel 50 the height is 412, then 447 with the extra 35. A form height of 200
    // gives 265, and the lower bound further down raises it to 404.
    int height = doc_->CardHeight ? doc_->CardHeight + coolHeight
                                  : menuHeight + coolHeight + maxBottom_ + minTop_ +
                                        (doc_->IsPayment ? panel3_->height() : 0);
    height += 35;
    int width = doc_->CardWidth ? doc_->CardWidth : maxRight_ + minLeft_;
    // A size the form gives never cuts the field area off: its fields and labels show whole.
    const int frame = 2 * pn_->frameWidth() + 2;
    height = std::max(height, menuHeight + coolHeight + maxBottom_ + frame +
                                  (doc_->IsPayment ? panel3_->height() : 0));
    width = std::max(width, maxRight_ + frame);
    if (doc_->IsPayment) {
        width = std::max(width, lbInf_->x() + lbInf_->width() + 5);
        // isHidden is asked and not isVisible: before the dialog is first shown nothing in it is
        // visible, yet the label may already be meant to show.
        if (auto *lbSign = panel3_->findChild<QLabel *>(QStringLiteral("lbSign"));
            lbSign && !lbSign->isHidden())
            width = std::max(width, lbSign->x() + lbSign->width() + 5);
    }
    // The screen limit comes last and so beats the minimums above; what no longer fits is reached
    // through the scroll area.
    if (QScreen *screen = QApplication::primaryScreen()) {
        const QRect avail = screen->availableGeometry();
        height = std::min(height, avail.height());
        width = std::min(width, avail.width());
    }
    resize(width, height);
    // A dialog not yet shown gets its resize event only on showing, so the label is fitted
    // directly here.
    fitSignLabel();
    SaveUpdate();
}

// Tab goes through each container's controls in the order the layout made them: the containers
// of the form's group items first, each with what it holds, then the fields in the order of the
// form's field list. Read-only controls take no focus and are passed over. The card opens in the
// first field of the field list that takes input, wherever its container stands in the chain.
void TfrmMaket::orderFieldsAsLaid() {
    QList<QWidget *> order;
    const std::function<void(QWidget *)> walk = [&](QWidget *parent) {
        // children() lists widgets in the order they were created, which is what makes the layout
        // order the Tab order.
        for (QObject *child : parent->children()) {
            auto *w = qobject_cast<QWidget *>(child);
            if (!w)
                continue;
            if (w->property("field").isValid() || w->property("choiceOf").isValid()) {
                if (w->focusPolicy() != Qt::NoFocus && w->isEnabled())
                    order << w;
            } else {
                walk(w); // a container, or what holds one (a tab page's scroll area)
            }
        }
    };
    walk(area_);
    QWidget *previous = nullptr;
    for (QWidget *control : std::as_const(order)) {
        // Otherwise Tab would put a tab character into the text and never leave the memo.
        if (auto *memo = qobject_cast<QPlainTextEdit *>(control))
            memo->setTabChangesFocus(true);
        if (previous)
            setTabOrder(previous, control);
        previous = control;
    }
    firstEditable_ = nullptr;
    for (const auto &f : doc_->Fields)
        if (f->Control && order.contains(f->Control)) {
            firstEditable_ = f->Control;
            break;
        }
}

void TfrmMaket::showPriority() {
    // The data set's column has precedence, even when it is NULL, and a NULL shows as an empty
    // edit, not as 0. The document's own Priority serves only when the column or the data set is
    // absent.
    const QString column = QStringLiteral("PAYM8PRIORITY");
    const QVariant value = doc_->DataSet && doc_->DataSet->fieldIndex(column) >= 0
                               ? doc_->DataSet->value(column)
                               : QVariant(doc_->Priority);
    edPrio->setText(value.isNull() ? QString() : QString::number(value.toLongLong()));
}

// Only payments have this panel; for other documents it is hidden and nothing is queried. The
// edits are cleared first, so values of an earlier fill do not survive when a state, an error or a
// query is absent.
void TfrmMaket::fillStatusPanel() {
    panel3_->setVisible(doc_->IsPayment);
    if (!doc_->IsPayment)
        return;
    lbInf_->setVisible(doc_->IsInf);
    lbDC_->setVisible(doc_->IsDC);
    showPriority();
    auto *edDat = panel3_->findChild<QLineEdit *>(QStringLiteral("edDat"));
    // 30.12.1899 is day zero of OLE dates, so a value on it is a bare time: 14:05 on that day
    // shows as "14:05:00". A value at midnight shows its date alone, another value both.
    const QDateTime d = doc_->InputDate;
    if (!d.isValid())
        edDat->clear();
    else if (d.date() <= QDate(1899, 12, 30))
        edDat->setText(d.time().toString(QStringLiteral("HH:mm:ss")));
    else if (d.time() == QTime(0, 0))
        edDat->setText(d.date().toString(QStringLiteral("dd.MM.yyyy")));
    else
        edDat->setText(d.toString(QStringLiteral("dd.MM.yyyy HH:mm:ss")));
    // The result of findChild is used unchecked: the name must be one given to a panelEdit in the
    // constructor.
    auto set = [this](const char *name, const QVariant &v) {
        panel3_->findChild<QLineEdit *>(QLatin1String(name))->setText(v.toString());
    };
    for (const char *name : {"edStaNum", "edSta", "edComment", "edError"})
        set(name, QString());
    showSignatures();
    if (!doc_->Query)
        return;
    db::Query &q = *doc_->Query;
    const QString S = DM->OSMain.schema();
    if (doc_->StateId != 0) {
        q.setSql(QStringLiteral("select code, text\nfrom\n") + S +
                 QStringLiteral(".sstate\n where id_sstate= :VAR1 "));
        q.bind(QStringLiteral("VAR1"), doc_->StateId);
        q.execute();
        if (q.next()) {
            set("edStaNum", q.field(0));
            set("edSta", q.field(1));
        }
        // One query object serves all the selects here, so each result is read to its end before
        // the next text is set.
        while (q.next()) {
        }
        // Takes the document's latest history row, the one with the highest id. Without any
        // history max gives NULL, the comparison matches no row and the comment stays empty.
        q.setSql(QStringLiteral("select varlen from\n") + S +
                 QStringLiteral(".payhst\n where id_payhst = (select max(ID_PAYHST)from \n") + S +
                 QStringLiteral(".payhst\n where id_paym = :VAR1)"));
        q.bind(QStringLiteral("VAR1"), doc_->DocId);
        q.execute();
        if (q.next())
            set("edComment", q.field(0));
        while (q.next()) {
        }
    }
    if (doc_->ErrorId != 0) {
        q.setSql(QStringLiteral("select code\nfrom\n") + S +
                 QStringLiteral(".serror\n where id_serror= :VAR1 "));
        q.bind(QStringLiteral("VAR1"), doc_->ErrorId);
        q.execute();
        if (q.next())
            set("edError", q.field(0));
        while (q.next()) {
        }
    }
}

// The label is hidden first, so each early return leaves no verdict of an earlier check on the
// card.
void TfrmMaket::showSignatures() {
    auto *lbSign = panel3_->findChild<QLabel *>(QStringLiteral("lbSign"));
    lbSign->hide();
    lbSign->setToolTip(QString());
    if (!doc_->KeepsSignatures || doc_->SignTable.isEmpty() || doc_->IsNew || doc_->DocId == 0)
        return;
    // The signatures of the stored document at the version the card shows, checked as the
    // signatures' "Проверить" checks them; opening a card asks for no key.
    SignCheck check;
    // A check that throws must not keep the card from opening: it becomes an unjudged verdict with
    // the error's text as the hint.
    try {
        const SignInWithheld noKeyAsked;
        check = CheckDocumentSignatures(doc_->FormId, doc_->DocId, doc_->Version, 0);
    } catch (const std::exception &e) {
        check = {SignVerdict::Unjudged, ExceptionText(e), ExceptionText(e), false};
    }
    if (check.verdict == SignVerdict::Fails && check.missing)
        return; // not signed
    // Only an unjudged result is replaced, so a verdict the check did reach stands as it is.
    if (check.verdict == SignVerdict::Unjudged && signaturesVoided_)
        check = {SignVerdict::Fails,
                 QStringLiteral("Документ изменен после подписи: подпись не соответствует его "
                                "данным"),
                 {},
                 false};
    QColor color(0, 128, 0);
    QString text = QStringLiteral("Подписан");
    if (check.verdict == SignVerdict::Fails) {
        color = QColor(192, 0, 0);
        text = QStringLiteral("Подпись неверна");
    } else if (!check.ok()) {
        color = QColor(160, 96, 0);
        text = QStringLiteral("Подпись не проверена");
    }
    QPalette p = lbSign->palette();
    p.setColor(QPalette::WindowText, color);
    lbSign->setPalette(p);
    lbSign->setText(text);
    // The full wording is kept apart from the label's text, which fitSignLabel may shorten; it is
    // restored from here at each fitting.
    lbSign->setProperty("verdict", text);
    lbSign->setToolTip(check.text);
    lbSign->adjustSize();
    lbSign->show();
    fitSignLabel();
}

void TfrmMaket::resizeEvent(QResizeEvent *e) {
    QDialog::resizeEvent(e);
    fitSignLabel();
}

// The verdict reads whole: the window widens for it as far as its screen has room, measured in
// the font the label paints with now (a shown window's may differ from the one it was built in).
// Wider than that it is cut with an ellipsis at the window's edge; its whole text stays in the
// label's hint together with the reason. A window system sizes a shown window later than it is
// asked: the verdict is fitted again as the new size arrives.
void TfrmMaket::fitSignLabel() {
    auto *lbSign = panel3_->findChild<QLabel *>(QStringLiteral("lbSign"));
    if (!lbSign || lbSign->isHidden())
        return;
    const QString verdict = lbSign->property("verdict").toString();
    if (verdict.isEmpty())
        return;
    const int left = panel3_->mapTo(this, lbSign->pos()).x();
    // The whole text is put back before measuring, so a verdict cut earlier becomes complete again
    // once the window is wide enough.
    lbSign->setText(verdict);
    lbSign->adjustSize();
    if (const int needed = left + lbSign->width() + 5;
        width() < needed && !(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) {
        int most = needed;
        if (const QScreen *on = screen()) {
            const int frame = isVisible() ? frameGeometry().width() - geometry().width() : 0;
            most = on->availableGeometry().width() - frame;
        }
        // This resize can call the function again through resizeEvent. It comes to rest: from 700
        // with 800 needed the second pass finds nothing lacking, and with only 780 available it
        // finds the width already at the limit and goes on to cut the text.
        if (const int to = std::min(needed, most); to > width())
            resize(to, height());
    }
    const int room = std::max(0, width() - left - 5);
    if (lbSign->width() > room) {
        lbSign->setText(lbSign->fontMetrics().elidedText(verdict, Qt::ElideRight, room));
        lbSign->adjustSize();
        // In a very narrow space even the ellipsis is too wide, and the label is then simply
        // clipped to the room.
        if (lbSign->width() > room)
            lbSign->resize(room, lbSign->height());
    }
    // A shortened verdict is put in front of the reason in the hint. The startsWith test keeps it
    // from being added again at each further resize.
    if (lbSign->text() != verdict && !lbSign->toolTip().startsWith(verdict))
        lbSign->setToolTip(verdict + (lbSign->toolTip().isEmpty()
                                          ? QString()
                                          : QStringLiteral(": ") + lbSign->toolTip()));
}

// Loads the items of each form in the chain, then those of the list the document belongs to. The
// flag is true only for the first form's call.
void TfrmMaket::LoadMenus() {
    bool first = true;
    const MenuHandler handler = [this](QAction *a) { UserMenuExecute(a); };
    for (int formId : doc_->ChainFormIds) {
        LoadMenu(MMenu, AListUser, first, handler, 0, formId, 2, ToolBar2, IListSys, IListUser);
        first = false;
    }
    listItems_.clear();
    if (doc_->MenuItemId != 0) {
        // The count before loading marks where the list's own items begin: what stands after it in
        // AListUser is collected in listItems_, which followEditMode switches on and off.
        const int before = AListUser->count();
        LoadMenu(MMenu, AListUser, false, handler, doc_->MenuItemId, 0, 4, ToolBar2, IListSys,
                 IListUser);
        for (QAction *a : AListUser->actions().mid(before))
            listItems_ << a;
    }
    followEditMode();
}

// A card opened in mode 2 and refused by its list has editMode_ 0 and its list items go off; a
// card opened in mode 0 from the start keeps them. The state is set both ways, so a later call can
// enable them again.
void TfrmMaket::followEditMode() {
    // The items of an editing list's card act on its documents as that list edits them: a card
    // of such a list that shows its document read-only offers none of them.
    const bool off = openedToEdit_ && editMode_ == 0 && !preview_;
    for (QAction *a : std::as_const(listItems_))
        if (a)
            a->setEnabled(!off);
}

// Keeps the "editable" property, the lookup button, the binding, focus and mouse handling in
// agreement; change them through here and not singly. Only closing paints the control, opening
// leaves its colour as it is.
void TfrmMaket::setEditable(QWidget *control, bool on) {
    control->setProperty("editable", on);
    if (auto *e = qobject_cast<TEditTyped *>(control); e && e->button())
        e->button()->setEnabled(on);
    if (TCardLink *link = linkOf(control)) {
        Field *f = fieldOf(control);
        // Opening a lookup-only or reference edit does not allow typing: its binding stays
        // read-only while its button is enabled.
        link->setReadOnly(!on ||
                          (f && qobject_cast<QLineEdit *>(control) && (f->IsLkpOnly || f->IsRef)));
    }
    // QCheckBox has no read-only state, so a closed one ignores the mouse and, by the focus policy
    // below, cannot be reached by the keyboard.
    if (auto *c = qobject_cast<QCheckBox *>(control))
        c->setAttribute(Qt::WA_TransparentForMouseEvents, !on);
    control->setFocusPolicy(on ? Qt::StrongFocus : Qt::NoFocus);
    if (!on)
        paint(control, ReadOnlyColor);
}

// Needs the card's mode and the control's own flag together. A control on which BuildLayout set no
// property counts as not writable.
bool TfrmMaket::fieldWritable(const QWidget *control) const {
    return editMode_ != 0 && !preview_ && control && control->property("editable").toBool();
}

// An empty string means no objection. It is also returned for a card that is not editing, since
// there is nothing to refuse. BuildLayout turns any other answer into read-only mode.
QString TfrmMaket::editRefusal() const {
    if (editMode_ == 0 || preview_)
        return {};
    // A new document is judged here without asking the list: in mode 1 it needs the right
    // EditRightId, in another editing mode there is no objection.
    if (doc_->IsNew)
        return editMode_ == 1 && !HasRight(doc_->EditRightId)
                   ? QStringLiteral("у пользователя нет права на ввод документа")
                   : QString();
    try {
        return DocumentEditRefusal(DM->OSMain, *doc_, editMode_);
    } catch (const std::exception &e) {
        // A document whose list cannot be asked is not edited.
        const QString text = ExceptionText(e);
        LogMessage(QStringLiteral("Проверка списка документа ИД ") + QString::number(doc_->DocId) +
                   QStringLiteral(": ") + text);
        return text;
    }
}
