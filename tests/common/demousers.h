// The demo users' own passwords the tests give the installer, and the signing key the installer
// made for a user, as the key permissions name it.
#pragma once

#include "db/query.h"
#include "db/session.h"
#include "server/server.h"

#include <QMap>
#include <QString>

namespace testdb {

inline QString demoPassword(const QString &nick) {
    return nick + QStringLiteral("-пароль");
}

// Every demo user but the administrator, with demoPassword.
inline QMap<QString, QString> demoUserPasswords() {
    QMap<QString, QString> passwords;
    for (const char *nick : {"oper", "kontr", "security"})
        passwords.insert(QLatin1String(nick), demoPassword(QLatin1String(nick)));
    return passwords;
}

// The key id a key permission binds to the user; empty when none does.
inline QString demoKeyId(db::Session &s, const QString &nick) {
    db::Query q(
        s, QStringLiteral("select KEYID from %1.NSIGN where USERNICK = :NICK").arg(s.schema()));
    q.bind(QStringLiteral("NICK"), nick);
    q.execute();
    return q.next() ? q.field(0).toString() : QString();
}

// The key id the installer reports having made for the user.
inline QString demoKeyId(const server::InstallResult &r, const QString &nick) {
    for (const server::DemoAccount &a : r.accounts) {
        if (a.nick == nick)
            return a.keyId;
    }
    return {};
}

} // namespace testdb
