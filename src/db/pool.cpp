// Sessions for worker threads, counted so that no more than the pool's number exist at once.
#include "pool.h"

namespace db {

void Pool::setLogon(const QString &database, const QString &schema, const QString &user,
                    const QString &password) {
    database_ = database;
    schema_ = schema;
    user_ = user;
    password_ = password;
}

bool Pool::hasLogon() const {
    return !database_.isEmpty();
}

void Pool::copyLogon(const Pool &other) {
    setLogon(other.database_, other.schema_, other.user_, other.password_);
}

std::shared_ptr<Session> Pool::newSession() {
    int n = count_.load();
    do {
        if (n >= max_)
            throw DbError(DbError::Generic,
                          QStringLiteral("Пул сессий исчерпан: открыто %1 сессий").arg(n));
    } while (!count_.compare_exchange_weak(n, n + 1));
    return std::shared_ptr<Session>(new Session, [this](Session *s) {
        delete s;
        --count_;
    });
}

void Pool::openPooled(Session &s) const {
    s.open(database_, schema_, user_, password_);
}

int Pool::sessionCount() const {
    return count_.load();
}

} // namespace db
