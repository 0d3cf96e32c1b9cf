// Loopback sockets of the IP exchange tests: the relay and a scripted peer's writes and reads.
#include "relay.h"

#include "exchange/gateip.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtEndian>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <limits>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace seanstest {

namespace {

// Relays one loopback connection on a thread of its own, keeps what the caller sent, and can cut
// one direction halfway through its first frame. The constructor binds and starts the thread;
// run() takes a single caller, connects to the target and copies bytes both ways, while
// middleOfFirstFrame() works out the cut from the bytes seen so far. The threads share atomic
// flags: stop_ asks for the end, ended_ reports it. The kept bytes have no lock, so they are read
// after the join in finish().
sockaddr_in loopback(quint16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Where the middle of the first frame lies in a stream of tag, handshake and frames; -1 while
// that is not known yet or when no frame comes.
qsizetype middleOfFirstFrame(const QByteArray &seen) {
    const qsizetype handshake = IpOpeningTag.size();
    if (seen.size() < handshake + 86)
        return -1;
    // The last 9 bytes of the handshake give, in decimal, the length of what lies before the first
    // frame: with "100" there the frame starts 186 bytes after the tag. Text that is no number
    // counts as 0.
    const qsizetype frame = handshake + 86 + seen.mid(handshake + 77, 9).trimmed().toInt();
    if (seen.size() < frame + 12)
        return -1;
    const auto le = [&](qsizetype at) { return qFromLittleEndian<qint32>(seen.data() + at); };
    // With -1 in the first field no frame follows. The largest offset is never reached, so run()
    // stops searching and passes the stream uncut.
    if (le(frame) == -1)
        return std::numeric_limits<qsizetype>::max();
    // The 12-byte frame header holds two sizes at 4 and 8: sizes 40 and 60 put the cut 12 + 50
    // bytes past the frame's start.
    return frame + 12 + (le(frame + 4) + le(frame + 8)) / 2;
}

void sendAll(int fd, const char *data, qsizetype size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size_t(size), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        data += n;
        size -= n;
    }
}

} // namespace

void WriteAll(int fd, const QByteArray &bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += n;
    }
}

QByteArray ReadAll(int fd) {
    QByteArray all;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 3 s start anew with each wait, so a slow but steady sender is read to its end.
        if (::poll(&p, 1, 3000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        all.append(buf, n);
    }
    return all;
}

int ConnectLoopback(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

Relay::Relay(quint16 target, std::function<void()> cut, bool hostToCaller)
    : target_(target), cut_(std::move(cut)), hostToCaller_(hostToCaller) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the system pick a free port; getsockname() reads it back for Port().
    sockaddr_in a = loopback(0);
    socklen_t length = sizeof a;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 1), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
    // The thread polls listen_, so it is joined before the socket is closed.
    stop_ = true;
    finish();
    ::close(listen_);
}

void Relay::finish() {
    if (thread_.joinable())
        thread_.join();
}

QByteArray Relay::FromCaller() {
    QElapsedTimer t;
    t.start();
    while (!ended_ && t.elapsed() < 10000)
        QThread::msleep(10);
    stop_ = true;
    finish();
    return fromCaller_;
}

void Relay::run() {
    pollfd p{listen_, POLLIN, 0};
    while (!stop_ && ::poll(&p, 1, 100) == 0) {
    }
    if (stop_) {
        ended_ = true;
        return;
    }
    const int caller = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    const int host = ConnectLoopback(target_);
    if (host < 0)
        stop_ = true;
    const int watched = hostToCaller_ ? host : caller;
    QByteArray seen;
    qsizetype cutAt = -1;
    char buf[4096];
    while (!stop_) {
        pollfd fds[2] = {{caller, POLLIN, 0}, {host, POLLIN, 0}};
        if (::poll(fds, 2, 100) <= 0)
            continue;
        for (const pollfd &f : fds) {
            if (stop_ || !(f.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = ::recv(f.fd, buf, sizeof buf, 0);
            if (n <= 0) {
                stop_ = true;
                break;
            }
            qsizetype pass = n;
            if (f.fd == caller)
                fromCaller_.append(buf, n);
            if (cut_ && f.fd == watched) {
                seen.append(buf, n);
                if (cutAt < 0)
                    cutAt = middleOfFirstFrame(seen);
                // Passes the bytes up to the cut: with cutAt 1000, 900 bytes seen before and 300
                // read now, 100 go on.
                if (cutAt >= 0 && seen.size() >= cutAt)
                    pass = n - (seen.size() - cutAt);
            }
            sendAll(f.fd == caller ? host : caller, buf, pass);
            // The second test catches a read that ends exactly at the cut, where pass equals n.
            if (cut_ && (pass < n || (f.fd == watched && seen.size() == cutAt))) {
                done_ = true; // before the cut: a killed child's waiter looks at once
                cut_();
                stop_ = true;
            }
        }
    }
    ::close(caller);
    if (host >= 0)
        ::close(host);
    ended_ = true;
}

} // namespace seanstest
