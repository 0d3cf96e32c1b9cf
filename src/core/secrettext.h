// Passwords the program holds only as long as it needs them: their texts overwritten before they
// are let go, so that the memory they leave holds them no more.
#pragma once

#include <QByteArray>
#include <QString>

// Overwrites the text's characters with zeros where this copy alone holds them, and empties it.
void WipeSecret(QString &text);
void WipeSecret(QByteArray &text);
// The value of an environment variable, removed from the environment with its characters
// overwritten where the process keeps them; a null text when it is not set.
QString TakeSecretEnvironmentVariable(const char *name);
