// Guards that remember some of the program's settings and put them back when they end, so that
// a test that changes them leaves no later test of the binary acting on its values.
#pragma once

#include "core/core.h"
#include "core/settings.h"

#include <QString>
#include <tuple>

// The globals named, as they stand now, put back when the guard ends.
template <typename... T> class SavedGlobals {
public:
    explicit SavedGlobals(T &...globals) : globals_(globals...), values_(globals...) {}
    ~SavedGlobals() { globals_ = values_; }
    SavedGlobals(const SavedGlobals &) = delete;
    SavedGlobals &operator=(const SavedGlobals &) = delete;

private:
    std::tuple<T &...> globals_;
    const std::tuple<T...> values_;
};

// The folder settings LOGSDIR, EMGLOGSDIR, MACRODIR and TEMPDIR: a test that points them at its
// temporary folders leaves no later test writing into a removed folder.
class SavedDirs : public SavedGlobals<QString, QString, QString, QString> {
public:
    SavedDirs() : SavedGlobals(LOGSDIR, EMGLOGSDIR, MACRODIR, TEMPDIR) {}
};

// The installation's flags a test sets or has a program read (KAVCODEPAGE, NOFERROWIN, FRNABS,
// NEEDCHKKEY, NEEDCHKSGN): with NOFERROWIN left on and nobody signed on, a later test would act
// in the first-administrator state; with NEEDCHKKEY left on, its keys would be checked against
// users it never signed on.
class SavedFlags : public SavedGlobals<bool, bool, bool, bool, bool> {
public:
    SavedFlags() : SavedGlobals(KAVCODEPAGE, NOFERROWIN, FRNABS, NEEDCHKKEY, NEEDCHKSGN) {}
};
