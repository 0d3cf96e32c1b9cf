// The operation log: the chained day file (.Ptk), its verifier, the day's directories and the
// emergency routines.
#include "frlog.h"

#include "apperror.h"
#include "frlogwin.h"
#include "globals.h"
#include "messages.h"
#include "ownerfiles.h"
#include "settings.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringEncoder>
#include <QThread>

#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

// VerifyLogFile sets it to 1 before the first line, raises it after each match and clears it at
// the end of the file. When the file cannot be opened the function throws earlier, and the value
// of the previous run stays.
int VerifyFailedLine = 0;

namespace {

// The state as eight hexadecimal digits at the start of the file, rewritten in place after each
// line.
constexpr int HeaderSize = 8;

std::function<void(const QString &)> &windowSink() {
    static std::function<void(const QString &)> sink;
    return sink;
}

// Without this codec in Qt the text goes out as Latin-1, which has no Cyrillic letters.
QByteArray toLogCodePage(const QString &text) {
    QStringEncoder enc("windows-1251");
    if (!enc.isValid())
        return text.toLatin1();
    return enc.encode(text);
}

// Fixed width and upper case matter: VerifyLogFile compares the first eight bytes of a line with
// this text byte for byte.
QString hex8(quint32 v) {
    return QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper();
}

// A file descriptor that is closed (and so unlocked) on leaving the scope.
class LogFd {
public:
    explicit LogFd(int fd = -1) : fd_(fd) {}
    // The flock lock belongs to the open file, so closing its only descriptor also lets waiting
    // processes in.
    ~LogFd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The source gets -1, so the descriptor is closed once, by its last holder.
    LogFd(LogFd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    LogFd(const LogFd &) = delete;
    LogFd &operator=(const LogFd &) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// pwrite may take only part of the bytes, so the loop goes on from where it stopped. The position
// is passed with each call, and the descriptor's own offset plays no part.
bool writeAll(int fd, const QByteArray &bytes, off_t at) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.constData() + done, bytes.size() - done, at + done);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

QByteArray headerOf(quint32 state) {
    return hex8(state).toLatin1();
}

// Makes a new (or empty, or shorter than a header) file a chain at its initial state.
bool ensureHeader(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    // Only the size is tested here; what the eight bytes hold is checked by VerifyLogFile.
    if (st.st_size >= HeaderSize)
        return true;
    if (::ftruncate(fd, 0) != 0)
        return false;
    // A fresh file starts with "54415256" and a line break, ten bytes; the first log line follows
    // at offset 10.
    return writeAll(fd, headerOf(ChainInitialState) + "\r\n", 0);
}

// Up to LOGREPCOUNT attempts with randomised pauses. The file is locked for this process's
// line so that other processes writing the same file wait, as a shared Windows file would.
LogFd OpenLogFile(const QString &name) {
    const QByteArray path = QFile::encodeName(name);
    for (int attempt = 0; attempt < LOGREPCOUNT; ++attempt) {
        const bool existed = QFileInfo::exists(name);
        LogFd fd(::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        // A file that neither existed nor could be made is tried again at once; the pause below is
        // for a file that others hold.
        if (!fd.valid() && !existed)
            continue;
        // LOCK_NB turns a lock held elsewhere into a failed attempt instead of an unlimited wait.
        // The header is checked only under the lock, so two processes cannot both start the same
        // new file.
        if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ensureHeader(fd.get()))
            return fd;
        if (attempt + 1 < LOGREPCOUNT) {
            const int delay = LOGREPDELAY > 0 ? LOGREPDELAY : 0;
            const int random = delay > 0 ? QRandomGenerator::global()->bounded(delay) : 0;
            // With LOGREPDELAY 100 the pause is 50 to 149 ms; the random part keeps processes that
            // collided once from meeting again in step.
            QThread::msleep(delay / 2 + random);
        }
    }
    return LogFd();
}

// Characters that are not hexadecimal digits are skipped without an error, so a caller that needs
// a well-formed header has to test it separately, as VerifyLogFile does.
quint32 parseState(const QByteArray &header) {
    quint32 state = 0;
    for (char c : header) {
        const int digit = QByteArray("0123456789abcdef").indexOf(QChar::toLower(c));
        if (digit >= 0)
            state = state << 4 | quint32(digit);
    }
    return state;
}

// The caller must hold the lock from OpenLogFile: reading the state, adding the line and rewriting
// the header form one step, and another writer in between would continue from the same state.
bool AppendChainedLine(int fd, const QByteArray &logLine) {
    char header[HeaderSize];
    if (::pread(fd, header, HeaderSize, 0) != HeaderSize)
        return false;
    // The hash covers the state before and the bare line, without the hash prefix and the line
    // break; VerifyLogFile cuts off the same parts.
    const auto [hash, next] = ChainHash(parseState(QByteArray(header, HeaderSize)), logLine);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    // The line goes to the end first, and the header moves on only when the line was written
    // whole.
    return writeAll(fd, hex8(hash).toLatin1() + ' ' + logLine + "\r\n", st.st_size) &&
           writeAll(fd, headerOf(next), 0);
}

// Names and text pass through LogEscaped, so one call gives one physical line. Process 812 and
// thread 815 show as "812_815"; on the main thread both numbers are equal.
QString formatLogLine(const QString &line) {
    return QString::asprintf("%s %s:%d_%d %s %s",
                             qPrintable(QDateTime::currentDateTime().toString(
                                 QStringLiteral("dd.MM.yyyy hh:mm:ss.zzz"))),
                             LogEscaped(ComputerName).toUtf8().constData(), int(::getpid()),
                             int(::gettid()), LogEscaped(CurrentUserId).toUtf8().constData(),
                             LogEscaped(line).toUtf8().constData());
}

// The directory of log lines written before the settings named one: the installation when it
// can be written, else the user's state directory; never the caller's working directory.
QString earlyLogDir() {
    const QFileInfo program(ProgramDirectory());
    if (program.isDir() && program.isWritable())
        return program.absoluteFilePath() + QLatin1Char('/');
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty())
        state = QDir::homePath() + QStringLiteral("/.local/state");
    state += QStringLiteral("/tarvoltine");
    QDir().mkpath(state);
    return state + QLatin1Char('/');
}

// The day's file in the directory, which a setting may name without its closing separator.
QString dayFileName(const QString &dir) {
    QString name = dir.isEmpty() ? earlyLogDir() : dir;
    if (!name.endsWith(QLatin1Char('/')))
        name += QLatin1Char('/');
    return name + QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) +
           QStringLiteral(".Ptk");
}

