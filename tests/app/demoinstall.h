// A demo installation made by the installer on the lane's backend, with its demo users under
// their own passwords and keys, and the program's main window started in the test process as
// one of its users.
#pragma once

#include "core/datamodule.h"
#include "core/globals.h"
#include "core/messages.h"
#include "core/persist.h"
#include "demousers.h"
#include "documents/alldoc.h"
#include "documents/documents.h"
#include "documents/frvisdoc.h"
#include "forms/forms.h"
#include "server/server.h"
#include "shell/maincnt.h"
#include "testdb.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace demoinstall {

inline const QString Password = QStringLiteral("day-pw"); // the administrator's

// Each user's own password.
inline QString passwordOf(const QString &user) {
    return user == QLatin1String("admin") ? Password : testdb::demoPassword(user);
}

// A visible action with the caption under the widget (menus, tool bars, sub-menus).
inline QAction *shownAction(QWidget *root, const QString &text) {
    for (QAction *a : root->findChildren<QAction *>())
        if (a->text() == text && a->isVisible())
            return a;
    return nullptr;
}

template <class W> W *shownWindow() {
    W *found = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *t = qobject_cast<W *>(w); t && t->isVisible())
            found = t;
    return found;
}

// Runs fn on the modal window of the type once it is the active one; gives up after a while.
template <class W> void onModal(std::function<void(W *)> fn, int attempts = 500) {
    QTimer::singleShot(attempts == 500 ? 0 : 10, [fn, attempts] {
        if (auto *w = qobject_cast<W *>(QApplication::activeModalWidget()))
            fn(w);
        else if (attempts > 0)
            onModal<W>(fn, attempts - 1);
    });
}

// Deleting one window may delete others of the list with it.
inline void closeWorkWindows() {
    QList<QPointer<QWidget>> windows;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<TfrmAllDoc *>(w) || qobject_cast<TfrmVisDoc *>(w))
            windows << w;
    for (const QPointer<QWidget> &w : windows)
        delete w.data();
}

template <int Documents> class DemoInstallation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        database = new testdb::TestDatabase;
        home = new QTemporaryDir;
        server::InstallOptions o;
        o.dir = installDir();
        o.adminPassword = Password;
        o.userPasswords = testdb::demoUserPasswords();
        o.documents = Documents;
        if (testdb::postgresLane()) {
            o.database = database->database();
            o.schema = database->schema();
        }
        installed = new server::InstallResult(server::install(o));
    }
    static void TearDownTestSuite() {
        delete home;
        delete database;
        delete installed;
    }
    static QString installDir() { return home->path() + QStringLiteral("/demo"); }

    void SetUp() override {
        qputenv("TARVOLTINE_HOME", installDir().toLocal8Bit());
        SetMessageBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(AnswerOk);
        });
        forms::SetBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return int(forms::AnswerYes);
        });
        HeadlessMode = false;
        startDir = QDir::currentPath();
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, layouts.path());
    }
    void TearDown() override {
        closeWorkWindows();
        SetMessageBoxHook({});
        forms::SetBoxHook({});
        BatchSignIn = false;
        BatchCryptoUser.clear();
        BatchCryptoPassword.clear();
        StartupComplete = false;
        LayoutRoot = QStringLiteral("2.1/");
        QDir::setCurrent(startDir);
        qunsetenv("TARVOLTINE_HOME");
    }

    // The main window of a user, started as the program starts; the background cycle is left
    // to the headless run.
    std::unique_ptr<TForm1> start(const QString &user, const QString &keyId = {}) {
        BatchSignIn = true;
        BatchLogin = user;
        BatchPassword = passwordOf(user);
        auto form = std::make_unique<TForm1>();
        form->Create();
        form->timer()->stop();
        EXPECT_EQ(CurrentUserId, user);
        // A user who signs opens the signing plug-in with his key, as the plug-in's sign-in
        // dialog would; the security officer has no key.
        if (user != QLatin1String("security")) {
            BatchCryptoUser = keyId.isEmpty() ? testdb::demoKeyId(*installed, user) : keyId;
            BatchCryptoPassword = passwordOf(user);
            EXPECT_TRUE(InitCryptPlugin(ActiveCryptPlugin, true)) << user.toStdString();
        }
        return form;
    }
    // Closes the user's windows and main window; the pooled documents go with his session.
    void stop(std::unique_ptr<TForm1> &form) {
        closeWorkWindows();
        ReleaseAllDocs();
        SignOutActiveCryptPlugin();
        form->close();
        form.reset();
        StartupComplete = false;
    }

    static testdb::TestDatabase *database;
    static QTemporaryDir *home;
    static server::InstallResult *installed;
    QStringList boxes;
    QString startDir;
    QTemporaryDir layouts;
};

template <int Documents> testdb::TestDatabase *DemoInstallation<Documents>::database = nullptr;
template <int Documents> QTemporaryDir *DemoInstallation<Documents>::home = nullptr;
template <int Documents> server::InstallResult *DemoInstallation<Documents>::installed = nullptr;

} // namespace demoinstall
