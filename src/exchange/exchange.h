// Services of the exchange between installations to the other subsystems: the fixed-width field
// writers, the XML text helpers, the session processor and the receive caches.
#pragma once

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QTime>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "core/core.h"

// Fixed-width fields. Every number, date and text between installations travels as one of them,
// end to end without separators. A value that does not fit its field's width is refused with
// an AppError: a longer field would shift every field behind it for the reader.

// Writers into a byte buffer with room for the field; each answers the position behind it.
char *PutString(char *pos, const QByteArray &text, int width); // cut or padded with blanks
char *PutInt9(char *pos, qint32 value);                        // "%9d"
char *PutHex8(char *pos, quint32 value);                       // 8 upper-case hex digits

// Writers that append to a growing text and answer it. They do no code-page conversion: the
// caller converts the finished text to code page 866 (TextToOem). Each has a twin that appends
// the same bytes straight to a code-page-866 buffer (AppendLenString's text by TextToOem's rules).
QString &AppendDigit(QString &text, qint32 value); // the last decimal digit (value mod 10)
QByteArray &AppendDigit(QByteArray &bytes, qint32 value);
QString &AppendInt5(QString &text, qint32 value); // "%5d": -9999..99999
QByteArray &AppendInt5(QByteArray &bytes, qint32 value);
// What a receipt record repeats of its document, in its 183 characters that readers without it
// pass over: this tag, then the document's amount, reference number, reference date and moment
// of input as the document's record carried them, the rest blank. The sender matches a receipt
// to the very document it sent, not only to its numbers; a receipt without the tag (a peer that
// leaves the characters blank) goes by the numbers alone.
inline constexpr char ReceiptDocumentTag[] = "PAYM:";
QString &AppendInt9(QString &text, qint32 value); // "%9d": -99999999..999999999
QByteArray &AppendInt9(QByteArray &bytes, qint32 value);
QString &AppendNum20(QString &text, double value); // "%20.0lf"
QByteArray &AppendNum20(QByteArray &bytes, double value);
QString &AppendFloat20(QString &text, double value); // "%20.6lf", the point at offset 13
QByteArray &AppendFloat20(QByteArray &bytes, double value);
// "yyyy.mm.dd", "hh-nn-ss" and both together; a null value is the empty date-time
// 1899.12.30 00-00-00. Milliseconds are dropped.
QString &AppendDate(QString &text, const QDate &date);
QByteArray &AppendDate(QByteArray &bytes, const QDate &date);
QString &AppendTime(QString &text, const QTime &time);
QByteArray &AppendTime(QByteArray &bytes, const QTime &time);
QString &AppendDateTime(QString &text, const QDateTime &dateTime);
QByteArray &AppendDateTime(QByteArray &bytes, const QDateTime &dateTime);
QString &AppendLenString(QString &text, const QString &value); // Int5 length, then the text
QByteArray &AppendLenString(QByteArray &bytes, const QString &value);

// A record writer into such a buffer (RecordWriter): fieldcodec.h.

// XML text of received records and macro values. XmlEscape replaces the characters " & < > /
// and the control characters but tab, line feed and carriage return (which an XML text cannot
// hold) by "&#" code ";". XmlElement gives nothing for an empty value.
QString XmlEscape(const QString &text);
QString XmlElement(const QString &name, const QString &value);
QString XmlWrap(const QString &name, const QString &inner);
QString XmlInsertBeforeClose(const QString &xml, const QString &name, const QString &inner);
bool XmlHasElement(const QString &xml, const QString &name);
// The escaped text, or the element (nothing for an empty value), at the end of out.
void XmlAppendEscaped(QString &out, QStringView text);
void XmlAppendElement(QString &out, QStringView name, QStringView value);
// True when the text holds a character XmlEscape replaces.
bool XmlNeedsEscape(QStringView text);
// Appends the text an XML reader gives for element content without markup: each end of line a
// line feed, each character reference (&#N; &#xN;, a control character's too) and the five
// named ones (&lt; &gt; &amp; &quot; &apos;) the character it stands for, so that what XmlEscape
// wrote comes back exactly. False at '<', at a reference of no character or of character 0, or
// at one it does not know.
bool XmlAppendContent(QString &out, QStringView text);
// Room for n more units at the end of out, their content for the caller to write.
char16_t *XmlAppendRoom(QString &out, qsizetype n);
// The parts as they are, in one growth of out; a part whose size the compiler knows (a literal)
// is copied without a call.
template <typename... Views> void XmlAppendParts(QString &out, Views... parts) {
    char16_t *to = XmlAppendRoom(out, (qsizetype(QStringView(parts).size()) + ...));
    ((std::memcpy(to, QStringView(parts).utf16(), size_t(QStringView(parts).size()) * 2),
      to += QStringView(parts).size()),
     ...);
}

