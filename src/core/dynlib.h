// Outside libraries loaded at run time: Windows library names mapped to our shared objects, the
// handle, entry points by name and the error codes of failed loads and look-ups.
#pragma once

#include <QString>

namespace dynlib {

// The codes the load-failure messages carry: a library that cannot be loaded, a missing entry
// point.
inline constexpr int LoadFailedCode = 126;
inline constexpr int EntryMissingCode = 127;

// The shared object of a Windows library name in the same directory: "X.dll" (any case, with
// or without a directory) becomes "libx.so"; a name already ending in ".so" stays.
QString libraryFileName(const QString &windowsName);

// The directory the outside libraries lie in: the program's directory, unless a test or the
// installer sets another one. Ends without a slash.
QString libraryDirectory();
void setLibraryDirectory(const QString &directory);

// One loaded library. Unloads on destruction unless the handle was kept with keepLoaded().
class Library {
public:
    Library() = default;
    ~Library();
    Library(Library &&other) noexcept;
    Library &operator=(Library &&other) noexcept;
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    // Loads the shared object at the path; false with errorCode() 126 and dlerror() in the log.
    bool load(const QString &path);
    bool isLoaded() const { return handle_ != nullptr; }
    const QString &path() const { return path_; }
    void *handle() const { return handle_; }

    // The entry point of that name, or null with errorCode() 127. Only a missing required
    // entry point writes dlerror() to the log: an optional one may well be missing.
    void *symbol(const char *name, bool required = true);
    template <typename Fn> Fn entry(const char *name, bool required = true) {
        return reinterpret_cast<Fn>(symbol(name, required));
    }

    int errorCode() const { return errorCode_; }     // of the last failed call, 0 before
    QString errorText() const { return errorText_; } // dlerror() of that call

    void unload();
    // The library stays loaded for the process; the object forgets the handle.
    void keepLoaded();

private:
    void *handle_ = nullptr;
    QString path_;
    int errorCode_ = 0;
    QString errorText_;
};

} // namespace dynlib
