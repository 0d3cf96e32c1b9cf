// The crypto plug-ins through the loader: the length-keeping cipher, Ed25519 signatures of the
// OpenSSL plug-in, its sign-in, its buffers and texts, and the plug-in without protection.
#include "platformtest.h"
#include "pluginentries.h"

#include "core/toolsbtr.h"
#include "crypt_abi.h"
#include "widecipher.h"

#include <QFile>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QThread>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// The seed alone decides the bytes, so a failing case gives the same data on the next run.
QByteArray randomBytes(qsizetype n, quint32 seed) {
    QRandomGenerator gen(seed);
    QByteArray b(n, '\0');
    for (char &c : b)
        c = static_cast<char>(gen.bounded(256));
    return b;
}

// Walks the length of a, so b must be at least as long.
int differingBytes(const QByteArray &a, const QByteArray &b) {
    int n = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        n += a[i] != b[i];
    return n;
}

// The non-const data() detaches a shared QByteArray first. That is what lets a test copy plain,
// encipher the copy in place and still compare it with an untouched plain.
unsigned char *bytes(QByteArray &b) {
    return reinterpret_cast<unsigned char *>(b.data());
}

const unsigned char MasterA[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// The initialiser sets the first byte to 2 and the language fills the other 31 with zeros, so this
// key differs from MasterA from the first byte on.
const unsigned char MasterB[32] = {2};

TEST(WideCipher, RoundTripKeepsEveryLengthFromOneTo4096) {
    const widecipher::WideCipher cipher(MasterA);
    ASSERT_TRUE(cipher.valid());
    for (int n = 1; n <= 4096; ++n) {
        // Seeding with the length gives each length its own text, and a failure at one length can
        // be repeated alone.
        const QByteArray plain = randomBytes(n, static_cast<quint32>(n));
        QByteArray data = plain;
        ASSERT_TRUE(cipher.encrypt(bytes(data), data.size()));
        ASSERT_EQ(data.size(), n);
        // A very short text can encipher to itself by chance, about once in 256 for a single byte.
        // From four bytes on the odds are about one in four thousand million, so equality there
        // counts as a failure.
        if (n >= 4) {
            ASSERT_NE(data, plain) << n;
        }
        ASSERT_TRUE(cipher.decrypt(bytes(data), data.size()));
        ASSERT_EQ(data, plain) << n;
    }
}

// Changing one byte of the cipher text anywhere garbles the whole deciphered body: there is
// no room for a tag, so the cipher itself must spread every change.
TEST(WideCipher, OneChangedCipherByteGarblesTheBody) {
    const widecipher::WideCipher cipher(MasterA);
    for (int n : {1, 2, 7, 16, 31, 32, 33, 34, 64, 100, 1000, 4096}) {
        const QByteArray plain = randomBytes(n, 7u + static_cast<quint32>(n));
        QByteArray sealed = plain;
        ASSERT_TRUE(cipher.encrypt(bytes(sealed), sealed.size()));
        // First, middle and last byte: for 7 bytes these are 0, 3 and 6, while for a single byte
        // all three are index 0.
        for (qsizetype at : {qsizetype(0), qsizetype(n / 2), qsizetype(n - 1)}) {
            QByteArray changed = sealed;
            changed[at] = static_cast<char>(changed[at] ^ 0x01);
            ASSERT_TRUE(cipher.decrypt(bytes(changed), changed.size()));
            const int differing = differingBytes(changed, plain);
            // A garbled byte still equals the plain one about once in 256, so of 1000 bytes some
            // 996 should differ and more than 500 are demanded. On a few bytes chance weighs too
            // much for such a share. There one difference is enough, and it must exist because two
            // different cipher texts of one length cannot decipher to the same plain text.
            if (n < 8)
                EXPECT_GT(differing, 0) << n << " at " << at;
            else
                EXPECT_GT(differing, n / 2) << n << " at " << at;
        }
    }
}

TEST(WideCipher, AnotherKeyGivesAnotherText) {
    const widecipher::WideCipher a(MasterA), b(MasterB);
    for (int n : {5, 32, 33, 500}) {
        const QByteArray plain = randomBytes(n, 99);
        QByteArray x = plain, y = plain;
        a.encrypt(bytes(x), x.size());
        b.encrypt(bytes(y), y.size());
        EXPECT_NE(x, y) << n;
        // Deciphering with the other key has no tag to fail on, so only the comparison with plain
        // shows that the key was wrong.
        b.decrypt(bytes(x), x.size());
        EXPECT_NE(x, plain) << n;
    }
}

// Calls the plug-in's entry points directly, without the registry. Signing out before and after
// each test matters because the signed-in key is state of the plug-in, not of this object, and
// several tests begin by expecting the refusal given when nobody is signed in.
class OpenSslPluginTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // A fatal failure in SetUp makes GoogleTest skip the test body.
        ASSERT_NE(p.error, nullptr);
        p.down();
    }
    void TearDown() override {
        p.down();
        PlatformTest::TearDown();
    }
    // Signs as the signed-in key; the buffers carry guard bytes behind the announced sizes.
    QByteArray signAs(const QByteArray &data, QByteArray &keyId) {
        // The defaults go in first and the plug-in overwrites them with its own sizes, the way a
        // caller has to size its buffers before signing.
        CryptSizes sizes{CRYPT_DEFAULT_SIGNATURE_SIZE, CRYPT_DEFAULT_KEYID_SIZE};
        p.info(&sizes);
        // With an announced size of 64 the buffer has 80 bytes, and bytes 64 to 79 must still be
        // 0xAA after the call.
        QByteArray signature(sizes.signatureSize + 16, '\xAA');
        keyId = QByteArray(sizes.keyIdSize + 16, '\xAA');
        int32_t length = 0;
        EXPECT_EQ(
            p.sign(data.constData(), int32_t(data.size()), signature.data(), &length, keyId.data()),
            0);
        EXPECT_EQ(signature.right(16), QByteArray(16, '\xAA'));
        EXPECT_EQ(keyId.right(16), QByteArray(16, '\xAA'));
        // Building from a char pointer stops at the first zero byte, so padding and guard bytes
        // fall away and "alice" comes back as 5 bytes. This relies on the plug-in terminating the
        // id.
        keyId = QByteArray(keyId.constData());
        return signature.left(length);
    }
    // Returns the plug-in's raw code, 0 for a good signature, so that a test can hand a refusal to
    // p.text.
    int32_t checkBy(const QByteArray &data, const QByteArray &signature, const char *keyId) {
        const int32_t length = int32_t(signature.size());
        return p.check(data.constData(), int32_t(data.size()), signature.constData(), &length,
                       keyId);
    }

    // GoogleTest builds a new fixture object for each test, so this member is constructed before
    // every SetUp.
    Plugin p{"C_OPENSSL.DLL"};
};

