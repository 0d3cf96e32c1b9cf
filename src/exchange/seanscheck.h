// The checksum of session bytes and the names of session files.
#pragma once

#include <QByteArray>
#include <QString>

// Two 16-bit halves over the same bytes. For each byte s = s + b (mod 256), then x = x xor s;
// RotXor also rotates s left by one bit after that. Each half is x * 256 + s.
quint16 SumXor(const char *data, qsizetype size);
quint16 RotXor(const char *data, qsizetype size);

// RotXor * 65536 + SumXor: what the checksum line of a session carries as Hex8. It detects
// damage in transit and carries no secret.
quint32 SeansChecksum(const char *data, qsizetype size);
inline quint32 SeansChecksum(const QByteArray &data) {
    return SeansChecksum(data.constData(), data.size());
}

// "GT" + sender + receiver + "." + session number, each as three upper-case hex digits of the
// value modulo 4096: the session files of the file exchange ("GT002001.005").
QString SessionFileName(qint32 sender, qint32 receiver, qint32 seans);
// The same with "IP": the name under which a session over TCP is kept in GBUF.NAMEFILE.
QString IpSessionName(qint32 ownNode, qint32 peer, qint32 seans);
