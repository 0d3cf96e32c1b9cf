// The database password kept inside the program file: the marker and the enciphered block,
// the /I rewrite of the program file, the /J clean-up and the reading at start. The block
// only hides the password from casual reading of the file: its key stands in tarvolt.ini (or is
// the default below), so anyone holding the program and its settings can read the password.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

inline constexpr int StoredPasswordBlockSize = 128;
inline constexpr int StoredPasswordPlainSize = 120; // UTF-16 text, zero, template bytes
inline constexpr int StoredPasswordMaxLength = 59;

// The 8 bytes of key material: [Common] STOREDPWKEY (16 hexadecimal digits) of tarvolt.ini in
// the installation directory, or its default.
QByteArray StoredPasswordKeyMaterial();
inline const QString StoredPasswordKeyDefault = QStringLiteral("A3175C0E9B42D86F");

// In-place cipher of the block: AES-128-CBC with a key digested from the key material, despite
// the names. It hides the password from casual reading and is no protection against someone
// holding the program and tarvolt.ini. 0 or an OpenSSL error code.
int DesEncrypt(const unsigned char *key, int keyLength, unsigned char *buffer, int &dataLength,
               int bufferSize);
int DesDecrypt(const unsigned char *key, int keyLength, unsigned char *buffer, int &dataLength);

// "~FFFFFFFF.tmp": the name of the new program file /I writes beside the program before it
// takes the program's name.
QString StoredPasswordTempName();

// /I: asks the password (nothing: cancelled), writes a copy of the program file with the new
// block beside it, renames it over the program (a stop at any moment leaves the old program or
// the new one whole) and starts it again with /J. 1 written and restarted (the caller exits with
// 1), 0 cancelled, -1 failed after its message.
int SetStoredPassword(const std::function<std::optional<QString>()> &askPassword);
// /J: waits 100 ms and removes a copy an interrupted /I left beside the program; a failure is
// ignored.
void RemoveStoredPasswordTemp();
// At start: 1 when password holds a password afterwards (given already, or read from the
// block of this program), 0 otherwise.
int LoadStoredPassword(QString &password);

// For tests: the block as it is in this process's memory, and its replacement.
QByteArray StoredPasswordBlock();
void SetStoredPasswordBlockInMemory(const QByteArray &block);
// The block that holds the password under the given key material, as /I writes it.
std::optional<QByteArray> EncipherStoredPassword(const QString &password,
                                                 const QByteArray &keyMaterial);
// The password of a block, nothing when it does not decipher.
std::optional<QString> DecipherStoredPassword(const QByteArray &block,
                                              const QByteArray &keyMaterial);
