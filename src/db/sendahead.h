// A run of data changes sent without waiting for each statement's answer, undone whole on error.
#pragma once

#include "wholeunit.h"

namespace db {

// A run of data changes whose caller needs no answer from one statement before it sends the next
// (a load of many rows). On PostgreSQL each INSERT, UPDATE or DELETE without RETURNING executed
// inside the scope goes to the server at once, without waiting for its answer or for those of
// the statements before it; the answers are read in blocks while the server works on. SQLite
// runs each statement at once as everywhere.
// The scope is a WholeUnit: its statements run without the per-statement guard, and one that
// fails takes the whole transaction with it, the rows changed before the scope included. Its
// error reaches the caller from that statement's execute() or later, at the latest from the next
// call that needs an answer: a statement that reads or is not sent ahead, rowsAffected() of one
// sent ahead, commit(), finish(), or, when the scope ends without any of them, the session's next
// statement or commit(). After it the session refuses every statement and commit() until the
// caller's rollback().
class SendAhead {
public:
    explicit SendAhead(Session &s);
    ~SendAhead();
    SendAhead(const SendAhead &) = delete;
    SendAhead &operator=(const SendAhead &) = delete;

    // Reads every answer still outstanding; throws the first failure among them.
    void finish();

private:
    Session &s_;
    WholeUnit unit_;
};

} // namespace db
