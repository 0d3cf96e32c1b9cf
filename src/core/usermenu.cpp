// The data module's menu and tool-bar builder over the menu cursor of QVT_FORM and NMKEY.
#include "usermenu.h"

#include "apperror.h"
#include "datamodule.h"
#include "db/packages.h"
#include "db/query.h"

#include <QAction>
#include <QBitmap>
#include <QMenu>
#include <QToolBar>
#include <QToolButton>
#include <QWidgetAction>

namespace {

// Turns rows read from the database into menus, actions, tool-bar buttons, icons and hot keys, and
// takes them away again. LoadMenu optionally clears earlier work, fetches the rows and hands them
// to BuildMainMenu or BuildFormMenu, which share makeAction for the items. LoadSystemKeys instead
// dresses items that already exist, found by object name. The shared state is a tag kept as a
// property on each action: 0 means fixed, anything else generated, and clearing, separating and
// dressing all decide by it. Generated actions are owned by the TActionList, generated menus and
// separators by the menu they sit in.
const char *const TagProperty = "menuTag";
// Set on the action that QToolBar::addWidget returns, so counting and freeing buttons leaves
// whatever else sits on the tool bar alone.
const char *const BuilderButton = "builderButton";
// Not 0, so DeleteUserItems treats a separator as generated, and separateFromFixedItems does not
// put a second one after it.
constexpr int SeparatorTag = -1;
// Compared with the CODE column of main-menu rows; for form menus it is first translated to an
// ID_SMENU by a query.
constexpr int SeparatorCode = 99;
constexpr int MainMenuContext = 0;

db::Session &shared() {
    return DM->OSMain;
}

// Captions as the class library's menu search compares them: no case, no hot-letter ampersand.
QString searchCaption(const QString &caption) {
    QString text = caption;
    text.remove(QLatin1Char('&'));
    return text.toCaseFolded();
}

// Returns the first match among the entries that open a submenu; plain actions are passed over
// even when their text is equal. With exact set, case and ampersands count; otherwise "&File"
// matches "file".
QMenu *findTopMenu(QWidget *menu, const QString &caption, bool exact) {
    for (QAction *a : menu->actions()) {
        if (!a->menu())
            continue;
        const bool same =
            exact ? a->text() == caption : searchCaption(a->text()) == searchCaption(caption);
        if (same)
            return a->menu();
    }
    return nullptr;
}

QAction *addSeparator(QWidget *parent, int tag) {
    // The parent matters: DeleteUserItems deletes an entry without a submenu only when its parent
    // is the menu being emptied.
    auto *separator = new QAction(parent);
    separator->setSeparator(true);
    SetMenuTag(separator, tag);
    parent->addAction(separator);
    return separator;
}

QMenu *newMenu(QWidget *parent, const QString &caption, int tag, QAction *before = nullptr) {
    auto *m = new QMenu(caption, parent);
    SetMenuTag(m, tag);
    // With before null, insertAction appends at the end.
    parent->insertAction(before, m->menuAction());
    return m;
}

// A separator goes before generated items appended to a menu that ends with a fixed item.
void separateFromFixedItems(QWidget *parent) {
    // Adds a line at most once per run of generated entries: after the first one the last tag is
    // no longer 0. An empty menu gets none.
    const QList<QAction *> items = parent->actions();
    if (!items.isEmpty() && MenuTag(items.last()) == 0)
        addSeparator(parent, SeparatorTag);
}

int buttonCount(const QToolBar *toolBar) {
    int n = 0;
    for (QAction *a : toolBar->actions())
        n += a->property(BuilderButton).toBool() ? 1 : 0;
    return n;
}

void freeButtons(QToolBar *toolBar) {
    // actions() returns a list of its own, so deleting entries does not disturb the loop.
    for (QAction *a : toolBar->actions()) {
        if (a->property(BuilderButton).toBool())
            delete a; // the widget action deletes its button
    }
}

// Counts builder buttons only, so a bar holding nothing but other entries is hidden too. A null
// tool bar is ignored.
void showWhenButtons(QToolBar *toolBar) {
    if (toolBar)
        toolBar->setVisible(buttonCount(toolBar) > 0);
}

// The generated action of an item row: caption, hint, hot key, icon and tool-bar button.
QAction *makeAction(const MenuRow &row, TActionList *actions, const MenuHandler &handler,
                    QToolBar *toolBar, TImageList *images, bool keyById) {
    auto *action = new QAction(actions);
    SetMenuTag(action, row.intValue(QStringLiteral("ID_NMENU")));
    action->setText(row.value(QStringLiteral("MENUNAME")).toString());
    const QString hint = row.value(QStringLiteral("HINT")).toString();
    action->setToolTip(hint);
    action->setStatusTip(hint);
    // The action is also the context object, so the connection ends with it; the lambda keeps its
    // own copy of the handler.
    if (handler)
        QObject::connect(action, &QAction::triggered, action,
                         [handler, action] { handler(action); });
    // From here the list owns the action, so it is still freed by clear() if a bad icon throws
    // below. The list must not be null, while toolBar and images may be.
    actions->add(action);
    // Form rows (keyById true) signal a hot key by a non-zero ID_SKEY, main-menu rows by a
    // non-empty NAMEKEY; the key itself comes from NAMEKEY in both cases.
    const bool hasKey = keyById ? row.intValue(QStringLiteral("ID_SKEY")) != 0
                                : !row.value(QStringLiteral("NAMEKEY")).toString().isEmpty();
    if (hasKey)
        action->setShortcut(ShortcutOfNameKey(row));
    if (!row.value(QStringLiteral("ICON")).isNull() && images) {
        const int index = AddIconToImageList(row, images);
        action->setIcon(images->icon(index));
        action->setProperty("imageIndex", index);
    }
    if (row.intValue(QStringLiteral("ISTOOLBAR")) != 0 && toolBar)
        AddToolButton(row, toolBar, action);
    return action;
}

// Key names of the class library that Qt spells otherwise.
QString qtKeyText(QString text) {
    static const QList<QPair<QString, QString>> names = {
        {QStringLiteral("BkSp"), QStringLiteral("Backspace")},
        {QStringLiteral("PgDn"), QStringLiteral("PgDown")},
        {QStringLiteral("Enter"), QStringLiteral("Return")},
    };
    // Only the part after the last plus is translated: "Ctrl+PgDn" splits into "Ctrl+" and "PgDn"
    // and becomes "Ctrl+PgDown". Without a plus the index is -1, so the whole text is the key.
    const int plus = int(text.lastIndexOf(QLatin1Char('+')));
    const QString key = text.mid(plus + 1);
    for (const auto &[vcl, qt] : names) {
        if (key.compare(vcl, Qt::CaseInsensitive) == 0)
            return text.left(plus + 1) + qt;
    }
    return text;
}

} // namespace

