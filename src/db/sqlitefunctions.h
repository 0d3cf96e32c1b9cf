// Functions that PostgreSQL has and SQLite lacks, registered on every SQLite connection.
#pragma once

struct sqlite3;

namespace db::detail {

void registerSqliteFunctions(sqlite3 *db);

} // namespace db::detail
