// Entry point of every test executable: a QApplication on the offscreen platform, run with a
// throw-away home and profile so that no test reads or writes the real user's settings.
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Points the home and every per-user directory (settings, data, cache, state) at one
// temporary directory, made per process and removed at its end. A program the test starts
// (the application, the test binary again) inherits the same profile and keeps it.
std::unique_ptr<QTemporaryDir> useThrowAwayProfile() {
    std::unique_ptr<QTemporaryDir> dir;
    QByteArray root = qgetenv("TARV_TEST_PROFILE");
    if (root.isEmpty()) {
        dir = std::make_unique<QTemporaryDir>(QDir::tempPath() +
                                              QStringLiteral("/tarv-profile-XXXXXX"));
        if (!dir->isValid())
            qFatal("Cannot make a temporary profile directory");
        root = QFile::encodeName(dir->path());
        qputenv("TARV_TEST_PROFILE", root);
    }
    qputenv("HOME", root);
    for (const char *name : {"config", "data", "cache", "state"}) {
        const QByteArray path = root + '/' + name;
        QDir().mkpath(QFile::decodeName(path));
        qputenv(QByteArray("XDG_") + QByteArray(name).toUpper() + "_HOME", path);
    }
    return dir;
}

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Without TZ glibc reads the zone file again for every local-time conversion.
    if (qEnvironmentVariableIsEmpty("TZ"))
        qputenv("TZ", ":/etc/localtime");
    const auto profile = useThrowAwayProfile();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
