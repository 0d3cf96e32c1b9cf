// The IP gate: tags, the signed handshake with the sequence counters, session frames in
// little-endian numbers, the node lock, and the caller's and the host's order of the steps.
#include "gateip.h"
#include "fieldcodec.h"
#include "gatebuf.h"
#include "seanscheck.h"

#include "core/core.h"
#include "db/packages.h"
#include "db/pool.h"
#include "db/query.h"
#include "db/session.h"
#include "steps/steps.h"

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QtEndian>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

const QByteArray IpOpeningTag = QByteArray("TARVOLTINE_1.10_IP", 19);
const QByteArray IpClosingTag = QByteArray("TARVOLTINE_1.10_ENDOFSESSION", 29);

namespace {

constexpr int HandshakeSize = 86;
constexpr int SignedSize = 45; // the five numbers of the handshake
// The gate's versions: 1 is a handshake followed, after its signature, by the length of a signed
// session header (Int9) and its bytes. A gate of version 0 refuses it with its own line.
constexpr qint32 PlainHandshake = 0;
constexpr qint32 HandshakeShowingHeader = 1;
// A session's header line, without and with its version text, each ending in CR LF.
constexpr int HeaderLine = 47;
constexpr int HeaderLineWithVersion = 77;
constexpr int KeyIdWidth = 32;
constexpr qint32 EndOfSessions = -1;
// Received sessions are committed together: at the end marker, before an exchange that broke
// ends, and at least this often while they keep coming.
constexpr std::chrono::milliseconds ReceivedBatch{1000};
const QString SessionSavepoint = QStringLiteral("GATEIP_SEANS");
// New sessions are numbered in batches, each committed before its first frame leaves: the first
// batch holds one session so that the peer starts loading at once, each next one twice as many,
// up to this many.
constexpr qint32 NumberedAhead = 32;
// A session's header area: the header line (47 bytes, or 77 with its version), the checksum
// line, two signature blocks of a 32-byte key id, an Int9 length and the signature, and CR LF.
constexpr qint64 SmallestHeaderArea = 47 + 18 + 2 * (32 + 9) + 2;
constexpr qint64 HeaderAreaBesideSignatures = 77 + 18 + 2 * (32 + 9) + 2;
// The frames a connection may bring besides the sessions expected, and their bytes together: a
// peer whose sessions load sends only the expected ones, and after one that failed to load its
// next frames are read up to these before the connection is dropped. They keep a peer from
// holding the connection with frames that are read and dropped. No frame may announce more
// bytes than that either: it is refused at its head.
constexpr int IgnoredFramesAllowed = 1000;
constexpr qint64 FrameBytesAllowed = qint64(256) << 20;
// A message (the opening tag with the handshake, a frame, the closing tag) has one read time-out
// for every started stretch of this many bytes, however its bytes come, and no more than
// MessageTimeouts of them whatever its size: a peer that sends or reads it a byte at a time
// within each wait is cut off all the same.
constexpr qint64 MessageStretch = 1 << 16;
constexpr qint64 MessageTimeouts = 16;

qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The host's connections that hold their node's lock, by schema and node: a newer connection of
// the node that has passed its handshake drops one that gives way to it or whose peer has stopped
// sending.
struct LockHolders {
    std::mutex mutex;
    std::condition_variable released;
    std::multimap<std::pair<QString, qint32>, GateIP *> gates;
};

LockHolders &lockHolders() {
    static LockHolders holders;
    return holders;
}

QString bytesText(const QByteArray &bytes) {
    return StandardOemToText(bytes.constData(), bytes.size());
}

// Whether a line of advice of its kind about the node of the schema is told now: once while the
// program runs, and again only when its text (the number it names) changes. The call that
// meets the same state again fails with its short line alone.
enum class Advice { NotCome, ClaimsUnsent, Acknowledged, CountersBehind, Refused, TooLong };
bool tellNow(const QString &schema, qint32 node, Advice kind, const QString &text) {
    static QMutex lock;
    static QHash<QString, QString> told;
    const QString key = QStringLiteral("%1/%2/%3").arg(schema).arg(node).arg(int(kind));
    const QMutexLocker locker(&lock);
    if (told.value(key) == text)
        return false;
    told.insert(key, text);
    return true;
}

// Whether the host of the schema answers calls, as its log said last: that it does not, and that
// it does again, are each said once when it changes, whichever connection meets the change.
bool answeringChanged(const QString &schema, bool answers) {
    static QMutex lock;
    static QSet<QString> refusing;
    const QMutexLocker locker(&lock);
    if (answers)
        return refusing.remove(schema);
    if (refusing.contains(schema))
        return false;
    refusing.insert(schema);
    return true;
}

// The nodes whose handshake, answering this caller, claimed fewer sessions sent than it has
// received from them, by schema: the next call shows such a node the header of the last session
// loaded from it, once, so that a gate of version 0 refuses no more than that call.
bool showHeaderNow(const QString &schema, qint32 node, std::optional<bool> behind) {
    static QMutex lock;
    static QSet<QString> nodes;
    const QString key = QStringLiteral("%1/%2").arg(schema).arg(node);
    const QMutexLocker locker(&lock);
    if (behind) {
        if (*behind)
            nodes.insert(key);
        else
            nodes.remove(key);
        return *behind;
    }
    return nodes.remove(key);
}

} // namespace

IpGateOptions IpGateOptions::FromSettings() {
    IpGateOptions o;
    o.AnswersUnderRight = true;
    o.ReadTimeoutMs = IPREADTIMEOUT * 1000;
    o.FullTrace = FULLTRACE;
    o.HostMode = IpHostMode;
    o.DbLogs = DBLOGS;
    o.Context = ProgramContext();
    return o;
}

GateIP::GateIP(std::shared_ptr<db::Session> session, db::Pool *pool, ExchangeSettings settings,
               IpGateOptions options, TReceiveCaches *caches)
    : session_(std::move(session)), pool_(pool), settings_(std::move(settings)),
      options_(std::move(options)), caches_(caches) {}

GateIP::~GateIP() {
    Close();
}

void GateIP::Close() {
    try {
        SetNodeLock(false);
    } catch (const std::exception &e) {
        Log(ExceptionText(e));
    }
    holdsLock(false);
    processor_.reset();
    log_.reset();
    if (!pool_)
        return;
    std::shared_ptr<db::Session> pooled;
    {
        std::lock_guard g(sessionMutex_);
        pooled = std::move(session_);
    }
    pool_->keepSession(std::move(pooled));
}

