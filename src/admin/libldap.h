// The entry points of the LDAP client library the directory synchronisation calls, loaded with
// the library when a directory is first read: the program starts without it and the libraries
// it pulls in.
#pragma once

#include <ldap.h>

#define TARV_LIBLDAP_ENTRIES(X)                                                                    \
    X(ldap_err2string)                                                                             \
    X(ldap_first_entry)                                                                            \
    X(ldap_get_dn)                                                                                 \
    X(ldap_get_option)                                                                             \
    X(ldap_get_values_len)                                                                         \
    X(ldap_initialize)                                                                             \
    X(ldap_memfree)                                                                                \
    X(ldap_msgfree)                                                                                \
    X(ldap_next_entry)                                                                             \
    X(ldap_sasl_bind_s)                                                                            \
    X(ldap_sasl_interactive_bind_s)                                                                \
    X(ldap_search_ext_s)                                                                           \
    X(ldap_set_option)                                                                             \
    X(ldap_unbind_ext_s)                                                                           \
    X(ldap_value_free_len)

struct LibLdap {
#define TARV_LIBLDAP_ENTRY(name) decltype(&::name) name = nullptr;
    TARV_LIBLDAP_ENTRIES(TARV_LIBLDAP_ENTRY)
#undef TARV_LIBLDAP_ENTRY
};

// The library, loaded at the first call of the process; one that cannot be loaded or lacks an
// entry point raises AppError with the loader's text (also in the log), and the next call tries
// again.
const LibLdap &ldapLibrary();