bool appendToFile(const QString &name, const QByteArray &bytes) {
    // The lock is held until the return, after both the line and the header are written.
    LogFd fd = OpenLogFile(name);
    return fd.valid() && AppendChainedLine(fd.get(), bytes);
}

// One line under LogLock: written, or the failure text.
std::optional<QString> WriteLogLine(const QString &line, bool unattended) {
    const QByteArray bytes = toLogCodePage(formatLogLine(line));
    const QString name = LogFileName();
    // An attended failure goes back as text for the caller's question. An unattended one tries the
    // day's file in EMGLOGSDIR and ends the process if that fails too, so unattended calls never
    // return a failure text.
    if (!appendToFile(name, bytes)) {
        if (!unattended)
            return QStringLiteral("Не могу открыть файл протокола ") + name + QStringLiteral("!");
        if (!appendToFile(dayFileName(EMGLOGSDIR), bytes))
            LogEmergencyExit();
    }
    // The window gets the bare line, and only after a file has taken it; it adds a time stamp of
    // its own.
    FeedLogWindow(line);
    return std::nullopt;
}

QStringList splitLines(const QString &text) {
    // "\r\n" stands first so that it counts as one break and not two.
    static const QRegularExpression breaks(QStringLiteral("\r\n|\r|\n"));
    QStringList lines = text.split(breaks);
    // One closing break adds no line: "a\r\nb\r\n" gives "a" and "b". An empty text remains one
    // empty line.
    if (lines.size() > 1 && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The file variant. After a failed write and Yes only the lines not yet written are written
// again, so that no line appears twice.
void writeText(const QString &text, bool unattended) {
    const QStringList lines = splitLines(text);
    qsizetype next = 0;
    for (;;) {
        QString failure;
        {
            // The lock ends with this block, before the question is asked, so other threads can go
            // on logging while the dialog stands open.
            QMutexLocker lock(&LogLock);
            for (; next < lines.size(); ++next) {
                if (auto f = WriteLogLine(lines[next], unattended)) {
                    failure = *f;
                    break;
                }
            }
        }
        if (next == lines.size() || unattended)
            return;
        // "next" still points at the line that failed: if the second of three lines fails, Yes
        // goes on with the second and the first is not repeated.
        if (!ConfirmYesNo(failure + QStringLiteral(" Повторить?")))
            return;
    }
}

void logText(const QString &text, bool unattended) {
    // The shared session belongs to the main thread: other threads write the file.
    if (DBLOGS && OnMainThread()) {
        DbLog(0, text);
        return;
    }
    writeText(text, unattended);
}

} // namespace

QString LogEscaped(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // The ranges are the control characters below the space, DEL and 0x80 to 0x9F; a line feed
        // becomes "\x0A".
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0))
            out += QLatin1String("\\x") +
                   QString::number(u, 16).rightJustified(2, QLatin1Char('0')).toUpper();
        else
            out += c;
    }
    return out;
}

