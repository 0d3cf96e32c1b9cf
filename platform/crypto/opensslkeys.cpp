// The key files of the OpenSSL plug-in's key store, made and read with the library the plug-in
// signs with.

// The SHA-256 block functions that pbkdf2Sha256 drives itself.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "opensslkeys.h"
#include "standin.h"
#include "wholefile.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace opensslkeys {

// Defined here because the header knows EVP_PKEY by a forward declaration alone and does not
// include the OpenSSL headers.
void PkeyFree::operator()(EVP_PKEY *k) const {
    EVP_PKEY_free(k);
}

namespace {

// Unseal checks the nonce and tag sizes and importKey checks the salt size, so changing one makes
// existing .sym or transfer files unreadable. 12 bytes is GCM's default nonce length in OpenSSL,
// which is why seal and unseal set no length on the context.
constexpr std::size_t SaltSize = 16, NonceSize = 12, TagSize = 16;
// The first word of the cipher line in a transfer file. exportKey writes it and importKey finds
// the line by it, so both must agree.
const char *const TransferTag = "CIPHER";

// These deleters let the functions below return early from a failed OpenSSL call and still release
// what they hold.
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
struct SigFree {
    void operator()(X509_SIG *s) const { X509_SIG_free(s); }
};
struct P8Free {
    void operator()(PKCS8_PRIV_KEY_INFO *p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// A secret wiped when it goes.
struct Secret {
    unsigned char bytes[32] = {};
    // OPENSSL_cleanse is used because a plain memset just before the object dies could be
    // optimised away.
    ~Secret() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// With the directory "keys", the id "anna.x1" and the suffix ".pub" this gives "keys/anna.x1.pub".
// An empty directory gets no slash, so the path stays relative instead of moving to the root.
std::string pathOf(const std::string &directory, const std::string &id, const char *suffix) {
    std::string base = directory;
    if (!base.empty() && base.back() != '/')
        base += '/';
    return base + id + suffix;
}

bool exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// False means the file could not be opened. An empty file answers true with an empty text.
bool readFile(const std::string &path, std::string &text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// Replaces the file by the text: written beside it, the owner's only from its creation, then
// renamed over it.
bool writeOwnerOnly(const std::string &path, const std::string &text) {
    // The temporary file lies in the target's directory because a rename cannot cross file
    // systems. A leftover of that name is removed first, so that the file is created anew and the
    // mode 0600 applies to it.
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    wholefile::Options ownerOnly;
    ownerOnly.createMode = 0600;
    return bool(wholefile::replace(path, temporary, text, ownerOnly));
}

// Copies the text out of a memory BIO, since the data belong to the BIO and go with it. Empty when
// nothing was written.
std::string bioText(BIO *bio) {
    char *data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Two lower-case digits a byte, high half first: 0xa7 becomes "a7".
std::string hex(const unsigned char *data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The reverse of hex, taking digits of either case: "a7" gives 10 * 16 + 7 = 167. An odd length or
// a character that is no digit answers false, and out may then hold the bytes decoded before it.
bool unhex(const std::string &text, std::string &out) {
    if (text.size() % 2 != 0)
        return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = OPENSSL_hexchar2int(static_cast<unsigned char>(text[i]));
        const int lo = OPENSSL_hexchar2int(static_cast<unsigned char>(text[i + 1]));
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// A view of the string's own bytes for OpenSSL calls, valid as long as the string lives unchanged.
const unsigned char *bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// AES-256-GCM under the key with the text as associated data: nonce, cipher text and tag in
// hexadecimal, separated by a blank.
std::string seal(const unsigned char *key, const std::string &aad, const unsigned char *plain,
                 std::size_t n) {
    // The nonce is drawn anew on each call. An owner's wrapping key is the same for all the .sym
    // files it reads, and GCM loses its protection when a nonce repeats under one key.
    unsigned char nonce[NonceSize], tag[TagSize];
    std::string out(n, '\0');
    int len = 0;
    const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (RAND_bytes(nonce, sizeof nonce) != 1 || !ctx ||
        EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key, nonce, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) !=
            1 ||
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len, plain,
                          static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), nullptr, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagSize, tag) != 1)
        return {};
    // For a 32-byte key this is 24 digits, a blank, then 64 digits of cipher text run together
    // with 32 of the tag. An empty answer therefore can only mean failure, and callers test for
    // that.
    return hex(nonce, sizeof nonce) + ' ' + hex(bytes(out), n) + hex(tag, sizeof tag);
}

// Undoes seal, given its two words and the expected plain size n; the key and the associated data
// must be the same as in sealing. The bytes reach plain before the tag is checked by the final
// call, so a caller may use them only when the answer is true.
bool unseal(const unsigned char *key, const std::string &aad, const std::string &nonceHex,
            const std::string &sealedHex, unsigned char *plain, std::size_t n) {
    std::string nonce, sealed;
    // For a 32-byte key the sealed part must be 32 + 16 = 48 bytes, thus 96 digits. The exact
    // match keeps the decryption within plain and makes sure the tag can be read behind the cipher
    // text.
    if (!unhex(nonceHex, nonce) || !unhex(sealedHex, sealed) || nonce.size() != NonceSize ||
        sealed.size() != n + TagSize)
        return false;
    int len = 0;
    const std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    return ctx &&
           EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key, bytes(nonce), nullptr) == 1 &&
           EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), static_cast<int>(aad.size())) ==
               1 &&
           EVP_DecryptUpdate(ctx.get(), plain, &len, bytes(sealed), static_cast<int>(n)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagSize,
                               const_cast<unsigned char *>(bytes(sealed) + n)) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) == 1;
}

// The key that encloses cipher keys for an own key: a digest of its private key.
bool ownerWrapKey(EVP_PKEY *owner, unsigned char (&wrap)[32]) {
    // The result depends on the raw private key and not on its password, so the lines in .sym
    // files stay readable after a password change.
    Secret raw;
    std::size_t n = sizeof raw.bytes;
    if (!owner || EVP_PKEY_get_raw_private_key(owner, raw.bytes, &n) != 1 || n != 32)
        return false;
    // Sets this digest apart from other uses of the private key. The text is hashed with its
    // closing zero byte (sizeof), and changing it would make the existing .sym lines unreadable.
    static const char domain[] = "tarvoltine key store: cipher keys of an own key";
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(),
                                                                     EVP_MD_CTX_free);
    unsigned int length = 0;
    return md && EVP_DigestInit_ex2(md.get(), EVP_sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(md.get(), domain, sizeof domain) == 1 &&
           EVP_DigestUpdate(md.get(), raw.bytes, n) == 1 &&
           EVP_DigestFinal_ex(md.get(), wrap, &length) == 1 && length == 32;
}

// Turns the transfer password into the key that seals the cipher key in a transfer file. The salt
// must hold SaltSize bytes, and the rounds are a parameter because importKey takes them from the
// file.
bool passwordKey(const std::string &password, const unsigned char *salt, int iterations,
                 unsigned char (&key)[32]) {
    pbkdf2Sha256(password.data(), password.size(), salt, SaltSize, iterations, key, sizeof key);
    return true;
}

// Splits at white space: runs of blanks count as one separator, and an empty line gives an empty
// list.
std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The lines of <id>.sym without the one of the owner, and that line's nonce and text.
struct CipherFile {
    // Kept as whole lines, so that addCipherLine writes back the other owners' entries unchanged,
    // including lines of an unknown form.
    std::vector<std::string> others;
    // Either empty or exactly three words: owner id, nonce, sealed key. If the owner has several
    // lines, the last one counts.
    std::vector<std::string> own; // the owner's line split into words
    std::string bareHex;          // the older form: the key in 64 bare hexadecimal digits
};

// A file that cannot be read gives an empty result, the same as a file without lines, which lets
// addCipherLine create a new one.
CipherFile readCipherFile(const std::string &path, const std::string &ownerId) {
    CipherFile f;
    std::string text;
    if (!readFile(path, text))
        return f;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> w = words(line);
        // A lone word of 2 * 32 = 64 characters is taken for the bare key by its length. Whether
        // they are digits is checked later, in readCipherKey.
        if (w.size() == 1 && w[0].size() == 2 * CipherKeySize)
            f.bareHex = w[0];
        else if (w.size() == 3 && w[0] == ownerId)
            f.own = w;
        else if (!w.empty())
            f.others.push_back(line);
    }
    return f;
}

