// The checksum of session bytes and the names of session files.
#include "seanscheck.h"

namespace {

// Both halves in one pass: the checksum runs over whole session bodies.
struct Halves {
    quint16 sumXor;
    quint16 rotXor;
};

Halves checksumHalves(const char *data, qsizetype size) {
    const auto *p = reinterpret_cast<const uchar *>(data);
    uchar s1 = 0, x1 = 0, s2 = 0, x2 = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const uchar b = p[i];
        s1 = uchar(s1 + b);
        x1 ^= s1;
        s2 = uchar(s2 + b);
        x2 ^= s2;
        s2 = uchar(s2 << 1 | s2 >> 7);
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
