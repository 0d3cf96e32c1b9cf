// The IP host's list of connection threads, and the host side of one connection.
#include "clntlist.h"
#include "gateip.h"

#include "core/core.h"
#include "db/pool.h"
#include "db/session.h"

#include <QElapsedTimer>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::atomic<quint32> lastThreadId{0};

// How long a new connection waits for the place of a connection turned away for it.
constexpr int TurnAwayWaitMs = 2000;

QString socketError(int code) {
    return QString::number(code);
}

} // namespace

void IpServerSession(GateIP &gate) {
    gate.RunHost();
    gate.Close();
    const int socket = gate.Socket();
    if (::shutdown(socket, SHUT_RDWR) != 0 && errno != ENOTCONN)
        gate.Log(QStringLiteral("Ошибка отключения сокета ") + socketError(errno));
    if (::close(socket) != 0)
        gate.Log(QStringLiteral("Ошибка закрытия сокета ") + socketError(errno));
    gate.Log(QStringLiteral("Клиентский сокет отключен и закрыт"));
}

TClienList::TClienList(int capacity, LogSink log, db::Pool *pool, GateMaker makeGate,
                       int waitStepMs)
    : capacity_(capacity), log_(std::move(log)), pool_(pool), makeGate_(std::move(makeGate)),
      waitStepMs_(waitStepMs) {
    items_.reserve(size_t(qMax(capacity, 0)));
}

bool TClienList::AddClient(int socket) {
    // A connection that has not yet shown a sound handshake holds no place against a newer one:
    // at capacity the oldest of them is turned away, so that sockets that never finish their
    // handshake cannot keep a node out.
    if (Count() >= capacity_ && ReapFinished() && Count() >= capacity_) {
        for (Item &item : items_) {
            if (*item.done || !item.gate->TurnAway())
                continue;
            log_(QStringLiteral("Поток %1: соединение без хэндшейка закрыто для нового входящего "
                                "соединения")
                     .arg(item.id));
            // The turned-away thread ends as soon as its socket read fails: its place is waited
            // for, however busy the machine, up to TurnAwayWaitMs.
            QElapsedTimer waited;
            waited.start();
            while (Count() >= capacity_ && waited.elapsed() < TurnAwayWaitMs)
                if (WaitAny(TurnAwayWaitMs / 20) != WaitTimeout && !ReapFinished())
                    break;
            break;
        }
    }
    if (Count() >= capacity_) {
        log_(QStringLiteral("Превышено максимальное количество входящих соединений ") +
             QString::number(capacity_));
        return false;
    }
    Item item;
    try {
        item.gate = makeGate_(pool_->reusedSession());
    } catch (const std::exception &e) {
        log_(QStringLiteral("Ошибка ") + ExceptionText(e) +
             QStringLiteral(" при создании клиентского потока "));
        return false;
    }
    item.gate->SetSocket(socket);
    item.id = ++lastThreadId;
    item.done = std::make_shared<std::atomic<bool>>(false);
    try {
        item.thread = std::thread([gate = item.gate, done = item.done, shared = shared_] {
            IpServerSession(*gate);
            std::lock_guard g(shared->mutex);
            *done = true;
            shared->ended.notify_all();
        });
    } catch (const std::system_error &e) {
        log_(QStringLiteral("Ошибка %1 при создании клиентского потока ").arg(e.code().value()));
        return false;
    }
    log_(QStringLiteral("Создан поток %1 клиентского сокета на входящем соединении ").arg(item.id));
    items_.push_back(std::move(item));
    return true;
}

bool TClienList::ReapFinished() {
    for (size_t i = 0; i < items_.size();) {
        Item &item = items_[i];
        if (!*item.done) {
            ++i;
            continue;
        }
        try {
            item.thread.join();
        } catch (const std::system_error &e) {
            log_(QStringLiteral("Ошибка %1 закрытия потока %2").arg(e.code().value()).arg(item.id));
            return false;
        }
        log_(QStringLiteral("Закрыт поток серверного сокета %1").arg(item.id));
        items_.erase(items_.begin() + qsizetype(i));
    }
    return true;
}

int TClienList::WaitAny(int milliseconds) {
    if (items_.empty())
        return WaitTimeout;
    auto endedIndex = [this] {
        for (size_t i = 0; i < items_.size(); ++i)
            if (*items_[i].done)
                return int(i);
        return -1;
    };
    std::unique_lock lk(shared_->mutex);
    int index = -1;
    shared_->ended.wait_for(lk, std::chrono::milliseconds(milliseconds),
                            [&] { return (index = endedIndex()) >= 0; });
    return index >= 0 ? index : WaitTimeout;
}

TClienList::~TClienList() {
    for (int round = 0; round < 6 && !items_.empty(); ++round)
        if (WaitAny(waitStepMs_) != WaitTimeout)
            ReapFinished();
    for (Item &item : items_) {
        if (*item.done) {
            item.thread.join();
            continue;
        }
        // No thread is killed: its socket and statement are broken so that it ends soon, and
        // it keeps its gate and session until then.
        ::shutdown(item.gate->Socket(), SHUT_RDWR);
        if (const auto &session = item.gate->Session())
            session->cancel();
        item.thread.detach();
        log_(QStringLiteral("Принудительно завершен поток %1").arg(item.id));
    }
    items_.clear();
}
