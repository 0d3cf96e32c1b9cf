// Work committed apart from a session's open transaction, as a server's autonomous transaction
// is: what a line of a log needs.
#pragma once

#include "session.h"

#include <QString>
#include <functional>

namespace db {

// Runs the work in a transaction of its own that the session's open transaction neither holds
// back nor undoes: at once and committed when no transaction is open (its failure passes to the
// caller); otherwise right after the open one ends, by commit() or rollback() (also a rollback
// the layer made after a failure), so that no lock of it is held meanwhile and a rollback does
// not take it along. The work waiting so on one transaction is committed together; the failure
// of one of them can no longer reach its caller and goes, after the description, to the log set
// by setServerTextLog.
void commitApart(Session &session, std::function<void(Session &)> work, const QString &description);

} // namespace db
