// The OpenSSL crypto plug-in: sign-in with a key id and the password of its private key,
// Ed25519 signatures checked against the stored public key of a key id, and the
// length-keeping cipher with a cipher key per recipient key id, which the signed-in key reads.
// The key of the installation's exchange may be kept apart from the signed-in one: another user
// signed in later signs with his own key, and the exchange goes on with the kept one.
//
// The key store is a directory (the environment variable C_OPENSSL_KEYSTORE, else c_openssl.ini
// beside the library, [KeyStore] DIR, else "keys" beside the library) holding per key id the
// files opensslkeys.h describes; tarvoltine-keytool makes, exports and imports them.
#include "crypt_abi.h"
#include "opensslkeys.h"
#include "standin.h"
#include "widecipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>

#define CRYPT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int32_t kSignatureSize = 64; // Ed25519
constexpr int32_t kKeyIdSize = CRYPT_DEFAULT_KEYID_SIZE;

enum Error : int32_t {
    kNotSignedIn = 1,
    kBadKeyId,
    kPrivateKey,
    kPublicKey,
    kSignFailed,
    kBadSignature,
    kSymmetricKey,
    kCipherFailed,
    kBadArguments,
};

std::string defaultText(int32_t code) {
    switch (code) {
    case kNotSignedIn:
        return "Криптоплагин не инициализирован";
    case kBadKeyId:
        return "Недопустимый идентификатор ключа";
    case kPrivateKey:
        return "Не могу открыть секретный ключ";
    case kPublicKey:
        return "Открытый ключ не найден";
    case kSignFailed:
        return "Ошибка формирования подписи";
    case kBadSignature:
        return "Подпись неверна";
    case kSymmetricKey:
        return "Ключ шифрования не найден";
    case kCipherFailed:
        return "Ошибка шифрования";
    case kBadArguments:
        return "Неверные параметры вызова криптоплагина";
    default:
        return "Неизвестная ошибка криптоплагина " + std::to_string(code);
    }
}

using opensslkeys::Pkey;

struct MdCtxFree {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

using opensslkeys::validKeyId;

// What tells one state of a key file from another: a file renamed over it, written again or
// removed no longer matches.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};

    bool operator==(const FileStamp &o) const {
        return device == o.device && inode == o.inode && size == o.size &&
               modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
               changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
    }
};

std::optional<FileStamp> stampOf(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Keys read from the store's files, each kept with the stamp its file had when it was read. A
// key is used only while its file still has that stamp: a key file removed or replaced (a key
// withdrawn, imported again) counts from the next use on, for one stat of the file a use.
template <class Owned> class KeyFiles {
public:
    using Key = typename Owned::pointer;
    // The key of the file, read again by read() when the file changed since; null when the file
    // is gone or read() gives none.
    template <class Read> Key get(const std::string &path, Read read) {
        const std::optional<FileStamp> stamp = stampOf(path);
        const auto it = keys_.find(path);
        if (!stamp) {
            if (it != keys_.end())
                keys_.erase(it);
            return nullptr;
        }
        if (it != keys_.end()) {
            if (it->second.stamp == *stamp)
                return it->second.key.get();
            keys_.erase(it);
        }
        Owned key = read();
        if (!key)
            return nullptr;
        return keys_.insert_or_assign(path, Entry{*stamp, std::move(key)}).first->second.key.get();
    }
    void clear() { keys_.clear(); }

private:
    struct Entry {
        FileStamp stamp;
        Owned key;
    };
    std::map<std::string, Entry> keys_;
};

class Plugin {
public:
    std::mutex lock;
    standin::ErrorTexts errors;

    int32_t fail(int32_t code, const std::string &detail = {}) {
        return errors.set(code, detail.empty() ? defaultText(code) : detail);
    }

    std::string storePath(const std::string &id, const char *suffix) const {
        return directory_ + id + suffix;
    }

    // An open own key: its id, its private key and the cipher keys it has read.
    struct OwnKey {
        std::string keyId;
        Pkey privateKey;
        KeyFiles<std::unique_ptr<widecipher::WideCipher>> ciphers;
        explicit operator bool() const { return static_cast<bool>(privateKey); }
        void clear() {
            privateKey.reset();
            keyId.clear();
            ciphers.clear();
        }
    };

    int32_t signIn(const std::string &id, const std::string &password);
    void signOut();
    // The signed-in key becomes the exchange's (keepNode); the exchange's calls take the key kept
    // for it, or the signed-in one while none is kept.
    int32_t keepNode();
    OwnKey &signedInKey() { return own_; }
    OwnKey &nodeKey() { return node_ ? node_ : own_; }
    int32_t sign(OwnKey &key, const void *data, int32_t length, void *signature,
                 int32_t *signatureLength, char *keyId);
    int32_t check(const void *data, int32_t length, const void *signature, int32_t signatureLength,
                  const std::string &keyId);
    // keyId: the recipient's; deciphering takes the key's own.
    int32_t cipher(OwnKey &key, void *data, int32_t length, int32_t *resultLength,
                   const std::string &keyId, bool forward);

    Plugin() {
        const std::string own =
            standin::libraryDirectory(reinterpret_cast<const void *>(&_CryptInit));
        directory_ = opensslkeys::storeDirectory(own);
    }

private:
    EVP_PKEY *publicKey(const std::string &id);
    const widecipher::WideCipher *symmetricKey(OwnKey &owner, const std::string &id);

    std::string directory_;
    OwnKey own_;  // the signed-in key
    OwnKey node_; // the exchange's, when kept
    KeyFiles<Pkey> publicKeys_;
};

Plugin &plugin() {
    static Plugin p;
    return p;
}

int32_t Plugin::signIn(const std::string &id, const std::string &password) {
    signOut();
    if (!validKeyId(id))
        return fail(kBadKeyId, "Недопустимый идентификатор ключа " + id);
    std::string error;
    Pkey key = opensslkeys::openPrivateKey(directory_, id, password, error);
    if (!key)
        return fail(kPrivateKey, error);
    own_.privateKey = std::move(key);
    own_.keyId = id;
    return 0;
}

void Plugin::signOut() {
    own_.clear();
    publicKeys_.clear();
}

int32_t Plugin::keepNode() {
    if (!own_)
        return fail(kNotSignedIn);
    if (EVP_PKEY_up_ref(own_.privateKey.get()) != 1)
        return fail(kPrivateKey);
    node_.clear();
    node_.privateKey.reset(own_.privateKey.get());
    node_.keyId = own_.keyId;
    return 0;
}

EVP_PKEY *Plugin::publicKey(const std::string &id) {
    const std::string path = storePath(id, ".pub");
    return publicKeys_.get(path, [&]() -> Pkey {
        FILE *f = std::fopen(path.c_str(), "r");
        if (!f)
            return nullptr;
        Pkey key(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr));
        std::fclose(f);
        if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
            return nullptr;
        return key;
    });
}

