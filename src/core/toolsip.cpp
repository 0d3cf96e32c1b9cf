// Socket tests of the TCP exchange and the check of a dotted IPv4 address.
#include "toolsip.h"

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>

namespace {

// poll() rather than select(): a descriptor number above FD_SETSIZE must not break the test.
int pollOne(int socket, short events, int milliseconds, short *revents = nullptr) {
    pollfd p{socket, events, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, milliseconds);
    } while (rc < 0 && errno == EINTR);
    if (rc == 1 && (p.revents & POLLNVAL))
        rc = -1; // not an open descriptor: select() fails there too
    if (revents)
        *revents = p.revents;
    return rc;
}

// A decimal part 0..255 made of digits only.
bool isOctet(const QByteArray &part) {
    if (part.isEmpty() || part.size() > 3)
        return false;
    int value = 0;
    for (char c : part) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return value <= 255;
}

} // namespace

bool WaitReadable(int socket, int *error, int seconds) {
    const int rc = pollOne(socket, POLLIN, seconds * 1000);
    if (rc < 0 && error)
        *error = -1;
    return rc == 1;
}

qint64 BytesAvailable(int socket, int *error) {
    int count = 0;
    if (::ioctl(socket, FIONREAD, &count) != 0) {
        if (error)
            *error = errno;
        return -1;
    }
    return count;
}

bool IsWritable(int socket, int &error) {
    if (WaitReadable(socket, &error, 0) && BytesAvailable(socket, &error) == 0)
        error = -1; // readable with nothing to read: the peer has closed
    if (error != 0)
        return false;
    short revents = 0;
    const int rc = pollOne(socket, POLLOUT, 0, &revents);
    if (rc < 0) {
        error = -1;
        return false;
    }
    return rc == 1 && (revents & POLLOUT);
}

bool IsDottedIPv4(const QByteArray &text) {
    QByteArray rest = text;
    for (int i = 0; i < 3; ++i) {
        const qsizetype dot = rest.indexOf('.');
        if (dot < 0 || !isOctet(rest.left(dot)))
            return false;
        rest = rest.mid(dot + 1);
    }
    return isOctet(rest);
}
