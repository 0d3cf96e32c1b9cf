// The user menus of the reference-book list and record panel, their items' actions and the
// linked reference book.
#include "nsimenu.h"

#include "frnsigrd.h"
#include "references.h"

#include "admin/admin.h"
#include "core/core.h"
#include "db/dataset.h"
#include "db/packages.h"
#include "db/query.h"
#include "forms/forms.h"
#include "macro/macro.h"

#include <QAction>
#include <QMenu>

namespace {

db::Session &session() {
    return DM->OSMain;
}

// Deletes the user part of a menu: top-level items with a tag above 0 with everything under
// them, and the user items inside the screen's own top-level items.
void removeUserItems(QWidget *menuBar) {
    // The top-level list is a copy, so removing and deleting actions while walking it does not
    // disturb the loop.
    const QList<QAction *> top = menuBar->actions();
    for (auto it = top.crbegin(); it != top.crend(); ++it) {
        QAction *a = *it;
        if (MenuTag(a) > 0) {
            // The action leaves the bar before it is deleted. A user group goes through its QMenu,
            // which owns both its menu action and the items parented to it; a plain action is
            // deleted directly.
            menuBar->removeAction(a);
            if (a->menu())
                delete a->menu();
            else
                delete a;
            continue;
        }
        if (!a->menu())
            continue;
        // This top-level menu belongs to the screen and stays, but its tagged children go. The
        // builder's separators go with them, because SprMenuSeparatorTag is above 0 as well.
        const QList<QAction *> items = a->menu()->actions();
        for (auto sub = items.crbegin(); sub != items.crend(); ++sub) {
            if (MenuTag(*sub) > 0) {
                a->menu()->removeAction(*sub);
                delete *sub;
            }
        }
    }
}

// The match is by exact caption, case included, and actions without a submenu are passed over.
// Null tells the builder to create the group.
QMenu *topMenuNamed(QWidget *menuBar, const QString &caption) {
    for (QAction *a : menuBar->actions())
        if (a->menu() && a->text() == caption)
            return a->menu();
    return nullptr;
}

// The current record's value of the primary-key column of the book's table, 0 when null.
int currentKey(PSpr *spr) {
    const QString column = PrimaryKeyColumn(session(), spr->TableName);
    const QVariant v = spr->DataSet().value(column);
    return v.isNull() ? 0 : v.toInt();
}

} // namespace

void BuildSprUserMenu(QWidget *menuBar, int context, int formId,
                      const std::function<void(QAction *)> &handler) {
    // The old user items must go first: otherwise a rebuild would append the same items again to
    // the groups it finds by caption.
    removeUserItems(menuBar);
    const db::PackageCall call = db::Packages::call(
        session(), QStringLiteral("QVT_FORM.GET_MENUSPR_BY_USER"),
        {{QStringLiteral("TYPEMENU"), context}, {QStringLiteral("ID_NFORM"), formId}});
    const db::ResultSet rows = call.cursors.value(QStringLiteral("CMENU"));
    for (int r = 0; r < rows.rows.size(); ++r) {
        const MenuRow row{rows, r};
        const int id = row.intValue(QStringLiteral("ID_NMENU"));
        const QString mainName = row.value(QStringLiteral("MAINNAME")).toString();
        QMenu *group = topMenuNamed(menuBar, mainName);
        if (!group) {
            group = new QMenu(mainName, menuBar);
            // The group carries the id of the first item put in it. A tag above 0 is what lets the
            // next rebuild recognise the group as user-made and delete it.
            SetMenuTag(group->menuAction(), id);
            menuBar->addAction(group->menuAction());
        } else if (!group->actions().isEmpty() && MenuTag(group->actions().last()) == 0) {
            // The last entry is untagged, so it is the screen's own and a separator is due. After
            // the first user item the last tag is above 0, so three user items in one group still
            // get one separator.
            QAction *separator = group->addSeparator();
            SetMenuTag(separator, SprMenuSeparatorTag);
        }
        auto *item = new QAction(row.value(QStringLiteral("MENUNAME")).toString(), group);
        SetMenuTag(item, id);
        if (row.intValue(QStringLiteral("ID_SKEY")) != 0) {
            // Blanks are dropped before parsing, so "Ctrl + F5" is read as "Ctrl+F5".
            QString key = row.value(QStringLiteral("NAMEKEY")).toString();
            key.remove(QLatin1Char(' '));
            item->setShortcut(ShortcutFromText(key));
        }
        // The handler is copied into the lambda, so the caller's object may go out of scope. With
        // the item as context, the connection ends when the item is deleted.
        if (handler)
            QObject::connect(item, &QAction::triggered, item, [handler, item] { handler(item); });
        group->addAction(item);
    }
}

