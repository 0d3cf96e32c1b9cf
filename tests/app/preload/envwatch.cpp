// Preloaded into a program, this says on standard error each write of the process's environment
// made while another thread of the process runs: a getenv() of that thread (the font library's,
// ICU's, libpq's) may then read an array the write has just freed.
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

namespace {

int threads() {
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return 0;
    int n = 0;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    closedir(d);
    return n;
}

void watch(const char *call, const char *name) {
    const int n = threads();
    if (n <= 1)
        return;
    char line[256];
    const int size =
        std::snprintf(line, sizeof line, "environment written while %d threads run: %s %s\n", n,
                      call, name ? name : "");
    if (size > 0 && ::write(2, line, std::strlen(line)) < 0) {
        // nothing more to be done
    }
}

template <class F> F next(const char *symbol) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

} // namespace

extern "C" __attribute__((visibility("default"))) int setenv(const char *name, const char *value,
                                                             int overwrite) {
    watch("setenv", name);
    static const auto real = next<int (*)(const char *, const char *, int)>("setenv");
    return real(name, value, overwrite);
}

extern "C" __attribute__((visibility("default"))) int unsetenv(const char *name) {
    watch("unsetenv", name);
    static const auto real = next<int (*)(const char *)>("unsetenv");
    return real(name);
}

extern "C" __attribute__((visibility("default"))) int putenv(char *text) {
    watch("putenv", text);
    static const auto real = next<int (*)(char *)>("putenv");
    return real(text);
}
