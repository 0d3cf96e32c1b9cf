// The user menu of a reference-book list (context 5) or record panel (context 6): building it
// from the menu rows the server chooses for the user, running its items, and the linked book.
#pragma once

#include <QString>
#include <functional>

class PSpr;
class QAction;
class QWidget;

// The tag of a separator the builder adds between a screen's own items and user items.
constexpr int SprMenuSeparatorTag = 2147483647;

// Removes the user part of an earlier build from the menu bar and adds the user's items of the
// context for the book, grouped under their MAINNAME; handler runs an item (its tag: ID_NMENU).
void BuildSprUserMenu(QWidget *menuBar, int context, int formId,
                      const std::function<void(QAction *)> &handler);

// What a screen does around the actions of its menu items.
struct SprMenuScreen {
    PSpr *spr = nullptr;                 // the book whose current record the item acts on
    std::function<void()> beforeAny;     // before acting on any code
    std::function<bool()> beforeMacro;   // false: the macro does not run
    std::function<void()> afterMacro;    // after the macro ran
    std::function<bool()> linkedAllowed; // may a linked book open now
};

// Runs the menu item: 10 the macro with the current record's key, 20 another book, 21 the
// linked book; any other code does nothing.
void ExecuteSprMenuItem(int itemId, const SprMenuScreen &screen);

// The child book restricted to the rows whose link column holds the key of the parent book's
// current record (own), in a list whose new rows carry that key.
void ShowLinkedReferenceBook(int childId, int parentId, PSpr *own);
