// The Russian texts of the database failures a user meets (the connection lost, the server not
// reached, a cancelled statement, a lock wait, a deadlock, an overloaded server); the server's
// own words go to the log.
#include "libpq.h"
#include "sessionstate.h"

#include <atomic>
#include <mutex>

using db::detail::pq;

namespace db {

namespace {

struct ServerTextLog {
    std::mutex lock;
    std::function<void(const QString &)> log;
};

ServerTextLog &serverTextLog() {
    static ServerTextLog l;
    return l;
}

// The log may itself write through a database that has just failed: a failure met while
// logging one is not logged again.
thread_local bool logging = false;

// An outage of the server fails every statement of every session until it is back: the lost
// connection is logged once, when the first session meets it. The outages told so far are
// counted: a connection made before the last of them that fails after a session reconnected met
// that outage late (it lay idle through it), and is not a new one.
std::atomic<bool> outageTold{false};
std::atomic<quint64> outagesTold{0};
// The outage count when the connection this thread works on now was made; noOutageMark for a
// connection being made, or when no connection is known.
constexpr quint64 noOutageMark = ~quint64(0);
thread_local quint64 workingConnectionMark = noOutageMark;

} // namespace

void setServerTextLog(std::function<void(const QString &)> log) {
    ServerTextLog &l = serverTextLog();
    std::lock_guard g(l.lock);
    l.log = std::move(log);
}

namespace detail {

void logServerText(const QString &text) {
    if (logging)
        return;
    std::function<void(const QString &)> log;
    {
        ServerTextLog &l = serverTextLog();
        std::lock_guard g(l.lock);
        log = l.log;
    }
    if (!log)
        return;
    logging = true;
    try {
        log(text);
    } catch (...) {
    }
    logging = false;
}

DbError serverFailure(int code, const QString &text, const QString &serverText,
                      const QString &sql) {
    const QString own = serverText.trimmed();
    if (code == DbError::ConnectFailed) {
        const quint64 mark = workingConnectionMark;
        const bool lateCasualty = mark != noOutageMark && mark < outagesTold.load();
        if (!lateCasualty && !outageTold.exchange(true)) {
            ++outagesTold;
            logServerText(text);
        }
    }
    return DbError(code, text, sql, own);
}

void serverAnswered() {
    outageTold = false;
}

quint64 outageMark() {
    return outagesTold.load();
}

void workingOnConnection(std::optional<quint64> madeAt) {
    workingConnectionMark = madeAt.value_or(noOutageMark);
}

QString tracedError(const DbError &e) {
    if (e.serverText().isEmpty())
        return e.message();
    return e.message() + QStringLiteral(" (сервер: ") + e.serverText() + u')';
}

DbError noSuchTable(QString name, const QString &serverText, const QString &sql) {
    name = name.toUpper().section(u'.', -1);
    return DbError(DbError::NoSuchTable, QStringLiteral("В базе данных нет таблицы %1").arg(name),
                   sql, serverText.trimmed());
}

QString connectionLostText() {
    return QStringLiteral("Связь с сервером базы данных потеряна: последнее действие не "
                          "выполнено. Повторите его, когда сервер снова будет доступен: "
                          "программа подключится к нему сама; если связь не восстановится, "
                          "сообщите администратору");
}

DbError pgConnectionLost(pg_conn *pg, const QString &sql) {
    return serverFailure(DbError::ConnectFailed, connectionLostText(),
                         pg ? QString::fromUtf8(pq().PQerrorMessage(pg)) : QString(), sql);
}

QString pgConnectFailureText(const QString &server) {
    const auto has = [&server](const char *part) {
        return server.contains(QLatin1String(part), Qt::CaseInsensitive);
    };
    if (has("password authentication failed") || has("no password supplied") ||
        has("authentication failed"))
        return QStringLiteral("сервер не принял имя пользователя или пароль базы данных. "
                              "Проверьте их и повторите вход");
    if (has("too many clients") || has("remaining connection slots"))
        return QStringLiteral("на сервере заняты все подключения. Повторите вход позже; если "
                              "ошибка повторится, сообщите администратору");
    if (has("starting up") || has("shutting down") || has("in recovery mode"))
        return QStringLiteral("сервер базы данных запускается или останавливается. Повторите "
                              "вход через несколько минут");
    if (has("does not exist"))
        return QStringLiteral("на сервере нет такой базы данных или такого пользователя. "
                              "Проверьте адрес базы (DATABASE) и сообщите администратору");
    if (has("could not connect") || has("connection refused") || has("timeout expired") ||
        has("could not translate host name") || has("no route to host") ||
        has("network is unreachable") || has("server closed the connection") ||
        has("connection to server"))
        return QStringLiteral("сервер не отвечает. Проверьте, что сервер базы данных работает "
                              "и доступен по сети, и повторите вход; если ошибка повторится, "
                              "сообщите администратору");
    return QStringLiteral("сервер отказал в подключении. Сообщите администратору");
}

std::optional<DbError> pgServerFailure(const QString &state, const QString &server,
                                       const QString &sql) {
    // Class 08: the connection; 57P01..57P03: the server ended the session or is going down.
    if (state.startsWith(QLatin1String("08")) || state == u"57P01" || state == u"57P02" ||
        state == u"57P03")
        return serverFailure(DbError::ConnectFailed, connectionLostText(), server, sql);
    if (state == u"57014")
        return serverFailure(DbError::Cancelled,
                             server.contains(QLatin1String("statement timeout"))
                                 ? timedOutText()
                                 : QStringLiteral("Запрос к базе данных отменен"),
                             server, sql);
    if (state == u"55P03")
        return serverFailure(
            DbError::Locked,
            server.contains(QLatin1String("lock timeout"))
                ? QStringLiteral("Данные заняты другим пользователем: ожидание блокировки "
                                 "превысило допустимое время")
                : QStringLiteral("Данные заняты другим пользователем: повторите действие позже"),
            server, sql);
    if (state == u"40P01" || state == u"40001")
        return serverFailure(DbError::Locked,
                             QStringLiteral("Действие отменено: другой пользователь в это же "
                                            "время менял те же данные. Повторите действие"),
                             server, sql);
    if (state.startsWith(QLatin1String("53")))
        return serverFailure(DbError::Generic,
                             QStringLiteral("Сервер базы данных перегружен: действие не "
                                            "выполнено. Повторите его позже; если ошибка "
                                            "повторится, сообщите администратору"),
                             server, sql);
    return std::nullopt;
}

} // namespace detail
} // namespace db
