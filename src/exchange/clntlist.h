// The IP host's list of connection threads: one thread with its own gate and pooled session per
// accepted socket, up to a capacity; ended threads reaped; a stop waits, then lets go.
#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class GateIP;
namespace db {
class Pool;
class Session;
} // namespace db

class TClienList {
public:
    using LogSink = std::function<void(const QString &)>;
    // A gate for an accepted socket on a session of the pool, open when the pool kept it from an
    // exchange before.
    using GateMaker = std::function<std::shared_ptr<GateIP>(std::shared_ptr<db::Session>)>;
    static constexpr int WaitTimeout = 258;

    TClienList(int capacity, LogSink log, db::Pool *pool, GateMaker makeGate,
               int waitStepMs = 2000);
    // Six waits of the wait step for the running threads; a thread still running then has its
    // socket shut down and its statement cancelled and is let go with its gate and session.
    ~TClienList();
    TClienList(const TClienList &) = delete;
    TClienList &operator=(const TClienList &) = delete;

    // True when a thread now serves the socket. At capacity the oldest connection that has not
    // yet passed its handshake is closed to make room. Refused (capacity, no session, no
    // thread): the socket is the caller's to close.
    bool AddClient(int socket);
    // Removes the threads that have ended; false when one could not be joined.
    bool ReapFinished();
    // The index of an ended thread, WaitTimeout when none ended within the time.
    int WaitAny(int milliseconds);
    int Count() const { return int(items_.size()); }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable ended;
    };
    struct Item {
        quint32 id = 0;
        std::thread thread;
        std::shared_ptr<GateIP> gate;
        std::shared_ptr<std::atomic<bool>> done;
    };

    int capacity_;
    LogSink log_;
    db::Pool *pool_;
    GateMaker makeGate_;
    int waitStepMs_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::vector<Item> items_;
};

// The host side of one accepted connection, in its thread: the exchange, then the node lock
// released, the gate's session closed and the socket shut down and closed.
void IpServerSession(GateIP &gate);