// Adds (or replaces) the owner's line of <id>.sym holding the cipher key.
std::string addCipherLine(const std::string &directory, const std::string &id,
                          const std::string &ownerId, EVP_PKEY *owner,
                          const unsigned char *cipherKey) {
    Secret wrap;
    if (!ownerWrapKey(owner, wrap.bytes))
        return "не удалось вычислить ключ хранения ключа " + ownerId;
    const std::string path = pathOf(directory, id, ".sym");
    const CipherFile old = readCipherFile(path, ownerId);
    // The id goes in as associated data, so a line copied into another key's .sym file fails the
    // tag check in unseal.
    const std::string sealed = seal(wrap.bytes, id, cipherKey, CipherKeySize);
    if (sealed.empty())
        return "не удалось зашифровать ключ шифрования " + id;
    std::string text;
    for (const std::string &line : old.others)
        text += line + '\n';
    // The owner's former line was left out of old.others, so this one replaces it and the owner
    // has one line. A bare key line is not carried over either.
    text += ownerId + ' ' + sealed + '\n';
    if (!writeOwnerOnly(path, text))
        return "не удалось записать файл " + path;
    return {};
}

// The private key as PKCS#8 enciphered by PBES2 (PBKDF2-HMAC-SHA-256 with KeyIterations rounds,
// AES-256-CBC), what PKCS8_encrypt_ex writes; the cipher key comes from pbkdf2Sha256.
std::string privateKeyPem(EVP_PKEY *key, const std::string &password) {
    const std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(key));
    if (!p8)
        return {};
    // CBC needs an iv of one AES block, 16 bytes. Salt and iv are drawn for each call, so the same
    // key and password give a different file each time.
    unsigned char salt[SaltSize], iv[16];
    if (RAND_bytes(salt, sizeof salt) != 1 || RAND_bytes(iv, sizeof iv) != 1)
        return {};
    // Describes the encryption for whoever reads the file. Its salt, iv, rounds and hash must be
    // those used below, or the right password will not open the key.
    const std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> algorithm(
        PKCS5_pbe2_set_iv_ex(EVP_aes_256_cbc(), KeyIterations, salt, sizeof salt, iv,
                             NID_hmacWithSHA256, nullptr),
        X509_ALGOR_free);
    Secret cipherKey;
    pbkdf2Sha256(password.data(), password.size(), salt, sizeof salt, KeyIterations,
                 cipherKey.bytes, sizeof cipherKey.bytes);
    unsigned char *plain = nullptr;
    const int plainSize = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &plain);
    if (!algorithm || plainSize <= 0)
        return {};
    // CBC padding adds 1 to 16 bytes, so one more block is always enough: 48 bytes of plain text
    // grow to 64.
    std::vector<unsigned char> enciphered(static_cast<std::size_t>(plainSize) + 16);
    int written = 0, last = 0;
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    const bool ok =
        c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, cipherKey.bytes, iv) == 1 &&
        EVP_EncryptUpdate(c.get(), enciphered.data(), &written, plain, plainSize) == 1 &&
        EVP_EncryptFinal_ex(c.get(), enciphered.data() + written, &last) == 1;
    // The unprotected private key is wiped here before ok is examined, so it also goes when the
    // encryption failed.
    OPENSSL_clear_free(plain, static_cast<std::size_t>(plainSize));
    const std::unique_ptr<X509_SIG, SigFree> sig(X509_SIG_new());
    X509_ALGOR *sigAlgorithm = nullptr;
    ASN1_OCTET_STRING *sigData = nullptr;
    if (!ok || !sig)
        return {};
    // Both pointers are borrowed from sig and are filled in place; they must not be freed on their
    // own.
    X509_SIG_getm(sig.get(), &sigAlgorithm, &sigData);
    const Bio bio(BIO_new(BIO_s_mem()));
    if (X509_ALGOR_copy(sigAlgorithm, algorithm.get()) != 1 ||
        ASN1_OCTET_STRING_set(sigData, enciphered.data(), written + last) != 1 || !bio ||
        PEM_write_bio_PKCS8(bio.get(), sig.get()) != 1)
        return {};
    return bioText(bio.get());
}