namespace db {
class Query;
class Session;
} // namespace db
class TThreadLog;
class CryptPlugin;
class KeptStatements; // gatebuf.h
struct prmSend;       // steps/steps.h

// Width of one field of a document's variable part by its field type (STYPEFIELD.CODE) and
// length: what the count and width ahead of the variable part add up on both sides. A type
// without a field on the wire counts 0.
int RecFieldWidth(int typeCode, int length);

// Receive layout caches shared by every reader thread: the caller brackets each use, the
// reading of what it got included, with Lock() and Unlock(). Loading runs on the caller's
// session, so a connection thread never touches another thread's connection.
class TSafeListBase {
public:
    virtual ~TSafeListBase() = default;
    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }

private:
    QMutex mutex_;
};

class TSafeListLock {
public:
    explicit TSafeListLock(TSafeListBase &list) : list_(list) { list_.Lock(); }
    ~TSafeListLock() { list_.Unlock(); }
    TSafeListLock(const TSafeListLock &) = delete;
    TSafeListLock &operator=(const TSafeListLock &) = delete;

private:
    TSafeListBase &list_;
};

// One send field of a form chain as a received document carries it.
struct TRecField {
    int TypeCode = 0;     // STYPEFIELD.CODE
    int Len = 0;          // NFIELD.LEN
    QString TableName;    // NTABLE.NAME of the field's table
    QString FieldName;    // NFIELD.NAME
    QString LookupTable;  // the table its column references by a foreign key, or empty
    QString LookupColumn; // the referenced column, or empty
    QString RefField;     // NFIELD.REFFIELD
};

struct TRecFormLayout {
    int FormCode = 0;
    int RecordSize = 0; // sum of RecFieldWidth over the fields
    QList<TRecField> Fields;
};

// Receive layouts by form code: the top-level send fields of the form's chain of parents
// without the topmost form, ordered by form id and ORDERFIELD.
class TRecFormList : public TSafeListBase {
public:
    // Builds and keeps the layout on first use; valid until Clear. A database error passes
    // through and keeps nothing.
    const QList<TRecField> &GetFields(db::Session &session, int formCode);
    // The width of a kept layout, -1 when none is kept for the code.
    int GetRecordSize(int formCode) const;
    void Clear();

private:
    std::vector<std::unique_ptr<TRecFormLayout>> layouts_;
};

struct TRecRecord {
    QString Letter; // NREC.LETTER
    int ClassCode;  // SREC.CODE
};

// Record letters of the reception rules with their reception class.
class TRecRecordList : public TSafeListBase {
public:
    // Reads the rules on first use, and again for a letter they do not hold; throws AppError
    // "Отсутствует класс приема с типом " + letter when no rule has exactly that letter.
    int GetRecClassCode(db::Session &session, const QString &letter);
    void Clear();

private:
    bool loaded_ = false;
    QList<TRecRecord> records_;
};

// The two caches of one installation. The program has one (ReceiveCaches()); a test may make
// its own per installation.
struct TReceiveCaches {
    TRecRecordList Records;
    TRecFormList Forms;
};
TReceiveCaches &ReceiveCaches();

// The generated SQL of one form's fixed-width record: the select expression giving the whole
// record text, the FROM list (the main table with its joins) and the conditions to add to a
// WHERE clause.
struct TSendSql {
    QString Select;
    QString From;
    QString Where;
    QString Length; // the characters of Select's text, counted without making it
    // A document form's count of the document's extensions as it stands, once, in Select (read
    // from PEXP); empty for an extension form.
    QString ExtensionCount;
};

struct TQrySend {
    int FormId = 0;  // NFORM.ID_NFORM
    QString Version; // "1" or "2"
    TSendSql Sql;
};

// The send SQL of the forms, generated on first use per form and format version and kept until
// Clear (after the form metadata changes). Main thread only.
class TQrySendList {
public:
    ~TQrySendList() { Clear(); }
    // A version text sorting below "2" is the old format "1", any other "2". Throws as
    // BuildSendSql does and then keeps nothing.
    TSendSql GetSendSql(db::Session &session, int formId, const QString &version);
    void Clear() { entries_.clear(); }

private:
    QList<TQrySend> entries_;
};
// The program's one list.
TQrySendList &QrySendList();

