// Shared fixture of the core tests: the log and the settings in a temporary directory, and the
// message boxes recorded instead of shown.
#pragma once

#include "core/frlog.h"
#include "core/globals.h"
#include "core/messages.h"
#include "core/settings.h"
#include "saveddirs.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

struct RecordedBox {
    QString text, caption;
    int flags;
};

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        dir = tmp.path() + QLatin1Char('/');
        savedCwd = QDir::currentPath();
        QDir::setCurrent(tmp.path());
        LOGSDIR = dir;
        EMGLOGSDIR.clear();
        DAILYDIR.clear();
        DAILY = DBLOGS = FULLTRACE = false;
        LOGREPCOUNT = 3;
        LOGREPDELAY = 10;
        AutoProcessing = false;
        HeadlessMode = false;
        TerminalWorkstation = false;
        MissingDirCount = 0;
        SetMessageBoxHook([this](const QString &text, const QString &caption, int flags) {
            boxes.push_back({text, caption, flags});
            return answers.isEmpty() ? int(AnswerNo) : answers.takeFirst();
        });
    }
    void TearDown() override {
        SetMessageBoxHook({});
        SetLogWindowSink({});
        QDir::setCurrent(savedCwd);
    }

    static QByteArray readAll(const QString &name) {
        QFile f(name);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static void writeAll(const QString &name, const QByteArray &bytes) {
        QFile f(name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // The lines of a .Ptk file without their CR LF.
    static QList<QByteArray> lines(const QString &name) {
        QList<QByteArray> out = readAll(name).split('\n');
        if (!out.isEmpty() && out.last().isEmpty())
            out.removeLast();
        for (QByteArray &l : out) {
            EXPECT_TRUE(l.endsWith('\r')) << l.constData();
            l.chop(1);
        }
        return out;
    }

    QTemporaryDir tmp;
    QString dir;
    QString savedCwd;
    std::vector<RecordedBox> boxes;
    QList<int> answers;
    SavedDirs savedDirs; // the folder settings put back right after TearDown
};
