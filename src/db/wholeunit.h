// A unit of work undone whole on any error: its statements run without the per-statement guard.
#pragma once

#include "session.h"

namespace db {

// A unit of work that its caller undoes whole on any error (a batch of set statements). Outside
// such a unit a failed statement inside a transaction undoes only itself: on PostgreSQL each
// statement runs under a savepoint of its own. Inside it the statements run without that
// savepoint, so that a row lock and the change of that row stay at one transaction level. A
// statement that fails inside the unit rolls the whole transaction back before its error reaches
// the caller (both backends); after that the session refuses every statement and commit() until
// the caller's rollback(), so nothing goes on with half of the work. Units nest.
class WholeUnit {
public:
    explicit WholeUnit(Session &s);
    ~WholeUnit();
    WholeUnit(const WholeUnit &) = delete;
    WholeUnit &operator=(const WholeUnit &) = delete;

private:
    Session &s_;
};

} // namespace db
