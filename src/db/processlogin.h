// The login of the account the process runs as.
#pragma once

#include <QString>

namespace db {

// The login of the account the process runs as (its effective user), as the system's user
// database names it; empty when it has none. Never taken from the environment, which can be
// set to anything.
QString processLogin();

} // namespace db
