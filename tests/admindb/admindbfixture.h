// The shared session of the users-and-rights tests on the lane's database: the schema
// installed, message boxes recorded and answered, the logged-in user cleared afterwards.
#pragma once

#include "core/core.h"
#include "db/query.h"
#include "server/server.h"
#include "testdb.h"

#include <QStringList>
#include <gtest/gtest.h>
#include <memory>

class AdminDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        server::registerPackages();
        dm = std::make_unique<TDM>();
        s().open(database.database(), database.schema());
        server::installSchema(s());
        s().commit();
        SetMessageBoxHook([this](const QString &text, const QString &, int) {
            boxes << text;
            return answer;
        });
    }

    void TearDown() override {
        SetMessageBoxHook({});
        CurrentUserId.clear();
        CurrentUserIsAdmin = false;
        NOFERROWIN = false;
        FRNABS = false;
        dm.reset();
    }

    db::Session &s() { return DM->OSMain; }

    // Runs a statement with %1 standing for the schema.
    void run(const char *sql) {
        db::Query q(s(), QString::fromUtf8(sql).arg(s().schema()));
        q.execute();
    }

    testdb::TestDatabase database;
    std::unique_ptr<TDM> dm;
    QStringList boxes;
    int answer = AnswerYes;
};