int TImageList::add(const QIcon &icon) {
    images_.append(icon);
    return int(images_.size()) - 1;
}

TActionList::~TActionList() {
    clear();
}

void TActionList::add(QAction *action) {
    // Reparenting to the list is what lets DeleteUserItems tell an item's action from a separator,
    // which belongs to its menu.
    action->setParent(this);
    actions_.append(action);
}

void TActionList::clear() {
    // The member is emptied before the deletions, so code that runs during them finds no dangling
    // pointers in the list.
    const QList<QAction *> gone = std::exchange(actions_, {});
    qDeleteAll(gone);
}

// An object never tagged, or a null one, gives 0 and so counts as fixed.
int MenuTag(const QObject *object) {
    if (const auto *m = qobject_cast<const QMenu *>(object))
        object = m->menuAction();
    return object ? object->property(TagProperty).toInt() : 0;
}

void SetMenuTag(QObject *object, int tag) {
    if (auto *m = qobject_cast<QMenu *>(object))
        object = m->menuAction();
    object->setProperty(TagProperty, tag);
}

// An unknown column reads as a null value, so callers need only one isNull test for both cases.
QVariant MenuRow::value(const QString &column) const {
    const int c = rows.column(column);
    return c < 0 ? QVariant() : rows.rows[row].value(c);
}