// SHA-256 over the four state bytes, highest first, and then the line. Digest bytes 0 to 3 become
// the line's hash and bytes 4 to 7 the next state, so a changed line also upsets the hashes of the
// lines after it. The shifts fix the byte order on every machine; changing it would make existing
// files fail.
std::pair<quint32, quint32> ChainHash(quint32 state, const QByteArray &line) {
    QCryptographicHash h(QCryptographicHash::Sha256);
    const char prefix[4] = {char(state >> 24), char(state >> 16), char(state >> 8), char(state)};
    h.addData(QByteArrayView(prefix, 4));
    h.addData(line);
    const QByteArray d = h.result();
    auto word = [&d](int at) {
        return quint32(quint8(d[at])) << 24 | quint32(quint8(d[at + 1])) << 16 |
               quint32(quint8(d[at + 2])) << 8 | quint32(quint8(d[at + 3]));
    };
    return {word(0), word(4)};
}

void LogMessage(const QString &text) {
    // Nobody can answer a question in the headless run or on another thread.
    logText(text, AutoProcessing || HeadlessMode || !OnMainThread());
}

void LogMessageUnattended(const QString &text) {
    logText(text, true);
}

void LogFileUnattended(const QString &text) {
    writeText(text, true);
}

void LogFormat(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    // Qt reads %s arguments as UTF-8, so callers must pass text in that encoding.
    const QString text = QString::vasprintf(format, ap);
    va_end(ap);
    LogMessage(text);
}

void LogFailure(const QString &what, const std::exception &e) {
    if (const std::optional<QString> line = FailureLine(what, e))
        LogMessage(*line);
}

void LogDetail(const QString &text) {
    if (FULLTRACE)
        LogMessage(text);
}

// An empty function switches the feed off.
void SetLogWindowSink(std::function<void(const QString &)> sink) {
    windowSink() = std::move(sink);
}

void FeedLogWindow(const QString &text) {
    if (windowSink() && OnMainThread())
        windowSink()(text);
    AppendToLogWindow(text);
}

void LogEmergencyExit() {
    // _Exit runs no destructors and no exit handlers, so nothing can log or ask again on the way
    // out. A shell sees the code as 254.
    std::_Exit(-2);
}

bool DailyDir(int kind, QString &dir) {
    return DailyDir(kind, dir, DAILYDIR);
}

bool DailyDir(int kind, QString &dir, const QString &base) {
    // The day is joined directly to the base, which therefore needs its closing '/'. mkdir makes a
    // single level, so the base itself must exist.
    const QString day = base + QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    if (!QFileInfo(day).isDir() && !QDir().mkdir(day, OwnerOnlyDir))
        return false;
    // Entry 0 is never read: any kind outside 1 to 3 gets the day's directory itself.
    static const char *const subdirs[] = {nullptr, "Input", "Output", "Error"};
    if (kind < 1 || kind > 3) {
        dir = day + QLatin1Char('/');
        return true;
    }
    const QString sub = day + QLatin1Char('/') + QLatin1String(subdirs[kind]);
    // The result of mkdir is not used; the last test decides, so a directory that another process
    // has just made counts as success. dir is set in either case.
    if (!QFileInfo(sub).isDir())
        QDir().mkdir(sub, OwnerOnlyDir);
    dir = sub + QLatin1Char('/');
    return QFileInfo(sub).isDir();
}

