// The length-keeping cipher of the OpenSSL crypto plug-in.
#include "widecipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace widecipher {
namespace {

// Turns a buffer into cipher text of the same length and back, in place, under keys derived once
// from a master key. The constructor splits the HKDF output into five round keys and sets valid_,
// without which encrypt and decrypt return false. Bodies longer than kShortLimit take four LIONESS
// steps, the other non-empty ones twelve Feistel rounds. Both directions share one routine and
// differ in the order of the steps, since each mask is an XOR that undoes itself.
constexpr std::size_t kHalf = 32; // the left part of LIONESS: one AES-256 key, one digest
constexpr int kFeistelRounds = 12;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// One context per thread lets concurrent calls share a cipher object without a lock. Null when the
// allocation failed, which xorStream checks.
EVP_CIPHER_CTX *threadCipherContext() {
    thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    return ctx.get();
}

const EVP_CIPHER *aesCtr() {
    static EVP_CIPHER *const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
    return cipher;
}

// data ^= AES-256-CTR keystream under key (zero counter block).
bool xorStream(const unsigned char *key, unsigned char *data, std::size_t length) {
    static const unsigned char iv[16] = {};
    EVP_CIPHER_CTX *ctx = threadCipherContext();
    int out = 0;
    // Key and counter are set afresh on each call, so nothing carries over from the context's last
    // use and decryption gets the same keystream again.
    if (!ctx || EVP_EncryptInit_ex2(ctx, aesCtr(), key, iv, nullptr) != 1)
        return false;
    while (length > 0) {
        // The update call takes an int length, so long data goes in pieces and the counter runs on
        // between them: 2^30 + 5 bytes take one full piece, then 5.
        const int chunk = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
        if (EVP_EncryptUpdate(ctx, data, &out, data, chunk) != 1)
            return false;
        data += chunk;
        length -= static_cast<std::size_t>(chunk);
    }
    return true;
}

EVP_MAC *hmac() {
    static EVP_MAC *const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    return mac;
}

// The caller owns the returned context; null means that the fetch, the allocation or the keying
// failed.
EVP_MAC_CTX *keyedMac(const unsigned char *key) {
    EVP_MAC_CTX *ctx = hmac() ? EVP_MAC_CTX_new(hmac()) : nullptr;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (ctx && EVP_MAC_init(ctx, key, kMasterKeySize, params) == 1)
        return ctx;
    EVP_MAC_CTX_free(ctx);
    return nullptr;
}

// The output needs room for kHalf bytes, and a digest of another size counts as a failure.
bool mac(const EVP_MAC_CTX *keyed, const unsigned char *data, std::size_t length,
         unsigned char *digest) {
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_dup(keyed);
    size_t n = 0;
    const bool ok = ctx && EVP_MAC_update(ctx, data, length) == 1 &&
                    EVP_MAC_final(ctx, digest, &n, kHalf) == 1 && n == kHalf;
    EVP_MAC_CTX_free(ctx);
    return ok;
}

void xorInto(unsigned char *target, const unsigned char *mask, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        target[i] ^= mask[i];
}

bool deriveKeys(const unsigned char *master, unsigned char *out, std::size_t n) {
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX *ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (!ctx)
        return false;
    char digest[] = "SHA256";
    // The info text is an input of the derivation: changing it changes all five round keys, and
    // earlier cipher text can't be read any more.
    unsigned char info[] = "tarvoltine wide-block cipher 1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char *>(master),
                                          kMasterKeySize),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info - 1),
        OSSL_PARAM_construct_end()};
    const bool ok = EVP_KDF_derive(ctx, out, n, params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

} // namespace

WideCipher::WideCipher(const unsigned char *masterKey) {
    // Five 32-byte slices in a fixed order: stream1_ at 0, mac1_ at 32, stream2_ at 64, mac2_ at
    // 96, round_ at 128. Moving one breaks decryption of existing data.
    unsigned char keys[5 * 32] = {};
    if (!masterKey || !deriveKeys(masterKey, keys, sizeof keys)) {
        OPENSSL_cleanse(keys, sizeof keys);
        return;
    }
    std::memcpy(stream1_, keys, 32);
    std::memcpy(stream2_, keys + 64, 32);
    mac1_ = keyedMac(keys + 32);
    mac2_ = keyedMac(keys + 96);
    round_ = keyedMac(keys + 128);
    OPENSSL_cleanse(keys, sizeof keys);
    valid_ = mac1_ && mac2_ && round_ && aesCtr();
}

WideCipher::~WideCipher() {
    OPENSSL_cleanse(stream1_, sizeof stream1_);
    OPENSSL_cleanse(stream2_, sizeof stream2_);
    EVP_MAC_CTX_free(mac1_);
    EVP_MAC_CTX_free(mac2_);
    EVP_MAC_CTX_free(round_);
}

