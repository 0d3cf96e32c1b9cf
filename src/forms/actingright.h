// The right a window acts under (the menu item or reference book right that opened it) and the one
// check of it that every write of the window's data sets, lists, trees and editors makes.
#pragma once

#include <QString>
#include <functional>
#include <memory>

class QObject;
class QWidget;
namespace db {
class ActingFor;
}

// A right a window acts under: why its user may not act now (empty while he may), asked anew at
// each call, e.g. "Нет права на пункт меню «Шлюз»" once the item's right was taken away.
struct ActingRight {
    std::function<QString()> refusal;
    bool isSet() const { return bool(refusal); }
};

// While alive, the windows opened and the writes made without a window of their own act under
// the right; a scope without a right leaves the one around it. The visible windows first shown
// in it keep the right once it ends (a list left open after its menu item has run).
class ActingRightScope {
public:
    explicit ActingRightScope(ActingRight right);
    ~ActingRightScope();
    ActingRightScope(const ActingRightScope &) = delete;
    ActingRightScope &operator=(const ActingRightScope &) = delete;

private:
    bool pushed_ = false;
};

// While alive, the units of work begun on this thread act under the right (db::ActingFor an object
// bearing it): each asks it inside the unit, as a window's units ask the window's right. For a
// command that has no window of its own: a menu item's macro (its StepNext, a document's
// ChangeState), the day's change. An unset right opens no scope: a move of documents made in it
// is then begun for nobody, which the test build refuses.
class ActingForRight {
public:
    explicit ActingForRight(ActingRight right);
    ~ActingForRight();
    ActingForRight(const ActingForRight &) = delete;
    ActingForRight &operator=(const ActingForRight &) = delete;
    // The object bearing the right, for units begun later in this scope; null for an unset right.
    const QObject *object() const { return bearer_.get(); }

private:
    std::unique_ptr<QObject> bearer_;
    std::unique_ptr<db::ActingFor> acting_;
};

// The window and what it owns (its children, the data sets it is the parent of, the dialogs
// opened over it) act under the right.
void SetActingRight(QObject *window, ActingRight right);
// Ties an object owned elsewhere (a data set a frame shows) to the window of the widget.
void ActOnBehalfOf(QObject *object, QWidget *widget);
// The right the object acts under: its own or its owner's (parent, opener, the window it is tied
// to), else, for a window not yet tied to one, that of the innermost scope. None for what belongs
// to no window (the background cycle's work).
ActingRight ActingRightOf(const QObject *object);
// Refuses to write for the object while its user no longer holds the right it acts under: throws
// db::ActingRefused with the refusal. Nothing is asked when it acts under none. Every data set
// makes this check before each write, in the transaction of the write, once a right has been given.
void RequireActingRight(const QObject *object);
