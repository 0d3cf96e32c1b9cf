// The IP caller: every IP node this workstation calls, one connection and one exchange each, on
// a pooled session of the caller's own.
#include "tcpclnt.h"

#include "core/core.h"
#include "db/pool.h"
#include "db/query.h"
#include "db/session.h"
#include "documents/documents.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// Calls IP nodes one after another and runs one exchange with each over its own socket. The outer
// CallNodes gathers the settings, the inner one reads the nodes to call through a pooled session,
// and CallNode finds the address, connects and hands the socket to a GateIP on that same session.
// A failed node doesn't stop the round. IpCallerNotes outlives the rounds and remembers the last
// failure told of each node, so an unchanged one is not logged again.
QString trimmedAddress(const QString &text) {
    qsizetype begin = 0, end = text.size();
    while (begin < end && text[begin] <= QChar(u' '))
        ++begin;
    while (end > begin && text[end - 1] <= QChar(u' '))
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

// The first failure of a node meets a fresh empty entry and so counts as news. The lock covers
// both the comparison and the store, so two threads with the same line cannot both be told it is
// new.
bool IpCallerNotes::news(qint32 code, const QString &line) {
    const std::lock_guard lock(mutex_);
    QString &last = told_[code];
    if (last == line)
        return false;
    last = line;
    return true;
}

// Forgetting the line makes the same failure news again once the node has been reached in between.
void IpCallerNotes::reached(qint32 code) {
    const std::lock_guard lock(mutex_);
    told_.erase(code);
}

QString ConnectFailureReason(int error) {
    switch (error) {
    case ECONNREFUSED:
        return QStringLiteral("соединение отклонено (на этом адресе и порту узел не принимает "
                              "соединений)");
    case ETIMEDOUT:
    // A blocking connect that runs out of its SO_SNDTIMEO limit reports EINPROGRESS on Linux, so
    // here it means a timeout.
    case EINPROGRESS:
    case EAGAIN:
        return QStringLiteral("узел не ответил за отведенное время");
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
        return QStringLiteral("узел недоступен по сети");
    case ECONNRESET:
        return QStringLiteral("соединение разорвано узлом");
    default:
        return QStringLiteral("системная ошибка %1").arg(error);
    }
}

// The codes are those getaddrinfo returns, which are numbered apart from errno and cannot go
// through ConnectFailureReason.
QString LookupFailureReason(int code) {
    switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
        return QStringLiteral("адрес не найден");
    case EAI_AGAIN:
        return QStringLiteral("служба имен не ответила, попробуйте позже");
    case EAI_FAIL:
        return QStringLiteral("служба имен отказала в поиске");
    default:
        return QStringLiteral("ошибка поиска адреса %1").arg(code);
    }
}