int MenuRow::intValue(const QString &column) const {
    const QVariant v = value(column);
    if (v.isNull())
        return 0;
    bool ok = false;
    const int n = v.toInt(&ok);
    // Text such as "12.0" fails toInt and is read as a double, giving 12; text that is no number
    // gives 0.
    return ok ? n : int(v.toDouble());
}

QKeySequence ShortcutFromText(const QString &text) {
    QString compact = text;
    compact.remove(QLatin1Char(' '));
    if (compact.isEmpty())
        return {};
    const QKeySequence seq =
        QKeySequence::fromString(qtKeyText(compact), QKeySequence::PortableText);
    // Refuses sequences of several key presses as well as unknown or missing keys; a menu item
    // gets exactly one key combination or none.
    if (seq.count() != 1 || seq[0].key() == Qt::Key_unknown || seq[0].key() == 0)
        return {};
    return seq;
}

QKeySequence ShortcutOfNameKey(const MenuRow &row) {
    return ShortcutFromText(row.value(QStringLiteral("NAMEKEY")).toString());
}

int AddIconToImageList(const MenuRow &row, TImageList *images) {
    QPixmap bitmap;
    // An empty ICON fails here too, which is why callers test for null first.
    if (!bitmap.loadFromData(row.value(QStringLiteral("ICON")).toByteArray()))
        throw AppError(QStringLiteral("Bitmap image is not valid"));
    QPixmap stretched = bitmap.scaled(images->size(), Qt::IgnoreAspectRatio);
    // The mask is made after scaling. The default fast transformation does not blend pixels, so
    // the key colour is still exact here; smooth scaling would leave tinted edges.
    stretched.setMask(stretched.createMaskFromColor(QColor(255, 0, 255)));
    return images->add(QIcon(stretched));
}

void AddToolButton(const MenuRow &row, QToolBar *toolBar, QAction *action) {
    auto *button = new QToolButton(toolBar);
    const QString caption = row.value(QStringLiteral("BUTTONTEXT")).toString();
    if (!caption.isEmpty())
        action->setIconText(caption);
    button->setDefaultAction(action);
    // A button with a caption shows only that, even if the action has an icon.
    button->setToolButtonStyle(caption.isEmpty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextOnly);
    SetMenuTag(button, MenuTag(action));
    QAction *placed = toolBar->addWidget(button);
    // The mark goes on the wrapping action, not on the button, because toolBar->actions() lists
    // the former.
    placed->setProperty(BuilderButton, true);
}

void DeleteUserItems(QWidget *menuItem) {
    const QList<QAction *> items = menuItem->actions();
    for (auto it = items.crbegin(); it != items.crend(); ++it) {
        QAction *a = *it;
        if (MenuTag(a) == 0) {
            // A fixed submenu stays, but generated entries may have been added inside it, so it is
            // searched as well.
            if (a->menu())
                DeleteUserItems(a->menu());
            continue;
        }
        // Deleting the menu also removes its entry here and deletes the submenus and separators
        // parented to it; item actions inside survive, as the action list owns them.
        if (a->menu())
            delete a->menu();
        else if (a->parent() == menuItem)
            delete a; // a separator of the builder
        else
            menuItem->removeAction(a); // the action list frees it
    }
}

void ClearUserMenu(QWidget *menu, TActionList *actions, QToolBar *toolBar, TImageList *baseImages,
                   TImageList *images) {
    DeleteUserItems(menu);
    if (toolBar)
        freeButtons(toolBar);
    if (actions)
        actions->clear();
    if (images) {
        images->clear();
        // Restores the base icons, so the indexes of newly added icons start right after them.
        // Without base images the list stays empty.
        if (baseImages)
            images->assign(*baseImages);
    }
}

