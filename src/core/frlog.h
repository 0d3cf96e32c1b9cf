// The operation log: the chained day file (.Ptk), its database variant, its verifier, the day's
// directories and the emergency routines.
#pragma once

#include <QByteArray>
#include <QString>
#include <exception>
#include <functional>
#include <signal.h>
#include <utility>

// Writes one message (one line per text line) to the day's operation log. Every failure is
// handled inside: a question in the interactive run, the emergency file when unattended.
void LogMessage(const QString &text);
// printf-formatted LogMessage.
void LogFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));
// LogMessage as an unattended write for this call only: never asks; the emergency file when the
// day's file cannot be opened; exit code -2 when that fails too.
void LogMessageUnattended(const QString &text);
// The file variant alone, unattended, whatever DBLOGS says (reports of a failed database log).
void LogFileUnattended(const QString &text);
// The text with every control character written as \xHH (upper-case hexadecimal), so that no
// text, user or computer name can break a log line or start a forged one.
QString LogEscaped(const QString &text);
// LogMessage of what failed and why; nothing for the database out of reach, which the database
// layer logs itself, once for each outage.
void LogFailure(const QString &what, const std::exception &e);
// LogMessage when FULLTRACE is set.
void LogDetail(const QString &text);

// The day's directory (kind 0) or its "Input" (1), "Output" (2), "Error" (3), ending in '/'.
// False when it could not be made; dir is then left alone for kind 0.
bool DailyDir(int kind, QString &dir);
// The same under another daily directory (an installation's own DAILYDIR, ending in '/').
bool DailyDir(int kind, QString &dir, const QString &base);
// The file the next line of this process goes to, as chosen now.
QString LogFileName();

// True when the file's chain is intact. VerifyFailedLine: the first line whose hash does not
// match (1 = the first line after the header), 0 when every line matched.
bool VerifyLogFile(const QString &fileName);
extern int VerifyFailedLine;

// The chain: (state before, line bytes) -> (line hash, state after).
inline constexpr quint32 ChainInitialState = 0x54415256;
std::pair<quint32, quint32> ChainHash(quint32 state, const QByteArray &line);

// The log window's feed: lines written by the main thread while it is set.
void SetLogWindowSink(std::function<void(const QString &)> sink);
// Hands a written text to the log window (main thread only; other threads are ignored).
void FeedLogWindow(const QString &text);

// One line describing a fatal signal (code, flags, address; for SIGSEGV the access kind and
// the address accessed). ucontext may be null. Does nothing for a null info.
void LogExceptionRecord(const siginfo_t *info, const void *ucontext = nullptr);
// Runs StartDir + EXCEPTBATCH (".bat" added when it has no dot) through /bin/sh, waits for it,
// sets Stopping and closes the main window.
void RunExceptBatchAndExit();

// The database variant of one message: QVT_COMMON.INS_LOG(kind, text) on the shared session.
void DbLog(int kind, const QString &text);
// Ends the process at once with exit code -2.
[[noreturn]] void LogEmergencyExit();