bool CallNode(const IpCallerConfig &config, const std::shared_ptr<db::Session> &session,
              qint32 code, const QString &addressText, qint64 port) {
    const auto log = [&](const QString &text) { config.Log(text); };
    const auto fail = [&](const QString &text) {
        // Without Notes each failure is logged. With them a text equal to the node's last one is
        // dropped, though the call still answers false.
        if (!config.Notes || config.Notes->news(code, text))
            config.Log(text);
        return false;
    };
    const QString address = trimmedAddress(addressText);
    // A null port is read from the table as 0 and ends here. The range check also makes the
    // narrowing to 16 bits below lossless.
    if (address.isEmpty() || port < 1 || port > 65535)
        return fail(QStringLiteral("В настройках шлюза некорректно указан адрес узла %1 - %2:%3")
                        .arg(code)
                        .arg(address)
                        .arg(port));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(quint16(port));
    const QByteArray host = address.toUtf8();
    if (IsDottedIPv4(host)) {
        ::inet_pton(AF_INET, host.constData(), &target.sin_addr);
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        const int rc = ::getaddrinfo(host.constData(), nullptr, &hints, &found);
        // A lookup that succeeds but brings no entry is reported as an address not found.
        if (rc != 0 || !found)
            return fail(QStringLiteral("Не удалось определить адрес узла %1 (%2): ")
                            .arg(code)
                            .arg(address) +
                        LookupFailureReason(rc != 0 ? rc : EAI_NONAME));
        // The address is copied out before the list is freed. The hints ask for IPv4 only, which
        // makes the cast valid, and the first entry found is the one called.
        target.sin_addr = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        // This failure is local and not the node's, so it bypasses the notes and is logged each
        // time.
        log(QStringLiteral("Ошибка %1 при создании сокета для соединения с узлом %2")
                .arg(errno)
                .arg(code));
        return false;
    }
    // A node that does not answer holds the connect no longer than a read would wait.
    timeval limit{config.Options.ReadTimeoutMs / 1000,
                  (config.Options.ReadTimeoutMs % 1000) * 1000};
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // The send limit set above bounds this call: 2500 ms becomes 2 seconds and 500000
    // microseconds.
    if (::connect(socket, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0) {
        // The error is saved first because close may overwrite errno.
        const int error = errno;
        ::close(socket);
        return fail(QStringLiteral("Не удалось соединиться с узлом %1 (%2:%3): ")
                        .arg(code)
                        .arg(address)
                        .arg(port) +
                    ConnectFailureReason(error));
    }
    log(QStringLiteral("Установлено IP-соединение с узлом %1").arg(code));
    bool ok = false;
    bool closed = false;
    {
        // The block ends the gate's life before the socket is shut down and closed below.
        // ClosedByPeer has to be asked inside it, while the gate still exists.
        GateIP gate(session, nullptr, config.Settings, config.Options, config.Caches);
        gate.SetLogSink(config.Log);
        if (config.Notes)
            gate.SetClosedNews([&](const QString &line) { return config.Notes->news(code, line); });
        gate.SetPeerCode(code);
        gate.SetSocket(socket);
        ok = gate.RunCaller();
        closed = !ok && gate.ClosedByPeer();
    }
    // A node that closed the connection keeps its remembered line, so the same closing is not told
    // again next time. Any other outcome, even a failed exchange, clears it.
    if (config.Notes && !closed)
        config.Notes->reached(code);
    // ENOTCONN only means the connection is already gone, so it is not logged.
    if (::shutdown(socket, SHUT_RDWR) != 0 && errno != ENOTCONN)
        log(QStringLiteral("Ошибка отключения сокета %1").arg(errno));
    if (::close(socket) != 0)
        log(QStringLiteral("Ошибка закрытия сокета %1").arg(errno));
    log(QStringLiteral("Сокет отключен и закрыт"));
    return ok;
}

void CallNodes(const IpCallerConfig &config, int code) {
    std::shared_ptr<db::Session> session = config.Pool->reusedSession();
    if (!session->isOpen())
        config.Pool->openPooled(*session);
    PrepareWorkerSession(*session, config.Options.Context);
    ExchangeSettings settings = config.Settings;
    if (settings.Schema.isEmpty())
        settings.Schema = session->schema();
    QString sql = QStringLiteral("select code, coalesce(address, ''), coalesce(port, 0) from "
                                 "%1.node where coalesce(connecttype, 0) = 1 and "
                                 "coalesce(iscall, 0) != 0")
                      .arg(settings.Schema);
    QStringList arms;
    // Two arms give :A0 and :A1, bound by the same numbering further down. An empty list adds no
    // condition, so nodes of every arm are called.
    for (int i = 0; i < settings.Arms.size(); ++i)
        arms << QStringLiteral(":A%1").arg(i);
    if (!arms.isEmpty())
        sql += QStringLiteral(" and coalesce(armid, 0) in (") + arms.join(u',') + u')';
    // Code 0 stands for all nodes to call; any other value narrows the round to that node.
    if (code != 0)
        sql += QStringLiteral(" and code = :code");
    sql += QStringLiteral(" order by id_node");
    struct Row {
        qint32 code;
        QString address;
        qint64 port;
    };
    // The rows are read to the end and the query is gone before the first call, since the
    // exchanges work on this same session.
    QList<Row> rows;
    {
        db::Query q(*session, sql);
        for (int i = 0; i < settings.Arms.size(); ++i)
            q.bind(QStringLiteral("A%1").arg(i), settings.Arms[i]);
        if (code != 0)
            q.bind(QStringLiteral("code"), code);
        q.execute();
        while (q.next())
            rows.append({q.field(0).toInt(), q.field(1).toString(), q.field(2).toLongLong()});
    }
    IpCallerConfig nodeConfig = config;
    nodeConfig.Settings = settings;
    for (const Row &row : rows)
        CallNode(nodeConfig, session, row.code, row.address, row.port);
    // The session goes back to the pool only after the whole round; an exception on the way skips
    // this.
    config.Pool->keepSession(std::move(session));
}

void CallNodes(int code) {
    // The calls sign and encipher with the exchange's kept key when there is one: nobody's key
    // is asked for then.
    if (!ExchangeKeyReady() && !CheckActiveCryptPlugin())
        return;
    IpCallerConfig config;
    config.Pool = &DM->WorkerPool();
    config.Settings = ExchangeSettings::FromSettings(DM->OSMain.schema());
    config.Options = IpGateOptions::FromSettings();
    config.Log = [](const QString &text) { LogMessage(text); };
    // Being static, the notes are shared by the calls of this function, so a node that stays down
    // is not reported anew each round.
    static const auto notes = std::make_shared<IpCallerNotes>();
    config.Notes = notes;
    CallNodes(config, code);
}