const widecipher::WideCipher *Plugin::symmetricKey(OwnKey &owner, const std::string &id) {
    static_assert(opensslkeys::CipherKeySize == widecipher::kMasterKeySize);
    return owner.ciphers.get(storePath(id, ".sym"),
                             [&]() -> std::unique_ptr<widecipher::WideCipher> {
                                 unsigned char master[opensslkeys::CipherKeySize];
                                 if (!opensslkeys::readCipherKey(directory_, id, owner.keyId,
                                                                 owner.privateKey.get(), master))
                                     return nullptr;
                                 auto cipher = std::make_unique<widecipher::WideCipher>(master);
                                 OPENSSL_cleanse(master, sizeof master);
                                 if (!cipher->valid())
                                     return nullptr;
                                 return cipher;
                             });
}

int32_t Plugin::sign(OwnKey &key, const void *data, int32_t length, void *signature,
                     int32_t *signatureLength, char *keyId) {
    if (!key)
        return fail(kNotSignedIn);
    if ((!data && length > 0) || length < 0 || !signature || !signatureLength || !keyId)
        return fail(kBadArguments);
    MdCtx ctx(EVP_MD_CTX_new());
    size_t n = kSignatureSize;
    static const unsigned char empty = 0;
    const auto *bytes = length > 0 ? static_cast<const unsigned char *>(data) : &empty;
    if (!ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.privateKey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), static_cast<unsigned char *>(signature), &n, bytes,
                       static_cast<size_t>(length)) != 1)
        return fail(kSignFailed);
    *signatureLength = static_cast<int32_t>(n);
    standin::copyText(keyId, kKeyIdSize, key.keyId);
    return 0;
}

int32_t Plugin::check(const void *data, int32_t length, const void *signature,
                      int32_t signatureLength, const std::string &keyId) {
    if ((!data && length > 0) || length < 0 || !signature)
        return fail(kBadArguments);
    if (!validKeyId(keyId))
        return fail(kBadKeyId, "Недопустимый идентификатор ключа " + keyId);
    EVP_PKEY *key = publicKey(keyId);
    if (!key)
        return fail(kPublicKey, "Открытый ключ " + keyId + " не найден");
    if (signatureLength != kSignatureSize)
        return fail(kBadSignature, "Подпись ключом " + keyId + " неверна");
    MdCtx ctx(EVP_MD_CTX_new());
    static const unsigned char empty = 0;
    const auto *bytes = length > 0 ? static_cast<const unsigned char *>(data) : &empty;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestVerify(ctx.get(), static_cast<const unsigned char *>(signature),
                         static_cast<size_t>(signatureLength), bytes,
                         static_cast<size_t>(length)) != 1)
        return fail(kBadSignature, "Подпись ключом " + keyId + " неверна");
    return 0;
}

