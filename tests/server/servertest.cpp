// Installations for the server tests: made on the lane's backend inside a temporary directory.
#include "servertest.h"

#include "core/inifile.h"
#include "db/query.h"

#include <QDir>
#include <stdexcept>

namespace servertest {

Home::Home() {
    if (!home_.isValid())
        throw std::runtime_error("cannot create a temporary directory");
}

server::InstallOptions Home::options(const QString &name) const {
    server::InstallOptions o;
    o.dir = path(name);
    o.adminPassword = QStringLiteral("Пароль-1");
    o.documents = 3;
    // Stops an installation that would prompt although adminPassword is set: the test gets an
    // AppError at once instead of waiting for input.
    o.askPassword = []() -> QString { throw AppError(QStringLiteral("пароль не спрашивать")); };
    if (testdb::postgresLane()) {
        o.database = database_.database();
        o.schema = database_.schema();
    }
    return o;
}

std::unique_ptr<db::Session> Home::open(const QString &dir) const {
    const IniFile ini(QDir(dir).filePath(QStringLiteral("tarvolt.ini")));
    auto s = std::make_unique<db::Session>();
    s->open(ini.value(QStringLiteral("Common"), QStringLiteral("DATABASE"), {}),
            ini.value(QStringLiteral("Common"), QStringLiteral("SHEMA"), {}));
    return s;
}

qint64 count(db::Session &s, const QString &table, const QString &where) {
    db::Query q(s);
    // All three parts are put in by one arg call, so a %1 inside the condition is not replaced in
    // its turn. They enter the SQL as plain text: where "ID=7" ends it in " where ID=7", and an
    // empty where leaves every row counted.
    return q
        .scalar(QStringLiteral("select count(*) from %1.%2%3")
                    .arg(s.schema(), table,
                         where.isEmpty() ? QString() : QStringLiteral(" where ") + where))
        .toLongLong();
}

} // namespace servertest
