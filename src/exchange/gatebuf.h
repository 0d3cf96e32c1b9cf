// The gate buffer's control rows: acknowledgements and resend requests, the deletion of the
// rows of an acknowledged session, and the numbering of a node's sessions shared by the gates.
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace db {
class Query;
class Session;
} // namespace db
struct ExchangeSettings;

// The statements a gate runs for every session it loads, kept for its session's life so that
// the server parses and plans each once instead of once a session. The functions below that take
// it run their statement from it; without it they make one for the call.
class KeptStatements {
public:
    KeptStatements();
    ~KeptStatements();
    KeptStatements(const KeptStatements &) = delete;
    KeptStatements &operator=(const KeptStatements &) = delete;
    // The statement of the text on the session, made at its first use there.
    db::Query &Statement(db::Session &session, const QString &sql);

private:
    db::Session *session_ = nullptr;
    std::map<QString, std::unique_ptr<db::Query>> kept_;
};

// The body record of a control row: "1" (acknowledgement) or "2" (resend request) and the
// session number as an Int9, ten characters.
QString ControlRecordText(bool request, qint32 seans);

// Queues an acknowledgement (request false) or a resend request of the session to the node with
// the given key (NODE.ID_NODE: a node number may be served by several rows): one outgoing GBUF
// row waiting for its session. Throws AppError naming the node's number (its code) when not
// exactly one row was inserted (an unknown node); database errors pass through. Does not commit.
void QueueRequest(db::Session &session, int nodeId, qint32 nodeCode, qint32 seans, bool request,
                  KeptStatements *kept = nullptr);
// True when a resend request of the session to the node waits for its session still.
bool ResendRequestWaiting(db::Session &session, int nodeId, qint32 seans);
// Deletes the resend requests of the session to the node that wait for their session still.
void WithdrawResendRequest(db::Session &session, int nodeId, qint32 seans);

// Deletes the outgoing rows of the acknowledged session of the node with the given key; rows of
// other nodes and sessions, received rows and waiting rows stay. The journal of acknowledged
// sessions (GSENT) keeps them with the node's session that acknowledged them (acknowledgedIn),
// and forgets what it has kept longer than a month. Does not commit.
void DropAcknowledgedSession(db::Session &session, qint32 nodeId, qint32 seans,
                             qint32 acknowledgedIn);

// Whether the node has a waiting outgoing row (IO 1, session 0) that is not an acknowledgement:
// an acknowledgement alone never forms a session.
bool HasPendingSessionRows(db::Session &session, const ExchangeSettings &settings, int nodeId);

// Gives the next session's number, the time and the name (empty: none yet) to at most
// MaxSeansRecs of the node's waiting rows (0: all), in ID_GBUF order, acknowledgements
// included; answers how many. Does not commit.
int MarkSessionRows(db::Session &session, const ExchangeSettings &settings, int nodeId, int seans,
                    const QString &name);

// Numbers every waiting row of the node: sessions of at most MaxSeansRecs rows (0: one session)
// from the first number on, in ID_GBUF order, acknowledgements included, each with the time and
// the session's file name for the node's number (SessionFileName), but for the session's last
// row, which gets its name once the file is delivered (NameDeliveredSessions): a numbered session
// with a row without a name has not been delivered. Answers the last number given (first - 1
// when no row waited). Throws AppError, numbering nothing that stays, when the waiting rows
// changed while they were numbered. With lastKeys, the key of each session's last row, in
// number order. Does not commit.
int MarkPassSessions(db::Session &session, const ExchangeSettings &settings, int nodeId,
                     qint32 nodeCode, int first, QList<qint64> *lastKeys = nullptr);
// MarkPassSessions in two steps, so that another session can read the rows numbered in the same
// view of the database: the sessions the waiting rows of the node make (the key of each one's
// last row, in number order) and how many rows wait; then their numbering, which throws when the
// rows that wait are not those any more.
struct WaitingSessions {
    QList<qint64> LastKeys;
    qint64 Rows = 0;
};
WaitingSessions WaitingSessionBounds(db::Session &session, const ExchangeSettings &settings,
                                     int nodeId);
int NumberWaitingSessions(db::Session &session, const ExchangeSettings &settings, int nodeId,
                          qint32 nodeCode, int first, const WaitingSessions &waiting);
// Gives each session (its number, and the key of its first row without a name) its file name on
// those of its rows that have none yet: the sessions stand delivered. Does not commit; a failure
// rolls the whole transaction back before it is thrown.
void NameDeliveredSessions(db::Session &session, const ExchangeSettings &settings, int nodeId,
                           qint32 nodeCode, const QList<std::pair<int, qint64>> &sessions);

// Moves one sequence counter of the NODE row (LASTOUT, LASTINP, LASTSEEN) from its old value to
// the new one and the record version on by one. With a version given the row must still have
// it; a row changed in between touches nothing and throws AppError with the message. Does not
// commit.
void MoveNodeCounter(db::Session &session, const ExchangeSettings &settings, int nodeId,
                     const char *column, int oldValue, int newValue, qint64 *version,
                     const QString &changed, KeptStatements *kept = nullptr);

