// Loopback sockets of the IP exchange tests: a relay between a caller and a host that keeps what
// the caller sent and may cut a stream in the middle of its first frame, and the plain writes and
// reads of a scripted peer.
#pragma once

#include <QByteArray>
#include <atomic>
#include <functional>
#include <thread>

namespace seanstest {

// Writes all the bytes to the socket (a failed write fails the test).
void WriteAll(int fd, const QByteArray &bytes);
// Everything the socket receives until the other end shuts it down or is silent for 3 s.
QByteArray ReadAll(int fd);
// A socket connected to the port on loopback; -1 when the connection fails.
int ConnectLoopback(quint16 port);

// A relay on loopback between one caller and the host at the target port: it passes both
// streams and keeps the caller's. With a cut function it cuts the stream of one direction (the
// host's when hostToCaller) in the middle of its first frame: there it calls cut and closes
// both ends.
class Relay {
public:
    explicit Relay(quint16 target, std::function<void()> cut = {}, bool hostToCaller = false);
    ~Relay();
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;
    quint16 Port() const { return port_; }
    bool Cut() const { return done_; }
    // What the caller sent, once the connection has ended.
    QByteArray FromCaller();

private:
    void run();
    void finish();

    quint16 target_;
    std::function<void()> cut_;
    bool hostToCaller_;
    int listen_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stop_{false}, done_{false}, ended_{false};
    QByteArray fromCaller_;
    std::thread thread_;
};

} // namespace seanstest
