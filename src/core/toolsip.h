// Socket tests of the TCP exchange and the check of a dotted IPv4 address.
#pragma once

#include <QByteArray>

// True when the socket becomes readable within the given seconds. A failed wait sets *error
// to -1 (when error is given); a time-out gives false and leaves it alone.
bool WaitReadable(int socket, int *error, int seconds);

// The number of bytes waiting to be read, or -1 with *error set to the system's error code.
qint64 BytesAvailable(int socket, int *error);

// True when the socket can be written at once and the peer has not closed it. The caller sets
// error to 0 before the call; a closed peer or a failed test sets it to -1, a failed count to
// the system's code, and any non-zero code answers false.
bool IsWritable(int socket, int &error);

// True for four decimal parts 0 to 255 joined by dots ("10.0.0.1"); an empty part, a fourth
// dot or anything but digits in a part gives false.
bool IsDottedIPv4(const QByteArray &text);
