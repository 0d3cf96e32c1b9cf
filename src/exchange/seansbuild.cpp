// The session builder: the outgoing gate-buffer rows of one session of a node as one packet.
#include "exchange.h"
#include "seanscheck.h"

#include "core/core.h"
#include "db/query.h"
#include "db/session.h"

#include <cstring>

namespace {

constexpr int KeyIdWidth = 32;

// Room for the checksum line, two signature blocks of a full buffer each and the line's CR LF.
int signatureReserve(int signatureSize) {
    return 2 * signatureSize + 102;
}

} // namespace

void TSeansProcessor::BuildSession(qint32 nodeCode, qint32 seans) {
    const QString &schema = settings_.Schema;
    const QString prefix = QStringLiteral("Сеанс %1 на узел %2: ").arg(seans).arg(nodeCode);
    // The rows of the node served; a node number may be shared by several NODE rows.
    const QString from = QStringLiteral(" from %1.node gt, %1.gbuf gb where gb.id_node = "
                                        "gt.id_node and gt.code = :Node and gb.io = 1 and "
                                        "gb.seans = :Seans ")
                             .arg(schema) +
                         (nodeId_ ? QStringLiteral("and gt.id_node = :ID_NODE ") : QString());
    auto bindKeys = [&](db::Query &q) {
        q.bind(QStringLiteral("Node"), nodeCode);
        q.bind(QStringLiteral("Seans"), seans);
        if (nodeId_)
            q.bind(QStringLiteral("ID_NODE"), nodeId_);
    };
    // Texts leave with CR LF for each line feed: the length counts one byte more per line feed.
    const QString textLength =
        QStringLiteral("case when gb.%1 is null then 0 else 2 * length(gb.%1) - "
                       "length(replace(gb.%1, :LF, '')) + 2 end");
    db::Query totals(
        session_,
        QStringLiteral("select sum(coalesce(gb.countrec, 0)) as CNT, sum(") +
            textLength.arg(QStringLiteral("varlen")) + QStringLiteral(" + ") +
            textLength.arg(QStringLiteral("varlenexp")) +
            QStringLiteral(" + coalesce(length(gb.hsgn1), 0) + coalesce(length(gb.sgn1), 0) + "
                           "coalesce(length(gb.hsgn2), 0) + coalesce(length(gb.sgn2), 0) + "
                           "case when gb.varlenfile is null then 0 else length(gb.varlenfile) "
                           "+ 2 end) as LEN, gt.version, coalesce(gt.iscryp, 0) as ISCRYPT, "
                           "gt.keyid") +
            from + QStringLiteral("group by gb.id_node, gt.version, gt.iscryp, gt.keyid"));
    bindKeys(totals);
    totals.bind(QStringLiteral("LF"), QStringLiteral("\n"));
    totals.execute();
    if (!totals.next())
        throw AppError(QStringLiteral("Нет данных для отправки сеанса %1 на узел %2")
                           .arg(seans)
                           .arg(nodeCode));
    const qint64 count = totals.field(0).toLongLong();
    const qint64 length = totals.field(1).toLongLong();
    SetVersionText(totals.field(2).toString().trimmed());
    const bool crypt = totals.field(3).toInt() != 0;
    const QByteArray keyId = TextToOem(totals.field(4).toString());
    if (length > std::numeric_limits<qint32>::max() - 9 || count > 999999999)
        throw AppError(prefix + QStringLiteral("ошибка при выделении памяти "));

    const int h = version_.isEmpty() ? 47 : 77;
    reserve_ = signatureReserve(SignatureBufferSize());
    const qsizetype bodyArea = h + reserve_;
    const qint32 plainLength = qint32(length);
    const qint32 announced = plainLength + (crypt ? 9 : 0);
    if (!EnsureBuffer(bodyArea + announced))
        throw AppError(QStringLiteral("Отправка сеанса %1 на узел %2: ошибка при выделении памяти ")
                           .arg(seans)
                           .arg(nodeCode));
    char *buf = buffer_.get();
    sender_ = settings_.OwnNode;
    receiver_ = nodeCode;
    seans_ = seans;
    recordCount_ = qint32(count);
    char *pos = buf;
    for (qint32 v : {sender_, receiver_, seans_, recordCount_, announced})
        pos = PutInt9(pos, v);
    if (!version_.isEmpty())
        pos = PutString(pos, TextToOem(version_), 30);
    *pos++ = '\r';
    *pos++ = '\n';
    buf[h + 16] = '\r';
    buf[h + 17] = '\n';

    char *const plain = buf + bodyArea + (crypt ? 9 : 0);
    char *const limit = plain + plainLength;
    char *out = plain;
    db::Query rows(session_, QStringLiteral("select gb.id_gbuf, gb.varlen , gb.hsgn1, gb.sgn1, "
                                            "gb.hsgn2, gb.sgn2, gb.varlenexp, gb.varlenfile ") +
                                 from + QStringLiteral("order by gb.id_gbuf"));
    bindKeys(rows);
    rows.execute();
    QByteArray encoded; // the text of a column in the node's code page, its storage kept
    while (rows.next()) {
        auto put = [&](const char *column, const char *data, qsizetype size) {
            if (size > limit - out) {
                // The text columns' message names no row.
                const bool text = !std::strncmp(column, "HSGN", 4);
                throw AppError(
                    prefix + QStringLiteral("недостаточно памяти для отправки поля ") +
                    QLatin1String(column) +
                    (text ? QString() : QStringLiteral(" Id записи ") + rows.field(0).toString()));
            }
            std::memcpy(out, data, size_t(size));
            out += size;
        };
        // Texts leave with CR LF for each line feed of their lines.
        auto putText = [&](const char *column, int i, bool lines) {
            QString t = rows.field(i).toString();
            if (lines && t.contains(u'\n'))
                t.replace(u'\n', QStringLiteral("\r\n"));
            encoded.resize(0);
            AppendTextToOem(encoded, t);
            put(column, encoded.constData(), encoded.size());
        };
        auto putBytes = [&](const char *column, int i) {
            const QByteArray bytes = rows.field(i).toByteArray();
            put(column, bytes.constData(), bytes.size());
        };
        // Each group that wrote anything ends in CR LF, counted against its last column.
        auto endGroup = [&](const char *start, const char *last) {
            if (out != start)
                put(last, "\r\n", 2);
        };
        const char *start = out;
        putText("VARLEN", 1, true);
        putText("HSGN1", 2, false);
        putBytes("SGN1", 3);
        putText("HSGN2", 4, false);
        putBytes("SGN2", 5);
        endGroup(start, "SGN2");
        start = out;
        putText("VARLENEXP", 6, true);
        endGroup(start, "VARLENEXP");
        start = out;
        putBytes("VARLENFILE", 7);
        endGroup(start, "VARLENFILE");
    }

    headerLength_ = h;
    bodyStart_ = bodyArea;
    bodyLength_ = announced;
    ArchiveCopy(sender_, receiver_, seans_);

    PutHex8(buf + h, SeansChecksum(plain, plainLength));
    PutHex8(buf + h + 8, SeansChecksum(buf, h));
    if (crypt) {
        qint32 enciphered = 0;
        Encrypt(plain, plainLength, keyId, enciphered);
        bodyLength_ = qBound(0, enciphered, plainLength) + 9;
        PutInt9(buf + bodyArea, plainLength);
    }
    pos = buf + h + 18;
    for (const auto &[data, size] :
         {std::pair<const char *, qint32>{buf + bodyArea, bodyLength_}, {buf, h}}) {
        QByteArray signer;
        const QByteArray signature = Sign(data, size, signer);
        pos = PutString(pos, signer, KeyIdWidth);
        pos = PutInt9(pos, qint32(signature.size()));
        std::memcpy(pos, signature.constData(), size_t(signature.size()));
        pos += signature.size();
    }
    *pos++ = '\r';
    *pos++ = '\n';
    headerLength_ = int(pos - buf);
}

QByteArray TSeansProcessor::HeaderArea() const {
    return QByteArray(buffer_.get(), qMin<qsizetype>(headerLength_, size_));
}

QByteArray TSeansProcessor::Body() const {
    if (!buffer_ || bodyStart_ + bodyLength_ > size_)
        return {};
    return QByteArray(buffer_.get() + bodyStart_, bodyLength_);
}