// A text column of PAYM in the document record's constant part and the width it takes there: a
// text holding a line feed (which travels as CR LF) cannot be written in it.
struct FixedTextColumn {
    QString column;
    int width = 0;
};
const QList<FixedTextColumn> &DocumentFixedTexts();

// The head of a record text as SQL: the record kind 0, the letter (an SQL expression) in nine
// characters and the characters of the text after the head (an SQL expression) in nine.
QString SendRecordHead(const QString &letter, const QString &length);

// Generates the record SQL of the form. Throws AppError "Отсутствует первичный ключ у таблицы "
// + main table, "Функционал отправки данной версии форматов не реализован" for a version other
// than "1", and "Форма <код> не может быть отправлена: основная таблица <таблица>" for a main
// table other than PAYM and PEXP; database errors pass through.
TSendSql BuildSendSql(db::Session &session, int formId, const QString &version);

// The form's record SQL with the document's count of extensions given by the expression count
// (over the tables of From and what a caller joins to them) instead of read from PEXP; an
// extension form's SQL comes back as it is.
TSendSql SendSqlWithExtensionCount(TSendSql sql, const QString &count);

// The rows of a send step's work table (TMP_SENDDOC or TMP_SENDEXP) by form: each form with
// its number of rows, in the order of the forms.
QList<QPair<int, qint64>> SendRowsByForm(db::Session &session, const QString &table);

// One pass of the send step on the session: the state's documents (or their receipts) into the
// gate buffer as the old fixed-width records, the documents moved to the target state; log lines
// to the sink. Never commits; raises AppError (the count checks) or the database's error.
void SendStep(db::Session &session, int stateFrom, int stateTo, const prmSend &params,
              const QString &versionField, const std::function<void(const QString &)> &log);
// The same on the shared session, the setting FIELDVERSION and the operation log.
void SendStep(int stateFrom, int stateTo, const prmSend &params);

// What the exchange needs of an installation's settings; FromSettings takes the loaded values.
struct ExchangeSettings {
    QString Schema;     // working schema, prefixed to every table
    int OwnNode = 0;    // OWNNODE
    QList<int> Arms;    // ARMSList
    QString ArchDir;    // ARCHDIR, ending in '/' or empty
    bool Daily = false; // DAILY
    QString DailyDir;   // DAILYDIR, ending in '/'
    int MaxSeansRecs = 0;
    QString TempDir;  // TEMPDIR, where a session file is written before it is delivered
    QString ErrorDir; // ERRORHDIR, where refused received files are set aside; may be empty
    QString VersionField = QStringLiteral("VERSIONREC"); // FIELDVERSION
    // Seconds before the file gate asks a node again for a session it asked for and still
    // misses (SEANSREPDELAY), unless a session of the node loads or its row changes in between.
    int ResendRequestInterval = 1800;
    // The file beside the database where the highest session sent to each node is recorded, and
    // the database it is recorded for; an empty file records nothing.
    QString SentFile;
    QString Database;
    static ExchangeSettings FromSettings(const QString &schema);
};

// A refused session: Damaged when it failed before both checksums matched (a transfer may be
// tried again), Unloadable when it was verified but one of its records was refused (the gates
// keep a copy of it and ask for it again). A database error leaves ParseSession as its own
// DbError, neither of these.
class SeansError : public AppError {
public:
    enum Kind { Damaged, Unloadable };
    SeansError(Kind kind, QString message) : AppError(std::move(message)), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// One line of an exchange: to the sink when there is one, else to the thread log, else to the
// common log file.
void ExchangeLog(const std::function<void(const QString &)> &sink, TThreadLog *log,
                 const QString &text);

// Builds the sessions sent to a node and verifies and loads the sessions received from one.
// One processor per gate connection and thread. It needs a loaded active crypto plug-in.
class TSeansProcessor {
public:
    // Called for a resend request of a received session (sender node, session number); a
    // failure (exception) fails the session. Without one the request is only logged.
    using ResendHook = std::function<void(qint32 sender, qint32 seans)>;
    // Gets every log line; without one the lines go to the thread log.
    using LogSink = std::function<void(const QString &)>;

    TSeansProcessor(db::Session &session, TThreadLog *log, ExchangeSettings settings,
                    TReceiveCaches *caches = nullptr);
    ~TSeansProcessor();
    TSeansProcessor(const TSeansProcessor &) = delete;
    TSeansProcessor &operator=(const TSeansProcessor &) = delete;

    void SetLogSink(LogSink sink) { sink_ = std::move(sink); }
    const ExchangeSettings &Settings() const { return settings_; }