void GateIP::fail(const QString &message) const {
    // A connection dropped for a newer one of its node fails, whatever broke, for that reason.
    if (dropped_)
        throw AppError(
            QStringLiteral("Соединение узла %1 закрыто для его нового соединения: ").arg(peer()) +
            (yielded_ ? QStringLiteral("оно не передало ни одного нужного сеанса")
                      : QStringLiteral("узел перестал передавать данные")));
    throw AppError(message);
}

void GateIP::Log(const QString &text) {
    ExchangeLog(sink_, log_.get(), text);
}

QString GateIP::SessionName(qint32 seans) const {
    return IpSessionName(settings_.OwnNode, peerCode_, seans);
}

void GateIP::Start() {
    if (pool_ && !session_->isOpen())
        pool_->openPooled(*session_);
    PrepareWorkerSession(*session_, options_.Context);
    if (settings_.Schema.isEmpty())
        settings_.Schema = session_->schema();
    log_ = options_.DbLogs ? std::make_unique<TThreadLog>(session_.get())
                           : std::make_unique<TThreadLog>();
    processor_ = std::make_unique<TSeansProcessor>(*session_, log_.get(), settings_, caches_);
    processor_->SetLogSink([this](const QString &line) { Log(line); });
    if (!options_.FullTrace)
        return;
    QString dir = settings_.TempDir;
    dir.replace(u'\\', u'/');
    if (!dir.isEmpty() && !dir.endsWith(u'/'))
        dir += u'/';
    const QString name =
        dir + QDateTime::currentDateTime().toString(QStringLiteral("ddMMyyyy_hhmmsszzz")) + u'_' +
        QString::number(::gettid()) + QStringLiteral(".dmp");
    trace_ = std::make_unique<QFile>(name);
    if (!trace_->open(QIODevice::WriteOnly | QIODevice::Append)) {
        trace_.reset();
        fail(QStringLiteral("Не могу открыть файл трассировки ") + name);
    }
}

void GateIP::Commit() {
    if (session_->inTransaction())
        session_->commit();
}

void GateIP::Rollback() {
    if (session_ && session_->isOpen() && session_->inTransaction())
        session_->rollback();
}

int GateIP::nodeLockCall(bool lock) {
    const QString verb = lock ? QStringLiteral("заблокировать") : QStringLiteral("разблокировать");
    if (peerCode_ < 1)
        fail(QStringLiteral("Не могу ") + verb + QStringLiteral(" узел ") + peer());
    const int result = db::Packages::call(*session_,
                                          lock ? QStringLiteral("QVT_GATE.IPLOCK")
                                               : QStringLiteral("QVT_GATE.IPUNLOCK"),
                                          {{QStringLiteral("P_CODE"), peerCode_}})
                           .result.toInt();
    if (result == 0) {
        if (lock)
            lockedAt_ = steadyMs();
        locked_ = lock;
        holdsLock(lock);
        return 0;
    }
    if (lock && result == 1)
        return 1;
    fail(QStringLiteral("Ошибка %1 при попытке ").arg(result) + verb +
         QStringLiteral(" повторные соединения от узла ") + peer());
}

void GateIP::SetNodeLock(bool lock) {
    if (!options_.HostMode || lock == locked_)
        return;
    if (!lock && (!session_ || !session_->isOpen())) { // the lock ended with its session
        locked_ = false;
        holdsLock(false);
        return;
    }
    if (nodeLockCall(lock) != 0)
        fail(QStringLiteral("Не завершена обработка предыдущего соединения от узла ") + peer());
}

void GateIP::TakeNodeLock() {
    if (!options_.HostMode || locked_)
        return;
    // Another connection of the node holds the lock: one of this host whose peer has stopped
    // sending is dropped, and the lock waited for, up to one read time-out.
    LockHolders &holders = lockHolders();
    const qint64 until = steadyMs() + options_.ReadTimeoutMs;
    if (nodeLockCall(true) == 0)
        return;
    do {
        const qint64 left = until - steadyMs();
        if (left <= 0)
            fail(QStringLiteral("Не завершена обработка предыдущего соединения от узла ") + peer());
        QStringList dropped;
        {
            std::unique_lock g(holders.mutex);
            const auto [from, to] = holders.gates.equal_range({settings_.Schema, peerCode_});
            for (auto it = from; it != to; ++it) {
                GateIP &holder = *it->second;
                if (holder.dropped_)
                    continue;
                const bool yields = holder.YieldsTo(*this);
                if (!yields && !holder.Stalled())
                    continue;
                holder.yielded_ = yields;
                dropped << (yields ? QStringLiteral("Прежнее соединение узла %1 (%2) не передало "
                                                    "ни одного нужного сеанса: оно закрыто для "
                                                    "нового соединения узла")
                                   : QStringLiteral("Прежнее соединение узла %1 (%2) перестало "
                                                    "передавать данные: оно закрыто для нового "
                                                    "соединения узла"))
                               .arg(peer(), holder.Describe());
                holder.dropped_ = true;
                ::shutdown(holder.socket_, SHUT_RDWR);
            }
            if (dropped.isEmpty())
                holders.released.wait_for(g, std::chrono::milliseconds(qMin<qint64>(left, 100)));
        }
        for (const QString &line : std::as_const(dropped))
            Log(line);
    } while (nodeLockCall(true) != 0);
    // The connection that held the lock may have loaded sessions of the node: its counters are
    // read again as it left them.
    LoadNode();
}

void GateIP::holdsLock(bool held) {
    LockHolders &holders = lockHolders();
    {
        std::lock_guard g(holders.mutex);
        for (auto it = holders.gates.begin(); it != holders.gates.end();)
            it = it->second == this ? holders.gates.erase(it) : std::next(it);
        if (held)
            holders.gates.emplace(std::pair{settings_.Schema, peerCode_}, this);
    }
    if (!held)
        holders.released.notify_all();
}

bool GateIP::YieldsTo(const GateIP &newer) const {
    if (loadedAny_)
        return false;
    // The handshake carries nothing the host could tell a replay by, and a frame's number is
    // outside the signature: a node's connection proves itself only by a session it loads. One
    // that has loaded none before the end of the peer's sessions is not a call the node is
    // making now, for the node has passed a handshake again; after that end the host's own
    // sessions go out, and the connection keeps its place for one read time-out.
    if (!peerSessionsEnded_ || steadyMs() - lockedAt_ >= options_.ReadTimeoutMs)
        return true;
    return newer.peerLastSent_ > peerLastSent_ || newer.peerLastReceived_ > peerLastReceived_;
}

bool GateIP::Stalled() const {
    const qint64 since = waitingSince_;
    if (since == 0)
        return false;
    // Behind the pace of one stretch of the message for every read time-out, by half a stretch
    // ahead: a peer that sends at any usable rate is never behind it.
    return (steadyMs() - since) * MessageStretch >
           qint64(options_.ReadTimeoutMs) * (messageMoved_ + MessageStretch / 2);
}

