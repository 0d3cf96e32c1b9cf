// The settings: one process-wide value per key.
#include "settings.h"

QString KAVCODEPAGE;
bool NOINTERNALRECODING = false;
QString TEMPDIR;
QString MACRODIR;
QString LOGSDIR;
bool FULLTRACE = false;
