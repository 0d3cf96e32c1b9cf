// Entry point of every test executable: a QApplication on the offscreen platform, run with a
// throw-away home and profile so that no test reads or writes the real user's settings.
#include "testscope.h"

#include "core/application.h"
#include "core/globals.h"
#include "core/messages.h"
#include "db/unitrule.h"

#include <QAbstractButton>
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Points the home, every per-user directory (settings, data, cache, state) and the temporary
// directory at one temporary directory, made per process and removed when it ends, also through
// exit(): what a test leaves behind (an exported list, a test database) goes with it. A program
// the test starts (the application, the test binary again) inherits the same profile and keeps
// it.
void useThrowAwayProfile() {
    QByteArray root = qgetenv("TARV_TEST_PROFILE");
    if (root.isEmpty()) {
        static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarv-profile-XXXXXX"));
        if (!dir.isValid())
            qFatal("Cannot make a temporary profile directory");
        root = QFile::encodeName(dir.path());
        qputenv("TARV_TEST_PROFILE", root);
        if (!QDir().mkpath(dir.filePath(QStringLiteral("tmp"))))
            qFatal("Cannot make a temporary directory in the profile");
        qputenv("TMPDIR", root + "/tmp");
    }
    qputenv("HOME", root);
    for (const char *name : {"config", "data", "cache", "state"})
        qputenv(QByteArray("XDG_") + QByteArray(name).toUpper() + "_HOME", root + '/' + name);
}

// A message box nobody answers (a real box where the test hooked none) would hold the test
// binary until its time-out: once it has stood open for ForgottenBoxSeconds it fails the
// running test and is closed with its No, Cancel or OK button.
constexpr int ForgottenBoxSeconds = 30;

void closeForgottenBoxes() {
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (!box || !box->isVisible())
            continue;
        const int seconds = box->property("tarvOpenSeconds").toInt() + 1;
        box->setProperty("tarvOpenSeconds", seconds);
        if (seconds < ForgottenBoxSeconds)
            continue;
        ADD_FAILURE() << "A message box stood unanswered: " << box->windowTitle().toStdString()
                      << ": " << box->text().toStdString();
        for (auto button : {QMessageBox::No, QMessageBox::Cancel, QMessageBox::Ok}) {
            if (QAbstractButton *b = box->button(button)) {
                b->click();
                break;
            }
        }
        if (box->isVisible())
            box->reject();
    }
}

// The running test's scope object, made anew as each test ends (and so before the first).
QObject *scope = nullptr;

// Every window a test left on the screen (one it failed before closing, a viewer or a notice the
// program keeps for its next use) is hidden, so that the next test finds on the screen only what
// it opened itself. No handler of theirs runs: the program that owned them has ended.
void hideLeftWindows() {
    QList<QPointer<QWidget>> windows;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible())
            windows << w;
    for (const QPointer<QWidget> &w : windows)
        if (w)
            w->hide();
}

} // namespace

void ResetRunState() {
    HeadlessMode = false;
    UnattendedRun = false;
    ProgramEnding = false;
    CurrentUserId.clear();
    CurrentUserIsAdmin = false;
    OperationalDay = QDate();
    BankDay = 0;
    Busy = false;
    RefreshRequested = false;
    ExitRequested = false;
    AutoProcessing = false;
    Stopping = false;
    HeadlessStateCode = 0;
    HeadlessMacroFile.clear();
    HeadlessMacroProc.clear();
    HeadlessMacroParam.clear();
    BatchSignIn = false;
    BatchLogin.clear();
    BatchPassword.clear();
    BatchCryptoUser.clear();
    BatchCryptoPassword.clear();
    IpHostMode = false;
    BackgroundAllowed = false;
    BackgroundPaused = false;
    BackgroundCountdown = 0;
    StartupComplete = false;
    SetMessageBoxHook({});
}

namespace {

// What one test leaves in the process is put back as it ends, however it ended (an assertion
// that ended it early skips its own clean-up), so that each test program passes in any order of
// its tests, whole in one process as well as one test a process.
class ScopePerTest : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo &) override {
        delete scope;
        scope = new QObject;
        hideLeftWindows();
        ResetRunState();
    }
};

} // namespace

QObject *TestScope() {
    return scope;
}

// Password digests at a test's pace in every test program whose main this is: linked ahead of the
// library's own definition, which the programs a test starts (the installer, the workstation)
// keep with its full count.
int PasswordIterations() {
    return 1000;
}

// A write of the workstation's session outside any unit of work is refused in every test program
// (linked ahead of the database layer's answer, as above), so that every path that leaks one fails
// its tests; the programs a test starts keep the layer's own answer.
bool db::OutsideUnitsRefused() {
    return true;
}

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Without TZ glibc reads the zone file again for every local-time conversion.
    if (qEnvironmentVariableIsEmpty("TZ"))
        qputenv("TZ", ":/etc/localtime");
    useThrowAwayProfile();
    TApplication app(argc, argv);
    QTimer boxWatch;
    QObject::connect(&boxWatch, &QTimer::timeout, &closeForgottenBoxes);
    boxWatch.start(1000);
    ::testing::InitGoogleTest(&argc, argv);
    scope = new QObject;
    ::testing::UnitTest::GetInstance()->listeners().Append(new ScopePerTest);
    const int rc = RUN_ALL_TESTS();
    delete scope;
    scope = nullptr;
    return rc;
}
