// The bridge on the real engine library: macro and output directories of one test, the module
// cache with a view callback that keeps what it was shown, captured log lines and message boxes.
#pragma once

#include "macro/macro.h"
#include "saveddirs.h"

#include "core/frlog.h"
#include "core/globals.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/toolsbtr.h"
#include "documents/documents.h"
#include "steps/steps.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

// The engine binding of the test program, loaded once.
inline CKavItf &testEngine() {
    static CKavItf itf;
    static const int loaded = itf.Load();
    EXPECT_EQ(loaded, 0) << itf.GetErrorText().toStdString();
    return itf;
}

class MacroTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(macroDir.isValid() && tempDir.isValid() && logDir.isValid());
        KavItf = &testEngine();
        MACRODIR = macroDir.path() + QLatin1Char('/');
        TEMPDIR = tempDir.path() + QLatin1Char('/');
        LOGSDIR = logDir.path() + QLatin1Char('/');
        KAVCODEPAGE = false;
        HeadlessMode = false;
        OperationalDay = QDate();
        macroLinks() = MacroLinks{};
        macroLinks().mainWindowVisible = [] { return true; };
        SetLogWindowSink([this](const QString &line) { logLines.append(line); });
        SetMessageBoxHook([this](const QString &text, const QString &caption, int flags) {
            boxes.append(caption + QLatin1Char('|') + text);
            boxIcons.append(flags & 0x70);
            return int(AnswerOk);
        });
        KavCache = new CKAVCachedList([this](const QString &file) {
            QFile f(file);
            EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << file.toStdString();
            shown.append(OemToText(f.readAll()));
        });
    }

    void TearDown() override {
        delete KavCache;
        KavCache = nullptr;
        SetLogWindowSink(nullptr);
        SetMessageBoxHook(nullptr);
        macroLinks() = MacroLinks{};
        StepTransactionActive = false;
        DropMacroContext = false;
        KAVCODEPAGE = false;
    }

    // A module file in MACRODIR, its text in the engine's code page.
    void writeModule(const QString &name, const QString &source) {
        QFile f(macroDir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(KAVCODEPAGE ? TextToOem(source) : TextToAnsi(source));
    }

    QStringList outputFilesLeft() const { return QDir(tempDir.path()).entryList(QDir::Files); }

    bool logged(const QString &part) const {
        for (const QString &line : logLines)
            if (line.contains(part))
                return true;
        return false;
    }

    QTemporaryDir macroDir, tempDir, logDir;
    QStringList shown; // texts of the output files the viewer was given
    QStringList logLines;
    QStringList boxes;   // caption|text
    QList<int> boxIcons; // the icon of each box (MbIcon…), in boxes' order
    SavedDirs savedDirs; // the folder settings put back right after TearDown
};
