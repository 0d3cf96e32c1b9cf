// Outside libraries loaded at run time with dlopen and dlsym.
#include "dynlib.h"

#include "frlog.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <dlfcn.h>
#include <utility>

namespace dynlib {
namespace {

// Empty means that no other directory was set, and libraryDirectory() then falls back to the
// program's directory.
QString &directoryOverride() {
    static QString dir;
    return dir;
}

// dlerror() clears the error as it hands it out, so a second read of the same failure gives an
// empty text.
QString lastDlError() {
    const char *why = dlerror();
    return why ? QString::fromLocal8Bit(why) : QString();
}

} // namespace

QString libraryFileName(const QString &windowsName) {
    // On Linux QFileInfo splits only at '/', so backslashes are turned first: "C:\Lib\Abc.DLL"
    // gives "Abc.DLL" and in the end "libabc.so".
    const QFileInfo info(QString(windowsName).replace(QLatin1Char('\\'), QLatin1Char('/')));
    QString base = info.fileName();
    if (base.endsWith(QLatin1String(".so"), Qt::CaseInsensitive))
        return base;
    if (base.endsWith(QLatin1String(".dll"), Qt::CaseInsensitive))
        base.chop(4);
    return QStringLiteral("lib") + base.toLower() + QStringLiteral(".so");
}

QString libraryDirectory() {
    const QString &dir = directoryOverride();
    return dir.isEmpty() ? QCoreApplication::applicationDirPath() : dir;
}

void setLibraryDirectory(const QString &directory) {
    QString dir = directory;
    // The size test keeps the root: "/opt/x//" becomes "/opt/x", while "/" stays.
    while (dir.size() > 1 && dir.endsWith(QLatin1Char('/')))
        dir.chop(1);
    directoryOverride() = dir;
}

Library::~Library() {
    unload();
}

// The source is left with a null handle, so its destructor does not close the library that moved
// here.
Library::Library(Library &&other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)),
      errorCode_(other.errorCode_), errorText_(std::move(other.errorText_)) {}

Library &Library::operator=(Library &&other) noexcept {
    if (this != &other) {
        unload();
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
        errorCode_ = other.errorCode_;
        errorText_ = std::move(other.errorText_);
    }
    return *this;
}

bool Library::load(const QString &path) {
    // The library held before goes even when the new load fails.
    unload();
    path_ = path;
    dlerror();
    // RTLD_NOW resolves the undefined functions now, so a missing dependency fails here and not at
    // a later call; RTLD_LOCAL keeps the library's names out of the look-ups of others.
    handle_ = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (handle_)
        return true;
    errorCode_ = LoadFailedCode;
    errorText_ = lastDlError();
    LogMessage(errorText_);
    return false;
}

void *Library::symbol(const char *name, bool required) {
    if (!handle_) {
        errorCode_ = LoadFailedCode;
        return nullptr;
    }
    dlerror();
    void *address = dlsym(handle_, name);
    if (address)
        return address;
    errorCode_ = EntryMissingCode;
    errorText_ = lastDlError();
    if (required)
        LogMessage(errorText_);
    return nullptr;
}

// Addresses obtained from symbol() must not be used after this.
void Library::unload() {
    if (handle_)
        dlclose(handle_);
    handle_ = nullptr;
}

void Library::keepLoaded() {
    // Without the handle symbol() fails with 126, so entry points have to be fetched before.
    handle_ = nullptr;
}

} // namespace dynlib
