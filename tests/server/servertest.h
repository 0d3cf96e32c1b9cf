// Installations for the server tests: made on the lane's backend inside a temporary directory.
#pragma once

#include "core/apperror.h"
#include "server/server.h"
#include "testdb.h"

#include "db/session.h"

#include <QTemporaryDir>
#include <memory>

namespace servertest {

// One installation directory under a temporary home; on the PostgreSQL lane its schema is the
// test database's, on the SQLite lane the database is the default file inside the directory.
class Home {
public:
    Home();
    QString path(const QString &name) const { return home_.filePath(name); }
    // Options for an installation in the subdirectory name of the home.
    server::InstallOptions options(const QString &name = QStringLiteral("inst")) const;
    // A session on the installation whose tarvolt.ini is in dir.
    std::unique_ptr<db::Session> open(const QString &dir) const;
    const testdb::TestDatabase &database() const { return database_; }

private:
    QTemporaryDir home_;
    testdb::TestDatabase database_;
};

// Count of rows of a table of the session's schema (with an optional condition).
qint64 count(db::Session &s, const QString &table, const QString &where = {});

} // namespace servertest
