// The session processor: builds the sessions sent to a node, verifies and loads the sessions
// received from one, and keeps their archive copies.
#include "exchange.h"
#include "gatebuf.h"
#include "seanscheck.h"

#include "core/core.h"
#include "db/session.h"
#include "documents/documents.h"

#include <QFile>
#include <cstring>
#include <new>

namespace {

// Keeps the one buffer in which a session is built or checked, and puts the crypto plug-in's calls
// behind methods that work on it. The buffer is replaced only by a larger one; received_ is the
// length of a session placed in it, or -1 after EnsureBuffer has cleared it for building. Each
// crypto call holds the plug-in's lock and turns a nonzero code into an AppError, except
// VerifySign, which hands the code and its text back. ArchiveCopy relies on headerLength_,
// bodyStart_ and bodyLength_, so they must be set before it is called.
CryptPlugin &activePlugin() {
    if (!ActiveCryptPlugin)
        throw AppError(QStringLiteral("Нет активного криптоплагина"));
    return *ActiveCryptPlugin;
}

} // namespace

ExchangeSettings ExchangeSettings::FromSettings(const QString &schema) {
    ExchangeSettings s;
    s.Schema = schema;
    s.OwnNode = OWNNODE;
    s.Arms = ARMSList;
    s.ArchDir = ARCHDIR;
    s.Daily = DAILY;
    s.DailyDir = DAILYDIR;
    s.MaxSeansRecs = MAX_SEANS_RECS;
    s.ResendRequestInterval = SEANSREPDELAY;
    s.TempDir = TEMPDIR;
    s.ErrorDir = ERRORHDIR;
    // An empty setting leaves the field as ExchangeSettings itself initialises it.
    if (!FIELDVERSION.isEmpty())
        s.VersionField = FIELDVERSION;
    s.SentFile = SentNumbersFile;
    if (DM)
        s.Database = DM->Database;
    return s;
}

TSeansProcessor::TSeansProcessor(db::Session &session, TThreadLog *log, ExchangeSettings settings,
                                 TReceiveCaches *caches)
    : session_(session), log_(log), settings_(std::move(settings)),
      caches_(caches ? caches : &ReceiveCaches()), kept_(std::make_unique<KeptStatements>()) {
    // An empty schema means the one the database session works in.
    if (settings_.Schema.isEmpty())
        settings_.Schema = session.schema();
    int signatureSize = CRYPT_DEFAULT_SIGNATURE_SIZE;
    int keyIdSize = CRYPT_DEFAULT_KEYID_SIZE;
    if (CryptPlugin *p = ActiveCryptPlugin) {
        CryptPluginLock guard(*p);
        signatureSize = p->SignatureSize;
        keyIdSize = p->KeyIdSize;
    }
    // At least one byte each, so that Sign can put its closing zero at size - 1 even when the
    // plug-in announces a size of 0.
    signature_ = QByteArray(qMax(signatureSize, 1), '\0');
    keyIdBuffer_ = QByteArray(qMax(keyIdSize, 1), '\0');
}

TSeansProcessor::~TSeansProcessor() = default;

void ExchangeLog(const std::function<void(const QString &)> &sink, TThreadLog *log,
                 const QString &text) {
    // Exactly one target gets the text: the sink before the thread log, the unattended log when
    // neither is there.
    if (sink)
        sink(text);
    else if (log)
        log->Write(text, 0);
    else
        LogMessageUnattended(text);
}

void TSeansProcessor::Log(const QString &text) {
    ExchangeLog(sink_, log_, text);
}

// The old bytes are not carried over and pointers into the old buffer die with it; the new memory
// is uninitialised, so callers fill it. A failed allocation leaves buffer_ and size_ as they were.
bool TSeansProcessor::growBuffer(qsizetype size) {
    if (size > size_) {
        std::unique_ptr<char[]> grown(new (std::nothrow) char[size_t(size)]);
        if (!grown)
            return false;
        buffer_ = std::move(grown);
        size_ = size;
    }
    return true;
}

bool TSeansProcessor::EnsureBuffer(qsizetype size) {
    if (!growBuffer(size))
        return false;
    // Clears all size_ bytes, not just the size asked for, so that nothing of an earlier, longer
    // session stays behind the new one.
    if (buffer_)
        std::memset(buffer_.get(), 0, size_t(size_));
    // With -1 checkSignatures takes size_ as its limit instead of a received length.
    received_ = -1;
    return true;
}

// When data is the buffer itself, size must not exceed size_: growing would free the bytes before
// they are used.
void TSeansProcessor::PlaceSession(const char *data, qsizetype size) {
    if (!growBuffer(size))
        throw AppError(QStringLiteral("Недостаточно памяти для сеанса"));
    // The session's bytes, and zeros after them as EnsureBuffer leaves; bytes already read into
    // the buffer stay where they are.
    if (size > 0 && data != buffer_.get())
        std::memcpy(buffer_.get(), data, size_t(size));
    if (buffer_ && size_ > size)
        std::memset(buffer_.get() + qMax<qsizetype>(size, 0), 0,
                    size_t(size_ - qMax<qsizetype>(size, 0)));
    received_ = size;
}

void TSeansProcessor::SetVersionText(const QString &text) {
    // One character below the 30-byte version field that buildSession writes into the header.
    version_ = text.left(29);
}

