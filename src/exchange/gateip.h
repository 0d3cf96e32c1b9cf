// The IP gate: one exchange of sessions with a node over one TCP connection, in the caller's or
// the host's role, on the gate's own database session.
#pragma once

#include "exchange.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace db {
class Pool;
}

// What an IP exchange reads besides the exchange settings.
struct IpGateOptions {
    int ReadTimeoutMs = 60000;  // IPREADTIMEOUT: each wait for the peer, reading or writing
    bool FullTrace = false;     // FULLTRACE: every block into a dump file in TempDir
    bool HostMode = false;      // IpHostMode: the node lock keeps two connections of a node apart
    bool DbLogs = false;        // DBLOGS: log lines through the gate's session
    db::PackageContext Context; // the program's context the gate's session works in
    // The program's host answers each call only while the user of the connection's session holds
    // the right to run the background processing; a gate outside a program answers under none.
    bool AnswersUnderRight = false;
    static IpGateOptions FromSettings();
};

// The bytes on the wire ahead of and behind the sessions, each with its zero byte.
extern const QByteArray IpOpeningTag; // 19 bytes
extern const QByteArray IpClosingTag; // 29 bytes

class GateIP {
public:
    using LogSink = std::function<void(const QString &)>;

    // The gate owns a share of its session. With a pool the session is opened by Start, in the
    // thread that runs the exchange; without one it is open already.
    GateIP(std::shared_ptr<db::Session> session, db::Pool *pool, ExchangeSettings settings,
           IpGateOptions options, TReceiveCaches *caches = nullptr);
    // Releases the node lock and gives a pooled session back to its pool, which keeps it open
    // for the next exchange or closes it; does not close the socket.
    ~GateIP();
    // The same at the end of the exchange, in the thread that ran it.
    void Close();
    GateIP(const GateIP &) = delete;
    GateIP &operator=(const GateIP &) = delete;

    void SetLogSink(LogSink sink) { sink_ = std::move(sink); }
    // The caller's call that the host closed fails with a line that stands while the host keeps
    // closing its calls: logged when this says it is news (none: always).
    void SetClosedNews(std::function<bool(const QString &)> news) { closedNews_ = std::move(news); }
    // The exchange failed for the peer closing the connection.
    bool ClosedByPeer() const { return closedByPeer_; }
    void SetSocket(int socket) { socket_ = socket; }
    int Socket() const { return socket_; }
    void SetPeerCode(qint32 code) { peerCode_ = code; }
    qint32 PeerCode() const { return peerCode_; }
    // Null once a pooled session has gone back to its pool.
    std::shared_ptr<db::Session> Session() const {
        std::lock_guard g(sessionMutex_);
        return session_;
    }

    qint32 LastSent() const { return lastSent_; }
    qint32 LastReceived() const { return lastReceived_; }
    qint32 PeerLastSent() const { return peerLastSent_; }
    qint32 PeerLastReceived() const { return peerLastReceived_; }
    bool HoldsNodeLock() const { return locked_; }
    QString TraceFileName() const { return trace_ ? trace_->fileName() : QString(); }

    // The caller's whole exchange (the node's code set) and the host's; each logs and rolls
    // back what failed and answers whether the exchange ended normally.
    bool RunCaller();
    bool RunHost();

