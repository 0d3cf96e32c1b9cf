// The rule of a workstation's session: every write inside a unit of work that ends, and the unit
// begun for a window asking that window's right.
#pragma once

#include <QByteArray>
#include <QString>
#include <stdexcept>

class QObject;

namespace db {

class Session;

// A window's right refused to a unit begun for it, or to a write of a data set acting for it: the
// refusal's words (e.g. "Нет права на пункт меню «Шлюз»"). Distinct from every other failure of a
// unit, so that whoever turns a unit's failures into an answer lets this one pass to the window
// that shows it.
class ActingRefused : public std::runtime_error {
public:
    explicit ActingRefused(const QString &refusal)
        : std::runtime_error(refusal.toUtf8().toStdString()), refusal_(refusal) {}
    const QString &refusal() const noexcept { return refusal_; }

private:
    QString refusal_;
};

// While alive, every unit of work (Transaction) begun on this thread is begun for the object (a
// window, or what a window owns): once the unit has begun (SQLite: with the database's write lock
// held) and again before it keeps its work, after every lock its statements took, it asks the
// check the floor that knows windows gives (setActingCheck) whether the object may still act. A
// refusal goes back to where the unit began and passes to the caller, so that no write of the
// unit, a data set's or a plain statement's, outlives the right it was made under. Scopes nest;
// one for no object leaves the units it covers asking nothing. Units that an event loop run
// inside the scope begins (a timer's work while a box waits) are not the scope's.
class ActingFor {
public:
    explicit ActingFor(const QObject *object);
    // The units begun while alive are the background processing's (the cycle's steps, a headless
    // run's job): no window's, asking nothing here; the right they run under is asked where the
    // processing starts.
    struct Background {};
    explicit ActingFor(Background);
    ~ActingFor();
    ActingFor(const ActingFor &) = delete;
    ActingFor &operator=(const ActingFor &) = delete;

private:
    const QObject *outer_;
    bool outerBackground_;
    int outerLevel_;
};

// What the units of this thread are begun for now: the object of the innermost ActingFor scope, or
// the background processing; neither outside any (or in an event loop run inside one). Kept by
// what outlives the scope and acts for it later, e.g. a screen a macro builds, whose handlers run
// in the screen's own loop or after the macro ended.
struct Acting {
    const QObject *object = nullptr;
    bool background = false;
};
Acting currentActing();

// Asks the check for the object the units of this thread are begun for now, as a Transaction does
// once begun and again before it keeps its work: the owner of a unit he ends by his own calls
// (RunUnit, a coordinated transaction) asks it after its work took its locks and before anything
// is kept. A refusal throws; outside an ActingFor scope of an object nothing is asked.
void askActing();

// A unit that moves, visas or refuses documents on a session that requires units is begun for a
// window's command (ActingFor the window, whose right its units then ask) or for the background
// processing (ActingFor::Background). One begun for neither is a fault: refused with DbError
// where OutsideUnitsRefused() says so (the test build, so that a path that forgets its window
// fails its tests); elsewhere it is made and told to the log. what names the move.
void requireActor(Session &s, const QString &what);

// Throws ActingRefused when the object may not act now; set once by the program. Answers the check
// set before.
using ActingCheck = void (*)(const QObject *);
ActingCheck setActingCheck(ActingCheck check);

// A unit of work whose transactions its owner ends by his own calls (commit(), rollback()): a
// macro's run, ended as the macro language says, or a step's, as the step engine says. It begins
// nothing and ends nothing; while it lasts, the writes of a session that requires units are made
// inside a unit. A transaction begun inside it that is still open when it ends, with no unit
// around it, is its owner's fault: it is ended by endLeftOver() like a write outside any unit.
class RunUnit {
public:
    explicit RunUnit(Session &s);
    ~RunUnit();
    RunUnit(const RunUnit &) = delete;
    RunUnit &operator=(const RunUnit &) = delete;

private:
    Session &s_;
    unsigned long long transaction_; // the session's transaction count when the unit began
};

// The rule of a workstation's session (the program's shared one): every write runs inside a unit
// of work (Transaction, WholeUnit, RunUnit). A write that would begin a transaction outside any
// unit is a fault: refused with DbError where OutsideUnitsRefused() says so (the test build, so
// that every such path fails its tests); elsewhere it runs, its transaction marked for
// endLeftOver(). So is a transaction that a unit left to its caller (Transaction::CallerEnds) when
// the caller has no unit.
void requireUnits(Session &s, bool on);
// Control returns to the user: a transaction that a write outside any unit began, or that a unit
// left open with no unit around it, is rolled back and told to the log, so that no such work is
// committed later with somebody else's, nor holds its locks meanwhile. True when there was one.
bool endLeftOver(Session &s);
// Whether a write outside any unit of a session that requires units is refused (true in the test
// build, whose programs link their own answer in place of this one) or run and ended when control
// returns to the user.
bool OutsideUnitsRefused();

} // namespace db
