// Process-wide state of the application core that every subsystem reads.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QMutex>
#include <QString>
#include <atomic>

// Command line.
extern bool HeadlessMode; // /V or /M: no windows, every message becomes a log line
// Nobody watches the run: /B on the offscreen platform or without a display. Such a run opens
// no box and asks nothing; its messages go to the log and standard error (see Unattended()).
extern bool UnattendedRun;
// The program is ending by its one end (a request, a signal, a failed start, «Выход»): windows
// close without asking, a refused close is refused no more, no loop waits for an answer.
extern std::atomic<bool> ProgramEnding;
extern QString SettingsRoot;     // /A
extern bool TerminalWorkstation; // TermZKB.Ini in the start directory
extern QMutex LogLock;           // serialises the operation log
extern QString StartDir;         // directory the program was started from, ending in '/'
extern QString ComputerName;     // the workstation's name in log lines and the session context

// Session of the user and the day.
extern QString CurrentUserId;
extern bool CurrentUserIsAdmin;
extern QDate OperationalDay; // null when no day is open
extern quint32 BankDay;      // core-banking day as a packed date

// Flags of the background cycle; shared with worker threads.
extern std::atomic<bool> Busy;
extern std::atomic<bool> RefreshRequested;
extern std::atomic<bool> ExitRequested;
extern std::atomic<bool> AutoProcessing; // an unattended write is under way
extern std::atomic<bool> Stopping;       // TForm1.Stopping: the cycle stops at its next test

// Whether nobody can answer a box: the headless run or an unattended one.
inline bool Unattended() {
    return HeadlessMode || UnattendedRun;
}

// Busy for the length of a scope (a command, a dialog); on every way out Busy goes back to what
// it was, so a guard inside another one leaves the outer scope busy.
class BusyGuard {
public:
    BusyGuard() : was_(Busy.exchange(true)) {}
    ~BusyGuard() { Busy = was_; }
    BusyGuard(const BusyGuard &) = delete;
    BusyGuard &operator=(const BusyGuard &) = delete;

private:
    bool was_;
};

// Values of the command line beside HeadlessMode and SettingsRoot.
extern int HeadlessStateCode;       // /V: source state whose steps a headless run executes
extern QString HeadlessMacroFile;   // /M
extern QString HeadlessMacroProc;   // /MF
extern QString HeadlessMacroParam;  // /MP
extern bool BatchSignIn;            // /B: login and crypto sign-in from the command line
extern QString BatchLogin;          // /L
extern QString BatchPassword;       // /P
extern QString BatchCryptoUser;     // /U
extern QString BatchCryptoPassword; // /C
extern bool IpHostMode;             // /S

// The background cycle and the start-up (main thread only).
extern bool BackgroundAllowed; // the user holds right 130 (read at each menu build)
extern bool BackgroundPaused;
extern int BackgroundCountdown;   // seconds to the next cycle
extern QDateTime LastContextDrop; // when all macro contexts were last dropped
extern bool StartupComplete;
extern QString WindowsUserName; // the account running the process
