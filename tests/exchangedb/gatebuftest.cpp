// Acknowledgements and resend requests queued into GBUF, and the deletion of acknowledged rows.
#include "exchange/gatebuf.h"
#include "core/apperror.h"
#include "db/query.h"
#include "exchange/exchange.h"
#include "server/server.h"
#include "testdb.h"

#include <gtest/gtest.h>

namespace {

// One installed schema for the suite; every test starts with no nodes and an empty buffer.
class GateBuffer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server::registerPackages();
        database = new testdb::TestDatabase;
        auto s = database->open();
        server::installSchema(*s);
        s->commit();
    }
    static void TearDownTestSuite() {
        delete database;
        database = nullptr;
    }
    void SetUp() override {
        session = database->open();
        exec("delete from %1.gbuf");
        exec("delete from %1.gseans");
        exec("delete from %1.gsent");
        exec("delete from %1.node");
        addNode(12, 5);
        addNode(13, 6);
        session->commit();
    }

    void exec(const char *sql) {
        db::Query(*session).execute(QString::fromLatin1(sql).arg(session->schema()));
    }
    void addNode(int id, int code) {
        db::Query q(*session,
                    QStringLiteral("insert into %1.node (ID_NODE, CODE) values (:ID, :CODE)")
                        .arg(session->schema()));
        q.bind("ID", id);
        q.bind("CODE", code);
        q.execute();
    }
    void addRow(int nodeId, int io, int seans, int kind = 0, const QString &text = "0row") {
        db::Query q(
            *session,
            QStringLiteral("insert into %1.gbuf (IO, ID_NODE, SEANS, KIND, VARLEN, COUNTREC) "
                           "values (:IO, :NODE, :SEANS, :KIND, :V, 1)")
                .arg(session->schema()));
        q.bind("IO", io);
        q.bind("NODE", nodeId);
        q.bind("SEANS", seans);
        q.bind("KIND", kind);
        q.bind("V", text);
        q.execute();
    }
    // "node/io/seans/kind/varlen/countrec" of every row in key order.
    QStringList rows() {
        db::Query q(*session,
                    QStringLiteral("select ID_NODE, IO, SEANS, KIND, VARLEN, COUNTREC from "
                                   "%1.gbuf order by ID_GBUF")
                        .arg(session->schema()));
        q.execute();
        QStringList out;
        while (q.next()) {
            QStringList fields;
            for (int i = 0; i < 6; ++i)
                fields << q.field(i).toString();
            out << fields.join(u'/');
        }
        return out;
    }

    static testdb::TestDatabase *database;
    std::unique_ptr<db::Session> session;
};

testdb::TestDatabase *GateBuffer::database = nullptr;

} // namespace

TEST(ControlRecord, TenCharacters) {
    EXPECT_EQ(ControlRecordText(false, 7), QStringLiteral("1        7"));
    EXPECT_EQ(ControlRecordText(true, 123), QStringLiteral("2      123"));
}

TEST_F(GateBuffer, QueuesAcknowledgementsAndRequestsForTheNodeWithTheKey) {
    addNode(14, 5); // a second row of node number 5 gets nothing
    QueueRequest(*session, 12, 5, 7, false);
    QueueRequest(*session, 13, 6, 123, true);
    EXPECT_EQ(rows(), QStringList({"12/1/0/1/1        7/1", "13/1/0/2/2      123/1"}));

    db::Query keys(
        *session,
        QStringLiteral("select ID_GBUF from %1.gbuf order by ID_GBUF").arg(session->schema()));
    keys.execute();
    ASSERT_TRUE(keys.next());
    const qint64 first = keys.field(0).toLongLong();
    ASSERT_TRUE(keys.next());
    EXPECT_GT(keys.field(0).toLongLong(), first);

    session->rollback(); // the caller's transaction carries the rows
    EXPECT_TRUE(rows().isEmpty());
}

TEST_F(GateBuffer, AnUnknownNodeIsRefusedAndLeavesNoRow) {
    // The message names the node as the operator knows it: by its number, not its key.
    try {
        QueueRequest(*session, 99, 7, 1, false);
        ADD_FAILURE() << "an unknown node is refused";
    } catch (const AppError &e) {
        EXPECT_EQ(
            e.message(),
            QStringLiteral("Ошибка при сохранении в буфере шлюза запроса сеанса 1 для узла  7"));
    }
    EXPECT_TRUE(rows().isEmpty());
}

TEST_F(GateBuffer, DropsExactlyTheOutgoingRowsOfTheSessionOfTheNode) {
    addRow(12, 1, 5);
    addRow(12, 1, 5);
    addRow(12, 1, 6); // another session
    addRow(12, 2, 5); // received
    addRow(13, 1, 5); // another node
    addRow(12, 1, 0); // still waiting
    DropAcknowledgedSession(*session, 12, 5, 1);
    EXPECT_EQ(rows(), QStringList({"12/1/6/0/0row/1", "12/2/5/0/0row/1", "13/1/5/0/0row/1",
                                   "12/1/0/0/0row/1"}));
    DropAcknowledgedSession(*session, 12, 42, 1); // nothing to delete is no error
    EXPECT_EQ(rows().size(), 4);
}