std::string publicKeyPem(EVP_PKEY *key) {
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1)
        return {};
    return bioText(bio.get());
}

} // namespace

// Fills out in blocks of 32 bytes. A round count below 1 gives the same result as 1, since the
// first HMAC of a block is made outside the round loop.
void pbkdf2Sha256(const char *password, std::size_t passwordSize, const unsigned char *salt,
                  std::size_t saltSize, long long iterations, unsigned char *out,
                  std::size_t size) {
    constexpr int Block = SHA256_CBLOCK;
    // HMAC wants a key of exactly one 64-byte block: a longer password is replaced by its 32-byte
    // digest, a shorter one is filled up with zeros.
    unsigned char key[Block] = {};
    if (passwordSize > Block)
        SHA256(reinterpret_cast<const unsigned char *>(password), passwordSize, key);
    else
        std::memcpy(key, password, passwordSize);
    unsigned char pad[Block];
    // An HMAC is the outer hash over the inner hash of the message. Inner and outer keep the
    // states after the key pads and are not changed again; c is the working copy for one hash.
    SHA256_CTX inner, outer, c;
    for (int i = 0; i < Block; ++i)
        pad[i] = key[i] ^ 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad, Block);
    for (int i = 0; i < Block; ++i)
        pad[i] = key[i] ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad, Block);
    unsigned char u[SHA256_DIGEST_LENGTH], t[SHA256_DIGEST_LENGTH];
    // The block number starts at 1 and enters the hash as four bytes, high byte first: 00 00 00 01
    // for the first block. A 32-byte key needs that one block alone.
    for (std::size_t done = 0, block = 1; done < size; done += sizeof t, ++block) {
        const unsigned char number[4] = {
            static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
            static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
        c = inner;
        SHA256_Update(&c, salt, saltSize);
        SHA256_Update(&c, number, sizeof number);
        SHA256_Final(u, &c);
        c = outer;
        SHA256_Update(&c, u, sizeof u);
        SHA256_Final(u, &c);
        // t gathers the XOR of the HMACs of all rounds, while u carries the latest one as the
        // message of the next round.
        std::memcpy(t, u, sizeof t);
        for (long long round = 1; round < iterations; ++round) {
            c = inner;
            SHA256_Update(&c, u, sizeof u);
            SHA256_Final(u, &c);
            c = outer;
            SHA256_Update(&c, u, sizeof u);
            SHA256_Final(u, &c);
            for (std::size_t i = 0; i < sizeof t; ++i)
                t[i] ^= u[i];
        }
        // The last block may be cut: for size 40 the second pass copies min(40 - 32, 32) = 8
        // bytes.
        std::memcpy(out + done, t, std::min(size - done, sizeof t));
    }
    // The saved hash states are wiped along with the key, because they suffice to compute HMACs
    // under the password without knowing it.
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(t, sizeof t);
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    OPENSSL_cleanse(&c, sizeof c);
}

