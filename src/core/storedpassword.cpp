// The database password kept inside the program file: the marker and the enciphered block,
// the /I rewrite of the program file, the /J clean-up and the reading at start.
#include "storedpassword.h"

#include "inifile.h"
#include "messages.h"
#include "wholefile.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <link.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps a password in a fixed block of the program's own data, found by the marker in front of it.
// Writing goes from the marker's address in memory to its offset in the file, enciphers the
// password, replaces the program file and starts the new one. Reading at start uses the block
// already loaded with the program and deciphers it with the same key material. Both ways therefore
// depend on the same layout, sizes and key setting.
constexpr unsigned char Marker[4] = {0xB9, 0x79, 0x37, 0x9E};

} // namespace

// Both members are byte arrays, so there is no padding and the block starts exactly 4 bytes after
// the marker. replaceProgram relies on that distance.
struct TarvPasswordImage {
    unsigned char marker[4];
    unsigned char block[StoredPasswordBlockSize];
};

// Initialised data of the program file (the non-zero marker keeps it out of .bss); /I
// rewrites the block in a copy of the file.
extern "C" {
// volatile makes each read take the bytes really loaded from the file. Without it the compiler
// could assume the initial values and miss a block written by /I.
__attribute__((used)) volatile TarvPasswordImage TarvStoredPasswordImage = {
    {Marker[0], Marker[1], Marker[2], Marker[3]}, {0}};
}

namespace {

bool markerHolds() {
    for (int i = 0; i < 4; ++i) {
        if (TarvStoredPasswordImage.marker[i] != Marker[i])
            return false;
    }
    return true;
}

// The position of the marker in the program file: the loaded segment that holds it, and the
// marker's distance into that segment.
struct Lookup {
    quintptr address;
    qint64 offset = -1;
};

// Callback of dl_iterate_phdr. A nonzero return ends the iteration, so only the first object is
// looked at; if no segment fits, offset stays -1.
int findSegment(dl_phdr_info *info, size_t, void *data) {
    auto *look = static_cast<Lookup *>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        const quintptr start = info->dlpi_addr + ph.p_vaddr;
        // The size in the file counts, not the size in memory: the whole image must have bytes in
        // the file to be rewritten there.
        if (ph.p_type == PT_LOAD && look->address >= start &&
            look->address + sizeof(TarvPasswordImage) <= start + ph.p_filesz) {
            // For example, a segment loaded at 0x5000 from file offset 0x4000 puts address 0x5120
            // at file offset 0x4120.
            look->offset = qint64(ph.p_offset + (look->address - start));
            return 1;
        }
    }
    return 1; // the first object is the program itself
}

qint64 markerFileOffset() {
    Lookup look{quintptr(&TarvStoredPasswordImage)};
    dl_iterate_phdr(findSegment, &look);
    return look.offset;
}

int sslError() {
    const unsigned long e = ERR_get_error();
    // Cut to 31 bits so that the code stays positive as an int; -1 reports a failure for which
    // OpenSSL queued no error.
    return e ? int(e & 0x7FFFFFFF) : -1;
}

// Works in place for the caller: dataLength goes in as the input size and comes out as the result
// size. On failure both buffer and dataLength are left as they were.
int runCipher(bool encrypt, const unsigned char *key, int keyLength, unsigned char *buffer,
              int &dataLength, int bufferSize) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // MD5 turns key material of any length into 16 bytes, just the key size AES-128 takes.
    if (!EVP_Digest(key, size_t(keyLength), digest, &digestLength, EVP_md5(), nullptr))
        return sslError();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // The block carries no iv, so both directions must use this same constant one; changing it
    // makes stored blocks unreadable.
    const unsigned char iv[16] = {0};
    if (!ctx || !EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, digest, iv, encrypt))
        return sslError();
    // Padding adds 1 to 16 bytes: 120 bytes become 120 + 16 - 8 = 128, which exactly fills the
    // block.
    if (encrypt && dataLength + 16 - dataLength % 16 > bufferSize)
        return -1;
    // The cipher can put out more than it was given, so the result is built here, with spare room,
    // before it is copied back.
    QByteArray out(dataLength + 32, '\0');
    int n = 0, last = 0;
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    if (!EVP_CipherUpdate(ctx.get(), o, &n, buffer, dataLength) ||
        !EVP_CipherFinal_ex(ctx.get(), o + n, &last))
        return sslError();
    std::memcpy(buffer, o, size_t(n + last));
    dataLength = n + last;
    return 0;
}

