// The entry points of libpq the layer calls, loaded with the library when the first PostgreSQL
// session opens: a program on SQLite starts without libpq and the libraries it pulls in.
#pragma once

#include <libpq-fe.h>

namespace db::detail {

// One list of libpq function names drives both the struct of pointers below and the code that
// fills it. Each user passes its own macro as X, which the list applies to every name in turn:
// LibPq turns a name into a field, and load() in libpq.cpp turns it into a dlsym() lookup stored
// in that field. Callers then go through pq(), as in pq().PQexec(c, sql), and the first such call
// does the loading. A function has to be listed here before it can be reached that way, and one
// name the library lacks makes the whole load fail, not just calls to that function.
#define TARV_LIBPQ_ENTRIES(X)                                                                      \
    X(PQbackendPID)                                                                                \
    X(PQcancel)                                                                                    \
    X(PQclear)                                                                                     \
    X(PQcmdTuples)                                                                                 \
    X(PQconnectdbParams)                                                                           \
    X(PQconsumeInput)                                                                              \
    X(PQdescribePrepared)                                                                          \
    X(PQenterPipelineMode)                                                                         \
    X(PQerrorMessage)                                                                              \
    X(PQexec)                                                                                      \
    X(PQexecParams)                                                                                \
    X(PQexitPipelineMode)                                                                          \
    X(PQfinish)                                                                                    \
    X(PQfname)                                                                                     \
    X(PQfreeCancel)                                                                                \
    X(PQfreemem)                                                                                   \
    X(PQftype)                                                                                     \
    X(PQgetCancel)                                                                                 \
    X(PQgetResult)                                                                                 \
    X(PQgetisnull)                                                                                 \
    X(PQgetlength)                                                                                 \
    X(PQgetvalue)                                                                                  \
    X(PQisBusy)                                                                                    \
    X(PQnfields)                                                                                   \
    X(PQnparams)                                                                                   \
    X(PQntuples)                                                                                   \
    X(PQparamtype)                                                                                 \
    X(PQpipelineSync)                                                                              \
    X(PQprepare)                                                                                   \
    X(PQputCopyData)                                                                               \
    X(PQputCopyEnd)                                                                                \
    X(PQresultErrorField)                                                                          \
    X(PQresultErrorMessage)                                                                        \
    X(PQresultStatus)                                                                              \
    X(PQsendPrepare)                                                                               \
    X(PQsendQueryParams)                                                                           \
    X(PQsendQueryPrepared)                                                                         \
    X(PQsetNoticeProcessor)                                                                        \
    X(PQsetSingleRowMode)                                                                          \
    X(PQsocket)                                                                                    \
    X(PQstatus)                                                                                    \
    X(PQtransactionStatus)                                                                         \
    X(PQunescapeBytea)

// The fields carry the names of the libpq functions, so a call reads like a direct one with pq().
// in front. An instance starts with null pointers, which must not be called; load() returns one
// only after each lookup has succeeded, and pq() hands out that one instance as const, so the
// pointers stay unchanged while sessions use them.
struct LibPq {
// For PQclear this gives decltype(&::PQclear) PQclear = nullptr. The type comes from the
// declaration in libpq-fe.h, so arguments are checked as in a direct call, and decltype does not
// evaluate its operand, so no reference to the library's symbol is left for the linker. The
// leading :: names the global function, apart from the field of the same name.
#define TARV_LIBPQ_ENTRY(name) decltype(&::name) name = nullptr;
    // The helper macro is undefined right after this use, because libpq.cpp defines one of the
    // same name with another body for the lookups.
    TARV_LIBPQ_ENTRIES(TARV_LIBPQ_ENTRY)
#undef TARV_LIBPQ_ENTRY
};

// libpq, loaded at the first call of the process; a library that cannot be loaded or lacks an
// entry point raises DbError::ConnectFailed with the loader's text, and the next call tries again.
const LibPq &pq();

} // namespace db::detail
