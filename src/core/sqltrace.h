// The SQL trace: every statement of every session, with its binds, result and duration, in a
// file per process and thread.
#pragma once

#include <QString>

namespace db {
struct TraceEvent;
}

// Installs SqlTraceHook as the database layer's process-wide hook when FULLTRACE is set; the
// directory is TEMPDIR as it is now. Once per process.
void InstallSqlTrace();

// "<dir><pid>_<thread id>_TarvSQL.trc" of the calling thread.
QString SqlTraceFileName(const QString &dir);

// Appends the start and end entries of one statement to the calling thread's file in dir.
// Values bound to names holding PASS or PAROL, and passwords written into the SQL text, are
// written as "***".
void SqlTraceHook(const QString &dir, const db::TraceEvent &event);