QString errorText(const char *what) {
    // Reads errno, so nothing that may change it can come between the failed call and this one.
    return QString::fromLatin1(what) + QString::number(errno);
}

void plainMessage(const QString &text) {
    MessageOrLog(text, QCoreApplication::applicationName(), 0);
}

// The program file with the block written at its marker, made whole beside the program under
// temp (the program's mode and dates kept, flushed to disk) and only then renamed over it: a
// stop at any moment leaves the old program or the new one, never a part of either.
bool replaceProgram(const QString &program, const QString &temp, qint64 offset,
                    const QByteArray &block) {
    QFile in(program);
    struct stat st {};
    if (!in.open(QIODevice::ReadOnly) || ::fstat(in.handle(), &st) != 0) {
        plainMessage(errorText("FileOpen error"));
        return false;
    }
    QByteArray bytes = in.readAll();
    in.close();
    // The file may differ from the image in memory, so the range is checked first and then the
    // marker, before anything is changed.
    if (offset < 0 || offset + 4 + block.size() > bytes.size() ||
        std::memcmp(bytes.constData() + offset, Marker, 4) != 0) {
        plainMessage(QStringLiteral("FileRead error"));
        return false;
    }
    // Replaces as many bytes as it inserts, so everything after the block keeps its position in
    // the file.
    bytes.replace(offset + 4, block.size(), block);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    wholefile::Options keep;
    keep.createMode = 0700;
    // The mask keeps the permission bits together with setuid, setgid and sticky.
    keep.exactMode = int(st.st_mode & 07777);
    keep.times = times;
    const wholefile::Outcome outcome = wholefile::replace(
        QFile::encodeName(program).toStdString(), QFile::encodeName(temp).toStdString(),
        std::string_view(bytes.constData(), size_t(bytes.size())), keep);
    if (outcome)
        return true;
    // errorText takes its number from errno, so the saved error is put back first.
    errno = outcome.error;
    switch (outcome.stage) {
    case wholefile::Stage::Create:
        plainMessage(errorText("CopyFile error"));
        break;
    case wholefile::Stage::Rename:
        plainMessage(errorText("RenameFile error"));
        break;
    default:
        plainMessage(errorText("FileWrite error"));
    }
    return false;
}

// Where /I makes the new program file: beside the program, so that it is renamed over it.
QString tempBesideProgram() {
    // A rename works only within one file system, which the shared directory ensures. /I and /J
    // both take the path from here and so mean the same file.
    return QFileInfo(QCoreApplication::applicationFilePath()).absolutePath() + QLatin1Char('/') +
           StoredPasswordTempName();
}

} // namespace

QByteArray StoredPasswordKeyMaterial() {
    const QString home = qEnvironmentVariable("TARVOLTINE_HOME");
    // The environment variable wins over the program's directory. /I and the later start must see
    // the same value, or they may use different keys.
    const QString dir = home.isEmpty() ? QCoreApplication::applicationDirPath() : home;
    const IniFile ini(dir + QStringLiteral("/tarvolt.ini"));
    const QString hex = ini.value(QStringLiteral("Common"), QStringLiteral("STOREDPWKEY"),
                                  StoredPasswordKeyDefault);
    const QByteArray key = QByteArray::fromHex(hex.toLatin1());
    // Only exactly 8 bytes are accepted; a setting of 14 digits gives 7 bytes and the default is
    // used without a message. After a key change, a block written earlier no longer deciphers to
    // its password.
    return key.size() == 8 ? key : QByteArray::fromHex(StoredPasswordKeyDefault.toLatin1());
}

int DesEncrypt(const unsigned char *key, int keyLength, unsigned char *buffer, int &dataLength,
               int bufferSize) {
    return runCipher(true, key, keyLength, buffer, dataLength, bufferSize);
}

int DesDecrypt(const unsigned char *key, int keyLength, unsigned char *buffer, int &dataLength) {
    return runCipher(false, key, keyLength, buffer, dataLength, dataLength);
}

std::optional<QByteArray> EncipherStoredPassword(const QString &password,
                                                 const QByteArray &keyMaterial) {
    QByteArray buffer(StoredPasswordBlockSize, '\0');
    // A longer password is cut without notice. 59 characters take 118 bytes, and the zero-filled
    // buffer supplies the ending zero in bytes 118 and 119.
    const QString text = password.left(StoredPasswordMaxLength);
    std::memcpy(buffer.data(), text.utf16(), size_t(text.size()) * 2);
    int length = StoredPasswordPlainSize;
    if (DesEncrypt(reinterpret_cast<const unsigned char *>(keyMaterial.constData()),
                   int(keyMaterial.size()), reinterpret_cast<unsigned char *>(buffer.data()),
                   length, StoredPasswordBlockSize) != 0 ||
        length != StoredPasswordBlockSize)
        return std::nullopt;
    return buffer;
}

