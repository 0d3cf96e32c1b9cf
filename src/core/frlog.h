// The operation log.
#pragma once

#include <QString>

// Writes one message (one line per text line) to the day's operation log.
void LogMessage(const QString &text);