    // The steps of an exchange; each throws AppError with its message.
    void Start();
    void Commit();
    void Rollback();
    void SetNodeLock(bool lock);
    // The host's lock of the node for a connection that has passed its handshake: another
    // connection of the node in this host that gives way to it (YieldsTo) or whose peer has
    // stopped sending is dropped, with a log line naming it, and the lock is waited for up to one
    // read time-out; the node's row is then read again.
    void TakeNodeLock();
    // Waiting for the peer and behind the pace any sending peer keeps: one stretch of 64 KiB of
    // the message for every read time-out.
    bool Stalled() const;
    // Gives way to a newer connection of its node that has passed its handshake, however it
    // paces its bytes and whatever its frames name: it has loaded no session of the node, and
    // either the peer's sessions have not ended yet, or it has held the node's lock for one read
    // time-out, or its handshake is older than the newer one's (claims fewer sessions sent or
    // received). A connection that has loaded a session keeps its place until it ends or stalls.
    bool YieldsTo(const GateIP &newer) const;
    // The connection as the log names it: the peer's address and what it moved, and for how long.
    QString Describe() const;
    void SendSignature();
    void CheckSignature();
    // showLoaded: to a peer whose counter of sessions sent is behind the sessions received from
    // it, the handshake shows the header of the last one received, as the peer signed it (gate
    // version 1: the header's length and bytes follow the signature); none is shown when that
    // session came over another gate.
    void SendHandshake(bool showLoaded = false);
    // Reads and checks the peer's handshake, of gate version 0 or 1; the caller refuses a host
    // that answers under another code than the one called. Takes no lock: the peer is not yet
    // authenticated.
    void ReceiveHandshake(bool caller);
    // The peer's handshake signature checked against the NODE row's KEYID.
    void CheckPeerSignature();
    // A handshake whose counter of sessions sent is behind the sessions already received from
    // the node is an old one played again, or the node's database went back to a copy: refused
    // with a text that says what the administrator does then (empty: not behind).
    QString PeerCountersBehind() const;
    // The caller's check of the host's handshake: a host found behind is shown the header at
    // the next call.
    void CheckPeerCounters();
    // A peer claiming a session past the highest sent to it by the record beside the database
    // (the whole installation went back to a copy) whose handshake shows that session's header
    // as this node numbered it for the peer, signed with this node's own key: the record moves
    // up to it, for no other node can have signed it.
    void AcceptShownHeader();
    // A peer that has received more of this node's sessions than its counter says were sent:
    // the counter moves up to the peer's, committed, so no number is given twice. A peer that
    // claims a session past the highest ever sent to it fails the exchange, changing nothing.
    void CatchUpSentCounter();
    // The failure of a peer claiming a session past the highest ever sent to it, the step named
    // the first time (empty: it claims none).
    QString PeerClaimsUnsent() const;
    // The host refuses a caller whose address is not the one the node's row gives (when it
    // gives one).
    void CheckPeerAddress();
    // The host's connection is authenticated once the peer's handshake has passed its checks;
    // until then the host may turn it away for a newer connection. Each answers whether it
    // did what it says (a connection is either authenticated or turned away, never both).
    bool Authenticate();
    bool TurnAway();
    bool Authenticated() const { return admission_ == 1; }
    void LoadNode();
    void SendSession(qint32 seans);
    // The sessions the peer reported missing (its last received + 1 up to last sent).
    void SendMissingSessions();
    void SendNewSessions();
    void SendEndOfSessions();
    // One frame or the end marker. Loaded sessions are committed together: at the end marker,
    // when the exchange breaks, and at least once a second while frames keep coming.
    bool ReceiveSession();
    void SendEndSignature();
    void CheckEndSignature();
    // trace false: the caller dumps the bytes itself.
    void ReceiveExact(char *buffer, qint64 size, bool trace = true);
    void SendExact(const char *buffer, qint64 size);
    QString SessionName(qint32 seans) const;
    void TraceDump(const char *buffer, qint64 size, bool received);
    void Log(const QString &text);

private:
    QString peer() const { return QString::number(peerCode_); }
    [[noreturn]] void fail(const QString &message) const;
    // The peer closed the connection: the caller that has had no byte of the host's answer says
    // so.
    [[noreturn]] void peerClosed();
    // Whether the host answers the call now (AnswersUnderRight), asked on the connection's own
    // session; a change is logged once.
    bool answersCall();
    void exchangeFailed(const std::exception &e);
    // The exchange broke while the peer's sessions came, before one the peer reports sent: the
    // peer may have refused to send it as acknowledged before this node's database went back to
    // a copy. Says what to do, once per missing session while the program runs.
    void tellSessionsNotCome();
    // A message of the size starts now: its bytes have one read time-out for every started
    // stretch of 64 KiB together, whatever each wait for them is (timeMessage: its size is
    // known once its start has come).
    void startMessage(qint64 size);
    void timeMessage(qint64 size);
    // The longest a wait for the peer may take: the read time-out, within the message's time.
    int waitMs() const;
    // Fails the exchange, naming the message, when the wait that found nothing was cut short by
    // the message's time.
    void failIfMessageLate(int waited) const;
    // The IPLOCK or IPUNLOCK call: 0 done, 1 another session holds the lock.
    int nodeLockCall(bool lock);
    // The list of this host's lock holders, with this connection in it or not.
    void holdsLock(bool held);
    // Marks a wait for the peer while it is in scope (Stalled).
    struct Waiting {
        explicit Waiting(GateIP &gate);
        ~Waiting();
        GateIP &gate;
    };
    // Ends the message's time when it goes out of scope.
    struct MessageEnd {
        std::optional<std::chrono::steady_clock::time_point> &deadline;
        ~MessageEnd() { deadline.reset(); }
    };
    // One frame or the end marker; true: more come.
    bool receiveFrame();
    // Commits the sessions loaded since the last commit.
    void commitReceived();
    // The signed header of the session just loaded from the peer, kept as the last one loaded.
    void keepLoadedHeader(qint32 seans);
    // The signed header of the last session loaded from the peer when it is the one the counter
    // of received sessions names; empty otherwise.
    QByteArray loadedHeader();
    // Whether the header the peer's handshake shows is that of session seans sent by this node
    // to the peer, signed with this node's own key.
    bool shownHeaderProves(qint32 seans);
    // A received session that failed to load: the text the exchange fails with.
    void receiveFailed(const QString &text);
    // Fails the exchange when a received session failed to load.
    void endIfReceiveFailed();

