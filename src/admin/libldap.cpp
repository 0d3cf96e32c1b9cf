// The LDAP client library loaded by its library name at the first call.
#include "libldap.h"

#include "core/core.h"

namespace {

// Loads the library and resolves each listed entry point by name into one table of function
// pointers, which ldapLibrary() keeps for the process. A single missing entry abandons the whole
// load.
LibLdap load() {
    dynlib::Library library;
    const QString file = QStringLiteral(TARV_LIBLDAP_SONAME);
    const auto failed = [&] {
        return AppError(QStringLiteral("Не удалось загрузить библиотеку LDAP %1: %2")
                            .arg(file, library.errorText()));
    };
    if (!library.load(file))
        throw failed();
    LibLdap entries;
#define TARV_LIBLDAP_ENTRY(name)                                                                   \
    entries.name = library.entry<decltype(entries.name)>(#name);                                   \
    if (!entries.name)                                                                             \
        throw failed();
    TARV_LIBLDAP_ENTRIES(TARV_LIBLDAP_ENTRY)
#undef TARV_LIBLDAP_ENTRY
    library.keepLoaded();
    return entries;
}

} // namespace

const LibLdap &ldapLibrary() {
    // A throw from load() leaves the static uninitialised, so the next call runs load() again;
    // concurrent first calls wait for one load.
    static const LibLdap entries = load();
    return entries;
}
