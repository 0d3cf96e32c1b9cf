// Process-wide state of the application core.
#include "globals.h"

#include <QSysInfo>

// Defines the shared variables with the values they hold before start-up fills them in. The atomic
// flags may be touched from several threads; the plain variables carry no synchronisation of their
// own.
bool HeadlessMode = false;
bool UnattendedRun = false;
std::atomic<bool> ProgramEnding{false};
QString SettingsRoot;
bool TerminalWorkstation = false;
QMutex LogLock;
QString StartDir;
// Computed during static initialisation, before main, so other static objects must not rely on it
// while they are constructed.
QString ComputerName = QSysInfo::machineHostName();

QString CurrentUserId;
bool CurrentUserIsAdmin = false;
QDate OperationalDay;
quint32 BankDay = 0;

std::atomic<bool> Busy{false};
std::atomic<bool> RefreshRequested{false};
std::atomic<bool> ExitRequested{false};
std::atomic<bool> AutoProcessing{false};
std::atomic<bool> Stopping{false};

int HeadlessStateCode = 0;
QString HeadlessMacroFile;
QString HeadlessMacroProc;
QString HeadlessMacroParam;
bool BatchSignIn = false;
QString BatchLogin;
QString BatchPassword;
QString BatchCryptoUser;
QString BatchCryptoPassword;
bool IpHostMode = false;

bool BackgroundAllowed = false;
bool BackgroundPaused = false;
int BackgroundCountdown = 0;
QDateTime LastContextDrop = QDateTime::currentDateTime();
bool StartupComplete = false;
QString WindowsUserName;
