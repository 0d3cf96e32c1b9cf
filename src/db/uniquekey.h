// The columns of the unique key a refused change found taken, for a screen that names them by
// its own captions.
#pragma once

#include "dberror.h"

#include <QStringList>

namespace db {

// Upper case, in the key's order; empty for another error or when the server named none.
QStringList UniqueKeyColumns(const DbError &e);
// The table the refused statement changes (INSERT INTO, UPDATE, DELETE FROM), upper case without
// its schema; empty when it names none.
QString ChangedTable(const DbError &e);

} // namespace db