    // The working buffer: grows only; every call zero-fills it. False when no memory.
    bool EnsureBuffer(qsizetype size);
    qsizetype BufferSize() const { return size_; }
    char *Buffer() { return buffer_.get(); }
    // Places a received session at the buffer's start; reads of ParseSession stay inside its
    // bytes.
    void PlaceSession(const char *data, qsizetype size);
    void PlaceSession(const QByteArray &bytes) { PlaceSession(bytes.constData(), bytes.size()); }
    // The session was read into the buffer's first bytes: ParseSession reads no further.
    void SetReceivedSize(qsizetype size) { received_ = qBound<qsizetype>(0, size, size_); }

    QString GetVersionText() const { return version_; }
    void SetVersionText(const QString &text); // at most 29 characters kept

    // Header fields of the last header parsed or session built.
    int HeaderLength() const { return headerLength_; }
    qint32 Sender() const { return sender_; }
    qint32 Receiver() const { return receiver_; }
    qint32 SeansNumber() const { return seans_; }
    qint32 RecordCount() const { return recordCount_; }
    qint32 BodyLength() const { return bodyLength_; }
    int NodeId() const { return nodeId_; }
    // The node of the sessions built or loaded next. Each gate sets it at the start of a node's
    // pass: the node's key (SenderKeyId) is read once from then on, so that a changed key is
    // taken by the next pass.
    void SetNodeId(int id) {
        nodeId_ = id;
        senderKey_.clear();
    }
    // The highest session this installation has sent to the node: an acknowledgement of a later
    // session, or a resend request past the one after it, is logged as refused and changes
    // nothing. No limit until it is set.
    void SetSentThrough(qint32 seans) { sentThrough_ = seans; }

    // Mode 0 file, 1 IP (the session number must equal the announced one). Throws SeansError.
    void ParseHeader(const char *header, qsizetype size, qint32 expectedSender, int mode = 0,
                     qint32 announced = 0);
    // The most bytes the session of the header parsed may take: its header area with the
    // largest signatures of the active plug-in, and the header's body length.
    qint64 LongestSession();
    // Verifies and loads the placed session for the node id set; never commits. Both of its
    // signatures must be made with the key of the node's row (NODE.KEYID); a node without one
    // has none of its sessions taken.
    void ParseSession(bool enciphered, const ResendHook &resend = {});
    // The first checks of ParseSession alone: the placed session's checksum line and both of
    // its signatures, which must be made with the key of the node's row. Loads nothing; throws
    // SeansError (Damaged).
    void VerifySignatures();
    // The header line of the session last verified and its sender's signature of it, as the
    // session carries them (the key id, the signature's length, the signature): the sender's
    // proof that it numbered the session.
    const QByteArray &SignedHeader() const { return signedHeader_; }
    // The session numbers that the session last parsed acknowledged, in its order.
    const QList<qint32> &Acknowledged() const { return acknowledged_; }
    // Every session (from 1) its acknowledgements named, in its order, those refused too.
    const QList<qint32> &AcknowledgementsCarried() const { return carried_; }
    // A digest of the records of the session last parsed but its acknowledgements and empty
    // records (16 hex digits; empty when it did not parse whole): the session written again with
    // acknowledgements turned into empty records keeps it.
    const QString &RecordSums() const { return recordSums_; }
    // The highest session that the session being parsed (or parsed last) asked for so far past
    // the one after the highest sent, a request refused: 0 when none. The node holds sessions
    // under every number before it, whatever this node's record of them says.
    qint32 AskedPastSent() const { return askedPastSent_; }
    // NODE.KEYID of the node id set, in code page 866, read once after SetNodeId(); throws
    // SeansError (Damaged) when the node has no row or no key.
    QByteArray SenderKeyId();
    // The statements run for every session loaded (its acknowledgement, the node's counter,
    // the journal of loaded sessions), kept on the processor's session.
    KeptStatements &Kept() { return *kept_; }

    // Builds the session of the node's outgoing rows; afterwards HeaderArea() and Body() are
    // what goes out, in that order. Throws AppError; changes nothing in the database.
    void BuildSession(qint32 nodeCode, qint32 seans);
    // Builds the sessions from first to last in turn from one read of their rows, each handed to
    // built (seans) before the next is built; the first that fails (one without rows among them)
    // throws and ends the run.
    void BuildSessions(qint32 nodeCode, qint32 first, qint32 last,
                       const std::function<void(qint32)> &built);
    // The same from the node's waiting rows (not numbered yet) as the reader session sees them,
    // while the rows are numbered on another session in the same view (WaitingSessionBounds):
    // the sessions from first on, each ending at its key of lastKeys.
    void BuildWaitingSessions(db::Session &reader, qint32 nodeCode, qint32 first,
                              const QList<qint64> &lastKeys,
                              const std::function<void(qint32)> &built);
    QByteArray HeaderArea() const;
    QByteArray Body() const;
    QByteArray SessionBytes() const { return HeaderArea() + Body(); }

