// A small installation of reference books on the lane's backend, on the data module's shared
// session: book A (BOOKA) with a reference to itself, two keys to SPRX, a CLOB and columns
// without FIELD rows; book X (SPRX); book C (BOOKC) with two lookups to X that fill each other.
#pragma once

#include "references/references.h"

#include "core/datamodule.h"
#include "core/settings.h"
#include "db/dataset.h"
#include "db/ddl.h"
#include "db/query.h"
#include "saveddirs.h"
#include "server/server.h"
#include "testdb.h"

#include <gtest/gtest.h>
#include <memory>

class SprTest : public ::testing::Test {
protected:
    enum Form { BookA = 1, BookX = 2, BookC = 3, BookS = 4, BookClob = 5, BookNoKey = 6 };

    static void SetUpTestSuite();
    static void TearDownTestSuite() {
        delete database;
        database = nullptr;
    }
    void SetUp() override;
    void TearDown() override;

    // The statement with %1 as the schema name.
    void exec(const QString &sql, const QVariantList &values = {});
    QVariant scalar(const QString &sql);
    QString table(const QString &name) const { return DM->OSMain.schema() + '.' + name; }

    static testdb::TestDatabase *database;
    std::unique_ptr<TDM> dm;
    SavedDirs savedDirs; // the folder settings put back right after TearDown
};
