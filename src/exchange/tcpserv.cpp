// The IP host: StartIpHost and StopIpHost, the listener thread with its client list, the node
// locks made for the IP nodes.
#include "tcpserv.h"
#include "clntlist.h"

#include "core/core.h"
#include "db/contextuser.h"
#include "db/packages.h"
#include "db/pool.h"
#include "db/query.h"
#include "db/session.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// With a nodeCode above 0 only that node is taken; otherwise every node whose connecttype is 1.
// Where the database lacks the procedure nothing is queried or called.
void CreateNodeLocks(db::Session &session, int nodeCode) {
    const QString procedure = QStringLiteral("QVT_GATE.CREATENODELOCK");
    if (!db::Packages::has(procedure))
        return;
    db::Query q(session, QStringLiteral("select code from %1.node where coalesce(connecttype, 0) "
                                        "= 1%2")
                             .arg(session.schema(),
                                  nodeCode > 0 ? QStringLiteral(" and code = :NODE") : QString()));
    if (nodeCode > 0)
        q.bind(QStringLiteral("NODE"), nodeCode);
    q.execute();
    // The codes are gathered first, so no rows are still being read when the same session runs the
    // procedure.
    QList<int> codes;
    while (q.next())
        codes.append(q.field(0).toInt());
    for (int code : codes)
        if (code > 0)
            db::Packages::call(session, procedure, {{QStringLiteral("P_CODE"), code}});
}

