// The data module's menu and tool-bar builder: the menu items, actions, tool-bar buttons, icons
// and hot keys of a window made from the menu rows the server chooses for the user, and the
// dressing of a window's fixed items from NMKEY.
#pragma once

#include <QIcon>
#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QPixmap>
#include <QSize>
#include <QVariant>
#include <functional>

class QAction;
class QToolBar;
class QWidget;

namespace db {
struct ResultSet;
}

// Icons of one size, addressed by index.
class TImageList {
public:
    explicit TImageList(QSize size = QSize(16, 16)) : size_(size) {}
    QSize size() const { return size_; }
    int count() const { return int(images_.size()); }
    QIcon icon(int index) const { return images_.value(index); }
    int add(const QIcon &icon); // the new image's index
    void clear() { images_.clear(); }
    void assign(const TImageList &other) { images_ = other.images_; }

private:
    QSize size_;
    QList<QIcon> images_;
};

// The actions of a window. Actions added here belong to the list and die with its clear().
class TActionList : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~TActionList() override;
    QList<QAction *> actions() const { return actions_; }
    int count() const { return int(actions_.size()); }
    void add(QAction *action);
    void clear();

private:
    QList<QAction *> actions_;
};

// What the builder marks its work with: fixed items 0, generated groups their ID_NMENUGROUP,
// generated top-level menus and items their ID_NMENU, separators -1. A menu's tag is that of
// its menuAction(); a tool button's is its own.
int MenuTag(const QObject *object);
void SetMenuTag(QObject *object, int tag);

// The event handler a window gives every generated action; the action's tag is the item's
// ID_NMENU.
using MenuHandler = std::function<void(QAction *)>;

// One row of a menu cursor, read by column name without regard to case.
struct MenuRow {
    const db::ResultSet &rows;
    int row;
    QVariant value(const QString &column) const;
    int intValue(const QString &column) const; // null: 0
};

// menu: the window's QMenuBar or a QMenu whose actions() are the top-level items.
// The menu of one context (0: the main window; 1 to 6: NMENU.TYPE) from
// QVT_FORM.GET_MAINMENU_BY_USER; formId and ownerId narrow the rows (0: none). Database errors
// pass to the caller; the menu then holds what was made so far.
void LoadMenu(QWidget *menu, TActionList *actions, bool clearFirst, const MenuHandler &handler,
              int ownerId, int formId, int context, QToolBar *toolBar, TImageList *baseImages,
              TImageList *images);
// Hints, hot keys, icons and tool-bar buttons of the fixed items (tag 0) from NMKEY rows of the
// window code, found by each item's object name.
void LoadSystemKeys(QWidget *menu, TActionList *actions, int windowCode, QToolBar *toolBar,
                    TImageList *images);
// Removes every generated item, action, button and image of earlier builds.
void ClearUserMenu(QWidget *menu, TActionList *actions, QToolBar *toolBar, TImageList *baseImages,
                   TImageList *images);

// The inner steps, on rows already read.
void BuildMainMenu(QWidget *menu, TActionList *actions, const MenuHandler &handler,
                   QToolBar *toolBar, TImageList *images, const db::ResultSet &rows);
void BuildFormMenu(QWidget *menu, TActionList *actions, const MenuHandler &handler,
                   QToolBar *toolBar, TImageList *images, const db::ResultSet &rows);
void ApplySystemKeys(QWidget *menuItem, int windowCode, TImageList *images, QToolBar *toolBar);
void DeleteUserItems(QWidget *menuItem);
// The NAMEKEY text without blanks as a hot key; an unreadable text gives none.
QKeySequence ShortcutOfNameKey(const MenuRow &row);
// ICON of the row stretched to the list's size, fuchsia transparent; its new index. Throws
// AppError when ICON is not a readable bitmap.
int AddIconToImageList(const MenuRow &row, TImageList *images);
// A button for the action at the right end of the tool bar, with BUTTONTEXT as its caption.
void AddToolButton(const MenuRow &row, QToolBar *toolBar, QAction *action);
// The shortcut text as the menus read it ("Ctrl+F5", "Shift+Ctrl+A"); none when unreadable.
QKeySequence ShortcutFromText(const QString &text);