std::string storeDirectory(const std::string &pluginDirectory) {
    const standin::IniFile ini(pluginDirectory + "c_openssl.ini");
    std::string directory =
        standin::resolvePath(pluginDirectory, standin::setting("C_OPENSSL_KEYSTORE", ini,
                                                               "KeyStore", "DIR", DefaultStore));
    if (!directory.empty() && directory.back() != '/')
        directory += '/';
    return directory;
}

// Admits neither a slash nor a leading dot, so the id stays a plain file name within the store.
// Blanks are refused too, which matters because the owner id must remain one word of a .sym line.
bool validKeyId(const std::string &id) {
    if (id.empty() || id.size() >= 64 || id[0] == '.')
        return false;
    for (unsigned char c : id) {
        if (!std::isalnum(c) && c != '_' && c != '-' && c != '.')
            return false;
    }
    return true;
}

std::string newKeyId(const std::string &user) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    constexpr std::size_t TagLength = 8;
    // The login may have at most 32 - 1 - 8 = 23 characters.
    if (user.size() + 1 + TagLength > MaxNewKeyIdLength || !validKeyId(user))
        return {};
    unsigned char random[TagLength];
    if (RAND_bytes(random, sizeof random) != 1)
        return {};
    std::string id = user + '.';
    // A random byte of 200, for example, gives 200 % 36 = 20, the letter 'u'.
    for (unsigned char r : random)
        id += alphabet[r % 36]; // 256 = 7 * 36 + 4: the tag's letters are near enough even
    return id;
}

