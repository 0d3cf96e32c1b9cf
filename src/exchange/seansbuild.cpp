// The session builder: the outgoing gate-buffer rows of one session of a node as one packet.
#include "exchange.h"
#include "seanscheck.h"

#include "core/core.h"
#include "db/query.h"
#include "db/session.h"

#include <cstring>

namespace {

// Reads the outgoing rows in key order and lays each session out in the processor's buffer as
// header, checksum line, two signature blocks and body. BuildSessions finds a session's rows by
// their number, while BuildWaitingSessions cuts rows still numbered 0 at given last keys. Both run
// one query and pass it to buildSession, which uses up the rows of one session and leaves the
// query on the first row of the next. Each session overwrites the previous one, so the built
// callback must take HeaderArea and Body before it returns.
constexpr int KeyIdWidth = 32;

// Room for the checksum line, two signature blocks of a full buffer each and the line's CR LF.
int signatureReserve(int signatureSize) {
    // 102 is 18 for the checksum line, 2 * (32 + 9) for the key ids and signature lengths, and 2
    // for CR LF. Signatures of 64 bytes thus reserve 230.
    return 2 * signatureSize + 102;
}

} // namespace

void TSeansProcessor::BuildSession(qint32 nodeCode, qint32 seans) {
    BuildSessions(nodeCode, seans, seans, {});
}

void TSeansProcessor::BuildSessions(qint32 nodeCode, qint32 first, qint32 last,
                                    const std::function<void(qint32)> &built) {
    const QString &schema = settings_.Schema;
    // The rows of the node served, by session and in key order in each, with their node's
    // settings; a node number may be shared by several NODE rows. They are taken one by one as
    // they come, so that a session is built while the server reads the rows after them.
    db::Query rows(session_,
                   QStringLiteral("select gb.varlen, gb.hsgn1, gb.sgn1, gb.hsgn2, gb.sgn2, "
                                  "gb.varlenexp, gb.varlenfile, gb.countrec, gt.version, "
                                  "gt.iscryp, gt.keyid, gb.seans from %1.node gt, %1.gbuf gb "
                                  "where gb.id_node = gt.id_node and gt.code = :Node and gb.io = "
                                  "1 and gb.seans >= :First and gb.seans <= :Last ")
                           .arg(schema) +
                       (nodeId_ ? QStringLiteral("and gt.id_node = :ID_NODE ") : QString()) +
                       QStringLiteral("order by gb.seans, gb.id_gbuf"));
    rows.bind(QStringLiteral("Node"), nodeCode);
    rows.bind(QStringLiteral("First"), first);
    rows.bind(QStringLiteral("Last"), last);
    // The placeholder is in the text only when nodeId_ is set; without it the rows of all NODE
    // rows sharing the code are taken together.
    if (nodeId_)
        rows.bind(QStringLiteral("ID_NODE"), nodeId_);
    rows.execute();
    bool more = rows.next();
    for (qint32 seans = first; seans <= last; ++seans) {
        // A number without rows stops the run, but the sessions before it are already built and
        // reported. With rows for 5 and 7 only, a call for 5 to 7 builds 5 and throws at 6,
        // because the current row says 7.
        if (!more || rows.field(11).toInt() != seans)
            throw AppError(QStringLiteral("Нет данных для отправки сеанса %1 на узел %2")
                               .arg(seans)
                               .arg(nodeCode));
        more = buildSession(rows, nodeCode, seans);
        if (built)
            built(seans);
    }
}

// Needs nodeId_ set, lastKeys in ascending order and a callable built. With first 8 and lastKeys
// {120, 150}, rows up to key 120 become session 8 and those from 121 to 150 session 9.
void TSeansProcessor::BuildWaitingSessions(db::Session &reader, qint32 nodeCode, qint32 first,
                                           const QList<qint64> &lastKeys,
                                           const std::function<void(qint32)> &built) {
    if (lastKeys.isEmpty())
        return;
    // The same columns as BuildSessions reads, the key last: the rows of a session end at its
    // last key.
    db::Query rows(reader,
                   QStringLiteral("select gb.varlen, gb.hsgn1, gb.sgn1, gb.hsgn2, gb.sgn2, "
                                  "gb.varlenexp, gb.varlenfile, gb.countrec, gt.version, "
                                  "gt.iscryp, gt.keyid, gb.id_gbuf from %1.node gt, %1.gbuf gb "
                                  "where gb.id_node = gt.id_node and gt.id_node = :ID_NODE and "
                                  "gt.code = :Node and gb.io = 1 and gb.seans = 0 and gb.id_gbuf "
                                  "<= :Last order by gb.id_gbuf")
                       .arg(settings_.Schema));
    rows.bind(QStringLiteral("ID_NODE"), nodeId_);
    rows.bind(QStringLiteral("Node"), nodeCode);
    // Rows with keys past the last one are not read; they belong to none of these sessions.
    rows.bind(QStringLiteral("Last"), lastKeys.last());
    rows.execute();
    bool more = rows.next();
    for (qsizetype i = 0; i < lastKeys.size(); ++i) {
        const qint32 seans = first + qint32(i);
        // A current row already past this session's last key means that the session has no rows.
        if (!more || rows.field(11).toLongLong() > lastKeys.at(i))
            throw AppError(QStringLiteral("Нет данных для отправки сеанса %1 на узел %2")
                               .arg(seans)
                               .arg(nodeCode));
        more = buildSession(rows, nodeCode, seans, lastKeys.at(i));
        built(seans);
    }
}

