// A fresh, empty database for one test on the lane's backend: a SQLite file in a temporary
// directory, or a new schema on the PostgreSQL cluster of TARV_TEST_PG (TARV_TEST_BACKEND=pg).
#pragma once

#include "db/session.h"

#include <QString>
#include <memory>

namespace testdb {

// True in the PostgreSQL lane. The lane without a URI fails the test rather than skipping it.
bool postgresLane();

class TestDatabase {
public:
    TestDatabase();           // creates the empty database or schema
    ~TestDatabase();          // drops it
    QString database() const; // as Session::open takes it
    QString schema() const;
    std::unique_ptr<db::Session> open() const; // a new session on it, open

private:
    QString database_, schema_, tempDir_;
};

} // namespace testdb