std::string makeKey(const std::string &directory, const std::string &id,
                    const std::string &password) {
    if (!validKeyId(id))
        return "недопустимый идентификатор ключа " + id;
    if (password.empty())
        return "пароль ключа не может быть пустым";
    const std::string privatePath = pathOf(directory, id, ".key");
    // Replacing an existing private key would lose it together with the cipher keys sealed for it.
    if (exists(privatePath))
        return "ключ " + id + " уже есть";
    const Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key)
        return "не удалось создать ключ " + id;
    const std::string privateText = privateKeyPem(key.get(), password);
    if (privateText.empty() || !writeOwnerOnly(privatePath, privateText))
        return "не удалось записать файл " + privatePath;
    const std::string publicText = publicKeyPem(key.get());
    const std::string publicPath = pathOf(directory, id, ".pub");
    if (publicText.empty() || !writeOwnerOnly(publicPath, publicText))
        return "не удалось записать файл " + publicPath;
    // The cipher key is random and independent of the signing key. The old .sym is removed before
    // the new line is added, because addCipherLine would otherwise keep other owners' lines, which
    // hold an earlier cipher key.
    Secret cipherKey;
    if (RAND_bytes(cipherKey.bytes, CipherKeySize) != 1)
        return "не удалось создать ключ шифрования " + id;
    ::unlink(pathOf(directory, id, ".sym").c_str());
    return addCipherLine(directory, id, id, key.get(), cipherKey.bytes);
}

Pkey openPrivateKey(const std::string &directory, const std::string &id,
                    const std::string &password, std::string &error) {
    // Checked before the id becomes part of a path.
    if (!validKeyId(id)) {
        error = "Недопустимый идентификатор ключа " + id;
        return nullptr;
    }
    std::FILE *f = std::fopen(pathOf(directory, id, ".key").c_str(), "r");
    if (!f) {
        error = "Секретный ключ " + id + " не найден";
        return nullptr;
    }
    // Without a callback OpenSSL takes the last argument as the password, a zero-terminated
    // string, and does not prompt on the terminal.
    Pkey key(PEM_read_PrivateKey(f, nullptr, nullptr, const_cast<char *>(password.c_str())));
    std::fclose(f);
    // A wrong password and a damaged file both give null here and share one message. Other key
    // types are refused, since ownerWrapKey needs a raw private key of 32 bytes.
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        error = "Не могу открыть секретный ключ " + id + ": неверный пароль или формат ключа";
        return nullptr;
    }
    return key;
}

bool readCipherKey(const std::string &directory, const std::string &id, const std::string &ownerId,
                   EVP_PKEY *owner, unsigned char (&cipherKey)[CipherKeySize]) {
    CipherFile f = readCipherFile(pathOf(directory, id, ".sym"), ownerId);
    // The owner's line takes precedence: if it cannot be unsealed the answer is false, with no
    // fallback to a bare key.
    if (f.own.size() == 3) {
        Secret wrap;
        return ownerWrapKey(owner, wrap.bytes) &&
               unseal(wrap.bytes, id, f.own[1], f.own[2], cipherKey, CipherKeySize);
    }
    // The bare form needs no owner key to read. Both the digits and the decoded bytes are wiped
    // afterwards, whether or not they were valid.
    std::string bare;
    const bool ok = !f.bareHex.empty() && unhex(f.bareHex, bare) && bare.size() == CipherKeySize;
    if (ok)
        std::copy(bare.begin(), bare.end(), cipherKey);
    OPENSSL_cleanse(bare.data(), bare.size());
    OPENSSL_cleanse(f.bareHex.data(), f.bareHex.size());
    return ok;
}