QString GateIP::Describe() const {
    sockaddr_storage remote{};
    socklen_t length = sizeof remote;
    QString from;
    if (::getpeername(socket_, reinterpret_cast<sockaddr *>(&remote), &length) == 0) {
        char host[NI_MAXHOST] = {}, port[NI_MAXSERV] = {};
        if (::getnameinfo(reinterpret_cast<sockaddr *>(&remote), length, host, sizeof host, port,
                          sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) == 0)
            from = QStringLiteral("адрес %1, порт %2, ")
                       .arg(QString::fromLatin1(host), QString::fromLatin1(port));
    }
    const qint64 since = waitingSince_;
    QString moved = QStringLiteral("передано %1")
                        .arg(RuCount(messageMoved_, QStringLiteral("байт"), QStringLiteral("байта"),
                                     QStringLiteral("байт")));
    if (since != 0)
        moved += QStringLiteral(" за %1 с").arg(double(steadyMs() - since) / 1000.0, 0, 'f', 1);
    return from + moved;
}

// ---------------------------------------------------------------------------------------------
// Tags and handshakes

void GateIP::SendSignature() {
    SendExact(IpOpeningTag.constData(), IpOpeningTag.size());
}

void GateIP::CheckSignature() {
    QByteArray got(IpOpeningTag.size(), '\0');
    ReceiveExact(got.data(), got.size());
    if (got != IpOpeningTag)
        fail(QStringLiteral("Получена сигнатура '") + bytesText(got) +
             QStringLiteral("' вместо '") + QStringLiteral("TARVOLTINE_1.10_IP") + u'\'');
}

void GateIP::SendEndSignature() {
    SendExact(IpClosingTag.constData(), IpClosingTag.size());
}

void GateIP::CheckEndSignature() {
    QByteArray got(IpClosingTag.size(), '\0');
    startMessage(got.size());
    const MessageEnd ended{deadline_};
    ReceiveExact(got.data(), got.size());
    if (got != IpClosingTag)
        fail(QStringLiteral("Получена завершающая сигнатура '") + bytesText(got) +
             QStringLiteral("' вместо '") + bytesText(IpClosingTag) + u'\'');
}

void GateIP::SendHandshake(bool showLoaded) {
    const QByteArray header = showLoaded ? loadedHeader() : QByteArray();
    QByteArray message;
    RecordWriter(message, SignedSize)
        .int9(header.isEmpty() ? PlainHandshake : HandshakeShowingHeader)
        .int9(settings_.OwnNode)
        .int9(peerCode_)
        .int9(lastReceived_)
        .int9(lastSent_);
    QByteArray keyId;
    const QByteArray signature = processor_->Sign(message.constData(), SignedSize, keyId);
    message += keyId.left(32).leftJustified(32, ' ');
    AppendInt9(message, qint32(signature.size()));
    message += signature;
    if (!header.isEmpty()) {
        AppendInt9(message, qint32(header.size()));
        message += header;
    }
    SendExact(message.constData(), message.size());
}

void GateIP::ReceiveHandshake(bool caller) {
    QByteArray head(HandshakeSize, '\0');
    ReceiveExact(head.data(), head.size());
    FieldCursor c(head);
    qint32 version = 0, sender = 0, receiver = 0, length = 0;
    const bool read = GetInt9(c, version) && GetInt9(c, sender) && GetInt9(c, receiver) &&
                      GetInt9(c, peerLastReceived_) && GetInt9(c, peerLastSent_) &&
                      GetOemText(c, 32, peerKeyId_) && GetInt9(c, length);
    // The signature goes into the signature buffer: a length it cannot hold is not read.
    if (!read || length < 0 || length > processor_->SignatureBufferSize())
        fail(QStringLiteral("Ошибка формата заголовка хэндшейка: '") + bytesText(head) + u'\'');
    peerHandshake_ = head.left(SignedSize);
    peerSignature_ = QByteArray(length, '\0');
    ReceiveExact(peerSignature_.data(), length);
    peerHeader_.clear();
    if (version == HandshakeShowingHeader) {
        // A header line and one signature block, no longer than the signature buffer allows.
        QByteArray field(9, '\0');
        ReceiveExact(field.data(), field.size());
        FieldCursor f(field);
        qint32 size = 0;
        if (!GetInt9(f, size) || size < HeaderLine + KeyIdWidth + 9 ||
            size > HeaderLineWithVersion + KeyIdWidth + 9 + processor_->SignatureBufferSize())
            fail(QStringLiteral("Ошибка формата заголовка хэндшейка: '") + bytesText(head + field) +
                 u'\'');
        peerHeader_ = QByteArray(size, '\0');
        ReceiveExact(peerHeader_.data(), size);
    } else if (version != PlainHandshake)
        fail(QStringLiteral("Визави использует несовместимый IP-шлюз версии: ") +
             QString::number(version));
    if (receiver != settings_.OwnNode)
        fail(QStringLiteral("Ошибка адресации входящего соединения: нас считают узлом ") +
             QString::number(receiver));
    if (caller && sender != peerCode_)
        fail(QStringLiteral("Ошибка адресации: вызван узел %1, ответил узел %2")
                 .arg(peerCode_)
                 .arg(sender));
    peerCode_ = sender;
}

void GateIP::CheckPeerSignature() {
    if (nodeKeyId_.trimmed().isEmpty())
        fail(QStringLiteral("Для узла ") + peer() +
             QStringLiteral(" не задан ID ключа для проверки хэндшейка"));
    QString text;
    if (processor_->VerifySign(peerHandshake_.constData(), SignedSize, nodeKeyId_.trimmed(),
                               peerSignature_.constData(), qint32(peerSignature_.size()),
                               text) != 0)
        fail(QStringLiteral("Подпись хэндшейка узла ") + peer() +
             QStringLiteral(" не прошла проверку: ") + text);
}

bool GateIP::Authenticate() {
    int pending = 0;
    return admission_.compare_exchange_strong(pending, 1);
}

bool GateIP::TurnAway() {
    int pending = 0;
    if (!admission_.compare_exchange_strong(pending, 2))
        return false;
    ::shutdown(socket_, SHUT_RDWR);
    return true;
}

