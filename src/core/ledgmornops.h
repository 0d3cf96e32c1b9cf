// The posting engine's table of operations as the program relies on it: every position it
// calls must be filled before the first call.
#pragma once

struct ILedgmorn;

// Raises AppError "Ошибка 127 при поиске функции '...' в Ledgmorn.dll" for a missing object
// (named after GetILedgmorn) or for the first empty position of its table ("ILedgmorn[n]").
void CheckLedgmornOperations(const ILedgmorn *object);
