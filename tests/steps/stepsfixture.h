// An installation with the demo catalogues on the lane's backend, the data module's shared
// session on it, captured log lines and helpers to make documents and steps.
#pragma once

#include "macrofixture.h"

#include "core/datamodule.h"
#include "db/query.h"
#include "server/server.h"
#include "steps/steps.h"
#include "testdb.h"

#include <QTemporaryDir>
#include <memory>

class StepsTest : public MacroTest {
protected:
    void SetUp() override;
    void TearDown() override;

    QString table(const QString &name) const { return db.schema() + QLatin1Char('.') + name; }
    db::Session &s() { return DM->OSMain; }
    QVariant scalar(const QString &sql);
    qint64 stateId(int code);
    qint64 stepKindId(int code);
    // Documents in the state (by code), priorities 1.. in order; their ids.
    QList<qint64> makeDocuments(int count, int stateCode, const QString &account = {});
    // An NSTEP row; the values by column name (state codes are turned into ids by the caller).
    qint64 makeStep(const QVariantMap &values);
    int countIn(int stateCode);
    int historyRows(qint64 doc);
    qint64 versionOf(qint64 doc);
    int stateCodeOf(qint64 doc);

    testdb::TestDatabase db;
    TDM dm;
    QTemporaryDir home;
};