int32_t Plugin::cipher(OwnKey &key, void *data, int32_t length, int32_t *resultLength,
                       const std::string &keyId, bool forward) {
    if (!key)
        return fail(kNotSignedIn);
    if ((!data && length > 0) || length < 0 || !resultLength)
        return fail(kBadArguments);
    if (!validKeyId(keyId))
        return fail(kBadKeyId, "Недопустимый идентификатор ключа " + keyId);
    const widecipher::WideCipher *c = symmetricKey(key, keyId);
    if (!c)
        return fail(kSymmetricKey, "Ключ шифрования для " + keyId + " не найден");
    auto *bytes = static_cast<unsigned char *>(data);
    const auto n = static_cast<size_t>(length);
    if (!(forward ? c->encrypt(bytes, n) : c->decrypt(bytes, n)))
        return fail(kCipherFailed);
    *resultLength = length;
    return 0;
}

} // namespace

CRYPT_EXPORT int32_t _CryptInit(char *info, int32_t *loginKind) {
    standin::copyText(info, CRYPT_INFO_TEXT_SIZE,
                      standin::toCp1251("Криптоплагин OpenSSL: подпись Ed25519, шифрование "
                                        "AES-256/HMAC-SHA-256"));
    if (loginKind)
        *loginKind = CRYPT_LOGIN_BOTH;
    return 0;
}

CRYPT_EXPORT int32_t _CryptInfo(CryptSizes *sizes) {
    if (sizes) {
        sizes->signatureSize = kSignatureSize;
        sizes->keyIdSize = kKeyIdSize;
    }
    return 0;
}

CRYPT_EXPORT int32_t _CryptUp(const char *user, const char *password) {
    Plugin &p = plugin();
    std::lock_guard guard(p.lock);
    return p.signIn(user ? user : "", password ? password : "");
}

CRYPT_EXPORT int32_t _CryptDown(void) {
    Plugin &p = plugin();
    std::lock_guard guard(p.lock);
    p.signOut();
    return 0;
}

CRYPT_EXPORT int32_t _CryptSign(const void *data, int32_t length, void *signature,
                                int32_t *signatureLength, char *keyId) {
    Plugin &p = plugin();
    std::lock_guard guard(p.lock);
    return p.sign(p.signedInKey(), data, length, signature, signatureLength, keyId);
}

CRYPT_EXPORT int32_t _CryptCheck(const void *data, int32_t length, const void *signature,
                                 const int32_t *signatureLength, const char *keyId) {
    Plugin &p = plugin();
    std::lock_guard guard(p.lock);
    return p.check(data, length, signature, signatureLength ? *signatureLength : -1,
                   keyId ? keyId : "");
}

CRYPT_EXPORT int32_t _CryptCrypt(void *data, int32_t length, int32_t *resultLength,
                                 const char *recipientKeyId) {
    Plugin &p = plugin();
    std::lock_guard guard(p.lock);
    return p.cipher(p.signedInKey(), data, length, resultLength,
                    recipientKeyId ? recipientKeyId : "", true);
}

CRYPT_EXPORT int32_t _CryptUnCrypt(void *data, int32_t length, int32_t *resultLength) {
    Plugin &p = plugin();
    std::lock_guard guard(p.lock);
    Plugin::OwnKey &key = p.signedInKey();
    return p.cipher(key, data, length, resultLength, key.keyId, false);
}

CRYPT_EXPORT int32_t _CryptNodeKeep(void) {
    Plugin &p = plugin();
    std::lock_guard guard(p.lock);
    return p.keepNode();
}

CRYPT_EXPORT int32_t _CryptNodeSign(const void *data, int32_t length, void *signature,
                                    int32_t *signatureLength, char *keyId) {
    Plugin &p = plugin();
    std::lock_guard guard(p.lock);
    return p.sign(p.nodeKey(), data, length, signature, signatureLength, keyId);
}

CRYPT_EXPORT int32_t _CryptNodeCrypt(void *data, int32_t length, int32_t *resultLength,
                                     const char *recipientKeyId) {
    Plugin &p = plugin();
    std::lock_guard guard(p.lock);
    return p.cipher(p.nodeKey(), data, length, resultLength, recipientKeyId ? recipientKeyId : "",
                    true);
}

CRYPT_EXPORT int32_t _CryptNodeUnCrypt(void *data, int32_t length, int32_t *resultLength) {
    Plugin &p = plugin();
    std::lock_guard guard(p.lock);
    Plugin::OwnKey &key = p.nodeKey();
    return p.cipher(key, data, length, resultLength, key.keyId, false);
}

CRYPT_EXPORT int32_t _CryptError(int32_t handle, char *message) {
    Plugin &p = plugin();
    standin::copyText(message, CRYPT_ERROR_TEXT_SIZE,
                      standin::toCp1251(p.errors.text(handle, defaultText(handle))));
    return 0;
}