TEST_F(OpenSslPluginTest, AnnouncesItsLoginAndSizes) {
    char info[CRYPT_INFO_TEXT_SIZE] = {};
    int32_t kind = -1;
    p.init(info, &kind);
    EXPECT_EQ(kind, CRYPT_LOGIN_BOTH);
    EXPECT_TRUE(AnsiToText(info).startsWith(QStringLiteral("Криптоплагин OpenSSL")));
    CryptSizes sizes{CRYPT_DEFAULT_SIGNATURE_SIZE, CRYPT_DEFAULT_KEYID_SIZE};
    p.info(&sizes);
    // An Ed25519 signature always has 64 bytes, far below the 2048 that the registry assumes for a
    // plug-in announcing nothing.
    EXPECT_EQ(sizes.signatureSize, 64);
    EXPECT_EQ(sizes.keyIdSize, 64);
}

TEST_F(OpenSslPluginTest, SignInNeedsTheKeyPassword) {
    const int32_t wrong = p.signIn("alice", BobPassword);
    EXPECT_NE(wrong, 0);
    // The text names the key concerned, which the code alone does not carry, so it is fetched
    // before another call is refused.
    EXPECT_EQ(
        p.text(wrong),
        QStringLiteral("Не могу открыть секретный ключ alice: неверный пароль или формат ключа"));
    EXPECT_EQ(p.text(p.signIn("dave", AlicePassword)),
              QStringLiteral("Секретный ключ dave не найден"));
    // Ids become file names in the key store, such as alice.pub. One containing a path gets a
    // refusal of its own instead of being reported as a missing key.
    EXPECT_EQ(p.text(p.signIn("../alice", AlicePassword)),
              QStringLiteral("Недопустимый идентификатор ключа ../alice"));
    int32_t length = 0;
    char signature[64], id[64];
    // None of the three refused sign-ins may leave a key behind, so signing still answers that
    // nobody is signed in.
    EXPECT_EQ(p.text(p.sign("x", 1, signature, &length, id)),
              QStringLiteral("Криптоплагин не инициализирован"));
    EXPECT_EQ(p.signIn("alice", AlicePassword), 0);
}