std::string changePassword(const std::string &directory, const std::string &id,
                           const std::string &oldPassword, const std::string &newPassword) {
    if (newPassword.empty())
        return "пароль ключа не может быть пустым";
    std::string error;
    const Pkey key = openPrivateKey(directory, id, oldPassword, error);
    if (!key)
        return error;
    const std::string path = pathOf(directory, id, ".key");
    // The new text is complete before the file is touched, so a failed encryption leaves the old
    // key file and its password in force.
    const std::string text = privateKeyPem(key.get(), newPassword);
    if (text.empty() || !writeOwnerOnly(path, text))
        return "не удалось записать файл " + path;
    // A line sealed for this key needs no change, because its wrapping key comes from the private
    // key, which stays the same. A bare key is read and written back sealed.
    const CipherFile f = readCipherFile(pathOf(directory, id, ".sym"), id);
    if (f.own.empty() && !f.bareHex.empty()) {
        Secret cipherKey;
        if (!readCipherKey(directory, id, id, key.get(), cipherKey.bytes))
            return "не удалось прочитать ключ шифрования " + id;
        return addCipherLine(directory, id, id, key.get(), cipherKey.bytes);
    }
    return {};
}

std::string exportKey(const std::string &directory, const std::string &id,
                      const std::string &password, const std::string &transferPassword,
                      const std::string &file) {
    if (transferPassword.empty())
        return "пароль передачи не может быть пустым";
    std::string error;
    const Pkey key = openPrivateKey(directory, id, password, error);
    if (!key)
        return error;
    // cipherKey is what is handed over, and wrap is the key made from the transfer password that
    // seals it.
    Secret cipherKey, wrap;
    if (!readCipherKey(directory, id, id, key.get(), cipherKey.bytes))
        return "ключ шифрования " + id + " не найден";
    unsigned char salt[SaltSize];
    if (RAND_bytes(salt, sizeof salt) != 1 ||
        !passwordKey(transferPassword, salt, KeyIterations, wrap.bytes))
        return "не удалось вычислить ключ передачи";
    // Sealed under the id, so the importing side must use the same id or the tag check fails.
    const std::string sealed = seal(wrap.bytes, id, cipherKey.bytes, CipherKeySize);
    const std::string publicText = publicKeyPem(key.get());
    if (sealed.empty() || publicText.empty())
        return "не удалось зашифровать ключ шифрования " + id;
    // The public key in PEM, then one line of five words: the tag, the rounds, the salt in 32
    // digits, the nonce in 24 and the sealed key in 96.
    const std::string text = publicText + TransferTag + ' ' + std::to_string(KeyIterations) + ' ' +
                             hex(salt, sizeof salt) + ' ' + sealed + '\n';
    if (!writeOwnerOnly(file, text))
        return "не удалось записать файл " + file;
    return {};
}