void BuildMainMenu(QWidget *menu, TActionList *actions, const MenuHandler &handler,
                   QToolBar *toolBar, TImageList *images, const db::ResultSet &rows) {
    // State carried from row to row: the current top-level menu, its current submenu and the
    // group's id. The rows must therefore come with each group before its sub-groups and each
    // sub-group before its items.
    QMenu *group = nullptr;
    QMenu *subGroup = nullptr;
    qint64 groupId = 0;
    for (int r = 0; r < rows.rows.size(); ++r) {
        const MenuRow row{rows, r};
        const QString caption = row.value(QStringLiteral("MENUNAME")).toString();
        const int id = row.intValue(QStringLiteral("ID_NMENUGROUP"));
        if (row.value(QStringLiteral("ID_NMENUPARENT")).isNull()) {
            groupId = id;
            subGroup = nullptr;
            // A group whose caption matches an existing top menu is merged into it, ignoring case
            // and ampersands.
            group = findTopMenu(menu, caption, false);
            if (!group) {
                const QList<QAction *> top = menu->actions();
                // A new group goes before the last top-level entry, which keeps its place at the
                // end: with A and Z present, groups X and Y give A, X, Y, Z.
                group = newMenu(menu, caption, id, top.isEmpty() ? nullptr : top.last());
            }
            continue;
        }
        if (row.value(QStringLiteral("ID_NMENU")).isNull()) {
            subGroup = nullptr;
            if (!group)
                continue;
            separateFromFixedItems(group);
            // A sub-group named "-" is a separator line and holds no items.
            if (caption == QLatin1String("-"))
                addSeparator(group, id);
            else
                subGroup = newMenu(group, caption, id);
            continue;
        }
        // With group 10 and sub-group 11 current, an item with parent 10 goes into the group and
        // one with parent 11 into the sub-group. The sub-group's id is not compared: a parent
        // other than the group means the latest sub-group.
        QMenu *parent =
            row.intValue(QStringLiteral("ID_NMENUPARENT")) == groupId ? group : subGroup;
        // A row that names a parent not yet read breaks the cursor's order: it is left out.
        if (!parent)
            continue;
        if (row.intValue(QStringLiteral("CODE")) == SeparatorCode) {
            addSeparator(parent, SeparatorTag);
            continue;
        }
        parent->addAction(makeAction(row, actions, handler, toolBar, images, false));
    }
}

void BuildFormMenu(QWidget *menu, TActionList *actions, const MenuHandler &handler,
                   QToolBar *toolBar, TImageList *images, const db::ResultSet &rows) {
    db::Query q(shared(), QStringLiteral("select t.id_smenu as ID_SMENU from ") +
                              shared().schema() + QStringLiteral(".smenu t where t.code = :CODE"));
    q.bind(QStringLiteral("CODE"), SeparatorCode);
    q.execute();
    const int separatorId = q.next() ? q.field(0).toInt() : 0;
    for (int r = 0; r < rows.rows.size(); ++r) {
        const MenuRow row{rows, r};
        const bool separator = row.intValue(QStringLiteral("ID_SMENU")) == separatorId;
        const QString mainName = row.value(QStringLiteral("MAINNAME")).toString();
        // Form rows carry no group rows; each names its top menu in MAINNAME, compared exactly. A
        // missing menu is created on first use and found again by the following rows.
        QMenu *top = findTopMenu(menu, mainName, true);
        if (!top) {
            top = new QMenu(mainName, menu);
            // Tagged with the ID_NMENU of the first row that needed it, which marks the whole menu
            // as generated for DeleteUserItems.
            SetMenuTag(top, row.intValue(QStringLiteral("ID_NMENU")));
            menu->addAction(top->menuAction());
        } else if (!separator) {
            // Not needed before a separator row, which itself divides the fixed entries from what
            // follows.
            separateFromFixedItems(top);
        }
        if (separator)
            addSeparator(top, SeparatorTag);
        else
            top->addAction(makeAction(row, actions, handler, toolBar, images, true));
    }
}

