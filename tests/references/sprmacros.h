// The macro engine for a reference-book test: its own macro and output directories, no main
// window and a module cache; set up and torn down by the test's fixture.
#pragma once

#include "macrofixture.h"
#include "saveddirs.h"

#include <QTemporaryDir>

struct SprMacroEnvironment {
    QTemporaryDir macroDir, tempDir;
    SavedDirs savedDirs; // MACRODIR and TEMPDIR put back before the folders go

    void setUp() {
        ASSERT_TRUE(macroDir.isValid() && tempDir.isValid());
        KavItf = &testEngine();
        MACRODIR = macroDir.path() + '/';
        TEMPDIR = tempDir.path() + '/';
        KAVCODEPAGE = false;
        macroLinks() = MacroLinks{};
        macroLinks().mainWindowVisible = [] { return false; };
        KavCache = new CKAVCachedList([](const QString &) {});
    }
    void tearDown() {
        delete KavCache;
        KavCache = nullptr;
        macroLinks() = MacroLinks{};
    }
};
