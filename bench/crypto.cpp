// Speed of the OpenSSL crypto plug-in beside raw OpenSSL in the same run: Ed25519 signatures
// and checks per second, and the length-keeping cipher against plain AES-256-CTR in MB/s.
#include "benchutil.h"
#include "platformtest.h"
#include "pluginentries.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace {

// The plug-in, loaded once and signed in as "alice".
struct PluginUnderTest : Plugin {
    // The `&&` stops at a false `up`, so `signIn` is not called then and `ready` stays false;
    // otherwise `ready` needs a return of 0.
    PluginUnderTest() : Plugin("C_OPENSSL.DLL") {
        keyStoreDirectory();
        ready = up && signIn("alice", AlicePassword) == 0;
    }
    // Each plug-in benchmark tests this first and ends with an error instead of timing calls.
    bool ready = false;
};

// Built on the first call, so a run filtered to the raw benchmarks never constructs it. The
// callers ask for it before their loops, which keeps loading and signing in out of the times.
PluginUnderTest &plugin() {
    static PluginUnderTest p;
    return p;
}

// `RAND_bytes` takes an `int` length; the largest size registered below, 1 << 20, fits.
std::vector<unsigned char> randomData(size_t n) {
    std::vector<unsigned char> v(n);
    RAND_bytes(v.data(), static_cast<int>(n));
    return v;
}

void PluginSign(benchmark::State &state) {
    PluginUnderTest &p = plugin();
    if (!p.ready)
        return state.SkipWithError("plug-in not signed in");
    const auto data = randomData(static_cast<size_t>(state.range(0)));
    unsigned char signature[64];
    char keyId[CRYPT_DEFAULT_KEYID_SIZE];
    for (auto _ : state) {
        // Set back to 0 each time, so no call sees the length left by the one before.
        int32_t length = 0;
        p.sign(data.data(), int32_t(data.size()), signature, &length, keyId);
        benchmark::DoNotOptimize(signature);
    }
    state.SetItemsProcessed(state.iterations());
}

// The signature is made once before the loop, so only the check is timed, on the same data,
// signature and length each time.
void PluginCheck(benchmark::State &state) {
    PluginUnderTest &p = plugin();
    if (!p.ready)
        return state.SkipWithError("plug-in not signed in");
    const auto data = randomData(static_cast<size_t>(state.range(0)));
    unsigned char signature[64];
    char keyId[CRYPT_DEFAULT_KEYID_SIZE];
    int32_t length = 0;
    p.sign(data.data(), int32_t(data.size()), signature, &length, keyId);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            p.check(data.data(), int32_t(data.size()), signature, &length, "alice"));
    state.SetItemsProcessed(state.iterations());
}

// Owns its key. Both users hold it as a function static, so each generates its own key once,
// outside the timed loop.
struct RawKey {
    RawKey() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
    ~RawKey() { EVP_PKEY_free(key); }
    EVP_PKEY *key;
};

void RawEd25519Sign(benchmark::State &state) {
    static RawKey k;
    const auto data = randomData(static_cast<size_t>(state.range(0)));
    unsigned char signature[64];
    for (auto _ : state) {
        // The context's making, set-up and freeing are timed with each signature.
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        // In and out: the buffer's capacity before the call, the signature's length after it,
        // hence set anew each time.
        size_t n = sizeof signature;
        // The digest stays null because Ed25519 does its own hashing; OpenSSL refuses a named one.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k.key);
        EVP_DigestSign(ctx, signature, &n, data.data(), data.size());
        EVP_MD_CTX_free(ctx);
        benchmark::DoNotOptimize(signature);
    }
    state.SetItemsProcessed(state.iterations());
}

void RawEd25519Check(benchmark::State &state) {
    static RawKey k;
    const auto data = randomData(static_cast<size_t>(state.range(0)));
    unsigned char signature[64];
    size_t n = sizeof signature;
    // Signed with the same key that the loop verifies with; `n` then holds the signature's length.
    EVP_MD_CTX *signer = EVP_MD_CTX_new();
    EVP_DigestSignInit(signer, nullptr, nullptr, nullptr, k.key);
    EVP_DigestSign(signer, signature, &n, data.data(), data.size());
    EVP_MD_CTX_free(signer);
    for (auto _ : state) {
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, k.key);
        benchmark::DoNotOptimize(EVP_DigestVerify(ctx, signature, n, data.data(), data.size()));
        EVP_MD_CTX_free(ctx);
    }
    state.SetItemsProcessed(state.iterations());
}

void PluginCipher(benchmark::State &state) {
    PluginUnderTest &p = plugin();
    if (!p.ready)
        return state.SkipWithError("plug-in not signed in");
    auto data = randomData(static_cast<size_t>(state.range(0)));
    int32_t length = 0;
    for (auto _ : state) {
        p.crypt(data.data(), int32_t(data.size()), &length, "alice");
        benchmark::DoNotOptimize(data.data());
    }
    // Counts the buffer's size, not `length`: 10 iterations of 4096 give 40960 bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void PluginDecipher(benchmark::State &state) {
    PluginUnderTest &p = plugin();
    if (!p.ready)
        return state.SkipWithError("plug-in not signed in");
    auto data = randomData(static_cast<size_t>(state.range(0)));
    int32_t length = 0;
    for (auto _ : state) {
        p.uncrypt(data.data(), int32_t(data.size()), &length);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void RawAesCtr(benchmark::State &state) {
    auto data = randomData(static_cast<size_t>(state.range(0)));
    const auto key = randomData(32);
    const unsigned char iv[16] = {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int out = 0;
        // Starting anew each time puts the counter back to `iv` and times the key set-up too,
        // which weighs most at 32 bytes.
        EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv);
        // Works in place, which OpenSSL allows when both pointers are equal. CTR neither pads nor
        // holds bytes back, so no final call is needed.
        EVP_EncryptUpdate(ctx, data.data(), &out, data.data(), int(data.size()));
        benchmark::DoNotOptimize(data.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

TARV_BENCHMARK(PluginSign)->Arg(1024);
TARV_BENCHMARK(RawEd25519Sign)->Arg(1024);
TARV_BENCHMARK(PluginCheck)->Arg(1024);
TARV_BENCHMARK(RawEd25519Check)->Arg(1024);
// The same four sizes as `RawAesCtr`, so each line has its peer; keep the two lists alike.
TARV_BENCHMARK(PluginCipher)->Arg(32)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20);
TARV_BENCHMARK(PluginDecipher)->Arg(4096)->Arg(1 << 20);
TARV_BENCHMARK(RawAesCtr)->Arg(32)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20);

BENCHMARK_MAIN();