// A session the node loaded another one under goes again in a new session: its rows wait again,
// its acknowledgements with them, but not its resend requests, which asked for what this node
// lacked when it was made; the node's other sessions and rows stay as they are.
TEST_F(GateBuffer, ASessionGoingAgainLeavesItsResendRequestsBehind) {
    addRow(12, 1, 3);
    addRow(12, 1, 3, 1, ControlRecordText(false, 4));
    addRow(12, 1, 3, 2, ControlRecordText(true, 3));
    addRow(12, 1, 4, 2, ControlRecordText(true, 3)); // another session
    addRow(13, 1, 3, 2, ControlRecordText(true, 3)); // another node
    EXPECT_EQ(ReturnSessionRows(*session, 12, 3), 2);
    EXPECT_EQ(rows(), QStringList({"12/1/0/0/0row/1", "12/1/0/1/1        4/1",
                                   "12/1/4/2/2        3/1", "13/1/3/2/2        3/1"}));
}

// A node put back to a copy asks for a session it acknowledged: what the sessions it lost carried
// goes back among the waiting rows once, acknowledgements aside; asked again after it acknowledged
// a later session, which it holds, nothing more goes; a session the journal never kept is named
// for the administrator.
TEST_F(GateBuffer, WhatANodeLostGoesToItAgainOnce) {
    addRow(12, 1, 1, 0, QStringLiteral("0first"));
    addRow(12, 1, 2, 0, QStringLiteral("0second"));
    addRow(12, 1, 2, 1, ControlRecordText(false, 7)); // an acknowledgement of the node's session
    addRow(12, 1, 3, 0, QStringLiteral("0third"));
    DropAcknowledgedSession(*session, 12, 1, 4);
    DropAcknowledgedSession(*session, 12, 2, 5);
    ExchangeSettings settings;
    settings.OwnNode = 1;
    const QString first = AcknowledgedSessionAdvice(*session, settings, 12, 5, 1, 3);
    EXPECT_TRUE(first.contains(QStringLiteral("счетчик принятых сеансов 2, если он стоит ниже; "
                                              "записей этих сеансов отправлено ему заново: 2")))
        << first.toStdString();
    EXPECT_EQ(rows(),
              QStringList({"12/1/3/0/0third/1", "12/1/0/0/0first/1", "12/1/0/0/0second/1"}));
    // The node loads and acknowledges the session held, then its request comes again.
    DropAcknowledgedSession(*session, 12, 3, 6);
    const QString again = AcknowledgedSessionAdvice(*session, settings, 12, 5, 1, 3);
    EXPECT_TRUE(again.endsWith(QStringLiteral("счетчик принятых сеансов 3, если он стоит ниже; "
                                              "записи этих сеансов отправлены ему заново")))
        << again.toStdString();
    EXPECT_EQ(rows(), QStringList({"12/1/0/0/0first/1", "12/1/0/0/0second/1"}));
    // Nothing of node 13's sessions was kept.
    const QString unknown = AcknowledgedSessionAdvice(*session, settings, 13, 6, 1, 2);
    EXPECT_TRUE(unknown.endsWith(QStringLiteral("а документы этих сеансов запросите заново")))
        << unknown.toStdString();
}

