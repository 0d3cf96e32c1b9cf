// Functions that PostgreSQL has and SQLite lacks, registered on every SQLite connection.
#pragma once

struct sqlite3;

namespace db::detail {

struct SequenceStatements;

// Answers the statements the connection's nextval keeps; they live until the connection closes
// and must be finalized (finalizeSequenceStatements) before it does.
SequenceStatements *registerSqliteFunctions(sqlite3 *db);
void finalizeSequenceStatements(SequenceStatements *statements);

} // namespace db::detail
