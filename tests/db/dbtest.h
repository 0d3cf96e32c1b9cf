// A fresh database and an open session on it for each test of the layer.
#pragma once

#include "db/db.h"
#include "db/ddl.h"
#include "testdb.h"

#include <gtest/gtest.h>

class DbTest : public ::testing::Test {
protected:
    testdb::TestDatabase tdb;
    std::unique_ptr<db::Session> s = tdb.open();

    bool pg() const { return s->backend() == db::Backend::PostgreSQL; }
    void ddl(const QString &script) { db::applyDdl(*s, script); }
    QVariant scalar(const QString &sql) {
        db::Query q(*s);
        return q.scalar(sql);
    }
};