std::string importKey(const std::string &directory, const std::string &id, const std::string &file,
                      const std::string &transferPassword, const std::string &ownerId,
                      const std::string &ownerPassword) {
    if (!validKeyId(id))
        return "недопустимый идентификатор ключа " + id;
    // An import would replace the .pub of an own key with another installation's.
    if (exists(pathOf(directory, id, ".key")))
        return "ключ " + id + " принадлежит этой установке";
    std::string text;
    if (!readFile(file, text))
        return "не удалось прочитать файл " + file;
    const Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    const Pkey publicKey(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!publicKey || EVP_PKEY_get_id(publicKey.get()) != EVP_PKEY_ED25519)
        return "в файле " + file + " нет открытого ключа";
    std::vector<std::string> cipher;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(TransferTag, 0) == 0)
            cipher = words(line);
    }
    std::string salt;
    // A missing or malformed line gives 0 rounds and fails the next test at its first condition,
    // so cipher[2] is not touched unless there are five words.
    const int iterations = cipher.size() == 5 ? std::atoi(cipher[1].c_str()) : 0;
    // Accepts 100000 to 10000000 rounds. The lower limit refuses a weakly derived key, the upper
    // one bounds the time a file can make this call take.
    if (iterations < KeyIterations || iterations > 100 * KeyIterations || !unhex(cipher[2], salt) ||
        salt.size() != SaltSize)
        return "в файле " + file + " нет ключа шифрования";
    Secret wrap, cipherKey;
    if (!passwordKey(transferPassword, bytes(salt), iterations, wrap.bytes) ||
        !unseal(wrap.bytes, id, cipher[3], cipher[4], cipherKey.bytes, CipherKeySize))
        return "неверный пароль передачи или ключ выгружен под другим идентификатором";
    // The owner's key is opened before the first write, so a wrong transfer or owner password
    // leaves the store as it was.
    std::string error;
    const Pkey owner = openPrivateKey(directory, ownerId, ownerPassword, error);
    if (!owner)
        return error;
    const std::string publicPath = pathOf(directory, id, ".pub");
    const std::string publicText = publicKeyPem(publicKey.get());
    if (publicText.empty() || !writeOwnerOnly(publicPath, publicText))
        return "не удалось записать файл " + publicPath;
    // The cipher key changes its wrapping here: it came in under the transfer password and is
    // stored under the owner's private key.
    return addCipherLine(directory, id, ownerId, owner.get(), cipherKey.bytes);
}

std::string shareCipherKeys(const std::string &directory,
                            const std::vector<std::pair<std::string, std::string>> &keys) {
    // opened[i] belongs to keys[i]. The keys are all opened before the first write, so one wrong
    // password changes no file.
    std::vector<Pkey> opened;
    for (const auto &[id, password] : keys) {
        std::string error;
        opened.push_back(openPrivateKey(directory, id, password, error));
        if (!opened.back())
            return error;
    }
    for (std::size_t from = 0; from < keys.size(); ++from) {
        Secret cipherKey;
        if (!readCipherKey(directory, keys[from].first, keys[from].first, opened[from].get(),
                           cipherKey.bytes))
            return "ключ шифрования " + keys[from].first + " не найден";
        // For each key, its .sym gains a line for each of the others: three keys make 3 * 2 = 6
        // calls of addCipherLine. A single key is read but nothing is written, and an empty list
        // succeeds.
        for (std::size_t to = 0; to < keys.size(); ++to) {
            if (to == from)
                continue;
            const std::string error = addCipherLine(directory, keys[from].first, keys[to].first,
                                                    opened[to].get(), cipherKey.bytes);
            if (!error.empty())
                return error;
        }
    }
    return {};
}

// If the key cannot be made, key_ stays null: valid() answers false, sign gives an empty text and
// writePublicKey an error.
OneTimeKey::OneTimeKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}

OneTimeKey::~OneTimeKey() {
    // The object is the sole owner of the key, and freeing a null key does nothing.
    EVP_PKEY_free(key_);
}

std::string OneTimeKey::sign(const std::string &data) const {
    if (!key_)
        return {};
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                      EVP_MD_CTX_free);
    // An Ed25519 signature has 64 bytes. n passes in the room available and comes back as the
    // length written.
    std::string signature(64, '\0');
    size_t n = signature.size();
    // Gives empty data a valid address to go with its size of 0.
    static const unsigned char empty = 0;
    const auto *bytes =
        data.empty() ? &empty : reinterpret_cast<const unsigned char *>(data.data());
    // Ed25519 takes no separate digest, hence the null type, and signs the whole message in one
    // call; OpenSSL offers no piecewise update for it.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &n, bytes,
                       data.size()) != 1)
        return {};
    signature.resize(n);
    return signature;
}

std::string OneTimeKey::writePublicKey(const std::string &directory, const std::string &id) const {
    std::string path = directory;
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += id + ".pub";
    // A key that was never made gives an empty text, which the next test reports as a failed
    // write.
    const std::string pem = key_ ? publicKeyPem(key_) : std::string();
    if (pem.empty() || !writeOwnerOnly(path, pem))
        return "не удалось записать файл " + path;
    return {};
}

} // namespace opensslkeys
