// Process-wide state of the application core.
#include "globals.h"

bool HeadlessMode = false;
QString SettingsRoot;
bool TerminalWorkstation = false;
QMutex LogLock;

QString CurrentUserId;
bool CurrentUserIsAdmin = false;
QDate OperationalDay;
quint32 BankDay = 0;

std::atomic<bool> Busy{false};
std::atomic<bool> RefreshRequested{false};
std::atomic<bool> ExitRequested{false};
std::atomic<bool> AutoProcessing{false};