void LoadMenu(QWidget *menu, TActionList *actions, bool clearFirst, const MenuHandler &handler,
              int ownerId, int formId, int context, QToolBar *toolBar, TImageList *baseImages,
              TImageList *images) {
    // Clearing comes before the database call, so if that call throws, the earlier generated menu
    // is already gone.
    if (clearFirst)
        ClearUserMenu(menu, actions, toolBar, baseImages, images);
    // A typed null, so that an id of 0 reaches the procedure as "no value" rather than as the
    // number 0.
    const QVariant none{QMetaType(QMetaType::LongLong)};
    const db::PackageCall call = db::Packages::call(
        shared(), QStringLiteral("QVT_FORM.GET_MAINMENU_BY_USER"),
        {{QStringLiteral("P_TYPEMENU"), context},
         {QStringLiteral("P_IDNFORM"), formId != 0 ? QVariant(formId) : none},
         {QStringLiteral("P_IDNMENUOWNER"), ownerId != 0 ? QVariant(ownerId) : none}});
    const db::ResultSet rows = call.cursors.value(QStringLiteral("P_CMENU"));
    if (context == MainMenuContext)
        BuildMainMenu(menu, actions, handler, toolBar, images, rows);
    else
        BuildFormMenu(menu, actions, handler, toolBar, images, rows);
    // Skipped when something above throws; the tool bar then keeps its previous visibility.
    showWhenButtons(toolBar);
}

namespace {

// The NMKEY rows of one window with their hot-key texts, and for each item's text (unique in
// the window) its row.
struct SystemKeyRows {
    db::ResultSet rows;
    QHash<QString, int> byText;

    explicit SystemKeyRows(int windowCode) {
        // The left join keeps rows without a hot key, whose hint, icon and button still apply.
        db::Query q(shared(), QStringLiteral("select t.*, k.text as NameKey from %1.NMKEY t "
                                             "left join %1.skey k on t.id_skey = k.id_skey "
                                             "where t.Code = :CODE")
                                  .arg(shared().schema()));
        q.bind(QStringLiteral("CODE"), windowCode);
        q.execute();
        rows = db::resultSetOf(q);
        const int text = rows.column(QStringLiteral("TEXT"));
        for (int r = 0; r < rows.rows.size(); ++r)
            byText.insert(rows.rows.at(r).at(text).toString(), r);
    }
};

void applySystemKeys(QWidget *menuItem, const SystemKeyRows &keys, TImageList *images,
                     QToolBar *toolBar) {
    for (QAction *a : menuItem->actions()) {
        // A hidden submenu is skipped with everything in it, and generated entries keep what
        // makeAction gave them.
        if (!a->isVisible() || MenuTag(a) != 0 || a->isSeparator())
            continue;
        if (a->menu()) {
            applySystemKeys(a->menu(), keys, images, toolBar);
            continue;
        }
        // Done before the lookup, so a fixed item with no object name, no row or no key ends up
        // without any shortcut, even one it had before.
        a->setShortcut(QKeySequence());
        if (a->objectName().isEmpty())
            continue;
        const auto found = keys.byText.constFind(a->objectName());
        if (found == keys.byText.cend())
            continue;
        const MenuRow row{keys.rows, found.value()};
        const QString hint = row.value(QStringLiteral("HINT")).toString();
        a->setToolTip(hint);
        a->setStatusTip(hint);
        if (row.intValue(QStringLiteral("ID_SKEY")) != 0)
            a->setShortcut(ShortcutOfNameKey(row));
        if (!row.value(QStringLiteral("ICON")).isNull() && images) {
            const int index = AddIconToImageList(row, images);
            a->setIcon(images->icon(index));
        }
        if (row.intValue(QStringLiteral("ISTOOLBAR")) != 0 && toolBar)
            AddToolButton(row, toolBar, a);
    }
}

} // namespace

void ApplySystemKeys(QWidget *menuItem, int windowCode, TImageList *images, QToolBar *toolBar) {
    // The rows are read once and shared by the whole recursion. Existing buttons are not freed
    // here, so repeated direct calls add further ones; LoadSystemKeys frees them first.
    applySystemKeys(menuItem, SystemKeyRows(windowCode), images, toolBar);
}

void LoadSystemKeys(QWidget *menu, TActionList *, int windowCode, QToolBar *toolBar,
                    TImageList *images) {
    // Frees all builder buttons on this bar, including those LoadMenu made. To show both kinds on
    // one bar, this must run first and LoadMenu afterwards with clearFirst false.
    if (toolBar)
        freeButtons(toolBar);
    ApplySystemKeys(menu, windowCode, images, toolBar);
    showWhenButtons(toolBar);
}