QString GateIP::PeerCountersBehind() const {
    if (peerLastSent_ >= lastReceived_)
        return {};
    const QString line = QStringLiteral("Хэндшейк узла %1 отклонен: узел сообщает об отправленном "
                                        "сеансе %2, а от него уже принят сеанс %3")
                             .arg(peerCode_)
                             .arg(peerLastSent_)
                             .arg(lastReceived_);
    const QString advice =
        line + QStringLiteral(". Это повтор записанного хэндшейка или узел восстановлен из копии; "
                              "восстановленный узел выравнивает свой счетчик по хэндшейку этого "
                              "узла при обмене, а если отказ повторяется, установите на узле %1 "
                              "в списке узлов \"Шлюзование\" для узла %2 счетчик отправленных "
                              "сеансов не меньше %3")
                   .arg(peerCode_)
                   .arg(settings_.OwnNode)
                   .arg(lastReceived_);
    // The peer calls again at every cycle until its administrator acts: the advice is told once
    // for the number it names, each later call ends with the short line.
    return tellNow(settings_.Schema, peerCode_, Advice::CountersBehind, advice) ? advice : line;
}

void GateIP::CheckPeerCounters() {
    const QString behind = PeerCountersBehind();
    showHeaderNow(settings_.Schema, peerCode_, !behind.isEmpty());
    if (!behind.isEmpty())
        fail(behind);
}

QString GateIP::PeerClaimsUnsent() const {
    if (peerLastReceived_ <= lastSent_ || peerLastReceived_ <= sentThrough_)
        return {};
    const QString line =
        QStringLiteral("Узел %1 сообщает, что принял сеанс %2, а ему отправлены сеансы только по "
                       "%3: счетчик отправленных ему сеансов не изменен, сессия связи прервана")
            .arg(peerCode_)
            .arg(peerLastReceived_)
            .arg(sentThrough_);
    // The record of the sessions sent went back with the database (the whole installation was
    // put back to a copy), or the node's counter is wrong: only the administrator can tell.
    const QString advice =
        line + QStringLiteral("; если этот узел восстановлен из резервной копии вместе с файлом "
                              "tarvolt.sent, установите в списке узлов \"Шлюзование\" для узла %1 "
                              "счетчик отправленных сеансов %2")
                   .arg(peerCode_)
                   .arg(peerLastReceived_);
    return tellNow(settings_.Schema, peerCode_, Advice::ClaimsUnsent, advice) ? advice : line;
}

bool GateIP::shownHeaderProves(qint32 seans) {
    FieldCursor c(peerHeader_);
    qint32 sender = 0, receiver = 0, number = 0, records = 0, length = 0;
    if (!GetInt9(c, sender) || !GetInt9(c, receiver) || !GetInt9(c, number) ||
        !GetInt9(c, records) || !GetInt9(c, length) || sender != settings_.OwnNode ||
        receiver != peerCode_ || number != seans)
        return false;
    const auto crlfAt = [&](int at) {
        return peerHeader_.size() >= at && peerHeader_.mid(at - 2, 2) == "\r\n";
    };
    const int line = crlfAt(HeaderLine)              ? HeaderLine
                     : crlfAt(HeaderLineWithVersion) ? HeaderLineWithVersion
                                                     : 0;
    FieldCursor block(peerHeader_.constData() + line, peerHeader_.size() - line);
    QByteArray keyId;
    qint32 signatureLength = 0;
    if (line == 0 || !GetOemText(block, KeyIdWidth, keyId) || !GetInt9(block, signatureLength) ||
        signatureLength != block.remaining())
        return false;
    // This node's key is the one it signs with now: a header signed with any other key, a peer's
    // among them, proves nothing about what this node sent.
    QByteArray ownKey;
    processor_->Sign(peerHeader_.constData(), line, ownKey);
    QString text;
    return !keyId.isEmpty() && keyId == ownKey.left(KeyIdWidth).trimmed() &&
           processor_->VerifySign(peerHeader_.constData(), line, keyId, block.pos(),
                                  signatureLength, text) == 0;
}

void GateIP::AcceptShownHeader() {
    if (peerLastReceived_ <= qMax(lastSent_, sentThrough_) || peerHeader_.isEmpty() ||
        !shownHeaderProves(peerLastReceived_))
        return;
    RecordSessionsSent(settings_, peerCode_, peerLastReceived_);
    Log(QStringLiteral("Узел %1 показал заголовок сеанса %2 этого узла с его подписью, а ему "
                       "отправлены сеансы только по %3 (установка восстановлена из копии?): "
                       "сеанс %2 считается отправленным")
            .arg(peerCode_)
            .arg(peerLastReceived_)
            .arg(sentThrough_));
    sentThrough_ = peerLastReceived_;
    processor_->SetSentThrough(sentThrough_);
}

void GateIP::CatchUpSentCounter() {
    if (peerLastReceived_ <= lastSent_)
        return;
    // No node holds a session it was never sent: the counter stays where it is.
    if (const QString unsent = PeerClaimsUnsent(); !unsent.isEmpty())
        fail(unsent);
    // The peer holds sessions of this node under numbers this node's counter would give again:
    // its database went back to a copy. The next sessions go on after the peer's. A handshake
    // played again cannot move the counter: the number it carries was no higher than the
    // counter when it was made, and the counter only grows.
    MoveNodeCounter(*session_, settings_, nodeId_, "lastout", lastSent_, peerLastReceived_,
                    &version_,
                    QStringLiteral("Выравнивание счетчика отправленных на узел ") + peer() +
                        QStringLiteral(" сеансов: запись об узле изменена другим пользователем"));
    Commit();
    Log(QStringLiteral("Узел %1 уже принял сеанс %2, а счетчик отправленных ему сеансов стоял на "
                       "%3 (база восстановлена из копии?): счетчик передвинут на %2")
            .arg(peerCode_)
            .arg(peerLastReceived_)
            .arg(lastSent_));
    lastSent_ = peerLastReceived_;
}

namespace {

// The numeric text of a socket address, empty for one that is not an IP address.
QString numericHost(const sockaddr *address, socklen_t length) {
    if (address->sa_family != AF_INET && address->sa_family != AF_INET6)
        return {};
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return QString::fromLatin1(host);
}

} // namespace

void GateIP::CheckPeerAddress() {
    const QString address = nodeAddress_.trimmed();
    if (address.isEmpty())
        return;
    sockaddr_storage remote{};
    socklen_t length = sizeof remote;
    if (::getpeername(socket_, reinterpret_cast<sockaddr *>(&remote), &length) != 0)
        fail(QStringLiteral("Ошибка %1 при определении адреса узла ").arg(errno) + peer());
    const QString caller = numericHost(reinterpret_cast<sockaddr *>(&remote), length);
    if (caller.isEmpty())
        return; // not an IP connection: nothing to compare with
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    bool same = false;
    if (::getaddrinfo(address.toUtf8().constData(), nullptr, &hints, &found) == 0) {
        for (const addrinfo *a = found; a && !same; a = a->ai_next)
            same = numericHost(a->ai_addr, a->ai_addrlen) == caller;
        ::freeaddrinfo(found);
    }
    if (!same)
        fail(QStringLiteral("Узел %1 вызывает с адреса %2, а в настройках узла указан адрес %3")
                 .arg(peer())
                 .arg(caller, address));
}

