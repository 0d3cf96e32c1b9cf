// The settings: one process-wide value per key, filled by LoadSettings.
#pragma once

#include <QString>

extern QString KAVCODEPAGE;          // "866": texts to the macro engine are recoded
extern bool NOINTERNALRECODING;      // code pages through the full system tables
extern QString TEMPDIR;
extern QString MACRODIR;
extern QString LOGSDIR;
extern bool FULLTRACE;
