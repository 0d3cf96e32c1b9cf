// No core file of the programs: they hold the users' and keys' passwords, which a core file
// would keep in clear for anyone who reads it.
#pragma once

#include <sys/prctl.h>
#include <sys/resource.h>

// Turns core files off for the process, whatever limit it was started with, and keeps other
// processes of the same account from reading its memory (as a debugger would), as key agents do.
inline void KeepSecretsOutOfCoreFiles() {
    const rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
