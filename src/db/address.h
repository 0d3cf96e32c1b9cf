// The database address as it may be shown, logged or handed on.
#pragma once

#include <QString>

namespace db {

// The database name as it may be shown, logged or handed on: a URI of any scheme ("scheme:"
// followed by any number of slashes) without the password of its user part or of a password
// parameter. Where a password ends cannot always be told; then more is left out, never less.
QString databaseWithoutPassword(const QString &database);

// Whether the database name opens PostgreSQL (a postgresql:// or postgres:// URI); any other is
// a SQLite file, by its path or a file: URI.
bool isPostgresAddress(const QString &database);

} // namespace db
