// Process-wide state of the application core that every subsystem reads.
#pragma once

#include <QDate>
#include <QMutex>
#include <QString>
#include <atomic>

// Command line.
extern bool HeadlessMode;           // /V or /M: no windows, every message becomes a log line
extern QString SettingsRoot;        // /A
extern bool TerminalWorkstation;    // TermZKB.Ini in the start directory
extern QMutex LogLock;              // serialises the operation log

// Session of the user and the day.
extern QString CurrentUserId;
extern bool CurrentUserIsAdmin;
extern QDate OperationalDay;        // null when no day is open
extern quint32 BankDay;             // core-banking day as a packed date

// Flags of the background cycle; shared with worker threads.
extern std::atomic<bool> Busy;
extern std::atomic<bool> RefreshRequested;
extern std::atomic<bool> ExitRequested;
extern std::atomic<bool> AutoProcessing;   // an unattended write is under way