void GateIP::LoadNode() {
    QString sql =
        QStringLiteral("select id_node, code, coalesce(lastinp, 0), coalesce(lastout, 0), "
                       "coalesce(connecttype, 0), coalesce(blkinp, 0), "
                       "coalesce(blkout, 0), coalesce(iscryp, 0), keyid, "
                       "coalesce(%1, 0), address from %2.node where code = :p1")
            .arg(settings_.VersionField, settings_.Schema);
    QStringList arms;
    for (int i = 0; i < settings_.Arms.size(); ++i)
        arms << QStringLiteral(":A%1").arg(i);
    if (!arms.isEmpty())
        sql += QStringLiteral(" and coalesce(armid, 0) in (") + arms.join(u',') + u')';
    db::Query q(*session_, sql);
    q.bind(QStringLiteral("p1"), peerCode_);
    for (int i = 0; i < settings_.Arms.size(); ++i)
        q.bind(QStringLiteral("A%1").arg(i), settings_.Arms[i]);
    q.execute();
    if (!q.next())
        fail(QStringLiteral("Среди узлов, с которыми работает данный АРМ, не найден узел ") +
             peer());
    if (q.field(4).toInt() != 1)
        fail(QStringLiteral("Для узла ") + peer() +
             QStringLiteral(" указан неправильный тип обмена"));
    if (q.field(5).toInt() != 0 && q.field(6).toInt() != 0)
        fail(QStringLiteral("Узел ") + peer() + QStringLiteral(" заблокирован"));
    nodeId_ = q.field(0).toInt();
    lastReceived_ = q.field(2).toInt();
    lastSent_ = q.field(3).toInt();
    encrypted_ = q.field(7).toInt() != 0;
    // The plug-in takes key ids in the code page the sessions carry them in.
    nodeKeyId_ = TextToOem(q.field(8).toString());
    version_ = q.field(9).toLongLong();
    nodeAddress_ = q.field(10).toString();
    processor_->SetNodeId(nodeId_);
    sentThrough_ = SessionsSentThrough(settings_, peerCode_, lastSent_);
    processor_->SetSentThrough(sentThrough_);
}

// ---------------------------------------------------------------------------------------------
// Sessions

namespace {

void putInt32(char *to, qint32 value) {
    qToLittleEndian(value, to);
}

qint32 int32At(const char *from) {
    return qFromLittleEndian<qint32>(from);
}

} // namespace

void GateIP::SendSession(qint32 seans) {
    processor_->BuildSession(peerCode_, seans);
    const QByteArray header = processor_->HeaderArea();
    const QByteArray body = processor_->Body();
    // The peer refuses a longer frame at its head. The session stays as long at every call
    // until the administrator acts: the advice is told once for it, later calls end with the
    // short line.
    if (header.size() + qint64(body.size()) > FrameBytesAllowed) {
        const QString line =
            QStringLiteral("Сеанс %1 на узел %2 занимает %3, больше допустимых по IP %4")
                .arg(seans)
                .arg(peer())
                .arg(RuCount(header.size() + qint64(body.size()), QStringLiteral("байт"),
                             QStringLiteral("байта"), QStringLiteral("байт")))
                .arg(RuCount(FrameBytesAllowed, QStringLiteral("байта"), QStringLiteral("байт"),
                             QStringLiteral("байт")));
        const QString advice = line + QStringLiteral(": уменьшите MAX_SEANS_RECS");
        fail(tellNow(settings_.Schema, peerCode_, Advice::TooLong, advice) ? advice : line);
    }
    startMessage(12 + header.size() + body.size());
    const MessageEnd ended{deadline_};
    char number[4];
    putInt32(number, seans);
    SendExact(number, 4);
    putInt32(number, qint32(header.size()));
    SendExact(number, 4);
    putInt32(number, qint32(body.size()));
    SendExact(number, 4);
    SendExact(header.constData(), header.size());
    SendExact(body.constData(), body.size());
    Log(QStringLiteral("Отправлен сеанс %1 на узел ").arg(seans) + peer());
}

void GateIP::SendMissingSessions() {
    for (qint32 seans = peerLastReceived_ + 1; seans <= lastSent_; ++seans) {
        // The peer acknowledged the session once, so its rows are gone: the peer's counter went
        // back (its database restored from a copy).
        const QString lost =
            AcknowledgedSessionAdvice(*session_, settings_, nodeId_, peerCode_, seans, lastSent_);
        if (!lost.isEmpty()) {
            // What the peer lost is queued to go to it again: that stays when the call ends.
            Commit();
            fail(tellNow(settings_.Schema, peerCode_, Advice::Acknowledged, lost)
                     ? lost
                     : QStringLiteral("Узел %1 ждет сеанс %2, который им уже квитован и удален "
                                      "из буфера шлюза: сессия связи прервана")
                           .arg(peerCode_)
                           .arg(seans));
        }
        SendSession(seans);
    }
}

void GateIP::SendNewSessions() {
    try {
        if (!HasPendingSessionRows(*session_, settings_, nodeId_)) {
            Log(QStringLiteral("Нет новых сеансов для отправки на узел ") + peer());
            return;
        }
        qint32 batch = 1;
        for (bool exhausted = false; !exhausted;) {
            // A batch of sessions is numbered, and the counter moved past them, in one commit
            // before the first of them leaves: a frame that does not arrive is sent again from
            // the same rows when the peer's handshake shows it missing, and no number is given
            // twice.
            const qint32 first = lastSent_ + 1;
            qint32 last = lastSent_;
            while (!exhausted && last - lastSent_ < batch) {
                if (MarkSessionRows(*session_, settings_, nodeId_, last + 1,
                                    SessionName(last + 1)) == 0)
                    exhausted = true;
                else
                    ++last;
            }
            if (last == lastSent_)
                break;
            MoveNodeCounter(*session_, settings_, nodeId_, "lastout", lastSent_, last, &version_,
                            QStringLiteral("Отправка нового сеанса %1 на узел ").arg(first) +
                                peer() +
                                QStringLiteral(": запись об узле изменена другим пользователем"));
            RecordSessionsSent(settings_, peerCode_, last);
            Commit();
            lastSent_ = last;
            sentThrough_ = qMax(sentThrough_, last);
            processor_->SetSentThrough(sentThrough_);
            for (qint32 seans = first; seans <= last; ++seans)
                SendSession(seans);
            batch = qMin(batch * 2, NumberedAhead);
        }
        Rollback();
    } catch (...) {
        Rollback();
        throw;
    }
}