    // The header bytes and the body as they stand, into the archive directory of the day
    // (DAILY) or ARCHDIR; nothing when neither is set.
    void ArchiveCopy(qint32 sender, qint32 receiver, qint32 seans);

    // The active crypto plug-in under its lock; a non-zero result throws its text.
    void Encrypt(char *data, qint32 length, const QByteArray &keyId, qint32 &outLength);
    void Decrypt(char *data, qint32 length, qint32 &outLength);
    // The signature into the signature buffer; the key identifier of the signing key.
    QByteArray Sign(const char *data, qint32 length, QByteArray &keyId);
    void CheckSign(const char *data, qint32 length, const QByteArray &keyId, const char *signature,
                   qint32 signatureLength);
    // The same answering the plug-in's code, 0 when the signature holds, with its error text.
    int32_t VerifySign(const char *data, qint32 length, const QByteArray &keyId,
                       const char *signature, qint32 signatureLength, QString &errorText);

    // The signature buffer's size, grown to the active plug-in's.
    int SignatureBufferSize();

private:
    struct Reader;
    friend struct Reader;
    // The checksums the checksum line holds.
    struct Sums {
        quint32 body = 0, header = 0;
    };
    Sums checkSignatures();
    // Builds the session from the rows read, the first of them current; answers whether a row
    // of the next session is current after it. The rows' last column is their session, or with
    // lastKey their key, the session's rows ending at that key.
    bool buildSession(db::Query &rows, qint32 nodeCode, qint32 seans, qint64 lastKey = 0);
    void Log(const QString &text);
    void fitBuffers(const CryptPlugin &plugin);
    bool growBuffer(qsizetype size); // at least size bytes, their contents left as they are

