// A guard that remembers the folder settings LOGSDIR, EMGLOGSDIR, MACRODIR and TEMPDIR and puts
// them back when it ends, so a test that points them at its temporary folders leaves no later
// test of the binary writing into a removed folder.
#pragma once

#include "core/core.h"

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
