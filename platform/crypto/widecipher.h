// A keyed length-keeping cipher for exchange bodies: a LIONESS wide-block cipher over
// AES-256-CTR and HMAC-SHA-256, and for bodies of up to 32 bytes a Feistel network over
// half-bytes with HMAC-SHA-256 rounds.
#pragma once

#include <cstddef>

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace widecipher {

constexpr std::size_t kMasterKeySize = 32;
constexpr std::size_t kShortLimit = 32; // bodies up to this length take the Feistel network

class WideCipher {
public:
    // Derives the round keys from the 32-byte master key.
    explicit WideCipher(const unsigned char *masterKey);
    ~WideCipher();
    WideCipher(const WideCipher &) = delete;
    WideCipher &operator=(const WideCipher &) = delete;

    bool valid() const { return valid_; }
    // In place; the length stays. False only when the library fails.
    bool encrypt(unsigned char *data, std::size_t length) const;
    bool decrypt(unsigned char *data, std::size_t length) const;

private:
    bool lioness(unsigned char *data, std::size_t length, bool forward) const;
    bool feistel(unsigned char *data, std::size_t length, bool forward) const;

    unsigned char stream1_[32] = {}, stream2_[32] = {};
    // Keyed HMAC-SHA-256 states, copied for every digest so that the cipher stays usable from
    // several threads.
    EVP_MAC_CTX *mac1_ = nullptr, *mac2_ = nullptr, *round_ = nullptr;
    bool valid_ = false;
};

} // namespace widecipher
