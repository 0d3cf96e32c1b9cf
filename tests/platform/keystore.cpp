// The OpenSSL plug-in's key store of the tests: made with the library the plug-in uses.
#include "platformtest.h"

#include "core/toolsbtr.h"

#include <QDir>
#include <QFile>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace {

void makeKey(const QString &dir, const char *id, const QString &passwordText) {
    const QByteArray password = TextToAnsi(passwordText);
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    ASSERT_NE(key, nullptr);
    const QByteArray base = QFile::encodeName(dir + QLatin1String(id));
    FILE *f = std::fopen((base + ".key").constData(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PrivateKey(f, key, EVP_aes_256_cbc(),
                         reinterpret_cast<const unsigned char *>(password.constData()),
                         static_cast<int>(password.size()), nullptr, nullptr);
    std::fclose(f);
    f = std::fopen((base + ".pub").constData(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PUBKEY(f, key);
    std::fclose(f);
    EVP_PKEY_free(key);
    unsigned char symmetric[32];
    RAND_bytes(symmetric, sizeof symmetric);
    QFile sym(QString::fromLocal8Bit(base + ".sym"));
    ASSERT_TRUE(sym.open(QIODevice::WriteOnly));
    sym.write(QByteArray(reinterpret_cast<const char *>(symmetric), sizeof symmetric).toHex() +
              "\n");
}

} // namespace

QString keyStoreDirectory() {
    static QTemporaryDir store;
    static const QString dir = [] {
        const QString d = store.path() + QLatin1Char('/');
        makeKey(d, "alice", AlicePassword);
        makeKey(d, "bob", BobPassword);
        makeKey(d, "carol", CarolPassword);
        // The plug-in reads where its key store is at its first call.
        qputenv("C_OPENSSL_KEYSTORE", QFile::encodeName(d));
        return d;
    }();
    return dir;
}
