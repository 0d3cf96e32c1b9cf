// The OpenSSL plug-in's key store of the tests: alice, bob and carol with their passwords, each
// able to encipher for the others.
#include "platformtest.h"

#include "core/toolsbtr.h"
#include "opensslkeys.h"

#include <QFile>

namespace {

void makeKey(const QString &dir, const char *id, const QString &password) {
    const std::string error = opensslkeys::makeKey(QFile::encodeName(dir).toStdString(), id,
                                                   TextToAnsi(password).toStdString());
    ASSERT_TRUE(error.empty()) << error;
}

} // namespace

QString keyStoreDirectory() {
    static QTemporaryDir store;
    static const QString dir = [] {
        const QString d = store.path() + QLatin1Char('/');
        makeKey(d, "alice", AlicePassword);
        makeKey(d, "bob", BobPassword);
        makeKey(d, "carol", CarolPassword);
        // One store stands for three installations that have imported one another's keys.
        const std::string shared =
            opensslkeys::shareCipherKeys(QFile::encodeName(d).toStdString(),
                                         {{"alice", TextToAnsi(AlicePassword).toStdString()},
                                          {"bob", TextToAnsi(BobPassword).toStdString()},
                                          {"carol", TextToAnsi(CarolPassword).toStdString()}});
        EXPECT_TRUE(shared.empty()) << shared;
        // The plug-in reads where its key store is at its first call.
        qputenv("C_OPENSSL_KEYSTORE", QFile::encodeName(d));
        return d;
    }();
    return dir;
}