QString DescribePeer(const sockaddr *address, unsigned length) {
    char host[1025] = {};
    char service[32] = {};
    // The numeric flags keep getnameinfo from asking a name server, which could hold up the
    // listener between two connections.
    const int rc = ::getnameinfo(address, socklen_t(length), host, sizeof host, service,
                                 sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
    QString description;
    if (rc != 0)
        description = QStringLiteral(" ошибка ") + QString::fromLocal8Bit(gai_strerror(rc)) +
                      QStringLiteral(" при определении IP-адреса ");
    else
        description = QString::fromLatin1(host) + QStringLiteral(" (") + QString::fromLatin1(host) +
                      u':' + QString::fromLatin1(service) + u')';
    return QStringLiteral("Пришел клиент: ") + description;
}

// What the host object and the listener thread both use. Each holds a shared pointer to it, so a
// listener let go by Stop still has its configuration, pipe and mutex after the IpHostThread is
// deleted; the last holder closes the descriptors.
struct IpHostThread::Shared {
    IpHostConfig config;
    int listenFd = -1;
    int wake[2] = {-1, -1}; // a byte written into wake[1] ends the wait for a connection
    // Atomic because the listener reads it without taking the mutex; done, by contrast, is read
    // and written only under the mutex.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::function<void(const QString &)> log;

    ~Shared() {
        for (int fd : {listenFd, wake[0], wake[1]})
            if (fd >= 0)
                ::close(fd);
    }
};

// HostMode is forced on here, whatever the caller's options say.
IpHostThread::IpHostThread(IpHostConfig config) : shared_(std::make_shared<Shared>()) {
    shared_->config = std::move(config);
    shared_->config.Options.HostMode = true;
    if (shared_->config.Log) {
        shared_->log = shared_->config.Log;
    } else {
        // The lines written before and after the listener runs, on the starting thread.
        shared_->log = [](const QString &text) { LogMessage(text); };
    }
}

// After an earlier Stop the thread is joined or detached, hence no longer joinable, and this
// second call returns at once.
IpHostThread::~IpHostThread() {
    Stop();
}

// A failure at any step returns before the thread is started; descriptors opened so far stay in
// Shared, whose destructor closes them.
bool IpHostThread::Start() {
    Shared &s = *shared_;
    s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Non-blocking, so that the write in Stop cannot hang; close-on-exec, so that programs started
    // by this process do not inherit the descriptors.
    if (s.listenFd < 0 || ::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        s.log(QStringLiteral("Ошибка создания серверного сокета!"));
        return false;
    }
    // Lets a restarted host bind its port while connections of the previous run still linger in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(s.config.Port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!s.config.Address.isEmpty())
        ::inet_pton(AF_INET, s.config.Address.toLatin1().constData(), &address.sin_addr);
    // getsockname overwrites address with what was really bound: for Port 0 this is where the port
    // picked by the system becomes known.
    socklen_t length = sizeof address;
    if (::bind(s.listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(s.listenFd, qMax(s.config.MaxThreads, 1)) != 0 ||
        ::getsockname(s.listenFd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        s.log(QStringLiteral("Ошибка присоединения серверного сокета!"));
        return false;
    }
    port_ = ntohs(address.sin_port);
    s.log(QStringLiteral("Создан серверный сокет, порт %1").arg(port_));
    // The thread captures the shared pointer, not this, since it may outlive the host object.
    thread_ = std::thread([shared = shared_] { Listen(shared); });
    return true;
}

namespace {

// The log of the listener thread: the configured one, or with DBLOGS the database through a
// pooled session of the thread's own (each line is committed as it is written), else the common
// log file.
std::function<void(const QString &)> listenerLog(const IpHostConfig &c,
                                                 std::shared_ptr<db::Session> &session,
                                                 std::unique_ptr<TThreadLog> &threadLog) {
    // The function returned below holds bare pointers to what session and threadLog own, so the
    // caller must keep both alive for as long as it logs.
    if (c.Log)
        return c.Log;
    if (c.Options.DbLogs && c.Pool) {
        try {
            session = c.Pool->newSession();
            c.Pool->openPooled(*session);
            PrepareWorkerSession(*session, c.Options.Context);
            threadLog = std::make_unique<TThreadLog>(session.get());
            return [own = session.get(), log = threadLog.get()](const QString &text) {
                db::refreshContextUser(*own); // the line names the user signed on now
                log->Write(text, 0);
            };
        } catch (const std::exception &e) {
            LogMessage(ExceptionText(e));
            // A failed database log does not stop the host: the session is given up and the common
            // log file below is used.
            session.reset();
        }
    }
    threadLog = std::make_unique<TThreadLog>();
    return [log = threadLog.get()](const QString &text) { log->Write(text, 0); };
}

} // namespace

// The body of the listener thread. The log's session and TThreadLog are declared before the client
// list, so they outlive it and can still take its last lines.
void IpHostThread::Listen(const std::shared_ptr<Shared> &shared) {
    Shared &s = *shared;
    const IpHostConfig &c = s.config;
    std::shared_ptr<db::Session> logSession;
    std::unique_ptr<TThreadLog> threadLog;
    const auto log = listenerLog(c, logSession, threadLog);
    auto makeGate = [&c, log](std::shared_ptr<db::Session> session) {
        auto gate =
            std::make_shared<GateIP>(std::move(session), c.Pool, c.Settings, c.Options, c.Caches);
        // Only a configured log is passed on; the listener's own TThreadLog and its session are
        // not shared with the gates.
        if (c.Log)
            gate->SetLogSink(log);
        return gate;
    };
    {
        TClienList clients(c.MaxThreads, log, c.Pool, makeGate, c.WaitStepMs);
        // Finished connections are reaped on each pass, thus after every accepted connection and
        // at least once per AcceptWaitMs when nobody calls. A false result ends the listener just
        // as stop does.
        while (!s.stop && clients.ReapFinished()) {
            pollfd p[2] = {{s.listenFd, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
            const int rc = ::poll(p, 2, c.AcceptWaitMs);
            if (s.stop)
                break;
            // A timeout, a poll error or a wake-up without a connection leads back to the loop's
            // condition.
            if (rc <= 0 || !(p[0].revents & POLLIN))
                continue;
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            const int socket =
                ::accept4(s.listenFd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
            if (socket < 0) {
                log(QStringLiteral("Ошибка %1 при создании клиентского сокета на входящем "
                                   "соединении")
                        .arg(errno));
                continue;
            }
            log(DescribePeer(reinterpret_cast<sockaddr *>(&peer), length));
            // A refused connection is closed at once: nothing is sent on it.
            if (!clients.AddClient(socket))
                ::close(socket);
        }
        ::close(s.listenFd);
        // Marks the descriptor as closed; otherwise ~Shared would close the same number again,
        // which may by then belong to another file.
        s.listenFd = -1;
        log(QStringLiteral("Закрыт серверный сокет"));
    }
    // Reached once the client list has been destroyed with the block above, so done means that the
    // connections are dealt with too. Setting it under the mutex keeps Stop from missing the
    // notification.
    std::lock_guard g(s.mutex);
    s.done = true;
    s.ended.notify_all();
}

void IpHostThread::Stop(int stopWaitMs) {
    if (!thread_.joinable())
        return;
    Shared &s = *shared_;
    s.log(QStringLiteral("Остановка сервера"));
    // The flag goes up before the byte is written, so the listener woken by the byte finds it set.
    s.stop = true;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(s.wake[1], &byte, 1);
    bool ended = false;
    {
        std::unique_lock lk(s.mutex);
        // With the default stopWaitMs this is at most 6 × 10000 ms, one minute; the predicate ends
        // it as soon as done is set.
        for (int i = 0; i < 6 && !ended; ++i)
            ended =
                s.ended.wait_for(lk, std::chrono::milliseconds(stopWaitMs), [&] { return s.done; });
    }
    if (ended) {
        // Little is left to wait for: after done the listener only releases its log.
        thread_.join();
    } else {
        s.log(QStringLiteral("Ошибка 00000102 при ожидании завершения серверного потока "));
        thread_.detach();
    }
    s.log(QStringLiteral("Сервер остановлен"));
}

IpHostThread *StartIpHost(quint16 port) {
    IpHostConfig config;
    config.Port = port;
    config.MaxThreads = MAX_THREADS;
    // One session beyond the client limit, as the listener's log takes one from this pool when
    // DbLogs is set.
    config.Pool = &DM->HostPool(MAX_THREADS + 1);
    config.Settings = ExchangeSettings::FromSettings(DM->OSMain.schema());
    config.Options = IpGateOptions::FromSettings();
    try {
        CreateNodeLocks(DM->OSMain, 0);
    } catch (const std::exception &e) {
        // Failing to make the node locks is logged and the host starts all the same.
        LogMessage(ExceptionText(e));
    }
    auto host = std::make_unique<IpHostThread>(std::move(config));
    if (!host->Start())
        return nullptr;
    // The caller now owns the host and gives it back through StopIpHost.
    return host.release();
}

void StopIpHost(IpHostThread *host) {
    if (!host)
        return;
    host->Stop();
    delete host;
}