void GateIP::SendEndOfSessions() {
    char number[4];
    putInt32(number, EndOfSessions);
    SendExact(number, 4);
    Log(QStringLiteral("Отправка сеансов завершена"));
}

bool GateIP::ReceiveSession() {
    bool more = false;
    try {
        more = receiveFrame();
    } catch (...) {
        // The sessions loaded before the failure stay.
        try {
            commitReceived();
        } catch (const std::exception &e) {
            if (const auto line = FailureLine({}, e))
                Log(*line);
        }
        throw;
    }
    if (!more || std::chrono::steady_clock::now() - batchStarted_ >= ReceivedBatch)
        commitReceived();
    return more;
}

void GateIP::receiveFailed(const QString &text) {
    // Both roles end the exchange with it as a failure once the frames stop.
    receiveFailure_ = text;
}

void GateIP::endIfReceiveFailed() {
    // The counter stands, so the peer sends the session again at the next exchange; nothing of
    // this side's own sessions goes out meanwhile.
    if (!receiveFailure_.isEmpty())
        fail(receiveFailure_ + QStringLiteral(". Сессия связи с узлом ") + peer() +
             QStringLiteral(" прервана"));
}

void GateIP::keepLoadedHeader(qint32 seans) {
    db::Query q(*session_, QStringLiteral("insert into %1.ghead (ID_NODE, SEANS, HEAD) values "
                                          "(:id, :s, :h) on conflict (ID_NODE) do update set "
                                          "SEANS = excluded.SEANS, HEAD = excluded.HEAD")
                               .arg(settings_.Schema));
    q.bind(QStringLiteral("id"), nodeId_);
    q.bind(QStringLiteral("s"), seans);
    q.bind(QStringLiteral("h"), processor_->SignedHeader());
    q.execute();
}

QByteArray GateIP::loadedHeader() {
    db::Query q(*session_, QStringLiteral("select SEANS, HEAD from %1.ghead where ID_NODE = :id")
                               .arg(settings_.Schema));
    q.bind(QStringLiteral("id"), nodeId_);
    q.execute();
    if (!q.next() || q.field(0).toInt() != lastReceived_)
        return {};
    return q.field(1).toByteArray();
}

void GateIP::commitReceived() {
    // Also ends the transaction a session that failed alone left open and empty.
    uncommitted_ = 0;
    Commit();
}

