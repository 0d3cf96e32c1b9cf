// The IP host: the listening socket and its thread, which hands every accepted connection to
// the client list, and the stop of both.
#pragma once

#include "gateip.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

struct sockaddr;

// Everything the host works with; FromSettings takes the program's.
struct IpHostConfig {
    quint16 Port = 0;          // 0: a free port of the system's choice
    QString Address;           // empty: every address of the machine
    int MaxThreads = 20;       // MAX_THREADS
    int WaitStepMs = 2000;     // each of the six waits for the connections at a stop
    int AcceptWaitMs = 60000;  // each wait for a connection
    db::Pool *Pool = nullptr;  // sessions of the connections
    ExchangeSettings Settings; // of the installation served
    IpGateOptions Options;     // HostMode is set by the host
    TReceiveCaches *Caches = nullptr;
    std::function<void(const QString &)> Log; // every line; empty: the thread logs
};

// "Пришел клиент: " and the peer's numeric address with its port.
QString DescribePeer(const sockaddr *address, unsigned length);

class IpHostThread {
public:
    explicit IpHostThread(IpHostConfig config);
    ~IpHostThread();
    IpHostThread(const IpHostThread &) = delete;
    IpHostThread &operator=(const IpHostThread &) = delete;

    // Creates, binds and listens, then starts the listener; false (logged) when it cannot.
    bool Start();
    quint16 Port() const { return port_; }
    // Asks the listener to stop and waits for it at most six times the stop wait; a listener
    // that is still running then is let go with what it owns.
    void Stop(int stopWaitMs = 10000);
    bool Running() const { return thread_.joinable(); }

private:
    struct Shared;
    static void Listen(const std::shared_ptr<Shared> &shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    quint16 port_ = 0;
};