TEST_F(OpenSslPluginTest, SignatureVerifiesAndFailsOnAnyChange) {
    ASSERT_EQ(p.signIn("alice", AlicePassword), 0);
    const QByteArray data = randomBytes(1000, 5);
    QByteArray keyId;
    const QByteArray signature = signAs(data, keyId);
    EXPECT_EQ(signature.size(), 64);
    EXPECT_EQ(keyId, "alice");
    EXPECT_EQ(checkBy(data, signature, "alice"), 0);

    QByteArray changedData = data;
    // Flips one bit in the middle of the 1000 bytes. The size stays the same, so only the
    // signature can reveal the change.
    changedData[500] = static_cast<char>(changedData[500] ^ 0x20);
    const int32_t badData = checkBy(changedData, signature, "alice");
    EXPECT_NE(badData, 0);
    EXPECT_EQ(p.text(badData), QStringLiteral("Подпись ключом alice неверна"));
    QByteArray changedSignature = signature;
    changedSignature[10] = static_cast<char>(changedSignature[10] ^ 0x01);
    EXPECT_NE(checkBy(data, changedSignature, "alice"), 0);
    EXPECT_NE(checkBy(data, signature, "bob"), 0);
    // A signature one byte short is refused although its 63 bytes are genuine.
    EXPECT_NE(checkBy(data, signature.left(63), "alice"), 0);
    EXPECT_EQ(p.text(checkBy(data, signature, "dave")),
              QStringLiteral("Открытый ключ dave не найден"));
    // Checking needs no sign-in: a receiving installation holds only the public key.
    p.down();
    EXPECT_EQ(checkBy(data, signature, "alice"), 0);
    // The sign-out above dropped the secret key, and signAs needs one again.
    ASSERT_EQ(p.signIn("alice", AlicePassword), 0);
    // An empty message is valid input to Ed25519, so size 0 must sign and verify like any other.
    EXPECT_EQ(checkBy(QByteArray(), signAs(QByteArray(), keyId), "alice"), 0);
}