bool GateIP::receiveFrame() {
    char numbers[12];
    startMessage(sizeof numbers);
    const MessageEnd ended{deadline_};
    ReceiveExact(numbers, 4);
    const qint32 seans = int32At(numbers);
    if (seans == EndOfSessions) {
        peerSessionsEnded_ = true;
        Log(QStringLiteral("Прием сеансов завершен"));
        return false;
    }
    const qint32 expected = lastReceived_ + 1;
    Log(QStringLiteral("Прием сеанса %1").arg(seans));
    ReceiveExact(numbers + 4, 4);
    ReceiveExact(numbers + 8, 4);
    const qint32 headerSize = int32At(numbers + 4);
    const qint32 bodySize = int32At(numbers + 8);
    const qint64 largestHeader =
        HeaderAreaBesideSignatures + 2 * qint64(processor_->SignatureBufferSize());
    if (seans < 1 || headerSize < SmallestHeaderArea || headerSize > largestHeader || bodySize < 0)
        fail(QStringLiteral("Ошибка формата кадра сеанса %1 от узла ").arg(seans) + peer());
    const qint64 size = qint64(headerSize) + bodySize;
    if (size > FrameBytesAllowed)
        fail(QStringLiteral("Кадр сеанса %1 от узла %2 объявляет %3, больше допустимых %4: сессия "
                            "связи прервана")
                 .arg(seans)
                 .arg(peer())
                 .arg(RuCount(size, QStringLiteral("байт"), QStringLiteral("байта"),
                              QStringLiteral("байт")))
                 .arg(RuCount(FrameBytesAllowed, QStringLiteral("байта"), QStringLiteral("байт"),
                              QStringLiteral("байт"))));
    if (seans != expected) {
        // Nothing of this frame is needed: it is read and dropped, within bounds.
        ++ignoredFrames_;
        ignoredBytes_ += size;
        if (ignoredFrames_ > IgnoredFramesAllowed || ignoredBytes_ > FrameBytesAllowed)
            fail(QStringLiteral("Пришел сеанс %1 вместо ожидаемого %2, а сеансов не по порядку от "
                                "узла %3 в этой сессии связи уже %4 (%5): сессия связи прервана")
                     .arg(seans)
                     .arg(expected)
                     .arg(peer())
                     .arg(ignoredFrames_)
                     .arg(RuCount(ignoredBytes_, QStringLiteral("байт"), QStringLiteral("байта"),
                                  QStringLiteral("байт"))));
    }
    timeMessage(sizeof numbers + size);
    if (size <= processor_->BufferSize()) {
        // A frame that fits the buffer the sessions before it left is read straight into it.
        ReceiveExact(processor_->Buffer(), size, false);
        processor_->PlaceSession(processor_->Buffer(), size);
    } else {
        // A longer one is read as its bytes come, its store growing with them: a length the
        // peer announces is never allocated before that many bytes have arrived.
        QByteArray bytes;
        for (qint64 got = 0; got < size;) {
            const qint64 step = qMin(size - got, qMax<qint64>(got, 1 << 16));
            bytes.resize(got + step);
            ReceiveExact(bytes.data() + got, step, false);
            got += step;
        }
        if (!processor_->EnsureBuffer(size))
            fail(QStringLiteral("Ошибка при выделении памяти под сеанс %1, запрошенный размер %2")
                     .arg(seans)
                     .arg(size));
        processor_->PlaceSession(bytes);
    }
    TraceDump(processor_->Buffer(), size, true);
    processor_->ParseHeader(processor_->Buffer(), headerSize, peerCode_, 1, seans);
    if (seans != expected) {
        Log(QStringLiteral("Пришел сеанс %1 вместо ожидаемого %2 -- ИГНОРИРОВАН!")
                .arg(seans)
                .arg(expected));
        return true;
    }
    const QString changed = QStringLiteral(" Запись об узле изменена другим пользователем");
    const QString prefix = QStringLiteral("Прием сеанса %1 от узла ").arg(expected) + peer();
    // Each session loads under a savepoint of its own inside the transaction of the received
    // sessions: a session that fails is undone alone, the ones before it stay.
    if (uncommitted_ == 0)
        batchStarted_ = std::chrono::steady_clock::now();
    const qint64 versionBefore = version_;
    const auto undo = [&] {
        version_ = versionBefore;
        try {
            session_->rollbackTo(SessionSavepoint);
            session_->releaseSavepoint(SessionSavepoint);
        } catch (const std::exception &e) {
            // Nothing can be kept apart: the whole transaction goes; the peer sends those
            // sessions again, for the counter goes back with them.
            if (const auto line = FailureLine({}, e))
                Log(*line);
            uncommitted_ = 0;
            Rollback();
        }
    };
    try {
        session_->savepoint(SessionSavepoint);
    } catch (const std::exception &e) {
        receiveFailed(prefix + QStringLiteral(": ") + ExceptionText(e));
        return false;
    }
    try {
        processor_->ParseSession(encrypted_);
        MoveNodeCounter(*session_, settings_, nodeId_, "lastinp", lastReceived_, expected,
                        &version_, changed, &processor_->Kept());
        keepLoadedHeader(expected);
        session_->releaseSavepoint(SessionSavepoint);
        ++uncommitted_;
        lastReceived_ = expected;
        loadedAny_ = true;
        return true;
    } catch (const std::exception &e) {
        undo();
        const auto *refused = dynamic_cast<const SeansError *>(&e);
        QString line = prefix + QStringLiteral(": ") + ExceptionText(e);
        if (refused && refused->kind() == SeansError::Unloadable) {
            // Verified, yet a record was refused: nothing of it stays and the counter stands, so
            // the peer sends it again at the next exchange; a copy waits for the operator.
            const QString copy =
                KeepRefusedSession(settings_, IpSessionName(peerCode_, settings_.OwnNode, seans),
                                   QByteArray(processor_->Buffer(), size));
            refusedSession_ = true;
            line += QStringLiteral(". Сеанс не загружен, счетчик принятых сеансов не изменен");
            if (!copy.isEmpty())
                line += QStringLiteral(", копия сохранена в ") + copy;
        }
        receiveFailed(line);
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Socket

void GateIP::ReceiveExact(char *buffer, qint64 size, bool trace) {
    qint64 got = 0;
    while (got < size) {
        pollfd p{socket_, POLLIN, 0};
        int rc;
        int wait;
        {
            const Waiting waiting(*this);
            do {
                wait = waitMs();
                rc = ::poll(&p, 1, wait);
            } while (rc < 0 && errno == EINTR);
        }
        if (rc == 0) {
            failIfMessageLate(wait);
            fail(QStringLiteral("Таймаут на связи с узлом ") + peer());
        }
        if (rc < 0 || (p.revents & POLLNVAL))
            fail(QStringLiteral("Ошибка в сокете -1 на связи с узлом ") + peer());
        int error = 0;
        const qint64 waiting = BytesAvailable(socket_, &error);
        if (waiting < 0)
            fail(QStringLiteral("Ошибка %1 в сокете на связи с узлом ").arg(error) + peer());
        if (waiting == 0)
            peerClosed();
        const ssize_t n = ::recv(socket_, buffer + got, size_t(qMin(waiting, size - got)), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(QStringLiteral("Ошибка %1 в сокете на связи с узлом ").arg(errno) + peer());
        if (n == 0)
            peerClosed();
        got += n;
        messageMoved_ += n;
    }
    if (trace && size > 0)
        TraceDump(buffer, size, true);
}

void GateIP::peerClosed() {
    closedByPeer_ = true;
    const QString broken = QStringLiteral("Обрыв связи с узлом ") + peer();
    if (!awaitingAnswer_ || messageMoved_ != 0)
        fail(broken);
    // The host closed the call before a byte of its answer: why, only its own log says.
    fail(broken + QStringLiteral(": узел закрыл соединение, не ответив на вызов; причина названа "
                                 "в журнале узла %1 (например, у пользователя его хоста нет "
                                 "права \"Запуск фоновой обработки\" или все потоки хоста "
                                 "заняты)")
                      .arg(peer()));
}

void GateIP::SendExact(const char *buffer, qint64 size) {
    TraceDump(buffer, size, false);
    qint64 sent = 0;
    while (sent < size) {
        // A peer that stopped reading holds the write no longer than a read would wait.
        pollfd p{socket_, POLLOUT, 0};
        int rc, wait;
        {
            const Waiting waiting(*this);
            do {
                wait = waitMs();
                rc = ::poll(&p, 1, wait);
            } while (rc < 0 && errno == EINTR);
        }
        if (rc == 0)
            failIfMessageLate(wait);
        int error = 0;
        if (rc <= 0 || !IsWritable(socket_, error)) {
            // A host that closes the call unanswered may be met while the opening tag goes out.
            if (rc > 0 && error == -1 && awaitingAnswer_)
                peerClosed();
            fail(QStringLiteral("Ошибка %1 в сокете на связи с узлом ").arg(error ? error : -1) +
                 peer());
        }
        const ssize_t n =
            ::send(socket_, buffer + sent, size_t(size - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        const int sendError = errno;
        if (n < 0 && (sendError == EINTR || sendError == EAGAIN || sendError == EWOULDBLOCK))
            continue;
        if (n < 0 && awaitingAnswer_ && (sendError == EPIPE || sendError == ECONNRESET))
            peerClosed();
        if (n < 0)
            fail(QStringLiteral("Ошибка %1 записи в сокет на связи с узлом ").arg(sendError) +
                 peer());
        sent += n;
        messageMoved_ += n;
    }
}

void GateIP::TraceDump(const char *buffer, qint64 size, bool received) {
    if (!trace_)
        return;
    const QString head = QStringLiteral("\n%1 %2 -----------------------------------------------"
                                        "------------\n")
                             .arg(received ? QStringLiteral("In") : QStringLiteral("Out"),
                                  QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")));
    trace_->write(head.toLatin1());
    trace_->write(buffer, size);
    trace_->write("\n" + QByteArray(73, '-') + "\n");
    trace_->flush();
}

// ---------------------------------------------------------------------------------------------
// The two roles

void GateIP::startMessage(qint64 size) {
    messageStarted_ = std::chrono::steady_clock::now();
    messageMoved_ = 0;
    timeMessage(size);
}

void GateIP::timeMessage(qint64 size) {
    messageSize_ = qMax<qint64>(size, 1);
    deadline_ =
        messageStarted_ + std::chrono::milliseconds(options_.ReadTimeoutMs) *
                              qMin(1 + (messageSize_ - 1) / MessageStretch, MessageTimeouts);
}

GateIP::Waiting::Waiting(GateIP &gate) : gate(gate) {
    // Within a message the wait counts from the message's start, else from now.
    if (gate.deadline_) {
        gate.waitingSince_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 gate.messageStarted_.time_since_epoch())
                                 .count();
        return;
    }
    gate.messageMoved_ = 0;
    gate.waitingSince_ = steadyMs();
}

GateIP::Waiting::~Waiting() {
    gate.waitingSince_ = 0;
}

int GateIP::waitMs() const {
    if (!deadline_)
        return options_.ReadTimeoutMs;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    return int(qBound(qint64(0), qint64(left.count()), qint64(options_.ReadTimeoutMs)));
}

void GateIP::failIfMessageLate(int waited) const {
    // A wait the message's time cut short ended with it.
    if (!deadline_ || waited >= options_.ReadTimeoutMs)
        return;
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - messageStarted_);
    fail(QStringLiteral("Таймаут на связи с узлом %1: сообщение из %2 не передано за %3 с, узел "
                        "передает или принимает данные слишком медленно")
             .arg(peer(), RuCount(messageSize_, QStringLiteral("байта"), QStringLiteral("байт"),
                                  QStringLiteral("байт")))
             .arg(double(took.count()) / 1000.0, 0, 'g', 4));
}

void GateIP::exchangeFailed(const std::exception &e) {
    // A failure that stands from exchange to exchange while the peer's state does is told once
    // per change: a received session refused for one of its records, the host closing the
    // caller's calls.
    const QString line = QStringLiteral("Исключение ") + ExceptionText(e);
    if (refusedSession_ ? tellNow(settings_.Schema, peerCode_, Advice::Refused, line)
                        : !closedByPeer_ || !closedNews_ || closedNews_(line))
        Log(line);
    try {
        Rollback();
    } catch (const std::exception &rollbackError) {
        Log(ExceptionText(rollbackError));
    }
}

bool GateIP::RunCaller() {
    try {
        Start();
        awaitingAnswer_ = true;
        SendSignature();
        startMessage(IpOpeningTag.size() + HandshakeSize);
        CheckSignature();
        awaitingAnswer_ = false;
        LoadNode();
        SendHandshake(showHeaderNow(settings_.Schema, peerCode_, std::nullopt));
        ReceiveHandshake(true);
        deadline_.reset();
        CheckPeerSignature();
        CheckPeerCounters();
        SetNodeLock(true);
        AcceptShownHeader();
        CatchUpSentCounter();
        Log(QStringLiteral("Узел %1: принят сеанс %2 отправлен сеанс %3")
                .arg(peerCode_)
                .arg(peerLastReceived_)
                .arg(peerLastSent_));
        SendMissingSessions();
        SendNewSessions();
        SendEndOfSessions();
        receivingPeerSessions_ = true;
        while (ReceiveSession()) {
        }
        receivingPeerSessions_ = false;
        SendEndSignature();
        endIfReceiveFailed();
        Log(QStringLiteral("Успешное завершение сессии"));
        return true;
    } catch (const std::exception &e) {
        exchangeFailed(e);
        tellSessionsNotCome();
        return false;
    }
}

void GateIP::tellSessionsNotCome() {
    if (!receivingPeerSessions_ || lastReceived_ >= peerLastSent_)
        return;
    const qint32 missing = lastReceived_ + 1;
    if (!tellNow(settings_.Schema, peerCode_, Advice::NotCome, QString::number(missing)))
        return;
    Log(QStringLiteral("Узел %1 сообщил об отправленном сеансе %2, но не передал сеанс %3: если "
                       "узел %1 уже не хранит его (сеанс квитован этим узлом до восстановления "
                       "его базы из резервной копии), установите в списке узлов \"Шлюзование\" "
                       "для узла %1 счетчик принятых сеансов, названный в журнале узла %1")
            .arg(peerCode_)
            .arg(peerLastSent_)
            .arg(missing));
}

bool GateIP::answersCall() {
    if (!options_.AnswersUnderRight)
        return true;
    const bool answers = HoldsBackgroundRight(*session_);
    if (answeringChanged(settings_.Schema, answers))
        Log((answers ? QStringLiteral("Хост IP снова отвечает на вызовы узлов: у пользователя %1 "
                                      "есть право \"Запуск фоновой обработки\"")
                     : QStringLiteral("Хост IP не отвечает на вызовы узлов: у пользователя %1 нет "
                                      "права \"Запуск фоновой обработки\""))
                .arg(session_->context().userId));
    return answers;
}

bool GateIP::RunHost() {
    bool ok = false;
    try {
        Start();
        // A call is answered under the right of the user signed on now, asked before a byte is
        // read or sent: taken away while the host runs, the connection is closed unanswered.
        if (!answersCall())
            return false;
        startMessage(IpOpeningTag.size() + HandshakeSize);
        CheckSignature();
        SendSignature();
        ReceiveHandshake(false);
        deadline_.reset();
        LoadNode();
        CheckPeerSignature();
        CheckPeerAddress();
        // A peer behind this node's counters hears them (its handshake tells where to go on)
        // and gets nothing more.
        if (const QString behind = PeerCountersBehind(); !behind.isEmpty()) {
            SendHandshake(true);
            fail(behind);
        }
        if (!Authenticate())
            fail(QStringLiteral("Соединение узла ") + peer() +
                 QStringLiteral(" закрыто для другого входящего соединения"));
        TakeNodeLock();
        AcceptShownHeader();
        // A peer claiming a session never sent hears this node's counters too, so that its log
        // names the step; the exchange then ends.
        if (const QString unsent = PeerClaimsUnsent(); !unsent.isEmpty()) {
            SendHandshake();
            fail(unsent);
        }
        CatchUpSentCounter();
        Log(QStringLiteral("Входящее соединение, инициированное узлом ") + peer());
        SendHandshake();
        Log(QStringLiteral("Узел %1: принят сеанс %2 отправлен сеанс %3")
                .arg(peerCode_)
                .arg(peerLastReceived_)
                .arg(peerLastSent_));
        receivingPeerSessions_ = true;
        while (ReceiveSession()) {
        }
        receivingPeerSessions_ = false;
        endIfReceiveFailed();
        SendMissingSessions();
        SendNewSessions();
        SendEndOfSessions();
        CheckEndSignature();
        Log(QStringLiteral("Успешно завершена сессия связи с узлом ") + peer());
        ok = true;
    } catch (const std::exception &e) {
        exchangeFailed(e);
        tellSessionsNotCome();
    }
    try {
        SetNodeLock(false);
    } catch (const std::exception &e) {
        Log(QStringLiteral("Исключение ") + ExceptionText(e));
    }
    return ok;
}