    db::Session &session_;
    TThreadLog *log_;
    ExchangeSettings settings_;
    TReceiveCaches *caches_;
    LogSink sink_;
    int headerLength_ = 0;
    qint32 sender_ = 0, receiver_ = 0, seans_ = 0, recordCount_ = 0, bodyLength_ = 0;
    QString version_;
    std::unique_ptr<char[]> buffer_;
    qsizetype size_ = 0;
    qsizetype received_ = -1; // bytes placed, -1: the whole buffer
    qsizetype bodyStart_ = 0;
    int reserve_ = 0;
    qsizetype lastBodySize_ = 0; // of the last session built: the next one's first guess
    int nodeId_ = 0;
    QByteArray senderKey_; // of nodeId_, once read
    QList<qint32> acknowledged_;
    QByteArray signedHeader_;
    QList<qint32> carried_;
    QString recordSums_;
    qint32 askedPastSent_ = 0;
    qint32 sentThrough_ = std::numeric_limits<qint32>::max();
    QByteArray signature_;
    QByteArray keyIdBuffer_;
    // The inserts of received rows, prepared once for the processor's life (seansread.cpp).
    struct Inserts;
    struct InsertsFree {
        void operator()(Inserts *inserts) const;
    };
    std::unique_ptr<Inserts, InsertsFree> inserts_;
    std::unique_ptr<KeptStatements> kept_;
};

// The file gate and the IP exchange as the main window drives them.

// A replicated reference-book row as it waits in the gate buffer: the record kind "4", the
// book's code as an Int9, the record's length L as an Int9 and the record. L counts each line
// feed twice, since the session carries it as CR LF.
QString ReplicationFrame(qint32 formCode, const QString &record);
// Queues the framed record for each node (GBUF.ID_NODE) as an outgoing row with ISKVI 4 and SEKVI
// the book's code, in one statement: all the rows or, when it fails, none; the other columns keep
// their defaults. Does not commit.
void QueueReplicationRecord(db::Session &session, const QList<int> &nodeIds, qint32 formCode,
                            const QString &record);

// The file gate and the IP exchange as the main window drives them.

// A refused received file set aside in the error directory of the settings (the day's Error
// directory with DAILY, else ERRORHDIR) under a free name (".0", ".1" … added). Answers where it
// went; empty when there is no error directory or the move failed (the file stays).
QString SetAsideReceivedFile(const ExchangeSettings &settings, const QString &path);
// A copy of a refused session's bytes in the error directory under the name (or a free name
// after it), made once: a copy of the same bytes there already is answered instead. Empty when
// there is no error directory or the copy cannot be written.
QString KeepRefusedSession(const ExchangeSettings &settings, const QString &name,
                           const QByteArray &bytes);
// The file set aside, or deleted when it cannot be; one log line starting with the prefix.
// Needs no gate (the IP exchange disposes of its refused sessions alike).
void DisposeReceivedFile(const ExchangeSettings &settings, const QString &path,
                         const QString &prefix, const std::function<void(const QString &)> &log);

// The moments of the gate's two passes a test may stop at (GateFile::SetStepHook).
enum class GateStep {
    SendMarked,         // the pass's sessions numbered and the node's counter moved, uncommitted
    SendCommitted,      // the numbers committed with their rows, no file yet
    SendWritten,        // a session's file written and flushed under TEMPDIR
    SendRenamed,        // that file in the node's directory, its last row not yet named
    SendNamed,          // NAMEFILE set for the delivered sessions, uncommitted
    SendNamedCommitted, // those names committed
    ReceiveLoaded,      // a session loaded and the counter moved, uncommitted
    ReceiveCommitted,   // the load committed, the file not yet deleted
    ReceiveDeleted,     // the file deleted
    RefusedCommitted,   // what a session other than the one loaded under its number asks for
                        // committed, its file not yet set aside
};

struct LoadedSession; // gatebuf.h

class GateFile {
public:
    // The gate of the program: it works on a session of its own from the data module's pool,
    // so that its commits never end pending work of the shared session. Start() readies it.
    explicit GateFile(const QString &schema);
    // The gate of an installation with its own settings and caches, on a session that no other
    // work shares (the caller keeps it open while the gate lives).
    GateFile(db::Session &session, ExchangeSettings settings, TReceiveCaches *caches = nullptr);
    ~GateFile();
    GateFile(const GateFile &) = delete;
    GateFile &operator=(const GateFile &) = delete;
    void Start();
    // Gets every log line; without one the lines go to the thread log.
    void SetLogSink(std::function<void(const QString &)> sink) { sink_ = std::move(sink); }
    // Called at each step of both passes; nothing happens there unless one is set.
    void SetStepHook(std::function<void(GateStep)> hook) { stepHook_ = std::move(hook); }
    // The session the gate works on.
    db::Session &WorkSession();
    // Loads the received sessions of a node (0: every file-exchange node of this workstation).
    // Never raises: errors are logged.
    void ReceiveSessions(int node);
    // Forms, writes and moves every pending outgoing session of a node (0: all). A failure
    // with one node is logged and the pass goes on with the next. Never raises.
    void SendSessions(int node);
    // Writes session N of node M again into the directory (empty: the last resend directory).
    // Changes nothing in the database; raises on failure.
    void ResendSession(int node, int seans, const QString &dir);
    // False when the trimmed text names no directory, logged once while it stays missing;
    // otherwise it ends in "/".
    bool CheckDir(QString &dir);
    // Sets a refused received file aside in the error directory under a free name, or deletes
    // it when there is none; one log line starting with the prefix.
    void DisposeReceivedFile(const QString &path, const QString &prefix);

private:
    struct NodeRow;
    void Log(const QString &text);
    // The program's gate: its pooled session opened at the first call, and given the user signed
    // on now at each. Nothing for a gate on a session of the caller's.
    void readyOwnSession();
    void step(GateStep s) {
        if (stepHook_)
            stepHook_(s);
    }
    TSeansProcessor &builder();
    // Without flush the file is on its way to disk only: the caller flushes it before use.
    void WriteSessionFile(int node, int seans, const QString &name, bool flush = true);
    // The session the builder holds into the file, as WriteSessionFile.
    void writeBuiltSession(int node, int seans, const QString &name, bool flush);
    void MoveSessionFile(const QString &name, const QString &dir, int node, int seans);
    QString tempPath(const QString &name) const;
    void sendNode(NodeRow &node);
    // PostgreSQL: a second session of the gate's database that reads the rows the gate's session
    // numbers in the same view of the database; null on SQLite and when none can be opened.
    db::Session *readerSession();
    // Numbers the node's waiting rows and commits the numbers on the gate's session in a thread
    // of its own while the reader reads the same rows and the sessions are written under TEMPDIR
    // (writeBuilt) and flushed (flushed: whether each one was). A numbering that fails throws,
    // its files removed; a failed build is left in failure, after the sessions written before
    // it, which leave as their numbers are committed. False, with nothing done, when the reader
    // cannot share the gate session's view.
    bool numberWhileWriting(NodeRow &node, db::Session &reader, QHash<int, qint64> &unnamedFrom,
                            QList<int> &written, const std::function<void(qint32)> &writeBuilt,
                            QList<bool> &flushed, std::exception_ptr &failure);
    void receiveNode(NodeRow &node);
    // Logs the line about a received file that is not taken (a link, a file that cannot be
    // opened, one without a session's header) once for the file as it is: again only when its
    // size, its time or the line changes.
    void tellOnce(const QFileInfo &info, const QString &line);
    // Whether the line about the file as it is was not told before (and keeps it as told).
    bool newsOf(const QFileInfo &info, const QString &line);
    // Forgets the files told of in the directory that are no longer among its entries.
    void forgetGoneFiles(const QString &dir, const QList<QFileInfo> &entries);
    // A verified session with a refused record: a copy in the error directory, the file left
    // for the next cycle, a resend request unless one waits, a log line once for the file as it
    // is and for each request sent.
    void keepRefused(const NodeRow &node, int seans, const QString &path, const QByteArray &bytes,
                     const QString &reason);
    // Queues a resend request of the node's session unless one waits or this gate asked for it
    // less than ResendRequestInterval ago and neither a session of the node loaded nor the node's
    // row changed since: two nodes that refuse each other's sessions do not answer each refusal
    // with a new session, and a corrected row (a key) is asked for at once. Answers what it did,
    // for the log line. Does not commit.
    QString askAgain(const NodeRow &node, int seans);
    // A session under a number loaded before that is not the session loaded (its checksum line
    // differs): the node's database went back to a copy. The file is set aside, never deleted;
    // this node's acknowledgements of the node's sessions from that number on are withdrawn, the
    // sessions the node has not acknowledged are delivered again, and the node is asked for the
    // session expected, which tells it where its counter stands. One log line.
    // A session that is the one loaded written again without acknowledgements the node withdrew
    // is no such sign: the rows of this node's sessions those acknowledged go back into the gate
    // buffer, and the file is set aside.
    // loaded: the session under the number loaded; none when the journal has no record of it,
    // and then the file is only set aside with a line of its own.
    void refuseOtherSession(NodeRow &node, int seans, int expected, const QString &path,
                            const std::optional<LoadedSession> &loaded);
    // A resend request of the node: a session not formed yet moves the counter of sent sessions
    // up to the one before it (the node holds them already); a session of which the node loaded a
    // later one goes out again under a new number (the node holds another session under its
    // number); otherwise the session is written again.
    void answerResendRequest(NodeRow &node, qint32 seans);
    // Queues a request of the node's session set aside (unless one waits) right after one of the
    // session expected, so that the node reads them together and sends the first one's rows
    // again under a new number. Does not commit.
    void askAfterExpected(const NodeRow &node, int seans, int expected);
    // Sessions of the node that wait for a missing one (number, path) are read for their resend
    // requests, which are answered now: the node may wait for the answer to send the session
    // missing. Nothing else of them is taken; each file is read once as it stands.
    void answerWaitingRequests(NodeRow &node, const QList<std::pair<int, QString>> &later);
    // The resend requests of the node's session (its bytes), read without taking anything of it;
    // none when it is not the node's whole session (whole: whether it is).
    QList<qint32> requestsOf(const NodeRow &node, const QByteArray &bytes, bool *whole = nullptr);
    // Answers the requests of a session not loaded (from: the line's subject), one line each.
    void answerRequests(NodeRow &node, const QList<qint32> &asked, const QString &from);
    // Moves the node's counter of sent sessions up to the number; one log line: the reason (the
    // line's subject) and the move.
    void alignSentCounter(NodeRow &node, qint32 seans, const QString &reason);
    // The line of a gap before the node's sessions that wait, once per gap (asked: what was done
    // about it), and the advice about a node restored from a copy once, when the session has not
    // come within the resend wait after it was asked for.
    void tellGap(const NodeRow &node, int expected, const QString &asked);
    QList<NodeRow> nodeList(int node, bool receiving);
    QString table(const char *name) const;

