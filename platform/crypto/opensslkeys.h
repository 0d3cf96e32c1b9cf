// The key files of the OpenSSL plug-in's key store: making a user's key, opening it, changing its
// password, and handing a key's public part and cipher key to another installation.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

// A store holds per key id:
//   <id>.key  the Ed25519 private key of an own key: PKCS#8 PEM enciphered with the key's password
//             (PBES2: PBKDF2-HMAC-SHA-256 with KeyIterations rounds, AES-256-CBC)
//   <id>.pub  its public key (PEM), also for the keys of other installations
//   <id>.sym  the 32-byte key of exchange bodies enciphered for <id>, once per own key that may
//             read it: lines "<owner id> <nonce> <enciphered key and tag>" (hexadecimal), each
//             enciphered (AES-256-GCM) under a key derived from that owner's private key, so that
//             only a signed-in owner reads it. An older store's file of 64 bare hexadecimal
//             digits is still read; changing the key's password rewrites it.
// Every file is the owner's only (0600).
namespace opensslkeys {

// The key store's directory beside the plug-in library when neither its ini file nor the
// environment names one.
inline constexpr const char *DefaultStore = "keys";
// The key store of the plug-in in that directory (ending in '/'): the environment variable
// C_OPENSSL_KEYSTORE, else [KeyStore] DIR of c_openssl.ini there, else DefaultStore; a relative
// path lies in the plug-in directory. The answer ends in '/'.
std::string storeDirectory(const std::string &pluginDirectory);
// PBKDF2 rounds of key files and of transfer files: no fewer than the users' password digests.
inline constexpr int KeyIterations = 100000;
// The longest key id a new key gets: the exchange's session head holds 32 characters.
inline constexpr std::size_t MaxNewKeyIdLength = 32;
inline constexpr std::size_t CipherKeySize = 32;

// PBKDF2-HMAC-SHA-256 of the password and salt, size bytes at out, as PKCS5_PBKDF2_HMAC gives
// it in a third of its time: the hash states after the key's two pads are made once, so that a
// round is two compressions of one block (OpenSSL's own copies and wipes a whole HMAC context
// twice a round). The key files, the transfer files and the users' password digests use it.
void pbkdf2Sha256(const char *password, std::size_t passwordSize, const unsigned char *salt,
                  std::size_t saltSize, long long iterations, unsigned char *out, std::size_t size);

struct PkeyFree {
    void operator()(EVP_PKEY *k) const;
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Key ids name files of the store: letters, digits, '_', '-' and inner dots, shorter than 64.
bool validKeyId(const std::string &id);

// A key id no other installation has: the user's login, a dot and eight random lower-case
// letters and digits. Empty when the login leaves no room or holds other characters.
std::string newKeyId(const std::string &user);

// Makes <id>.key, <id>.pub and <id>.sym in the directory, which must exist; refuses an id whose
// key exists and an empty password. Answers an empty text, or what failed (in Russian).
std::string makeKey(const std::string &directory, const std::string &id,
                    const std::string &password);

// The private key of <id> opened with its password; null with the reason in error.
Pkey openPrivateKey(const std::string &directory, const std::string &id,
                    const std::string &password, std::string &error);

// The cipher key of bodies for <id> as the opened own key ownerId reads it; false when the
// store holds none for that owner.
bool readCipherKey(const std::string &directory, const std::string &id, const std::string &ownerId,
                   EVP_PKEY *owner, unsigned char (&cipherKey)[CipherKeySize]);

// Enciphers <id>.key with a new password (in the current form, whatever form it had) and an
// older bare <id>.sym under the key itself.
std::string changePassword(const std::string &directory, const std::string &id,
                           const std::string &oldPassword, const std::string &newPassword);

// Writes the file another installation imports: the public key of <id> and its cipher key,
// the latter enciphered with the transfer password (PBKDF2, KeyIterations rounds, AES-256-GCM).
std::string exportKey(const std::string &directory, const std::string &id,
                      const std::string &password, const std::string &transferPassword,
                      const std::string &file);

// Takes a file written by exportKey as the key <id> of another installation: <id>.pub, and its
// cipher key in <id>.sym readable by the own key ownerId. Refuses an id of an own key.
std::string importKey(const std::string &directory, const std::string &id, const std::string &file,
                      const std::string &transferPassword, const std::string &ownerId,
                      const std::string &ownerPassword);

// Lets each of the own keys (id and password) read the cipher keys of the others, as importing
// them would: for installations whose keys live in one store.
std::string shareCipherKeys(const std::string &directory,
                            const std::vector<std::pair<std::string, std::string>> &keys);

// A key pair made for one run of signing (the installer's sample documents): it signs with
// Ed25519 and writes only its public key; the private key lives in memory and dies with it.
class OneTimeKey {
public:
    OneTimeKey();
    ~OneTimeKey();
    OneTimeKey(const OneTimeKey &) = delete;
    OneTimeKey &operator=(const OneTimeKey &) = delete;
    bool valid() const { return key_ != nullptr; }
    // The signature of the data as the plug-in makes it; empty on failure.
    std::string sign(const std::string &data) const;
    // <id>.pub in the directory (which must exist), the owner's only; an empty text, or what
    // failed.
    std::string writePublicKey(const std::string &directory, const std::string &id) const;

private:
    EVP_PKEY *key_ = nullptr;
};

} // namespace opensslkeys