QString LogFileName() {
    // The name is worked out anew for each line, so the first line after midnight goes to the new
    // day's file. With DAILY set the date stands in the directory instead of the file name.
    if (!DAILY)
        return dayFileName(LOGSDIR);
    QString day;
    if (DailyDir(0, day))
        return day + QStringLiteral("Dazure.Ptk");
    return QStringLiteral("Dazure.Ptk");
}

bool VerifyLogFile(const QString &fileName) {
    if (fileName.isEmpty())
        throw AppError(QStringLiteral("Не задано имя файла протокола"));
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly))
        throw AppError(QStringLiteral("файл протокола не открыт"));
    auto readLine = [&f]() {
        QByteArray line = f.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        return line;
    };
    const QByteArray header = readLine();
    static const QRegularExpression hexHeader(QStringLiteral("^[0-9A-Fa-f]{8}$"));
    const bool headerValid = hexHeader.match(QString::fromLatin1(header)).hasMatch();
    // The walk starts from the fixed initial state, because the header holds the state after the
    // last line and serves only for the final comparison.
    quint32 state = ChainInitialState;
    VerifyFailedLine = 1;
    while (!f.atEnd()) {
        const QByteArray line = readLine();
        // Eight digits and a space precede the text, hence 9. For a shorter line mid() gives an
        // empty array, and the size test below runs before line[8] is read.
        const auto [hash, next] = ChainHash(state, line.mid(9));
        if (line.size() < 9 || line[8] != ' ' || line.left(8) != hex8(hash).toLatin1())
            return false;
        state = next;
        ++VerifyFailedLine;
    }
    VerifyFailedLine = 0;
    // Lines cut off at the end leave all remaining hashes matching, and only this comparison shows
    // it: the result is false with VerifyFailedLine 0. A malformed header or an empty file ends
    // the same way.
    return headerValid && parseState(header) == state;
}

void LogExceptionRecord(const siginfo_t *info, const void *ucontext) {
    if (!info)
        return;
    quintptr address = quintptr(info->si_addr);
    quint32 access = quint32(info->si_code);
#if defined(__x86_64__)
    if (ucontext) {
        const auto *uc = static_cast<const ucontext_t *>(ucontext);
        // The instruction pointer tells where the code was, while si_addr holds the data address
        // of a SIGSEGV; the line shows both.
        address = quintptr(uc->uc_mcontext.gregs[REG_RIP]);
        // Bit 1 of the x86 page-fault error code is set for a write.
        access = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0; // 0 read, 1 write
    }
#endif
    auto addr = [](quintptr a) {
        return QStringLiteral("%1").arg(quint64(a), 16, 16, QLatin1Char('0')).toUpper();
    };
    QString line = QStringLiteral("Exception code : ") + hex8(quint32(info->si_signo)) +
                   QStringLiteral("         Flags : ") + hex8(quint32(info->si_code)) +
                   QStringLiteral("         Nested: ") + addr(0) +
                   QStringLiteral("        Address: ") + addr(address);
    if (info->si_signo == SIGSEGV)
        line += QStringLiteral("         TypeOp: ") + hex8(access) +
                QStringLiteral("    DataAddress: ") + addr(quintptr(info->si_addr));
    LogMessage(line);
}

void RunExceptBatchAndExit() {
    QString name = EXCEPTBATCH;
    if (!name.contains(QLatin1Char('.')))
        name += QStringLiteral(".bat");
    // Set before the wait, so that code testing it already sees the stop while the script runs.
    Stopping = true;
    // StartDir and the name are joined as they are, so StartDir must bring its own closing slash.
    QProcess::execute(QStringLiteral("/bin/sh"), {StartDir + name});
    for (QWidget *w : QApplication::topLevelWidgets()) {
        // Only QMainWindow windows are closed; the log window is a plain QWidget and is passed
        // over.
        if (qobject_cast<QMainWindow *>(w))
            w->close();
    }
    QCoreApplication::processEvents();
}