// A public key withdrawn from the store or replaced there counts from the next check on, in a
// running program that has checked with it before: the store's file is what a check trusts.
TEST_F(OpenSslPluginTest, APublicKeyRemovedOrReplacedCountsFromTheNextCheck) {
    ASSERT_EQ(p.signIn("alice", AlicePassword), 0);
    const QByteArray data = randomBytes(300, 9);
    QByteArray keyId;
    // Signed once, before the store is touched: every case below checks this same signature, so a
    // different answer can only come from the store.
    const QByteArray signature = signAs(data, keyId);
    const QString alice = keyStoreDirectory() + QStringLiteral("alice.pub");
    QFile own(alice), other(keyStoreDirectory() + QStringLiteral("bob.pub"));
    ASSERT_TRUE(own.open(QIODevice::ReadOnly) && other.open(QIODevice::ReadOnly));
    const QByteArray aliceKey = own.readAll(), bobKey = other.readAll();
    // Equal sizes keep the file's length unchanged when one key is written over the other, so the
    // length cannot give the change away. They also ensure that no tail of the old key remains.
    ASSERT_EQ(aliceKey.size(), bobKey.size());
    // The store as it was, whatever a case leaves.
    const auto putBack = qScopeGuard([&] {
        // Runs on every way out of the test, a failed assertion included. Removing first makes the
        // restored key a new file, whatever the last case left under that name.
        QFile::remove(alice);
        QFile f(alice);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(aliceKey) == aliceKey.size());
    });
    // Written over in place: the same file, the same size, a later time of change (the file
    // system's clock of those times ticks in milliseconds).
    const auto overwrite = [&](const QByteArray &text) {
        QThread::msleep(20);
        QFile f(alice);
        // ReadWrite, unlike WriteOnly alone, does not truncate on opening, so the bytes are
        // replaced inside the existing file.
        ASSERT_TRUE(f.open(QIODevice::ReadWrite) && f.write(text) == text.size());
    };
    // Replaced as the key tool replaces a file: another file renamed over it.
    const auto renameOver = [&](const QByteArray &text) {
        QFile f(alice + QStringLiteral(".new"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(text) == text.size());
        // QFile buffers its writes; closing flushes them, so the file is complete before it takes
        // over the real name.
        f.close();
        // The C rename replaces an existing target, whereas QFile::rename refuses when the new
        // name is taken.
        ASSERT_EQ(::rename(QFile::encodeName(f.fileName()).constData(),
                           QFile::encodeName(alice).constData()),
                  0);
    };
    const QString missing = QStringLiteral("Открытый ключ alice не найден"),
                  wrong = QStringLiteral("Подпись ключом alice неверна");
    // The cases run in order and each starts from the store the one before it left, so they cannot
    // be reordered or dropped singly. The last shows that an empty key file is answered like a
    // missing one.
    const struct {
        const char *what;
        std::function<void()> change;
        QString text; // empty: the signature checks
    } cases[] = {
        {"removed", [&] { QFile::remove(alice); }, missing},
        {"put back", [&] { renameOver(aliceKey); }, {}},
        {"another key renamed over it", [&] { renameOver(bobKey); }, wrong},
        {"its own again", [&] { renameOver(aliceKey); }, {}},
        {"another key written over it", [&] { overwrite(bobKey); }, wrong},
        {"its own written back", [&] { overwrite(aliceKey); }, {}},
        {"emptied", [&] { QFile::resize(alice, 0); }, missing},
    };
    // This check comes before any change so that the plug-in has already used alice's key once.
    // Without it the first case would only test a key never read.
    EXPECT_EQ(checkBy(data, signature, "alice"), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        // Turns a refusal into its text at once and a success into an empty string, which is how
        // the table writes an expected success.
        const auto answer = [&] {
            const int32_t rc = checkBy(data, signature, "alice");
            return (rc == 0 ? QString() : p.text(rc)).toStdString();
        };
        EXPECT_EQ(answer(), c.text.toStdString());
        // The same answer again, from what the check keeps.
        EXPECT_EQ(answer(), c.text.toStdString());
    }
}

