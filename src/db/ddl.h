// Schema scripts written once with Oracle type names, applied to either backend.
#pragma once

#include "session.h"

namespace db {

// Applies a script: statements end with ';' at the end of a line, '--' starts a comment line.
// Understood: CREATE TABLE (columns with Oracle types, DEFAULT, NOT NULL, PRIMARY KEY,
// [CONSTRAINT n] FOREIGN KEY .. REFERENCES, UNIQUE, CHECK), CREATE [UNIQUE] INDEX,
// CREATE SEQUENCE [START WITH n], COMMENT ON COLUMN/TABLE, CREATE [OR REPLACE] VIEW and
// CREATE GLOBAL TEMPORARY TABLE [ON COMMIT DELETE|PRESERVE ROWS] [WITHOUT VALUE CHECKS]
// (remembered in the schema; every session creates it as its own temporary table when it
// opens; WITHOUT VALUE CHECKS: SQLite puts no checks on its number and date columns, only for a
// work table that the program's own statements fill from columns already checked). Names are
// written without schema; the working schema is added. Anything else runs as it stands. The whole
// script is one transaction, committed at the end; an error rolls it back and names the line.
// Without commit the script joins the session's transaction and the caller ends it (both
// backends undo DDL with the transaction).
void applyDdl(Session &s, const QString &script, bool commit = true);

// SQLite only: a table made before its number and date columns had their checks gets
// triggers that refuse, with the checks' texts, a written value that is no number or no date.
// SQLite cannot add a check to a table; tables that have the checks are left alone, and a
// second call adds nothing.
void addValueTriggers(Session &s);

// Takes the default off a column of the working schema, the values stored staying as they are
// (SQLite: a row stored before the column was added, which reads the default from the table's
// definition, gets it written into it first). Nothing is done for a column without one. Joins the
// session's transaction, begun when none is open; the caller commits.
void dropColumnDefault(Session &s, const QString &table, const QString &column);

// A name as SQL must write it on both backends: words reserved by either are quoted in
// upper case ("ORDER", "LEFT", "INDEX"), other names come back as given.
QString quoteName(const QString &name);
bool isReservedWord(const QString &name);

// For the layer's own classes: a column list with Oracle types in this backend's terms, the
// layer's own tables of the schema (sequences and comments on SQLite, temporary-table
// declarations on both), and the temporary tables the schema declares, which a session makes one
// by one as it first needs them: the list a new PostgreSQL session reads, and the one named made
// (false when the schema declares no such table).
QString mapColumnList(Session &s, const QString &columnsDdl, bool valueChecks = true);
void ensureLayerTables(Session &s);
void readDeclaredTemporaryTables(Session &s);
bool createDeclaredTemporaryTable(Session &s, const QString &name);

} // namespace db
