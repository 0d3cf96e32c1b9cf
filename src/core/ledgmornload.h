// The posting engine of the core banking system: its library, loaded once and kept for the
// run, and its interface object with the bank day and the user login.
#pragma once

#include <QString>

struct CKavItf;
struct ILedgmorn;

// The engine's interface object; none before the start-up loads it and after its release.
extern ILedgmorn *LedgmornObject;

// Loads libledgmorn.so from the program's directory, takes its object and initialises it with
// the macro-engine binding. Raises AppError with the fixed Russian texts.
void LoadPostingEngine(CKavItf *kav);
bool PostingEngineLoaded();
// The core-banking day as a packed date.
quint32 PostingEngineBankDay();
// Registers the user by number and password; false with the engine's error text.
bool PostingEngineLogin(int user, const QString &password, bool &isAdmin, QString &error);
// Calls the callback once per user of the engine (login and name, the name in code page 866);
// false when the engine is not loaded or answers an error.
bool PostingEngineListUsers(void (*callback)(const char *login, const char *name));
// Releases the object; the library stays loaded until the process ends.
void ReleasePostingEngine();