// The highest session sent to the node: its counter, or the installation's record beside the
// database when that is higher (the database went back to an older copy). A node acknowledges
// no later session and waits for none past the one after it.
qint32 SessionsSentThrough(const ExchangeSettings &settings, qint32 nodeCode, qint32 counter);
// Records that the node's sessions up to the last one leave, before they leave; throws AppError
// naming the file when it cannot be written. Nothing is recorded without a file in the settings.
void RecordSessionsSent(const ExchangeSettings &settings, qint32 nodeCode, qint32 last);

// The outgoing sessions of the node that are still held (not acknowledged), in number order.
QList<qint32> HeldSessions(db::Session &session, int nodeId);
// Whether the node's session still has rows in the gate buffer.
bool SessionHeld(db::Session &session, int nodeId, qint32 seans);
// Whether the node acknowledged (its rows are gone) a session numbered after seans up to lastOut:
// the node loads sessions in number order, so it has loaded a session under seans too.
bool LaterSessionAcknowledged(db::Session &session, int nodeId, qint32 seans, qint32 lastOut);
// Puts the rows of the node's session back among the waiting rows, to leave in a new session
// under a new number, but its resend requests, which are dropped; answers how many went back.
// Does not commit.
int ReturnSessionRows(db::Session &session, int nodeId, qint32 seans);
// The same for a session of the node that an acknowledgement deleted, from the journal of
// acknowledged sessions (the rows not sent again from there): the node acknowledged another
// session under its number. Answers how many went back. Does not commit.
int ReturnAcknowledgedSessionRows(db::Session &session, int nodeId, qint32 seans);
// The line for a node that asks for a session of this node which it acknowledged before (its
// rows are gone): the node's database went back to a copy, and the node goes on from the session
// before the first one this node still holds, once its administrator sets its counter there.
// What the sessions it lost carried is queued for it again from the journal of acknowledged
// sessions (QVT_GATE.RESENDLOST), once; the line says how much, which documents did not go
// and which sessions the journal no longer holds, the same at each call. Empty when the session
// is held. Does not commit.
QString AcknowledgedSessionAdvice(db::Session &session, const ExchangeSettings &settings,
                                  int nodeId, qint32 nodeCode, qint32 seans, qint32 lastSent);
// The node made a new session under a number it used before (from): it went back to a copy made
// before that session, and lost the sessions of this node it acknowledged in its sessions from
// that number through the last one loaded from it (loaded), but those it acknowledges again in
// the new one (through the highest of acknowledgedAgain), which it loaded before the copy was
// made. What they carried is queued for it again (QVT_GATE.RESENDLOST), once. Answers the line
// that says so, empty when nothing was. Does not commit.
QString ResendAcknowledgedSince(db::Session &session, int nodeId, qint32 nodeCode, qint32 from,
                                qint32 loaded, const QList<qint32> &acknowledgedAgain);
// The number a restored node sets its counter of sessions received from this node to, so that
// it goes on with the first session this node still holds from the given number on: the one
// before it, or the last sent when none is held.
qint32 ReceivedCounterAfterRestore(db::Session &session, int nodeId, qint32 lastSent,
                                   qint32 from = 0);

// The outgoing acknowledgements of the node's sessions numbered from the given one on are
// withdrawn: the waiting ones deleted, those already in a session turned into empty records.
// They acknowledge sessions that a node restored from a copy no longer has, and would delete its
// new sessions under the same numbers. Answers the sessions changed. Does not commit.
QList<qint32> WithdrawAcknowledgements(db::Session &session, int nodeId, qint32 from);

// Numbers, ascending, as a short list: "3-5, 8".
QString NumberRanges(const QList<qint64> &numbers);

// The file gate's journal of the sessions it loaded from a node (GSEANS): the checksum line of
// the session loaded under a number, when it loaded, the sessions of this node it acknowledged
// (ascending), its record count (-1 when it loaded before the journal kept them) and the digest
// of its records but acknowledgements and empty ones (TSeansProcessor::RecordSums; empty when
// it loaded before the journal kept it).
struct LoadedSession {
    QString Sums;
    QDateTime Loaded;
    QList<qint32> Acknowledged;
    qint32 Records = -1;
    QString RecordSums;
};
std::optional<LoadedSession> LoadedSessionOf(db::Session &session, int nodeId, qint32 seans);
// Records the session loaded under the number. Does not commit.
void RecordLoadedSession(db::Session &session, int nodeId, qint32 seans, const QString &sums,
                         const QList<qint32> &acknowledged, qint32 records,
                         const QString &recordSums, KeptStatements *kept = nullptr);
// A session of the node under the number of one loaded (loaded) that is the loaded one written
// again without acknowledgements the node withdrew from a number on (see
// WithdrawAcknowledgements): as many records, the same records but acknowledgements and empty
// ones (recordSums), and of the acknowledgements the loaded one carried it carries all below the
// first missing one and none else. Answers those withdrawn; empty when it is another session.
QList<qint32> WithdrawnAcknowledgements(const LoadedSession &loaded,
                                        const QList<qint32> &acknowledged, qint32 records,
                                        const QString &recordSums);
// The node withdrew its acknowledgements (withdrawn) of this node's sessions that its session
// acknowledgedIn carried: it never loaded the sessions this node holds under those numbers, and
// their rows, which went to the journal of acknowledged sessions when that session loaded, go
// back into the gate buffer under their sessions. Answers the rows. Does not commit.
int TakeBackAcknowledgements(db::Session &session, int nodeId, qint32 acknowledgedIn,
                             const QList<qint32> &withdrawn);
