// Shared pieces of the outside-library tests: log lines and message boxes recorded, a
// temporary directory, environment values for one test, and a key store of the OpenSSL plug-in.
#pragma once

#include "core/dynlib.h"
#include "core/frlog.h"
#include "core/globals.h"
#include "core/messages.h"
#include "core/settings.h"
#include "documents/documents.h"
#include "saveddirs.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>

// Sets environment variables and restores them when it goes.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv() {
        for (const auto &[name, value] : saved_) {
            if (value.isNull())
                qunsetenv(name.constData());
            else
                qputenv(name.constData(), value);
        }
    }
    void set(const char *name, const QByteArray &value) {
        keep(name);
        qputenv(name, value);
    }
    void unset(const char *name) {
        keep(name);
        qunsetenv(name);
    }

private:
    void keep(const char *name) {
        if (!saved_.count(name))
            saved_[name] = qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray();
    }
    std::map<QByteArray, QByteArray> saved_;
};

// The key store of the OpenSSL plug-in, made once per process: key ids "alice", "bob" and "carol"
// with their passwords (the plug-in gets them in code page 1251), each with its private, public and
// symmetric key.
QString keyStoreDirectory();

// Signs every loaded crypto plug-in out and forgets them, with the batch sign-in's key and
// password.
inline void UnloadCryptoPlugins() {
    for (const auto &p : CryptPlugins)
        p->SignOut();
    CryptPlugins.clear();
    ActiveCryptPlugin = nullptr;
    BatchCryptoUser.clear();
    BatchCryptoPassword.clear();
}
inline const QString AlicePassword = QStringLiteral("alice-пароль");
inline const QString BobPassword = QStringLiteral("bob-пароль");
inline const QString CarolPassword = QStringLiteral("carol-пароль");

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        keyStoreDirectory();
        ASSERT_TRUE(tmp.isValid());
        dir = tmp.path() + QLatin1Char('/');
        LOGSDIR = dir;
        EMGLOGSDIR.clear();
        DAILY = DBLOGS = FULLTRACE = false;
        HeadlessMode = false;
        BatchSignIn = false;
        SetLogWindowSink([this](const QString &line) { log << line; });
        SetMessageBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(AnswerOk);
        });
    }
    void TearDown() override {
        SetLogWindowSink({});
        SetMessageBoxHook({});
        dynlib::setLibraryDirectory({});
        HeadlessMode = BatchSignIn = FULLTRACE = false;
    }
    bool logged(const QString &part) const {
        for (const QString &line : log) {
            if (line.contains(part))
                return true;
        }
        return false;
    }

    QTemporaryDir tmp;
    QString dir;
    QStringList log;
    QStringList boxes;
    ScopedEnv env;
    SavedDirs savedDirs; // the folder settings put back right after TearDown
};