// The journal keeps one record per node and number: a session loaded again under a number takes
// the place of the one loaded before, and the other records stay, each with the sessions it
// acknowledged and its record count.
TEST_F(GateBuffer, TheJournalKeepsTheLastSessionLoadedUnderANumber) {
    RecordLoadedSession(*session, 12, 1, QStringLiteral("AAAAAAAAAAAAAAAA"), {4, 3, 5, 9}, 6,
                        QStringLiteral("0123456789abcdef"));
    RecordLoadedSession(*session, 12, 2, QStringLiteral("BBBBBBBBBBBBBBBB"), {}, 1,
                        QStringLiteral("1123456789abcdef"));
    RecordLoadedSession(*session, 13, 1, QStringLiteral("CCCCCCCCCCCCCCCC"), {7}, 2,
                        QStringLiteral("2123456789abcdef"));
    RecordLoadedSession(*session, 12, 1, QStringLiteral("DDDDDDDDDDDDDDDD"), {3, 4, 5, 9}, 5,
                        QStringLiteral("3123456789abcdef"));
    session->commit();
    const struct {
        int node, seans;
        const char *sums;
        QList<qint32> acknowledged;
        qint32 records;
        const char *recordSums;
    } cases[] = {{12, 1, "DDDDDDDDDDDDDDDD", {3, 4, 5, 9}, 5, "3123456789abcdef"},
                 {12, 2, "BBBBBBBBBBBBBBBB", {}, 1, "1123456789abcdef"},
                 {13, 1, "CCCCCCCCCCCCCCCC", {7}, 2, "2123456789abcdef"},
                 {13, 2, nullptr, {}, 0, nullptr}};
    for (const auto &c : cases) {
        const auto loaded = LoadedSessionOf(*session, c.node, c.seans);
        ASSERT_EQ(loaded.has_value(), c.sums != nullptr) << c.node << '/' << c.seans;
        if (loaded) {
            EXPECT_EQ(loaded->Sums, QLatin1String(c.sums));
            EXPECT_TRUE(loaded->Loaded.isValid());
            EXPECT_EQ(loaded->Acknowledged, c.acknowledged) << c.node << '/' << c.seans;
            EXPECT_EQ(loaded->Records, c.records) << c.node << '/' << c.seans;
            EXPECT_EQ(loaded->RecordSums, QLatin1String(c.recordSums)) << c.node << '/' << c.seans;
        }
    }
    EXPECT_EQ(db::Query(*session)
                  .scalar(QStringLiteral("select count(*) from %1.gseans").arg(session->schema()))
                  .toInt(),
              3);
    // Recorded before the journal kept acknowledgements: nothing is known of them.
    exec("update %1.gseans set ACKS = null, COUNTREC = null, RECSUMS = null where SEANS = 2");
    const auto older = LoadedSessionOf(*session, 12, 2);
    ASSERT_TRUE(older.has_value());
    EXPECT_TRUE(older->Acknowledged.isEmpty());
    EXPECT_EQ(older->Records, -1);
    EXPECT_TRUE(older->RecordSums.isEmpty());
    EXPECT_TRUE(WithdrawnAcknowledgements(*older, {}, 1, QString()).isEmpty());
}

// A node writes a held session again with its acknowledgements from a number on withdrawn (empty
// records in their place): told from another session under the number by its record count, its
// other records and the acknowledgements it keeps.
TEST_F(GateBuffer, ASessionWrittenAgainWithoutWithdrawnAcknowledgementsIsToldFromAnother) {
    const QString same = QStringLiteral("0123456789abcdef"),
                  other = QStringLiteral("f123456789abcdef");
    const LoadedSession loaded{QStringLiteral("AAAAAAAAAAAAAAAA"), {}, {3, 4, 5}, 6, same};
    const struct {
        QList<qint32> acknowledged;
        qint32 records;
        QString recordSums;
        QList<qint32> withdrawn;
    } cases[] = {
        {{3}, 6, same, {4, 5}},   // withdrawn from 4 on
        {{}, 6, same, {3, 4, 5}}, // all withdrawn
        {{3, 4, 5}, 6, same, {}}, // nothing withdrawn: another session
        {{3, 5}, 6, same, {}},    // one kept above one missing
        {{3, 7}, 6, same, {}},    // one the loaded session did not carry
        {{3}, 5, same, {}},       // another record count
        {{}, 1, same, {}},        // a new session of the node
        {{}, 6, other, {}},       // a new session of as many records, carrying no acknowledgement
        {{3}, 6, QString(), {}},  // records not read whole
    };
    for (const auto &c : cases)
        EXPECT_EQ(WithdrawnAcknowledgements(loaded, c.acknowledged, c.records, c.recordSums),
                  c.withdrawn)
            << "case " << &c - cases;
}

// The rows of this node's sessions that a withdrawn acknowledgement deleted come back into the
// buffer under their sessions, once; those the node acknowledged in another session, or sent
// again since, stay in the journal.
TEST_F(GateBuffer, RowsOfSessionsWhoseAcknowledgementsWereWithdrawnComeBack) {
    addRow(12, 1, 4, 0, QStringLiteral("0fourth"));
    addRow(12, 1, 5, 0, QStringLiteral("0fifth"));
    addRow(12, 1, 6, 0, QStringLiteral("0sixth"));
    addRow(13, 1, 5, 0, QStringLiteral("0other"));
    DropAcknowledgedSession(*session, 12, 4, 7);
    DropAcknowledgedSession(*session, 12, 5, 7);
    DropAcknowledgedSession(*session, 12, 6, 8);
    DropAcknowledgedSession(*session, 13, 5, 7);
    EXPECT_EQ(TakeBackAcknowledgements(*session, 12, 7, {5, 6}), 1);
    EXPECT_EQ(rows(), QStringList({"12/1/5/0/0fifth/1"}));
    EXPECT_EQ(TakeBackAcknowledgements(*session, 12, 7, {5, 6}), 0);
    EXPECT_EQ(rows(), QStringList({"12/1/5/0/0fifth/1"}));
    EXPECT_EQ(db::Query(*session)
                  .scalar(QStringLiteral("select count(*) from %1.gsent").arg(session->schema()))
                  .toInt(),
              3);
}