// ---------------------------------------------------------------------------------------------
// Crypto wrappers: the exchange signs, enciphers and deciphers with the installation's key when
// the plug-in keeps one (NodeKept), so that its sessions go on after another user signs on again
// with his own key.

void TSeansProcessor::Encrypt(char *data, qint32 length, const QByteArray &keyId,
                              qint32 &outLength) {
    CryptPlugin &p = activePlugin();
    CryptPluginLock guard(p);
    outLength = 0;
    const int32_t rc =
        (p.NodeKept ? p.NodeCrypt : p.CryptCrypt)(data, length, &outLength, keyId.constData());
    if (rc != 0)
        throw AppError(
            QStringLiteral("Ошибка %1 ( %2 ) при шифровании ").arg(rc).arg(p.ErrorText(rc)));
}

void TSeansProcessor::Decrypt(char *data, qint32 length, qint32 &outLength) {
    CryptPlugin &p = activePlugin();
    CryptPluginLock guard(p);
    outLength = 0;
    const int32_t rc = (p.NodeKept ? p.NodeUnCrypt : p.CryptUnCrypt)(data, length, &outLength);
    if (rc != 0)
        throw AppError(
            QStringLiteral("Ошибка %1 ( %2 ) при расшифровке").arg(rc).arg(p.ErrorText(rc)));
}

// Needed before each use because the constructor may have run without a plug-in or with other
// sizes. The buffers never shrink, and the caller must already hold the plug-in's lock.
void TSeansProcessor::fitBuffers(const CryptPlugin &p) {
    // The plug-in writes as much as it announced: the buffers are at least that large.
    if (signature_.size() < p.SignatureSize)
        signature_.resize(p.SignatureSize);
    if (keyIdBuffer_.size() < p.KeyIdSize)
        keyIdBuffer_.resize(p.KeyIdSize);
}

int TSeansProcessor::SignatureBufferSize() {
    if (CryptPlugin *p = ActiveCryptPlugin) {
        CryptPluginLock guard(*p);
        fitBuffers(*p);
    }
    // The size of the buffer, not the announced one: Sign may return up to this many bytes, and
    // the builder reserves room by it.
    return int(signature_.size());
}

QByteArray TSeansProcessor::Sign(const char *data, qint32 length, QByteArray &keyId) {
    CryptPlugin &p = activePlugin();
    CryptPluginLock guard(p);
    fitBuffers(p);
    // Otherwise a short key id could be followed by the tail of the previous one.
    keyIdBuffer_.fill('\0');
    int32_t signatureLength = 0;
    const int32_t rc = (p.NodeKept ? p.NodeSign : p.CryptSign)(
        data, length, signature_.data(), &signatureLength, keyIdBuffer_.data());
    if (rc != 0)
        throw AppError(
            QStringLiteral("Ошибка %1 ( %2 ) при наложении ЭЦП ").arg(rc).arg(p.ErrorText(rc)));
    // The next line reads up to the first zero, so there must be one inside the buffer.
    keyIdBuffer_[keyIdBuffer_.size() - 1] = '\0';
    keyId = QByteArray(keyIdBuffer_.constData());
    // A plug-in that reports more than its buffer holds is not believed past the buffer.
    return signature_.left(qBound(0, signatureLength, int(signature_.size())));
}

int32_t TSeansProcessor::VerifySign(const char *data, qint32 length, const QByteArray &keyId,
                                    const char *signature, qint32 signatureLength,
                                    QString &errorText) {
    CryptPlugin &p = activePlugin();
    CryptPluginLock guard(p);
    // The plug-in gets the address of the local copy of signatureLength, so a change it makes does
    // not reach the caller.
    const int32_t rc = p.CryptCheck(data, length, signature, &signatureLength, keyId.constData());
    errorText = rc != 0 ? p.ErrorText(rc) : QString();
    return rc;
}

void TSeansProcessor::CheckSign(const char *data, qint32 length, const QByteArray &keyId,
                                const char *signature, qint32 signatureLength) {
    QString text;
    const int32_t rc = VerifySign(data, length, keyId, signature, signatureLength, text);
    if (rc != 0)
        throw AppError(QStringLiteral("Ошибка %1 ( %2 ) при проверке ЭЦП ").arg(rc).arg(text));
}

// ---------------------------------------------------------------------------------------------
// Archive copy

void TSeansProcessor::ArchiveCopy(qint32 sender, qint32 receiver, qint32 seans) {
    if (settings_.ArchDir.isEmpty() && !settings_.Daily)
        return;
    QString dir = settings_.ArchDir;
    if (settings_.Daily) {
        QString day;
        // When DailyDir fails, ArchDir stays the target.
        if (DailyDir(1, day, settings_.DailyDir))
            dir = day;
    }
    if (!dir.isEmpty() && !dir.endsWith(u'/'))
        dir += u'/';
    // Names repeat modulo 4096: session 4097 from node 2 to node 1 is GT002001.001, as session 1
    // was, and Truncate then replaces the older copy.
    const QString name = dir + SessionFileName(sender, receiver, seans);
    QFile f(name);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw AppError(QStringLiteral("Не могу открыть файл ") + name);
    const char *buf = buffer_.get();
    // Header and body only: the checksum line and signatures that stand between them in the buffer
    // are left out.
    f.write(buf, qMin<qsizetype>(headerLength_, size_));
    if (bodyLength_ > 0 && bodyStart_ + bodyLength_ <= size_)
        f.write(buf + bodyStart_, bodyLength_);
}
