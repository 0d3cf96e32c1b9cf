// The key files of the OpenSSL plug-in's key store, made for one key id: what an installer and
// the tests use to give a user a key.
#pragma once

#include <string>

namespace opensslkeys {

// The key store's directory beside the plug-in library when neither its ini file nor the
// environment names one.
inline constexpr const char *DefaultStore = "keys";

// Makes <id>.key (an Ed25519 private key, PKCS#8 PEM enciphered with the password), <id>.pub
// and <id>.sym (32 random bytes in hexadecimal) in the directory, which must exist; every file
// is readable and writable by its owner only, and an existing file of the id is replaced.
// Answers an empty text, or what failed.
std::string makeKey(const std::string &directory, const std::string &id,
                    const std::string &password);

} // namespace opensslkeys