// Expects rows to stand on the session's first row and returns whether a further row was fetched.
// A positive lastKey makes column 11 a key to compare with it; otherwise the column is the session
// number.
bool TSeansProcessor::buildSession(db::Query &rows, qint32 nodeCode, qint32 seans, qint64 lastKey) {
    const QString prefix = QStringLiteral("Сеанс %1 на узел %2: ").arg(seans).arg(nodeCode);
    // The node's settings are read here, before the loop moves the query off the first row.
    SetVersionText(rows.field(8).toString().trimmed());
    const bool crypt = rows.field(9).toInt() != 0;
    const QByteArray keyId = TextToOem(rows.field(10).toString());

    // The records, in the node's code page: texts leave with CR LF for each line feed of their
    // lines, and each group that wrote anything ends in CR LF.
    QByteArray body;
    // The previous body's size plus an eighth serves as an estimate that saves regrowing while
    // rows are appended.
    body.reserve(qsizetype(lastBodySize_) + lastBodySize_ / 8);
    qint64 count = 0;
    bool more = false;
    do {
        auto putText = [&](int i, bool lines) {
            QString t = rows.field(i).toString();
            if (lines && t.contains(u'\n'))
                t.replace(u'\n', QStringLiteral("\r\n"));
            AppendTextToOem(body, t);
        };
        auto putBytes = [&](int i) {
            const QVariant v = rows.field(i);
            if (v.typeId() == QMetaType::QByteArray)
                body += *static_cast<const QByteArray *>(v.constData());
            else
                body += v.toByteArray();
        };
        auto endGroup = [&](qsizetype start) {
            if (body.size() != start)
                body += "\r\n";
        };
        qsizetype start = body.size();
        putText(0, true);
        putText(1, false);
        putBytes(2);
        putText(3, false);
        putBytes(4);
        endGroup(start);
        start = body.size();
        putText(5, true);
        endGroup(start);
        start = body.size();
        putBytes(6);
        endGroup(start);
        count += rows.field(7).toLongLong();
        // The condition below already tests this new row. When it ends the loop, the row stays
        // current for the next call.
        more = rows.next();
    } while (more && (lastKey > 0 ? rows.field(11).toLongLong() <= lastKey
                                  : rows.field(11).toInt() == seans));
    lastBodySize_ = body.size();
    // The length with its 9 extra bytes must fit a qint32, and the count the nine digits of its
    // header field.
    if (body.size() > std::numeric_limits<qint32>::max() - 9 || count > 999999999)
        throw AppError(prefix + QStringLiteral("ошибка при выделении памяти "));

    // Five numbers of 9 bytes and CR LF make 47; the version field adds 30.
    const int h = version_.isEmpty() ? 47 : 77;
    reserve_ = signatureReserve(SignatureBufferSize());
    const qsizetype bodyArea = h + reserve_;
    const qint32 plainLength = qint32(body.size());
    // An enciphered body begins with its plain length in 9 bytes, so 1000 plain bytes are
    // announced as 1009.
    const qint32 announced = plainLength + (crypt ? 9 : 0);
    if (!EnsureBuffer(bodyArea + announced))
        throw AppError(QStringLiteral("Отправка сеанса %1 на узел %2: ошибка при выделении памяти ")
                           .arg(seans)
                           .arg(nodeCode));
    // Taken only after EnsureBuffer, which may have replaced the buffer.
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
    std::memcpy(plain, body.constData(), size_t(plainLength));
    body = QByteArray();

    headerLength_ = h;
    bodyStart_ = bodyArea;
    bodyLength_ = announced;
    // Must come before Encrypt, which overwrites the plain text in place, and while headerLength_
    // still covers the header alone. For an enciphered session the copy's body starts with nine
    // zero bytes, as the length is written later.
    ArchiveCopy(sender_, receiver_, seans_);

    // Taken over the plain text, since the reader compares this sum after deciphering.
    PutHex8(buf + h, SeansChecksum(plain, plainLength));
    PutHex8(buf + h + 8, SeansChecksum(buf, h));
    if (crypt) {
        qint32 enciphered = 0;
        Encrypt(plain, plainLength, keyId, enciphered);
        // A reported length beyond the plain one is cut to it, so the body never outgrows the
        // announced size.
        bodyLength_ = qBound(0, enciphered, plainLength) + 9;
        PutInt9(buf + bodyArea, plainLength);
    }
    pos = buf + h + 18;
    // Body first, then header, the order in which checkSignatures reads the blocks. The body's
    // signature covers the enciphered bytes with their length field, so it can be checked before
    // deciphering.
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
    // From here on headerLength_ includes the checksum line and signatures. With a 47-byte header
    // and two 64-byte signatures it is 47 + 18 + 2 * 105 + 2 = 277, exactly bodyStart_; shorter
    // signatures leave a gap that neither HeaderArea nor Body returns.
    headerLength_ = int(pos - buf);
    return more;
}

QByteArray TSeansProcessor::HeaderArea() const {
    return QByteArray(buffer_.get(), qMin<qsizetype>(headerLength_, size_));
}

QByteArray TSeansProcessor::Body() const {
    // Without a buffer, or with a body reaching past it, the result is empty. Otherwise it is a
    // copy that outlives the next session.
    if (!buffer_ || bodyStart_ + bodyLength_ > size_)
        return {};
    return QByteArray(buffer_.get() + bodyStart_, bodyLength_);
}