// Reads the item with its action code, checks the right, then acts. An item id without a row, or
// without a matching SMENU row, ends quietly.
void ExecuteSprMenuItem(int itemId, const SprMenuScreen &screen) {
    const QString S = session().schema();
    db::Query q(session(), QStringLiteral("select m.*, s.code from\n") + S +
                               QStringLiteral(".NMENU m, \n") + S +
                               QStringLiteral(".SMENU s \nwhere m.ID_NMENU = :id_nmenu  AND "
                                              "s.ID_SMENU = m.ID_SMENU"));
    q.bind(QStringLiteral("id_nmenu"), itemId);
    q.execute();
    if (!q.next())
        return;
    const QVariant rightId = q.field(QStringLiteral("ID_SRIGHT"));
    const QString itemName = q.field(QStringLiteral("MENUNAME")).toString();
    // The right is checked before the screen's callbacks, so a refused item leaves the screen
    // untouched.
    if (!MenuItemMayAct(rightId, itemName))
        return;
    // The fields are copied into locals here because the loop below moves the query past this row.
    const int code = q.field(QStringLiteral("CODE")).toInt();
    const QString macroFile = q.field(QStringLiteral("MACROFILE")).toString();
    const QString macroProc = q.field(QStringLiteral("MACROPROC")).toString();
    const int bookId = q.field(QStringLiteral("ID_FORMSPR")).toInt();
    const int ownerId = q.field(QStringLiteral("ID_FORM")).toInt();
    while (q.next()) {
    } // the item query is closed before the action opens screens
    if (screen.beforeAny)
        screen.beforeAny();
    switch (code) {
    case 10: {
        // An empty callback counts as consent; one that returns false stops the item here, so
        // afterMacro does not run either.
        if (screen.beforeMacro && !screen.beforeMacro())
            return;
        {
            // The macro's moves of documents (StepNext, ChangeState) are the item's commands:
            // their units ask its right.
            const ActingForRight acting(MenuItemRight(rightId, itemName));
            // The macro receives the key of the book's current record, or 0 when that key is null.
            RunMacroInt(macroFile, macroProc, currentKey(screen.spr));
        }
        // The acting right has already gone out of scope here, so the screen's follow-up does not
        // run under it. If the macro throws, this step is skipped.
        if (screen.afterMacro)
            screen.afterMacro();
        break;
    }
    case 20:
        ShowReferenceBook(bookId);
        break;
    case 21:
        if (!screen.linkedAllowed || screen.linkedAllowed())
            ShowLinkedReferenceBook(bookId, ownerId, screen.spr);
        break;
    default:
        break;
    }
}

// The child's link column comes from its foreign key to the parent form's table, and the parent
// key from the current row of own. Both form the child's filter and are handed to the grid.
void ShowLinkedReferenceBook(int childId, int parentId, PSpr *own) {
    db::Session &s = session();
    const QString childTable = TableOfForm(s, childId);
    const QString linkColumn = ForeignKeyToForm(s, childTable, parentId);
    const QVariant parentValue =
        own->DataSet().value(PrimaryKeyColumn(s, TableOfForm(s, parentId)));
    const int parentKey = parentValue.isNull() ? 0 : parentValue.toInt();
    // This test comes before the child book is borrowed, so the exception leaves nothing to give
    // back.
    if (linkColumn.isEmpty())
        throw AppError(QStringLiteral("Отсутствует ключ для связи таблиц"));
    // For child table ACCOUNTS, link column ID_BANK and parent key 12 the filter is
    // "ACCOUNTS.ID_BANK = 12". The table prefix keeps the column unambiguous among the joined
    // tables.
    PSpr *child = GetSpr(childId, childTable + QLatin1Char('.') + linkColumn +
                                      QStringLiteral(" = ") + QString::number(parentKey));
    if (!child)
        return;
    // Declared before the grid, so it is destroyed after it, and it also covers the early return
    // below.
    const SprLoan loan{child};
    if (!HasRight(child->ID_SRIGHT_READ))
        return;
    TfrmNSIGrd grid(child);
    grid.LinkColumn = linkColumn;
    grid.LinkValue = parentKey;
    grid.RunGuarded(0, {});
}