std::optional<QString> DecipherStoredPassword(const QByteArray &block,
                                              const QByteArray &keyMaterial) {
    QByteArray buffer = block.left(StoredPasswordBlockSize);
    int length = int(buffer.size());
    // Sizes are checked on both sides, 128 bytes in and 120 out, so a damaged block or a wrong key
    // mostly ends here.
    if (length != StoredPasswordBlockSize ||
        DesDecrypt(reinterpret_cast<const unsigned char *>(keyMaterial.constData()),
                   int(keyMaterial.size()), reinterpret_cast<unsigned char *>(buffer.data()),
                   length) != 0 ||
        length != StoredPasswordPlainSize)
        return std::nullopt;
    const auto *chars = reinterpret_cast<const char16_t *>(buffer.constData());
    // Looks for the ending zero within the 60 characters; without one the bytes are not a block
    // that EncipherStoredPassword made.
    for (int i = 0; i < StoredPasswordPlainSize / 2; ++i) {
        if (chars[i] == 0)
            return QString::fromUtf16(chars, i);
    }
    return std::nullopt;
}

QString StoredPasswordTempName() {
    // The name is fixed, so the process started with /J can find the file without being told its
    // name.
    return QStringLiteral("~") + QString::number(quint32(-1), 16).toUpper() +
           QStringLiteral(".tmp");
}

QByteArray StoredPasswordBlock() {
    QByteArray block(StoredPasswordBlockSize, '\0');
    // Copied byte by byte, because memcpy does not take a volatile source.
    for (int i = 0; i < StoredPasswordBlockSize; ++i)
        block[i] = char(TarvStoredPasswordImage.block[i]);
    return block;
}

void SetStoredPasswordBlockInMemory(const QByteArray &block) {
    // A shorter block leaves the remaining bytes as they were. The program file is not touched.
    for (int i = 0; i < StoredPasswordBlockSize && i < block.size(); ++i)
        TarvStoredPasswordImage.block[i] = quint8(block[i]);
}

int SetStoredPassword(const std::function<std::optional<QString>()> &askPassword) {
    // Looked up before the password is asked, so the user is not prompted when the block cannot be
    // written.
    const qint64 offset = markerFileOffset();
    if (offset < 0) {
        plainMessage(QStringLiteral("offset error"));
        return -1;
    }
    const std::optional<QString> password = askPassword();
    if (!password)
        return 0;
    const auto block = EncipherStoredPassword(*password, StoredPasswordKeyMaterial());
    if (!block)
        return -1;
    const QString program = QCoreApplication::applicationFilePath();
    const QString temp = tempBesideProgram();
    // A copy left by an interrupted run is removed first, so that the new one starts from nothing.
    if (QFileInfo::exists(temp) && ::unlink(QFile::encodeName(temp).constData()) != 0) {
        plainMessage(errorText("DeleteFile error"));
        return -1;
    }
    if (!replaceProgram(program, temp, offset, *block))
        return -1;
    // The file already holds the new block here, so a failed start returns -1 although the
    // password was changed. This process still has the old block in memory.
    if (!QProcess::startDetached(program, {QStringLiteral("/J")})) {
        plainMessage(QStringLiteral("spawn error-1"));
        return -1;
    }
    return 1;
}

void RemoveStoredPasswordTemp() {
    QThread::msleep(100);
    // After a completed /I the rename has already used up this name, and there is normally nothing
    // to remove.
    QFile::remove(tempBesideProgram());
}

int LoadStoredPassword(QString &password) {
    // A password given by the caller wins, and the block is not looked at.
    if (!password.isEmpty())
        return 1;
    if (!markerHolds())
        return 0;
    // A block as the program is built, all zero bytes (/I never wrote one), holds no password:
    // neither the settings nor the cipher are read for it.
    const QByteArray block = StoredPasswordBlock();
    if (block.count('\0') == block.size())
        return 0;
    const auto stored = DecipherStoredPassword(block, StoredPasswordKeyMaterial());
    if (!stored)
        return 0;
    // Assigned only on success; each return of 0 leaves the caller's string empty as it came.
    password = *stored;
    return 1;
}