    std::shared_ptr<db::Session> own_; // the pooled session of the program's gate
    bool ownOpened_ = false;
    std::shared_ptr<db::Session> reader_; // readerSession()
    // While the numbering runs on the gate's session, the log lines wait in heldLog_.
    bool holdLog_ = false;
    QStringList heldLog_;
    db::Session *session_;
    ExchangeSettings settings_;
    TReceiveCaches *caches_ = nullptr;
    std::unique_ptr<TThreadLog> log_;
    std::unique_ptr<TSeansProcessor> current_;
    std::unique_ptr<TSeansProcessor> resend_;
    TSeansProcessor *active_ = nullptr;
    QString resendDir_;
    qint64 passes_ = 0;      // receiving passes run
    bool committed_ = false; // the pass committed loaded sessions
    // By node key: the session last refused for a record and the pass that refused it.
    QHash<int, std::pair<int, qint64>> refused_;
    // By node key: the session last asked for again, when (steady clock, milliseconds) and the
    // node row's setup then.
    struct Asked {
        int Seans = 0;
        qint64 At = 0;
        QString Setup;
    };
    QHash<int, Asked> asked_;
    // By node key: the highest session of this node the node has shown it loaded, by asking for
    // a session past this node's sent counter (it loaded every one before the one it asks for).
    QHash<int, qint32> loadedThrough_;
    // The highest session asked for by the requests of the session being read.
    qint32 askedInSession_ = 0;
    // The requests answered by answerWaitingRequests (node key, the session that carries it, the
    // session asked for), not answered again when their session loads; by path, the files read
    // for them, with their size, time and the node row's setup then.
    std::set<std::tuple<int, int, qint32>> answeredEarly_;
    QHash<QString, QString> requestsRead_;
    // Files of other sessions under loaded numbers left in place for want of an error directory,
    // told once.
    QSet<QString> keptInPlace_;
    // The directories of the node rows found missing, told once until found again.
    QSet<QString> missingDirs_;
    // By node key: the gap told of by tellGap, since when (steady clock, milliseconds), and
    // whether its advice was given.
    struct Gap {
        int Seans = 0;
        qint64 Since = 0;
        bool Advised = false;
    };
    QHash<int, Gap> gaps_;
    // By node key and kind: the last advice telling what the node's administrator sets after a
    // restore, so that it is told again only when it changes.
    enum Advice { AdviceAcknowledged, AdviceRestored };
    QHash<std::pair<int, int>, QString> advised_;
    // Node keys for which this node's counter of sent sessions was found behind (its database
    // went back to a copy) while the program runs.
    QSet<int> wentBack_;
    // By path: the received files told of by tellOnce, with their size, time and line then.
    QHash<QString, QString> toldFiles_;
    std::function<void(const QString &)> sink_;
    std::function<void(GateStep)> stepHook_;
};

// The macro that processes a generic received record: module, procedure, the sender's node
// number, the record letter and the record's text; true when it took the record.
using TOldGateMacro = std::function<bool(const QString &module, const QString &procedure, int node,
                                         const QString &letter, const QString &text)>;
// One receive pass over the received gate-buffer rows of old-format nodes (VERSION below "2"):
// the server converts documents, extensions and receipts (committed together), then every
// generic record goes to its rule's macro, one commit each. Never raises: lines go to log,
// trace lines (FULLTRACE) to trace.
struct TOldGateReceive {
    db::Session &session;
    QString versionField; // FIELDVERSION
    TOldGateMacro runMacro;
    std::function<void(const QString &)> log;
    std::function<void(const QString &)> trace;
};
void ReceiveOldGateRecords(const TOldGateReceive &pass);
// The same on the session, the operation log and the setting FIELDVERSION.
void ReceiveOldGateRecords(db::Session &session, const TOldGateMacro &runMacro);
// The same on the shared session.
void ReceiveOldGateRecords(const TOldGateMacro &runMacro);
// A client exchange session with every IP node this workstation calls (0: all), when the
// crypto plug-in is ready.
void CallNodes(int node = 0);
// The numbers of the nodes this workstation (its ARMS) exchanges with by either gate, leaving
// out those blocked both ways: what the background cycle serves.
QList<int> ExchangeNodeCodes(db::Session &session, const ExchangeSettings &settings);

// The database lock objects of the IP nodes with that number (0: every IP node), made through
// QVT_GATE.CREATENODELOCK when the server has it; no commit.
void CreateNodeLocks(db::Session &session, int nodeCode);

// The node list "Шлюзование" (modal); its editor's session repeat goes through the gate.
void ShowNodeList(GateFile *gate);
// The reception rules list "Настройка Приема" (modal); closing it empties the letter cache.
void OpenReceptionRules();

// The listening IP host: started with a port (none when it cannot listen), stopped within the
// bounds of its waits.
class IpHostThread;
IpHostThread *StartIpHost(quint16 port);
void StopIpHost(IpHostThread *host);
