// The MD5 digest as hexadecimal text.
#pragma once

#include <QByteArray>
#include <QString>

// MD5 of the text's bytes (zero bytes included) as 32 lower-case hexadecimal digits.
// Safe to call from any thread.
QString Md5Hex(const QByteArray &text);