bool WideCipher::encrypt(unsigned char *data, std::size_t length) const {
    if (!valid_)
        return false;
    if (length == 0)
        return true;
    return length <= kShortLimit ? feistel(data, length, true) : lioness(data, length, true);
}

bool WideCipher::decrypt(unsigned char *data, std::size_t length) const {
    if (!valid_)
        return false;
    if (length == 0)
        return true;
    return length <= kShortLimit ? feistel(data, length, false) : lioness(data, length, false);
}

// LIONESS: the left 32 bytes key the stream over the rest, the digest of the rest masks the
// left, twice. A change anywhere in the cipher text changes every byte of the plain text.
bool WideCipher::lioness(unsigned char *data, std::size_t length, bool forward) const {
    // Callers pass more than kShortLimit bytes, so the right part has at least one byte and the
    // subtraction can't wrap.
    unsigned char *left = data;
    unsigned char *right = data + kHalf;
    const std::size_t rightLength = length - kHalf;
    unsigned char key[kHalf], digest[kHalf];
    auto streamRound = [&](const unsigned char *subkey) {
        std::memcpy(key, left, kHalf);
        xorInto(key, subkey, kHalf);
        return xorStream(key, right, rightLength);
    };
    auto macRound = [&](const EVP_MAC_CTX *subkey) {
        if (!mac(subkey, right, rightLength, digest))
            return false;
        xorInto(left, digest, kHalf);
        return true;
    };
    // A stream round leaves the left part alone and a MAC round the right, so the same round run
    // again removes its mask, and decryption runs the four backwards. The chain stops at the first
    // failure, with the earlier rounds already applied to data.
    const bool ok =
        forward
            ? streamRound(stream1_) && macRound(mac1_) && streamRound(stream2_) && macRound(mac2_)
            : macRound(mac2_) && streamRound(stream2_) && macRound(mac1_) && streamRound(stream1_);
    OPENSSL_cleanse(key, sizeof key);
    return ok;
}

// Balanced Feistel over the 2n half-bytes of a short body: the left n half-bytes are masked
// by a keyed digest of the right n, then the halves change places.
bool WideCipher::feistel(unsigned char *data, std::size_t length, bool forward) const {
    // For the 3 bytes 12 34 56 in hex, n is 3, a gets 1, 2, 3 and b gets 4, 5, 6, so odd lengths
    // split evenly too.
    const std::size_t n = length; // half-bytes per half
    std::vector<unsigned char> a(n), b(n);
    for (std::size_t i = 0; i < 2 * n; ++i) {
        const unsigned char nibble = (i % 2 == 0) ? data[i / 2] >> 4 : data[i / 2] & 15;
        (i < n ? a[i] : b[i - n]) = nibble;
    }
    std::vector<unsigned char> input(n + 2);
    unsigned char digest[kHalf];
    auto roundMask = [&](int round, const std::vector<unsigned char> &half) {
        // Round number and length go in front of the half, so equal halves give different digest
        // inputs in other rounds or lengths. n is at most 32 and fits the byte.
        input[0] = static_cast<unsigned char>(round);
        input[1] = static_cast<unsigned char>(n);
        std::memcpy(input.data() + 2, half.data(), n);
        return mac(round_, input.data(), input.size(), digest);
    };
    auto nibbleOf = [&](std::size_t i) {
        return static_cast<unsigned char>(i % 2 == 0 ? digest[i / 2] >> 4 : digest[i / 2] & 15);
    };
    for (int k = 0; k < kFeistelRounds; ++k) {
        // Decryption counts from 11 down to 0 and swaps before unmasking, which puts the half that
        // made the mask back into b.
        const int round = forward ? k : kFeistelRounds - 1 - k;
        if (forward) {
            if (!roundMask(round, b))
                return false;
            for (std::size_t i = 0; i < n; ++i)
                a[i] ^= nibbleOf(i);
            std::swap(a, b);
        } else {
            std::swap(a, b);
            if (!roundMask(round, b))
                return false;
            for (std::size_t i = 0; i < n; ++i)
                a[i] ^= nibbleOf(i);
        }
    }
    // data is first written here, so a failed digest leaves it as it was. The even step overwrites
    // the byte with its high half, then the odd step adds the low one.
    for (std::size_t i = 0; i < 2 * n; ++i) {
        const unsigned char nibble = i < n ? a[i] : b[i - n];
        data[i / 2] = (i % 2 == 0) ? static_cast<unsigned char>(nibble << 4)
                                   : static_cast<unsigned char>(data[i / 2] | nibble);
    }
    OPENSSL_cleanse(digest, sizeof digest);
    return true;
}

} // namespace widecipher