    std::shared_ptr<db::Session> session_;
    mutable std::mutex sessionMutex_; // Session() from another thread against its return
    db::Pool *pool_;
    ExchangeSettings settings_;
    IpGateOptions options_;
    TReceiveCaches *caches_;
    LogSink sink_;
    std::unique_ptr<TThreadLog> log_;
    std::unique_ptr<TSeansProcessor> processor_;
    std::unique_ptr<QFile> trace_;
    bool locked_ = false;
    qint64 version_ = 0;
    bool encrypted_ = false;
    int nodeId_ = 0;
    QByteArray nodeKeyId_; // NODE.KEYID: the key the peer's handshake must be signed with
    QString nodeAddress_;  // NODE.ADDRESS: where the node calls from, when given
    // The end of the time the peer has for the message under way (the opening tag and the
    // handshake together, a frame, the closing tag); while it is set, no wait goes beyond it.
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::chrono::steady_clock::time_point messageStarted_;
    qint64 messageSize_ = 0;
    // Read by another connection's thread (Stalled): the bytes of the message moved so far, and
    // since when the gate waits for the peer (a steady-clock time in ms, 0 when it does not).
    std::atomic<qint64> messageMoved_{0};
    std::atomic<qint64> waitingSince_{0};
    std::atomic<bool> dropped_{false}; // closed for a newer connection of its node
    // Read by another connection's thread (YieldsTo): a session of the node loaded in this
    // connection, the peer's end of sessions come, and when the node's lock was taken (a
    // steady-clock time in ms).
    std::atomic<bool> loadedAny_{false};
    std::atomic<bool> peerSessionsEnded_{false};
    std::atomic<qint64> lockedAt_{0};
    std::atomic<bool> yielded_{false}; // dropped for giving way, not for stalling
    std::atomic<int> admission_{0};    // 0 not yet authenticated, 1 authenticated, 2 turned away
    qint32 peerCode_ = 0;
    int socket_ = -1;
    qint32 lastSent_ = 0, lastReceived_ = 0;
    // The highest session sent to the node, by its counter or the record beside the database.
    qint32 sentThrough_ = 0;
    int uncommitted_ = 0; // sessions loaded, not yet committed
    // Frames read and dropped in this connection, not being the session expected, and their
    // bytes.
    int ignoredFrames_ = 0;
    qint64 ignoredBytes_ = 0;
    QString receiveFailure_; // the received session that failed to load
    std::chrono::steady_clock::time_point batchStarted_;
    qint32 peerLastSent_ = 0, peerLastReceived_ = 0;
    bool receivingPeerSessions_ = false; // the caller waits for the host's sessions
    bool awaitingAnswer_ = false;        // the caller's opening tags are under way
    bool closedByPeer_ = false;          // the peer closed the connection
    std::function<bool(const QString &)> closedNews_;
    bool refusedSession_ = false; // a received session was refused for one of its records
    QByteArray peerKeyId_;
    QByteArray peerHandshake_; // the 45 signed bytes
    QByteArray peerSignature_;
    QByteArray peerHeader_; // the signed header of a session a handshake of version 1 shows
};
