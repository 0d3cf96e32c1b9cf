// The right a window acts under and the one check of it that every write of the window makes.
#include "actingright.h"

#include "core/core.h"
#include "db/dataset.h"
#include "db/unitrule.h"

#include <QApplication>
#include <QPointer>
#include <QWidget>
#include <vector>

namespace {

// What an object carries of the right: the right itself, or the window it acts for.
class ActingRightHolder : public QObject {
public:
    explicit ActingRightHolder(QObject *owner) : QObject(owner) {
        setObjectName(QStringLiteral("ActingRight"));
    }
    ActingRight right;
    QPointer<QObject> behalfOf;
};

ActingRightHolder *holderOf(const QObject *o) {
    return o->findChild<ActingRightHolder *>(QStringLiteral("ActingRight"),
                                             Qt::FindDirectChildrenOnly);
}

ActingRightHolder &holderMadeFor(QObject *o) {
    ActingRightHolder *h = holderOf(o);
    return h ? *h : *new ActingRightHolder(o);
}

// An open scope: its right and the windows shown before it.
struct Scope {
    ActingRight right;
    QList<QWidget *> before;
};
// Scopes are the main thread's: workers act under no window.
thread_local std::vector<Scope> scopes;

// Every data set asks the right of its window before it writes, and every unit of work begun for
// a window asks it inside the unit, from the first right given on.
void checkEveryWrite() {
    static const bool installed = [] {
        db::DataSet::setWriteCheck([](const db::DataSet &ds) { RequireActingRight(&ds); });
        db::setActingCheck([](const QObject *o) { RequireActingRight(o); });
        return true;
    }();
    (void)installed;
}

} // namespace

ActingRightScope::ActingRightScope(ActingRight right) {
    if (!right.isSet())
        return;
    checkEveryWrite();
    // A window kept hidden between its opens and shown again in the scope is one it opens.
    QList<QWidget *> shown;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible())
            shown << w;
    scopes.push_back({std::move(right), shown});
    pushed_ = true;
}

ActingRightScope::~ActingRightScope() {
    if (!pushed_)
        return;
    const Scope scope = scopes.back();
    scopes.pop_back();
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && !scope.before.contains(w) && !holderOf(w))
            SetActingRight(w, scope.right);
    }
}

ActingForRight::ActingForRight(ActingRight right) {
    if (!right.isSet())
        return;
    bearer_ = std::make_unique<QObject>();
    SetActingRight(bearer_.get(), std::move(right));
    acting_ = std::make_unique<db::ActingFor>(bearer_.get());
}

ActingForRight::~ActingForRight() = default;

void SetActingRight(QObject *window, ActingRight right) {
    if (!window || !right.isSet())
        return;
    checkEveryWrite();
    holderMadeFor(window).right = std::move(right);
}

void ActOnBehalfOf(QObject *object, QWidget *widget) {
    if (!object || !widget || object == widget)
        return;
    holderMadeFor(object).behalfOf = widget;
}

ActingRight ActingRightOf(const QObject *object) {
    QList<const QObject *> windows; // the windows passed on the way up
    int hops = 0;
    for (const QObject *o = object; o && ++hops < 256;) {
        if (const ActingRightHolder *h = holderOf(o)) {
            if (h->right.isSet())
                return h->right;
            if (h->behalfOf) {
                o = h->behalfOf;
                continue;
            }
        }
        if (o->isWidgetType() && static_cast<const QWidget *>(o)->isWindow())
            windows << o;
        o = o->parent();
    }
    // A window opened while a scope is open, not yet given its right: the innermost such scope's.
    for (auto it = scopes.crbegin(); it != scopes.crend(); ++it)
        for (const QObject *w : windows)
            if (!it->before.contains(static_cast<QWidget *>(const_cast<QObject *>(w))))
                return it->right;
    return {};
}

void RequireActingRight(const QObject *object) {
    const ActingRight right = ActingRightOf(object);
    if (!right.isSet())
        return;
    if (const QString refusal = right.refusal(); !refusal.isEmpty())
        throw db::ActingRefused(refusal);
}
