// The checksum of session bytes and the names of session files.
#include "seanscheck.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Both halves in one pass: the checksum runs over whole session bodies.
struct Halves {
    quint16 sumXor;
    quint16 rotXor;
};

uchar rotateLeft(uchar s) {
    return uchar(s << 1 | s >> 7);
}

Halves checksumHalves(const char *data, qsizetype size) {
    const auto *p = reinterpret_cast<const uchar *>(data);
    uchar s1 = 0, x1 = 0, s2 = 0, x2 = 0;
    qsizetype i = 0;
#ifdef __SSE2__
    // The plain running sums of sixteen bytes are the prefix sums of the block plus the sum
    // before it; they are xored lane by lane and the lanes folded at the end. The rotated sum
    // depends on each byte before it and goes byte by byte beside them.
    __m128i sum = _mm_setzero_si128(); // s1 in every lane
    __m128i lanes = _mm_setzero_si128();
    for (; size - i >= 16; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 1));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 2));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 4));
        v = _mm_add_epi8(v, _mm_slli_si128(v, 8));
        v = _mm_add_epi8(v, sum);
        lanes = _mm_xor_si128(lanes, v);
        v = _mm_unpackhi_epi8(v, v);
        v = _mm_unpackhi_epi16(v, v);
        sum = _mm_shuffle_epi32(v, 0xFF);
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) {
            s2 = uchar(s2 + p[i + k]);
            x2 ^= s2;
            s2 = rotateLeft(s2);
        }
    }
    lanes = _mm_xor_si128(lanes, _mm_srli_si128(lanes, 8));
    lanes = _mm_xor_si128(lanes, _mm_srli_si128(lanes, 4));
    lanes = _mm_xor_si128(lanes, _mm_srli_si128(lanes, 2));
    lanes = _mm_xor_si128(lanes, _mm_srli_si128(lanes, 1));
    x1 = uchar(_mm_cvtsi128_si32(lanes));
    s1 = uchar(_mm_cvtsi128_si32(sum));
#endif
    for (; i < size; ++i) {
        const uchar b = p[i];
        s1 = uchar(s1 + b);
        x1 ^= s1;
        s2 = uchar(s2 + b);
        x2 ^= s2;
        s2 = rotateLeft(s2);
    }
    return {quint16(x1 << 8 | s1), quint16(x2 << 8 | s2)};
}

QString sessionName(const char *prefix, qint32 from, qint32 to, qint32 seans) {
    auto hex3 = [](qint32 v) {
        return QString::number(quint32(v) & 0xFFF, 16).toUpper().rightJustified(3, u'0');
    };
    return QLatin1String(prefix) + hex3(from) + hex3(to) + u'.' + hex3(seans);
}

} // namespace

quint16 SumXor(const char *data, qsizetype size) {
    return checksumHalves(data, size).sumXor;
}

quint16 RotXor(const char *data, qsizetype size) {
    return checksumHalves(data, size).rotXor;
}

quint32 SeansChecksum(const char *data, qsizetype size) {
    const Halves h = checksumHalves(data, size);
    return quint32(h.rotXor) << 16 | h.sumXor;
}

QString SessionFileName(qint32 sender, qint32 receiver, qint32 seans) {
    return sessionName("GT", sender, receiver, seans);
}

QString IpSessionName(qint32 ownNode, qint32 peer, qint32 seans) {
    return sessionName("IP", ownNode, peer, seans);
}
