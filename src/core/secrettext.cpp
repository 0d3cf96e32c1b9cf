// Passwords overwritten before they are let go, the environment's included.
#include "secrettext.h"

#include <cstdlib>
#include <cstring>

void WipeSecret(QString &text) {
    // A text shared with another copy is that copy's too: fill() would write into a detached
    // copy of its own and leave the shared characters as they are.
    if (text.isDetached())
        std::memset(static_cast<void *>(text.data()), 0, size_t(text.size()) * sizeof(QChar));
    text = QString();
}

void WipeSecret(QByteArray &text) {
    if (text.isDetached())
        std::memset(text.data(), 0, size_t(text.size()));
    text = QByteArray();
}

QString TakeSecretEnvironmentVariable(const char *name) {
    char *value = std::getenv(name);
    if (!value)
        return {};
    const QString text = QString::fromLocal8Bit(value);
    // The characters stay where the process got them (its first environment block) once the
    // variable is removed, unless they are overwritten.
    std::memset(value, 0, std::strlen(value));
    unsetenv(name);
    return text;
}
