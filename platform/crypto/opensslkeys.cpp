// The key files of the OpenSSL plug-in's key store, made with the library the plug-in reads
// them with.
#include "opensslkeys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace opensslkeys {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct FileClose {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

// A new file (an old one is removed first) open for writing, mode 0600 from its creation.
File ownerOnlyFile(const std::string &path) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    std::FILE *f = ::fdopen(fd, "w");
    if (!f)
        ::close(fd);
    return File(f);
}

} // namespace

std::string makeKey(const std::string &directory, const std::string &id,
                    const std::string &password) {
    std::string base = directory;
    if (!base.empty() && base.back() != '/')
        base += '/';
    base += id;
    const std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key)
        return "не удалось создать ключ " + id;
    File privateFile = ownerOnlyFile(base + ".key");
    if (!privateFile ||
        PEM_write_PrivateKey(privateFile.get(), key.get(), EVP_aes_256_cbc(),
                             reinterpret_cast<const unsigned char *>(password.data()),
                             static_cast<int>(password.size()), nullptr, nullptr) != 1 ||
        std::fflush(privateFile.get()) != 0)
        return "не удалось записать файл " + base + ".key";
    File publicFile = ownerOnlyFile(base + ".pub");
    if (!publicFile || PEM_write_PUBKEY(publicFile.get(), key.get()) != 1 ||
        std::fflush(publicFile.get()) != 0)
        return "не удалось записать файл " + base + ".pub";
    unsigned char symmetric[32];
    if (RAND_bytes(symmetric, sizeof symmetric) != 1)
        return "не удалось создать ключ шифрования " + id;
    File symmetricFile = ownerOnlyFile(base + ".sym");
    bool written = static_cast<bool>(symmetricFile);
    for (unsigned char byte : symmetric)
        written = written && std::fprintf(symmetricFile.get(), "%02x", byte) == 2;
    written = written && std::fputc('\n', symmetricFile.get()) != EOF &&
              std::fflush(symmetricFile.get()) == 0;
    OPENSSL_cleanse(symmetric, sizeof symmetric);
    if (!written)
        return "не удалось записать файл " + base + ".sym";
    return {};
}

} // namespace opensslkeys
