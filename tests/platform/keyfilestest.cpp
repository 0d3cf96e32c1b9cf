// The key files of the OpenSSL plug-in's store: a key opens with its own password only and
// costs at least 100 000 PBKDF2 rounds, its cipher key is enciphered, an older store's files
// still open and a password change rewrites them, and a key travels to another store only with
// its transfer password and under its own id.
#include "opensslkeys.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

std::string path(const QTemporaryDir &d) {
    return QFile::encodeName(d.path() + QLatin1Char('/')).toStdString();
}

QByteArray readAll(const std::string &file) {
    QFile f(QString::fromStdString(file));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The PBKDF2 rounds a PKCS#8 key file is enciphered with; 0 when it is not PBES2 with PBKDF2.
long keyFileRounds(const std::string &file) {
    const QByteArray text = readAll(file);
    BIO *bio = BIO_new_mem_buf(text.constData(), int(text.size()));
    X509_SIG *sig = PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    long rounds = 0;
    const X509_ALGOR *alg = nullptr;
    if (sig)
        X509_SIG_get0(sig, &alg, nullptr);
    if (alg && OBJ_obj2nid(alg->algorithm) == NID_pbes2) {
        auto *pbe2 = static_cast<PBE2PARAM *>(
            ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
        if (pbe2 && OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2) {
            auto *kdf = static_cast<PBKDF2PARAM *>(
                ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
            if (kdf)
                rounds = ASN1_INTEGER_get(kdf->iter);
            PBKDF2PARAM_free(kdf);
        }
        PBE2PARAM_free(pbe2);
    }
    X509_SIG_free(sig);
    return rounds;
}

QByteArray cipherKey(const std::string &dir, const std::string &id, const std::string &owner,
                     EVP_PKEY *ownerKey) {
    unsigned char key[opensslkeys::CipherKeySize] = {};
    if (!opensslkeys::readCipherKey(dir, id, owner, ownerKey, key))
        return {};
    return QByteArray(reinterpret_cast<const char *>(key), sizeof key);
}

TEST(KeyFiles, KeyOpensWithItsOwnPasswordOnlyAndCostsManyRounds) {
    QTemporaryDir d;
    const std::string dir = path(d);
    ASSERT_EQ(opensslkeys::makeKey(dir, "oper.a1", "oper-pw"), "");
    ASSERT_EQ(opensslkeys::makeKey(dir, "kontr.b2", "kontr-pw"), "");
    EXPECT_EQ(opensslkeys::makeKey(dir, "oper.a1", "other"), "ключ oper.a1 уже есть");
    EXPECT_EQ(opensslkeys::makeKey(dir, "x", ""), "пароль ключа не может быть пустым");
    EXPECT_GE(keyFileRounds(dir + "oper.a1.key"), 100000);

    std::string error;
    EXPECT_FALSE(opensslkeys::openPrivateKey(dir, "oper.a1", "kontr-pw", error));
    EXPECT_EQ(error, "Не могу открыть секретный ключ oper.a1: неверный пароль или формат ключа");
    const opensslkeys::Pkey oper = opensslkeys::openPrivateKey(dir, "oper.a1", "oper-pw", error);
    const opensslkeys::Pkey kontr = opensslkeys::openPrivateKey(dir, "kontr.b2", "kontr-pw", error);
    ASSERT_TRUE(oper && kontr);

    // The cipher key is enciphered: one line of its owner, readable with his key alone.
    const QList<QByteArray> line = readAll(dir + "oper.a1.sym").trimmed().split(' ');
    ASSERT_EQ(line.size(), 3);
    EXPECT_EQ(line[0], "oper.a1");
    const QByteArray key = cipherKey(dir, "oper.a1", "oper.a1", oper.get());
    EXPECT_EQ(key.size(), 32);
    EXPECT_FALSE(readAll(dir + "oper.a1.sym").contains(key.toHex()));
    EXPECT_EQ(cipherKey(dir, "oper.a1", "oper.a1", kontr.get()), QByteArray());
    EXPECT_EQ(cipherKey(dir, "oper.a1", "kontr.b2", kontr.get()), QByteArray());
}

// A store made before: the private key with the library's default rounds, the cipher key as
// bare hexadecimal digits.
TEST(KeyFiles, OlderKeyFilesOpenAndAPasswordChangeRewritesThem) {
    QTemporaryDir d;
    const std::string dir = path(d);
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::FILE *f = std::fopen((dir + "old.key").c_str(), "w");
    ASSERT_TRUE(key && f);
    PEM_write_PrivateKey(f, key, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                         const_cast<char *>("old-pw"));
    std::fclose(f);
    EVP_PKEY_free(key);
    const QByteArray bare(32, '\x5a');
    QFile sym(QString::fromStdString(dir + "old.sym"));
    ASSERT_TRUE(sym.open(QIODevice::WriteOnly));
    sym.write(bare.toHex() + '\n');
    sym.close();
    ASSERT_LT(keyFileRounds(dir + "old.key"), 100000);

    std::string error;
    opensslkeys::Pkey opened = opensslkeys::openPrivateKey(dir, "old", "old-pw", error);
    ASSERT_TRUE(opened) << error;
    EXPECT_EQ(cipherKey(dir, "old", "old", opened.get()), bare);

    EXPECT_NE(opensslkeys::changePassword(dir, "old", "wrong", "new-pw"), "");
    ASSERT_EQ(opensslkeys::changePassword(dir, "old", "old-pw", "new-pw"), "");
    EXPECT_GE(keyFileRounds(dir + "old.key"), 100000);
    EXPECT_FALSE(opensslkeys::openPrivateKey(dir, "old", "old-pw", error));
    opened = opensslkeys::openPrivateKey(dir, "old", "new-pw", error);
    ASSERT_TRUE(opened);
    EXPECT_FALSE(readAll(dir + "old.sym").contains(bare.toHex()));
    EXPECT_EQ(cipherKey(dir, "old", "old", opened.get()), bare);
}

// Another installation takes a key with its transfer password, under the id it was exported
// with, never over a key of its own; its own key then reads the cipher key.
TEST(KeyFiles, KeyTravelsWithItsTransferPasswordUnderItsOwnId) {
    QTemporaryDir here, there;
    const std::string a = path(here), b = path(there), file = a + "clerk.out";
    ASSERT_EQ(opensslkeys::makeKey(a, "clerk.q1", "clerk-pw"), "");
    ASSERT_EQ(opensslkeys::makeKey(b, "admin.z9", "admin-pw"), "");
    EXPECT_NE(opensslkeys::exportKey(a, "clerk.q1", "wrong", "transfer", file), "");
    ASSERT_EQ(opensslkeys::exportKey(a, "clerk.q1", "clerk-pw", "transfer", file), "");

    EXPECT_EQ(opensslkeys::importKey(b, "clerk.q1", file, "wrong", "admin.z9", "admin-pw"),
              "неверный пароль передачи или ключ выгружен под другим идентификатором");
    EXPECT_EQ(opensslkeys::importKey(b, "other.q1", file, "transfer", "admin.z9", "admin-pw"),
              "неверный пароль передачи или ключ выгружен под другим идентификатором");
    EXPECT_EQ(opensslkeys::importKey(b, "admin.z9", file, "transfer", "admin.z9", "admin-pw"),
              "ключ admin.z9 принадлежит этой установке");
    ASSERT_EQ(opensslkeys::importKey(b, "clerk.q1", file, "transfer", "admin.z9", "admin-pw"), "");

    EXPECT_EQ(readAll(b + "clerk.q1.pub"), readAll(a + "clerk.q1.pub"));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(b + "clerk.q1.key")));
    std::string error;
    const opensslkeys::Pkey clerk = opensslkeys::openPrivateKey(a, "clerk.q1", "clerk-pw", error);
    const opensslkeys::Pkey admin = opensslkeys::openPrivateKey(b, "admin.z9", "admin-pw", error);
    const QByteArray sent = cipherKey(a, "clerk.q1", "clerk.q1", clerk.get());
    EXPECT_EQ(sent.size(), 32);
    EXPECT_EQ(cipherKey(b, "clerk.q1", "admin.z9", admin.get()), sent);
}

TEST(KeyFiles, NewKeyIdsDifferAndFitTheSessionHead) {
    const std::string first = opensslkeys::newKeyId("oper");
    EXPECT_EQ(first.rfind("oper.", 0), 0u);
    EXPECT_EQ(first.size(), 13u);
    EXPECT_NE(opensslkeys::newKeyId("oper"), first);
    EXPECT_TRUE(opensslkeys::validKeyId(first));
    EXPECT_EQ(opensslkeys::newKeyId(std::string(23, 'u')).size(), 32u);
    EXPECT_EQ(opensslkeys::newKeyId(std::string(24, 'u')), "");
    EXPECT_EQ(opensslkeys::newKeyId("../x"), "");
}

} // namespace
