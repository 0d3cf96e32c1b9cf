// The IP caller: the nodes this workstation calls over TCP, each called in turn.
#pragma once

#include "gateip.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>

// The last failure told of each called node: a node that stays unreachable, or whose host closes
// every call, is told of once, and again when the reason changes or after a call the host did not
// close.
struct IpCallerNotes {
    // Whether the line is news for the node (and keeps it as the node's last).
    bool news(qint32 code, const QString &line);
    void reached(qint32 code);

private:
    std::mutex mutex_;
    std::map<qint32, QString> told_;
};

// Everything a calling pass works with; the program's comes from its settings.
struct IpCallerConfig {
    db::Pool *Pool = nullptr;  // the caller's own session comes from it
    ExchangeSettings Settings; // of the calling installation
    IpGateOptions Options;
    TReceiveCaches *Caches = nullptr;
    std::function<void(const QString &)> Log; // every line of the pass and its exchanges
    // Kept across passes: a node's wrong address, its failure to connect, or its host closing
    // the call, is logged once until it changes; none: every failure is logged.
    std::shared_ptr<IpCallerNotes> Notes;
};

// Why a connect failed, in Russian, from its errno ("соединение отклонено" …).
QString ConnectFailureReason(int error);
// Why a host name gave no address, in Russian, from the look-up's code.
QString LookupFailureReason(int code);

// Calls every IP node marked to be called (0: all, else the one with that code) among the
// workstations of ARMS, in turn, on one pooled session, which the pool keeps open for the next
// pass (PostgreSQL). A failure of the
// node query passes through; each node's own failures are logged.
void CallNodes(const IpCallerConfig &config, int code);
// Connects to the node's address and port and runs the caller's exchange; true when it ended
// normally.
bool CallNode(const IpCallerConfig &config, const std::shared_ptr<db::Session> &session,
              qint32 code, const QString &address, qint64 port);
