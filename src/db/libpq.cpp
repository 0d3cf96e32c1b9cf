// libpq loaded by its library name at the first call.
#include "libpq.h"

#include "dberror.h"

#include <dlfcn.h>

namespace db::detail {

namespace {

LibPq load() {
    void *handle = dlopen(TARV_LIBPQ_SONAME, RTLD_NOW | RTLD_LOCAL);
    const auto failed = [] {
        const char *why = dlerror();
        return DbError(DbError::ConnectFailed,
                       QStringLiteral("Не удалось загрузить библиотеку PostgreSQL %1: %2")
                           .arg(QLatin1String(TARV_LIBPQ_SONAME), QString::fromLocal8Bit(why)));
    };
    if (!handle)
        throw failed();
    LibPq entries;
#define TARV_LIBPQ_ENTRY(name)                                                                     \
    entries.name = reinterpret_cast<decltype(entries.name)>(dlsym(handle, #name));                 \
    if (!entries.name)                                                                             \
        throw failed();
    TARV_LIBPQ_ENTRIES(TARV_LIBPQ_ENTRY)
#undef TARV_LIBPQ_ENTRY
    // The library stays loaded for the process: sessions and cancel handles outlive any caller.
    return entries;
}

} // namespace

const LibPq &pq() {
    static const LibPq entries = load();
    return entries;
}

} // namespace db::detail
