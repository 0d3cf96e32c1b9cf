// Per-test databases: a SQLite file in a temporary directory or a fresh PostgreSQL schema.
#include "testdb.h"

#include "db/query.h"

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <atomic>
#include <stdexcept>

namespace testdb {

namespace {

// Numbers the databases of this process; the process id in the schema name keeps test programs
// running side by side apart.
std::atomic<int> counter{0};

QString serverUri() {
    const QString uri = qEnvironmentVariable("TARV_TEST_PG");
    if (uri.isEmpty())
        throw std::runtime_error("PostgreSQL lane without TARV_TEST_PG: no server to test on");
    return uri;
}

// Runs one statement in a session of its own on PUBLIC, as the test's schema does not exist before
// the create and is gone after the drop.
void onServer(const QString &sql) {
    db::Session admin;
    admin.open(serverUri(), QStringLiteral("PUBLIC"));
    db::Query q(admin);
    q.execute(sql);
    admin.commit();
}

} // namespace

bool postgresLane() {
    return qgetenv("TARV_TEST_BACKEND") == "pg";
}

TestDatabase::TestDatabase() {
    if (postgresLane()) {
        database_ = serverUri();
        // Process 4711, first database, random 0xab3f gives T4711_1_00AB3F: the mask keeps 24
        // bits, which fit the six padded hex digits.
        schema_ =
            QStringLiteral("T%1_%2_%3")
                .arg(QCoreApplication::applicationPid())
                .arg(++counter)
                .arg(QRandomGenerator::global()->generate() & 0xffffff, 6, 16, QLatin1Char('0'))
                .toUpper();
        onServer(QStringLiteral("CREATE SCHEMA ") + schema_.toLower());
        return;
    }
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarv-test-XXXXXX"));
    if (!dir.isValid())
        throw std::runtime_error("cannot create a temporary directory");
    // The folder must outlive this local object; the destructor removes it through tempDir_.
    dir.setAutoRemove(false);
    tempDir_ = dir.path();
    database_ = tempDir_ + QStringLiteral("/tarv.db");
    schema_ = QStringLiteral("TARV");
}

TestDatabase::~TestDatabase() {
    // Only the SQLite lane sets tempDir_, so it tells which kind to remove.
    if (!tempDir_.isEmpty()) {
        QDir(tempDir_).removeRecursively();
        return;
    }
    // An exception leaving a destructor would end the test program, so a failed drop leaves the
    // schema behind.
    try {
        onServer(QStringLiteral("DROP SCHEMA IF EXISTS %1 CASCADE").arg(schema_.toLower()));
    } catch (...) {
    }
}

QString TestDatabase::database() const {
    return database_;
}
QString TestDatabase::schema() const {
    return schema_;
}

std::unique_ptr<db::Session> TestDatabase::open() const {
    auto s = std::make_unique<db::Session>();
    s->open(database_, schema_);
    return s;
}

} // namespace testdb
