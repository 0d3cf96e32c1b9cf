// A guard that remembers the folder settings LOGSDIR, EMGLOGSDIR, MACRODIR and TEMPDIR and puts
// them back when it ends, so a test that points them at its temporary folders leaves no later
// test of the binary writing into a removed folder.
#pragma once

#include "core/core.h"
#include "core/settings.h"

#include <QString>

class SavedDirs {
public:
    SavedDirs() : logs_(LOGSDIR), emergencyLogs_(EMGLOGSDIR), macros_(MACRODIR), temp_(TEMPDIR) {}
    ~SavedDirs() {
        LOGSDIR = logs_;
        EMGLOGSDIR = emergencyLogs_;
        MACRODIR = macros_;
        TEMPDIR = temp_;
    }
    SavedDirs(const SavedDirs &) = delete;
    SavedDirs &operator=(const SavedDirs &) = delete;

private:
    const QString logs_, emergencyLogs_, macros_, temp_;
};

// A guard that remembers the installation's flags a test sets or has a program read (KAVCODEPAGE,
// NOFERROWIN, FRNABS, NEEDCHKKEY, NEEDCHKSGN) and puts them back when it ends: with NOFERROWIN
// left on and nobody signed on, a later test of the binary would act in the first-administrator
// state; with NEEDCHKKEY left on, its keys would be checked against users it never signed on.
class SavedFlags {
public:
    SavedFlags()
        : codePage_(KAVCODEPAGE), ownUsers_(NOFERROWIN), frnabs_(FRNABS), checkKey_(NEEDCHKKEY),
          checkSign_(NEEDCHKSGN) {}
    ~SavedFlags() {
        KAVCODEPAGE = codePage_;
        NOFERROWIN = ownUsers_;
        FRNABS = frnabs_;
        NEEDCHKKEY = checkKey_;
        NEEDCHKSGN = checkSign_;
    }
    SavedFlags(const SavedFlags &) = delete;
    SavedFlags &operator=(const SavedFlags &) = delete;

private:
    const bool codePage_, ownUsers_, frnabs_, checkKey_, checkSign_;
};