TEST_F(OpenSslPluginTest, CipherForARecipientRoundTrips) {
    const QByteArray plain = randomBytes(777, 11);
    QByteArray data = plain;
    // Starts at -1 so that 777 can only have come from the plug-in.
    int32_t length = -1;
    // The recipient's cipher key opens only to a signed-in key the store lets read it.
    EXPECT_EQ(p.text(p.crypt(data.data(), int32_t(data.size()), &length, "bob")),
              QStringLiteral("Криптоплагин не инициализирован"));
    ASSERT_EQ(p.signIn("carol", CarolPassword), 0);
    ASSERT_EQ(p.crypt(data.data(), int32_t(data.size()), &length, "bob"), 0);
    EXPECT_EQ(length, 777);
    EXPECT_NE(data, plain);

    ASSERT_EQ(p.signIn("alice", AlicePassword), 0); // not the recipient: another key
    // Deciphering works in place, so alice gets a copy and the cipher text stays intact for bob.
    QByteArray wrongKey = data;
    // A wrong key still answers 0 here: the cipher keeps the length and has no room for a tag, so
    // the caller gets garbage and no error.
    ASSERT_EQ(p.uncrypt(wrongKey.data(), int32_t(wrongKey.size()), &length), 0);
    EXPECT_NE(wrongKey, plain);

    ASSERT_EQ(p.signIn("bob", BobPassword), 0);
    ASSERT_EQ(p.uncrypt(data.data(), int32_t(data.size()), &length), 0);
    EXPECT_EQ(length, 777);
    EXPECT_EQ(data, plain);

    // Bob is signed in at this point, so the refusal concerns the recipient's key and not the
    // sign-in.
    EXPECT_EQ(p.text(p.crypt(data.data(), 5, &length, "dave")),
              QStringLiteral("Ключ шифрования для dave не найден"));
}

// The key kept for the exchange stays after a sign-out and a sign-in with another key: the
// exchange's calls sign and decipher with it, while the plain calls use the key signed in now or,
// signed out, none. A later keep takes the key signed in then.
TEST_F(OpenSslPluginTest, TheExchangesKeyStaysWhileAnotherUserSignsWithHisOwn) {
    ASSERT_NE(p.nodeKeep, nullptr);
    ASSERT_NE(p.nodeSign, nullptr);
    ASSERT_NE(p.nodeCrypt, nullptr);
    ASSERT_NE(p.nodeUncrypt, nullptr);
    // Keeping copies the signed-in key's role to the exchange, so with nobody signed in there is
    // nothing to keep.
    EXPECT_EQ(p.text(p.nodeKeep()), QStringLiteral("Криптоплагин не инициализирован"));
    const QByteArray plain = randomBytes(500, 13);
    QByteArray forBob = plain;
    int32_t length = -1;
    ASSERT_EQ(p.signIn("carol", CarolPassword), 0);
    ASSERT_EQ(p.crypt(forBob.data(), int32_t(forBob.size()), &length, "bob"), 0);

    ASSERT_EQ(p.signIn("bob", BobPassword), 0);
    // Must come while bob is signed in; the sign-out that follows ends his ordinary use of the key
    // but not the exchange's.
    ASSERT_EQ(p.nodeKeep(), 0);
    p.down();
    ASSERT_EQ(p.signIn("alice", AlicePassword), 0);
    // Names the key that really signed: the id written by the call is returned only if the
    // signature verifies under it, otherwise a fixed text or the plug-in's refusal comes back.
    const auto signedBy = [&](CryptSignFn sign) {
        char signature[64], id[CRYPT_DEFAULT_KEYID_SIZE] = {};
        int32_t size = 0;
        const int32_t rc = sign("x", 1, signature, &size, id);
        if (rc != 0)
            return p.text(rc);
        return checkBy("x", QByteArray(signature, size), id) == 0
                   ? QString::fromLatin1(id)
                   : QStringLiteral("подпись не проверена");
    };
    EXPECT_EQ(signedBy(p.sign), QStringLiteral("alice"));
    EXPECT_EQ(signedBy(p.nodeSign), QStringLiteral("bob"));
    // Two copies of one cipher text, since each call overwrites its buffer: alice's key must
    // garble it and the kept key of bob must open it.
    QByteArray asAlice = forBob, asNode = forBob;
    ASSERT_EQ(p.uncrypt(asAlice.data(), int32_t(asAlice.size()), &length), 0);
    EXPECT_NE(asAlice, plain);
    ASSERT_EQ(p.nodeUncrypt(asNode.data(), int32_t(asNode.size()), &length), 0);
    EXPECT_EQ(asNode, plain);
    // Enciphered for Carol through the exchange's call, Carol deciphers it.
    QByteArray forCarol = plain;
    // Alice is signed in here, yet the call runs on bob's kept key; the recipient alone decides
    // who can decipher the result.
    ASSERT_EQ(p.nodeCrypt(forCarol.data(), int32_t(forCarol.size()), &length, "carol"), 0);
    ASSERT_EQ(p.signIn("carol", CarolPassword), 0);
    ASSERT_EQ(p.uncrypt(forCarol.data(), int32_t(forCarol.size()), &length), 0);
    EXPECT_EQ(forCarol, plain);

    p.down();
    EXPECT_EQ(signedBy(p.sign), QStringLiteral("Криптоплагин не инициализирован"));
    EXPECT_EQ(signedBy(p.nodeSign), QStringLiteral("bob"));
    ASSERT_EQ(p.signIn("alice", AlicePassword), 0);
    // The second keep replaces bob's key with alice's.
    ASSERT_EQ(p.nodeKeep(), 0);
    EXPECT_EQ(signedBy(p.nodeSign), QStringLiteral("alice"));
}

TEST_F(OpenSslPluginTest, ErrorTextIsCutToItsBuffer) {
    // The refusal quotes the key id, so an id of 400 characters makes the message too long for its
    // buffer.
    const QByteArray longId(400, 'k');
    const int32_t length = 64;
    const char signature[64] = {};
    const int32_t rc = p.check("x", 1, signature, &length, longId.constData());
    QByteArray message(CRYPT_ERROR_TEXT_SIZE + 16, '\xAA');
    p.error(rc, message.data());
    EXPECT_EQ(message.right(16), QByteArray(16, '\xAA'));
    // The cut text fills the buffer up to the last byte, which is left for the terminating zero.
    EXPECT_EQ(qstrlen(message.constData()), CRYPT_ERROR_TEXT_SIZE - 1);
}

TEST(ZeroPlugin, SignsNothingAndLeavesDataAlone) {
    Plugin p("C_ZERO.DLL");
    ASSERT_NE(p.error, nullptr);
    // This plug-in has no such entry point, so its callers stay with the default sizes.
    EXPECT_EQ(p.info, nullptr);
    char info[CRYPT_INFO_TEXT_SIZE] = {};
    int32_t kind = -1;
    p.init(info, &kind);
    EXPECT_EQ(kind, CRYPT_LOGIN_NONE);
    EXPECT_EQ(AnsiToText(info), QStringLiteral("Пустой плагин криптозащиты"));
    EXPECT_EQ(p.up("", ""), 0);
    char signature[8] = "xxxxxxx", keyId[CRYPT_DEFAULT_KEYID_SIZE] = {};
    // Starts at 5 so that the 0 expected after signing must have been written by the call.
    int32_t length = 5;
    EXPECT_EQ(p.sign("abc", 3, signature, &length, keyId), 0);
    EXPECT_EQ(length, 0);
    EXPECT_STREQ(keyId, "null");
    // The signature is empty and the key id is made up, and still the check passes: success from
    // this plug-in proves nothing about the data.
    EXPECT_EQ(p.check("abc", 3, signature, &length, "anyone"), 0);
    QByteArray data("payload");
    int32_t out = 0;
    EXPECT_EQ(p.crypt(data.data(), 7, &out, "anyone"), 0);
    // The length is reported even though the bytes are left as they were, so callers can use the
    // result as they would that of a real cipher.
    EXPECT_EQ(out, 7);
    EXPECT_EQ(p.uncrypt(data.data(), 7, &out), 0);
    EXPECT_EQ(data, "payload");
}

} // namespace
