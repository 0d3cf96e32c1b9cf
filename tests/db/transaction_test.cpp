// Oracle-like transactions: no autocommit, statement-level undo, scope objects, sequences.
#include "db/insertbatch.h"
#include "db/unitrule.h"
#include "dbtest.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <functional>
#include <optional>

using db::DbError;
using db::Query;

namespace {

const char *kAccounts = R"(
CREATE TABLE ACC (
    ID NUMBER(10) NOT NULL,
    NAME VARCHAR2(40),
    PRIMARY KEY (ID)
);
CREATE SEQUENCE SEQUENCE_ACC START WITH 100;
)";

int count(db::Session &s) {
    Query q(s);
    return q.scalar("SELECT count(*) FROM ACC").toInt();
}

void insert(db::Session &s, int id) {
    Query q(s, "INSERT INTO ACC (ID, NAME) VALUES (:ID, 'x')");
    q.bind("ID", id);
    q.execute();
}

} // namespace

TEST_F(DbTest, ChangesStayInvisibleToOthersUntilCommit) {
    ddl(kAccounts);
    auto other = tdb.open();
    EXPECT_FALSE(s->inTransaction());
    EXPECT_EQ(count(*s), 0);
    EXPECT_FALSE(s->inTransaction()) << "a plain query must not begin a transaction";
    insert(*s, 1);
    EXPECT_TRUE(s->inTransaction());
    EXPECT_EQ(count(*s), 1);
    EXPECT_EQ(count(*other), 0);
    s->commit();
    EXPECT_FALSE(s->inTransaction());
    EXPECT_EQ(count(*other), 1);
}

TEST_F(DbTest, FailedStatementUndoesOnlyItself) {
    ddl(kAccounts);
    insert(*s, 1);
    try {
        insert(*s, 1);
        FAIL() << "duplicate key accepted";
    } catch (const DbError &e) {
        EXPECT_EQ(e.code(), DbError::UniqueViolation) << e.message().toStdString();
    }
    EXPECT_THROW(Query(*s).execute("SELECT * FROM NO_SUCH_TABLE"), DbError);
    ASSERT_TRUE(s->inTransaction());
    insert(*s, 2);
    s->commit();
    auto other = tdb.open();
    EXPECT_EQ(count(*other), 2);
}

// The statements of a whole unit run without the per-statement guard: on PostgreSQL the rows
// they write belong to the transaction itself. One that fails takes the whole transaction with
// it, and the session goes on only after its rollback; after the unit the guard is back.
TEST_F(DbTest, AStatementFailingInAWholeUnitUndoesTheWholeTransaction) {
    ddl(kAccounts);
    {
        db::WholeUnit unit(*s);
        insert(*s, 1);
        if (pg()) {
            EXPECT_EQ(scalar("SELECT xmin::text::bigint FROM ACC WHERE ID = 1").toLongLong(),
                      scalar("SELECT pg_current_xact_id()::text::bigint").toLongLong());
        }
    }
    EXPECT_THROW(insert(*s, 1), DbError);
    s->commit();
    ASSERT_EQ(count(*s), 1) << "outside the unit a failed statement undoes only itself";

    const struct {
        const char *what;
        std::function<void()> fail;
    } failures[] = {
        {"a refused change", [&] { insert(*s, 1); }},
        {"a failed read", [&] { Query(*s).execute("SELECT * FROM NO_SUCH_TABLE"); }},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.what);
        insert(*s, 2);
        {
            db::WholeUnit unit(*s);
            insert(*s, 3);
            EXPECT_THROW(f.fail(), DbError);
            EXPECT_FALSE(s->inTransaction());
            EXPECT_THROW(insert(*s, 4), DbError);
            EXPECT_THROW(s->commit(), DbError);
        }
        EXPECT_THROW(count(*s), DbError) << "refused until rolled back";
        s->rollback();
        EXPECT_EQ(count(*s), 1);
        insert(*s, 5);
        s->commit();
        EXPECT_EQ(count(*tdb.open()), 2);
        Query(*s).execute("DELETE FROM ACC WHERE ID = 5");
        s->commit();
    }
}

namespace {

// The failures a row of a batch of inserts may meet: a key taken, a required field left empty, a
// text where a number belongs. The batch puts its fourth row's key in place of the row's own.
const struct BatchFailure {
    const char *what;
    QVariant key;
    int code; // 0: the backend's own
} batchFailures[] = {
    {"a key taken", 3, DbError::UniqueViolation},
    {"a required field empty", QVariant(), 0},
    {"a text in a number column", QStringLiteral("12abc"), 0},
};

// What a batch of inserts met: the first error and the row that met it, and the rows written as
// counted after each insert (when asked to count).
struct BatchOutcome {
    std::optional<DbError> error;
    int failedRow = 0;
    qint64 rows = 0;
};

const char *const insertRow = "INSERT INTO ACC (ID, NAME) VALUES (:ID, :NAME)";

// Inserts rows 1 to 6 by the statement of insertRow, the fourth with the failure's key.
BatchOutcome insertBatch(Query &q, const BatchFailure &f, bool countRows) {
    BatchOutcome out;
    for (int id = 1; id <= 6; ++id) {
        q.bind("ID", id == 4 ? f.key : QVariant(id));
        q.bind("NAME", QStringLiteral("row %1").arg(id));
        try {
            q.execute();
            if (countRows)
                out.rows += q.rowsAffected();
        } catch (const DbError &e) {
            if (!out.error) {
                out.error = e;
                out.failedRow = id;
            }
        }
    }
    return out;
}

} // namespace

// Outside a whole unit the failing insert of a batch reaches the caller from its own execute(),
// undoes only its row, and the batch and its transaction go on.
TEST_F(DbTest, AFailingInsertInTheMiddleOfABatchUndoesOnlyItsRow) {
    ddl(kAccounts);
    for (const BatchFailure &f : batchFailures) {
        SCOPED_TRACE(f.what);
        insert(*s, 100);
        Query q(*s, insertRow);
        const BatchOutcome out = insertBatch(q, f, true);
        ASSERT_TRUE(out.error) << "the fourth row was accepted";
        EXPECT_EQ(out.failedRow, 4);
        EXPECT_EQ(out.rows, 5);
        if (f.code) {
            EXPECT_EQ(out.error->code(), f.code) << out.error->message().toStdString();
        }
        ASSERT_TRUE(s->inTransaction());
        s->commit();
        EXPECT_EQ(count(*tdb.open()), 6);
        Query(*s).execute("DELETE FROM ACC");
        s->commit();
    }
}

// Statements sent ahead: a failure among them reaches the caller at the latest from the next call
// that needs an answer, with its own error; it takes the whole transaction with it, rows written
// before the scope too, and the session goes on only after its rollback.
TEST_F(DbTest, AFailureAmongStatementsSentAheadUndoesTheWholeTransaction) {
    ddl(kAccounts);
    insert(*s, 1000);
    s->commit();
    const struct {
        const char *where;
        std::function<void(db::SendAhead &, Query &)> ask;
    } askings[] = {
        {"finish()", [](db::SendAhead &ahead, Query &) { ahead.finish(); }},
        {"a read", [&](db::SendAhead &, Query &) { count(*s); }},
        {"commit()", [&](db::SendAhead &, Query &) { s->commit(); }},
        {"a count of rows", [](db::SendAhead &, Query &q) { q.rowsAffected(); }},
        {"the query set to another statement",
         [](db::SendAhead &, Query &q) {
             q.setSql("INSERT INTO ACC (ID, NAME) VALUES (7, 'x')");
             q.execute();
         }},
        {"the next statement after the scope", {}},
    };
    for (const BatchFailure &f : batchFailures) {
        for (const auto &a : askings) {
            SCOPED_TRACE(std::string(f.what) + ", met at " + a.where);
            insert(*s, 100);
            std::optional<DbError> met;
            try {
                {
                    Query q(*s, insertRow); // outlives the scope: its end reads the answers
                    db::SendAhead ahead(*s);
                    met = insertBatch(q, f, false).error;
                    if (pg()) {
                        EXPECT_FALSE(met) << "sent ahead, the failure is read later";
                    }
                    if (!met && a.ask)
                        a.ask(ahead, q);
                }
                if (!met)
                    insert(*s, 200);
            } catch (const DbError &e) {
                met = e;
            }
            ASSERT_TRUE(met) << "the failure did not reach the caller";
            if (f.code) {
                EXPECT_EQ(met->code(), f.code) << met->message().toStdString();
            }
            EXPECT_FALSE(s->inTransaction());
            EXPECT_THROW(insert(*s, 300), DbError) << "refused until rolled back";
            EXPECT_THROW(s->commit(), DbError);
            s->rollback();
            EXPECT_EQ(count(*s), 1);
            insert(*s, 5);
            s->commit();
            EXPECT_EQ(count(*tdb.open()), 2);
            Query(*s).execute("DELETE FROM ACC WHERE ID = 5");
            s->commit();
        }
    }
}

// A statement sent ahead by a query that is gone before its answer is read (a query made for one
// row) is not waited for at the query's end: its rows land, and its failure still reaches the
// caller from the next call that needs an answer and undoes the whole transaction.
TEST_F(DbTest, StatementsOfQueriesGoneBeforeTheirAnswersAreStillAnswered) {
    ddl(kAccounts);
    insert(*s, 100);
    s->commit();
    const auto sendRows = [&](const QVariant &fourthKey) {
        db::SendAhead ahead(*s);
        for (int id = 1; id <= 6; ++id) {
            Query q(*s, insertRow);
            q.bind("ID", id == 4 ? fourthKey : QVariant(id));
            q.bind("NAME", QStringLiteral("row %1").arg(id));
            q.execute();
        }
        return count(*s);
    };
    EXPECT_EQ(sendRows(4), 7);
    s->rollback();
    for (const BatchFailure &f : batchFailures) {
        SCOPED_TRACE(f.what);
        try {
            sendRows(f.key);
            FAIL() << "the failure did not reach the caller";
        } catch (const DbError &e) {
            if (f.code) {
                EXPECT_EQ(e.code(), f.code) << e.message().toStdString();
            }
        }
        EXPECT_FALSE(s->inTransaction());
        EXPECT_THROW(insert(*s, 300), DbError) << "refused until rolled back";
        s->rollback();
        EXPECT_EQ(count(*s), 1);
    }
}

// Without a failure the statements sent ahead keep their order, each one's count of rows is
// there once asked for, reads between them see them, and a statement that returns rows still
// returns them.
TEST_F(DbTest, StatementsSentAheadKeepTheirOrderAndCounts) {
    ddl(kAccounts);
    {
        db::SendAhead ahead(*s);
        Query ins(*s, "INSERT INTO ACC (ID, NAME) VALUES (:ID, :NAME)");
        for (int id = 1; id <= 2500; ++id) {
            ins.bind("ID", id);
            ins.bind("NAME", QStringLiteral("row %1").arg(id));
            ins.execute();
        }
        EXPECT_EQ(ins.rowsAffected(), 1);
        Query up(*s, "UPDATE ACC SET NAME = 'changed' WHERE ID <= :N");
        up.bind("N", 10);
        up.execute();
        Query(*s).execute("DELETE FROM ACC WHERE ID > 2000");
        EXPECT_EQ(up.rowsAffected(), 10);
        EXPECT_EQ(count(*s), 2000);
        for (int id : {2001, 2002}) {
            ins.bind("ID", id);
            ins.bind("NAME", QString());
            ins.execute();
        }
        Query back(*s, "INSERT INTO ACC (ID, NAME) VALUES (:ID, 'back') RETURNING ID");
        back.bind("ID", 5000);
        back.execute();
        ASSERT_TRUE(back.next());
        EXPECT_EQ(back.field(0).toInt(), 5000);
        ahead.finish();
        s->commit();
    }
    auto other = tdb.open();
    EXPECT_EQ(count(*other), 2003);
    Query q(*other);
    EXPECT_EQ(q.scalar("SELECT count(*) FROM ACC WHERE NAME = 'changed'").toInt(), 10);
    EXPECT_EQ(q.scalar("SELECT count(*) FROM ACC WHERE NAME IS NULL").toInt(), 2);
    EXPECT_EQ(q.scalar("SELECT NAME FROM ACC WHERE ID = 1999").toString(), "row 1999");
}

// A refused change reaches the user as a Russian sentence naming the field or the table that
// blocks, never as the backend's own text, and carries the names a screen tells it by: the empty
// column, or the key whose value names no record and the table without it (SQLite names no key:
// of a table with two, the one the row breaks is found).
TEST_F(DbTest, RefusedChangesNameTheFieldOrTheBlockingTable) {
    ddl(kAccounts);
    ddl(R"(
CREATE TABLE KIND (
    ID NUMBER(10) NOT NULL,
    PRIMARY KEY (ID)
);
CREATE TABLE MOVE (
    ID NUMBER(10) NOT NULL,
    ID_ACC NUMBER(10) NOT NULL,
    ID_KIND NUMBER(10),
    PRIMARY KEY (ID),
    FOREIGN KEY (ID_ACC) REFERENCES ACC(ID),
    FOREIGN KEY (ID_KIND) REFERENCES KIND(ID)
);
)");
    insert(*s, 1);
    Query(*s).execute("INSERT INTO KIND (ID) VALUES (7)");
    Query(*s).execute("INSERT INTO MOVE (ID, ID_ACC, ID_KIND) VALUES (1, 1, 7)");
    s->commit();
    const struct {
        const char *sql;
        QStringList said;
        int code;
        const char *names; // table, columns and the table without the record, as refused
    } cases[] = {
        {"INSERT INTO MOVE (ID) VALUES (2)",
         {"Не заполнено обязательное поле ID_ACC таблицы MOVE"},
         DbError::NotNull,
         "MOVE ID_ACC "},
        {"DELETE FROM ACC WHERE ID = 1",
         {"Запись", "таблицы ACC", "нельзя удалить", "MOVE"},
         DbError::ForeignKey,
         "  "},
        {"INSERT INTO MOVE (ID, ID_ACC) VALUES (3, 77)",
         {"таблицы MOVE", "ID_ACC", "ACC"},
         DbError::ForeignKey,
         "MOVE ID_ACC ACC"},
        {"INSERT INTO MOVE (ID, ID_ACC, ID_KIND) VALUES (3, 1, 8)",
         {"таблицы MOVE", "ID_KIND"},
         DbError::ForeignKey,
         "MOVE ID_KIND KIND"},
        {"UPDATE MOVE SET ID_KIND = 9 WHERE ID = 1",
         {"таблицы MOVE", "ID_KIND"},
         DbError::ForeignKey,
         "MOVE ID_KIND KIND"},
        {"INSERT INTO MOVE (ID, ID_ACC) VALUES (1, 1)",
         {"В таблице MOVE уже есть запись с таким значением поля ID"},
         DbError::UniqueViolation,
         "  "},
    };
    // Inside a transaction, after work of its own: a refusal undoes only its statement.
    Query(*s).execute("INSERT INTO KIND (ID) VALUES (10)");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        try {
            Query(*s).execute(QString::fromUtf8(c.sql));
            ADD_FAILURE() << "accepted";
        } catch (const DbError &e) {
            for (const QString &part : c.said)
                EXPECT_TRUE(e.message().contains(part)) << e.message().toStdString();
            EXPECT_FALSE(e.message().contains(QStringLiteral("constraint")))
                << e.message().toStdString();
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.table() + u' ' + e.columns().join(u',') + u' ' + e.parentTable(),
                      QString::fromUtf8(c.names));
        }
    }
    s->commit();
    EXPECT_EQ(scalar("SELECT count(*) FROM MOVE").toInt(), 1);
    EXPECT_EQ(scalar("SELECT ID_KIND FROM MOVE").toInt(), 7);
    EXPECT_EQ(scalar("SELECT count(*) FROM KIND").toInt(), 2);
    // PostgreSQL refuses a number wider than its column (SQLite keeps it: the program checks
    // before it writes).
    if (pg()) {
        try {
            Query(*s).execute("INSERT INTO MOVE (ID, ID_ACC) VALUES (12345678901, 1)");
            ADD_FAILURE() << "accepted";
        } catch (const DbError &e) {
            EXPECT_EQ(e.message(),
                      QStringLiteral("Число не помещается в поле: до запятой в поле помещается "
                                     "не более 10 знаков"));
        }
    }
}

TEST_F(DbTest, RollbackAndScopeUndoEverything) {
    ddl(kAccounts);
    insert(*s, 1);
    s->rollback();
    EXPECT_EQ(count(*s), 0);
    {
        db::Transaction tx(*s);
        insert(*s, 2);
    }
    EXPECT_EQ(count(*s), 0);
    {
        db::Transaction tx(*s);
        insert(*s, 3);
        tx.commit();
    }
    EXPECT_EQ(count(*tdb.open()), 1);
}

namespace {

// Whether another session can write at once (SQLite: nobody holds the write lock) and, on
// PostgreSQL, whether the server sees the session idle inside a transaction.
struct Leftover {
    bool othersWait = false;
    bool idleInTransaction = false;
};
Leftover leftoverOf(testdb::TestDatabase &tdb, db::Session &s) {
    Leftover out;
    auto other = tdb.open();
    other->setLockTimeout(1);
    try {
        Query q(*other, "INSERT INTO ACC (ID, NAME) VALUES (999, 'other')");
        q.execute();
        other->rollback();
    } catch (const DbError &) {
        out.othersWait = true;
        other->rollback();
    }
    if (s.backend() == db::Backend::PostgreSQL) {
        Query q(*other);
        out.idleInTransaction =
            q.scalar(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE pid = %1 AND "
                                    "state LIKE 'idle in transaction%'")
                         .arg(s.backendProcessId()))
                .toInt() > 0;
    }
    return out;
}

} // namespace

// A unit of work ends what it began on every way out: a refusal thrown from inside or an early
// return outside a transaction leaves none open, nobody waits for it; inside a transaction it
// goes back to its savepoint only, and the work around it stays; nested units keep or undo only
// their own part; a unit whose transaction work inside ended already touches nothing.
TEST_F(DbTest, AUnitOfWorkEndsWhatItBeganOnEveryWayOut) {
    ddl(kAccounts);
    // forCaller: a unit that leaves its work to its caller, going back the same ways.
    const auto refused = [&](const std::function<void()> &inside, bool forCaller = false) {
        try {
            std::optional<db::Transaction> unit;
            if (forCaller)
                unit.emplace(*s, db::Transaction::CallerEnds{});
            else
                unit.emplace(*s);
            inside();
            throw std::runtime_error("refused");
        } catch (const std::runtime_error &) {
        }
    };
    const auto earlyReturn = [&](int id) {
        db::Transaction unit(*s);
        insert(*s, id);
        if (id > 0)
            return;
        unit.commit();
    };
    // The right the unit is begun for refused as it begins (at) or as it commits.
    const auto refusedRight = [&](bool atBegin) {
        static bool refuseNow = false;
        static QObject window;
        const db::ActingCheck outer = db::setActingCheck([](const QObject *) {
            if (refuseNow)
                throw std::runtime_error("right refused");
        });
        const db::ActingFor acting(&window);
        refuseNow = atBegin;
        try {
            db::Transaction unit(*s, db::Transaction::CallerEnds{});
            insert(*s, 1);
            refuseNow = true;
            unit.commit();
        } catch (const std::runtime_error &) {
        }
        refuseNow = false;
        db::setActingCheck(outer);
    };
    const auto rows = [&] {
        Query q(*s, "SELECT ID FROM ACC ORDER BY ID");
        q.execute();
        QList<int> ids;
        while (q.next())
            ids << q.field(0).toInt();
        return ids;
    };
    const struct {
        const char *what;
        std::function<void()> work;
        QList<int> rows;    // in the session after the work
        bool inTransaction; // the session after the work
    } cases[] = {
        {"refused", [&] { refused([&] { insert(*s, 1); }); }, {}, false},
        {"refused before writing", [&] { refused([] {}); }, {}, false},
        {"returned early", [&] { earlyReturn(1); }, {}, false},
        {"undone by rollback()",
         [&] {
             db::Transaction unit(*s);
             insert(*s, 1);
             unit.rollback();
             EXPECT_FALSE(s->inTransaction());
         },
         {},
         false},
        {"a failed statement inside",
         [&] {
             refused([&] {
                 insert(*s, 1);
                 EXPECT_THROW(insert(*s, 1), DbError);
             });
         },
         {},
         false},
        {"refused inside pending work",
         [&] {
             insert(*s, 1);
             refused([&] { insert(*s, 2); });
         },
         {1},
         true},
        {"kept inside pending work",
         [&] {
             insert(*s, 1);
             db::Transaction unit(*s);
             EXPECT_FALSE(unit.began());
             insert(*s, 2);
             unit.commit();
         },
         {1, 2},
         true},
        {"nested: inner refused, outer kept",
         [&] {
             db::Transaction outer(*s);
             insert(*s, 1);
             refused([&] { insert(*s, 2); });
             {
                 db::Transaction inner(*s);
                 insert(*s, 3);
                 inner.commit();
             }
             outer.commit();
         },
         {1, 3},
         false},
        {"nested: inner kept, outer refused",
         [&] {
             refused([&] {
                 insert(*s, 1);
                 db::Transaction inner(*s);
                 insert(*s, 2);
                 inner.commit();
             });
         },
         {},
         false},
        {"nested: work inside committed",
         [&] {
             refused([&] {
                 insert(*s, 1);
                 refused([&] {
                     insert(*s, 2);
                     s->commit();
                 });
             });
         },
         {1, 2},
         false},
        {"a caller's unit refused, no transaction open before it",
         [&] { refused([&] { insert(*s, 1); }, true); },
         {},
         false},
        {"a caller's unit refused before writing", [&] { refused([] {}, true); }, {}, false},
        {"a caller's unit refused inside pending work",
         [&] {
             insert(*s, 1);
             refused([&] { insert(*s, 2); }, true);
         },
         {1},
         true},
        {"a caller's unit whose right is refused as it begins",
         [&] { refusedRight(true); },
         {},
         false},
        {"a caller's unit whose right is refused as it commits",
         [&] { refusedRight(false); },
         {},
         false},
        {"nested: a whole unit inside failed",
         [&] {
             refused([&] {
                 insert(*s, 1);
                 refused([&] {
                     db::WholeUnit whole(*s);
                     insert(*s, 2);
                     EXPECT_THROW(insert(*s, 2), DbError);
                 });
             });
         },
         {},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.work();
        EXPECT_EQ(s->inTransaction(), c.inTransaction);
        EXPECT_EQ(rows(), c.rows);
        const Leftover left = leftoverOf(tdb, *s);
        EXPECT_EQ(left.othersWait, c.inTransaction && !pg());
        EXPECT_EQ(left.idleInTransaction, c.inTransaction && pg());
        s->rollback();
        Query(*s).execute("DELETE FROM ACC");
        s->commit();
    }
}

// On a session that requires units (the workstation's shared one) a write outside any unit is
// refused in every test program; a transaction that no unit will end (one a run or step left open,
// one a unit left to a caller without a unit) is rolled back and told to the log once control
// returns to the user; another program then writes at once and nothing of that work is stored.
// What a unit still holds, and work its owner ended, is left alone.
TEST_F(DbTest, NoTransactionNobodyEndsOutlivesTheReturnToTheUser) {
    ddl(kAccounts);
    QStringList logged;
    db::setServerTextLog([&](const QString &text) { logged << text; });
    db::requireUnits(*s, true);
    auto other = tdb.open();
    other->setLockTimeout(1);
    const auto otherWrites = [&] {
        try {
            db::Transaction tr(*other);
            Query(*other, "UPDATE ACC SET NAME = NAME").execute();
            tr.commit();
            return true;
        } catch (const DbError &) {
            return false;
        }
    };
    try {
        insert(*s, 1);
        ADD_FAILURE() << "a write outside any unit ran";
    } catch (const DbError &e) {
        EXPECT_EQ(e.code(), DbError::Refused) << e.message().toStdString();
    }
    EXPECT_FALSE(s->inTransaction()) << "a refused write began a transaction";
    const struct {
        const char *what;
        std::function<void()> work;
        bool endedLater;   // endLeftOver() finds the transaction and rolls it back
        const char *line;  // what it tells the log
        QList<int> stored; // ids stored once control is back with the user
    } cases[] = {
        {"a run that leaves its write open",
         [&] {
             const db::RunUnit run(*s);
             insert(*s, 2);
         },
         true,
         "Работа макроса или шага, не завершенная ими, отменена",
         {}},
        {"a run that commits, then writes again and leaves that open",
         [&] {
             const db::RunUnit run(*s);
             insert(*s, 3);
             s->commit();
             insert(*s, 4);
         },
         true,
         "Работа макроса или шага, не завершенная ими, отменена",
         {3}},
        {"a run that ends its own work",
         [&] {
             const db::RunUnit run(*s);
             insert(*s, 5);
             s->rollback();
         },
         false,
         "",
         {3}},
        {"a unit that leaves its work to a caller without a unit",
         [&] {
             db::Transaction unit(*s, db::Transaction::CallerEnds{});
             insert(*s, 6);
             unit.commit();
         },
         true,
         "Работа, оставленная вызывающему вне единицы работы, отменена",
         {3}},
        {"a run inside a unit, which commits it",
         [&] {
             db::Transaction unit(*s);
             {
                 const db::RunUnit run(*s);
                 insert(*s, 7);
             }
             EXPECT_FALSE(db::endLeftOver(*s)) << "the unit around still holds the work";
             EXPECT_TRUE(s->inTransaction());
             unit.commit();
         },
         false,
         "",
         {3, 7}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        logged.clear();
        c.work();
        EXPECT_EQ(db::endLeftOver(*s), c.endedLater);
        EXPECT_FALSE(s->inTransaction());
        EXPECT_FALSE(db::endLeftOver(*s)) << "ended twice";
        EXPECT_TRUE(otherWrites());
        Query q(*other, "SELECT ID FROM ACC ORDER BY ID");
        q.execute();
        QList<int> ids;
        while (q.next())
            ids << q.field(0).toInt();
        EXPECT_EQ(ids, c.stored);
        EXPECT_EQ(logged, c.endedLater ? QStringList{QString::fromUtf8(c.line)} : QStringList{});
    }
    db::requireUnits(*s, false);
    db::setServerTextLog({});
}

TEST_F(DbTest, SavepointsUndoPartOfTheTransaction) {
    ddl(kAccounts);
    insert(*s, 1);
    s->savepoint("A");
    insert(*s, 2);
    s->rollbackTo("A");
    s->commit();
    EXPECT_EQ(count(*s), 1);
}

// Savepoints set and released in every order, around statements that fail and around rows sent
// as one COPY (PostgreSQL) or multi-row INSERTs, leave the rows each step says: on PostgreSQL a
// savepoint goes to the server with the next command.
TEST_F(DbTest, SavepointsHoldInEveryOrderOfTheirCommands) {
    ddl(kAccounts);
    const auto batch = [](db::Session &s, int from) {
        db::InsertBatch rows(s, "INSERT INTO ACC (ID, NAME)", "(:ID, 'b')");
        for (int id = from; id < from + 300; ++id)
            rows.add({id});
        rows.flush();
    };
    const auto duplicate = [](db::Session &s) { EXPECT_THROW(insert(s, 1), DbError); };
    using Step = std::function<void(db::Session &)>;
    const auto sp = [](const char *n) { return Step([n](db::Session &s) { s.savepoint(n); }); };
    const auto back = [](const char *n) { return Step([n](db::Session &s) { s.rollbackTo(n); }); };
    const auto rel = [](const char *n) {
        return Step([n](db::Session &s) { s.releaseSavepoint(n); });
    };
    const auto row = [](int id) { return Step([id](db::Session &s) { insert(s, id); }); };
    const auto rows = [&](int from) { return Step([=](db::Session &s) { batch(s, from); }); };
    const struct {
        const char *what;
        QList<Step> steps;
        int count; // rows after the commit, row 1 among them
    } cases[] = {
        {"undone", {sp("A"), row(2), back("A")}, 1},
        {"undone at once", {sp("A"), back("A"), row(2)}, 2},
        {"released", {sp("A"), row(2), rel("A")}, 2},
        {"released at once", {sp("A"), rel("A"), row(2)}, 2},
        {"nested", {sp("A"), row(2), sp("B"), row(3), back("B"), rel("B"), rel("A")}, 2},
        {"inner kept, outer undone", {sp("A"), row(2), sp("B"), row(3), rel("B"), back("A")}, 1},
        {"set again", {sp("A"), rel("A"), sp("A"), row(2), back("A"), rel("A")}, 1},
        {"failed statement", {sp("A"), duplicate, back("A"), row(3)}, 2},
        {"failed statement kept", {sp("A"), row(2), duplicate, rel("A")}, 2},
        {"copied rows undone", {sp("A"), rows(1000), back("A"), rel("A")}, 1},
        {"copied rows kept", {sp("A"), rows(1000), rel("A"), sp("A"), row(2), back("A")}, 301},
        {"copied rows, then a failure",
         {sp("A"), rows(1000), duplicate, rel("A"), sp("B"), rows(2000), back("B")},
         301},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Query(*s).execute("DELETE FROM ACC");
        s->commit();
        insert(*s, 1);
        for (const Step &step : c.steps)
            step(*s);
        s->commit();
        EXPECT_EQ(count(*tdb.open()), c.count);
        // A rollback takes the savepoints with the transaction.
        insert(*s, 5);
        s->savepoint("C");
        insert(*s, 6);
        s->rollback();
        EXPECT_EQ(count(*s), c.count);
    }
}

TEST_F(DbTest, SequencesAreUniqueAcrossSessions) {
    ddl(kAccounts);
    auto other = tdb.open();
    QSet<qint64> seen;
    for (int i = 0; i < 20; ++i) {
        db::Session &who = i % 2 ? *other : *s;
        seen.insert(who.dialect().nextSequenceValue(who, "SEQUENCE_ACC"));
    }
    EXPECT_EQ(seen.size(), 20);
    EXPECT_EQ(*std::min_element(seen.begin(), seen.end()), 100);
    // Blocks drawn by both sessions, inside a transaction and out of one, meet no single draw.
    Query(*s, "INSERT INTO ACC (ID, NAME) VALUES (1, 'x')").execute();
    for (int i = 0; i < 4; ++i) {
        db::Session &who = i % 2 ? *other : *s;
        const QList<qint64> block = who.dialect().nextSequenceValues(who, "SEQUENCE_ACC", 5);
        ASSERT_EQ(block.size(), 5);
        EXPECT_TRUE(std::is_sorted(block.begin(), block.end()));
        for (qint64 v : block)
            seen.insert(v);
        seen.insert(who.dialect().nextSequenceValue(who, "SEQUENCE_ACC"));
        if (i == 0)
            s->commit();
    }
    EXPECT_EQ(seen.size(), 44);
    EXPECT_TRUE(s->dialect().nextSequenceValues(*s, "SEQUENCE_ACC", 0).isEmpty());
    EXPECT_FALSE(s->inTransaction()) << "drawing a number must not hold a transaction";
    EXPECT_THROW(s->dialect().nextSequenceValue(*s, "SEQUENCE_NONE"), DbError);
    EXPECT_THROW(s->dialect().nextSequenceValues(*s, "SEQUENCE_NONE", 2), DbError);
}

// A sequence raised to a value goes on above it; one past it already stays where it is.
TEST_F(DbTest, ARaisedSequenceGoesOnAboveTheValueAndNeverBack) {
    ddl(kAccounts); // its first value is 100
    const db::Dialect &d = s->dialect();
    struct Step {
        qint64 raiseTo;
        bool raised;
        qint64 next;
    };
    // The first one raises a sequence that has given no value yet to its first value.
    const Step steps[] = {{100, true, 101}, {99, false, 102}, {150, true, 151}, {120, false, 152}};
    for (const Step &step : steps) {
        EXPECT_EQ(d.raiseSequence(*s, "SEQUENCE_ACC", step.raiseTo), step.raised) << step.raiseTo;
        s->commit();
        EXPECT_EQ(d.nextSequenceValue(*s, "SEQUENCE_ACC"), step.next) << step.raiseTo;
    }
}

// Blocks of several sequences drawn together are each what a draw of its own would give: its
// own sequence's next values, ascending, met by no later draw; an empty block draws nothing.
TEST_F(DbTest, BlocksOfSeveralSequencesAreDrawnTogether) {
    ddl(kAccounts);
    ddl("CREATE SEQUENCE SEQUENCE_MOVE START WITH 500;");
    const db::Dialect &d = s->dialect();
    d.nextSequenceValue(*s, "SEQUENCE_ACC");
    const QList<QList<qint64>> blocks =
        d.nextSequenceValues(*s, {{"SEQUENCE_ACC", 3}, {"SEQUENCE_NONE", 0}, {"SEQUENCE_MOVE", 2}});
    ASSERT_EQ(blocks.size(), 3);
    EXPECT_EQ(blocks.at(0), (QList<qint64>{101, 102, 103}));
    EXPECT_TRUE(blocks.at(1).isEmpty());
    EXPECT_EQ(blocks.at(2), (QList<qint64>{500, 501}));
    EXPECT_EQ(d.nextSequenceValue(*s, "SEQUENCE_ACC"), 104);
    EXPECT_EQ(d.nextSequenceValues(*s, {{"SEQUENCE_MOVE", 1}}), QList<QList<qint64>>{{502}});
    if (pg()) { // a draw whose values are no run of consecutive ones
        Query(*s, "CREATE SEQUENCE SEQUENCE_STEP START WITH 7 INCREMENT BY 3").execute();
        EXPECT_EQ(d.nextSequenceValues(*s, "SEQUENCE_STEP", 3), (QList<qint64>{7, 10, 13}));
        EXPECT_EQ(d.nextSequenceValues(*s, {{"SEQUENCE_STEP", 2}, {"SEQUENCE_MOVE", 2}}),
                  (QList<QList<qint64>>{{16, 19}, {503, 504}}));
    }
    EXPECT_THROW(d.nextSequenceValues(*s, {{"SEQUENCE_ACC", 1}, {"SEQUENCE_NONE", 2}}), DbError);
}

// A list of numbers bound as one text picks exactly its rows, numbers past 2^53 and a list of one
// among them, with one statement prepared once.
TEST_F(DbTest, ANumberListBoundAsOneTextPicksExactlyItsRows) {
    ddl("CREATE TABLE KEYS (ID NUMBER NOT NULL, PRIMARY KEY (ID));");
    for (const qint64 id : {1LL, 7LL, 12LL, 4294967296LL, 9007199254740993LL, 9007199254740992LL}) {
        Query q(*s, "INSERT INTO KEYS (ID) VALUES (:ID)");
        q.bind("ID", id);
        q.execute();
    }
    struct Case {
        const char *list;
        QList<qint64> left;
    };
    const Case cases[] = {
        {"7,4294967296,9007199254740993", {1, 12, 9007199254740992}},
        {"12", {1, 9007199254740992}},
        {"2,3", {1, 9007199254740992}},
    };
    Query del(*s, "DELETE FROM KEYS WHERE " + s->dialect().inNumberList("ID", "L"));
    for (const Case &c : cases) {
        del.bind("L", QString::fromLatin1(c.list));
        del.execute();
        QList<qint64> left;
        Query q(*s, "SELECT ID FROM KEYS ORDER BY ID");
        q.execute();
        while (q.next())
            left << q.field(0).toLongLong();
        EXPECT_EQ(left, c.left) << c.list;
    }
}

TEST_F(DbTest, CommitInTheTextGoesThroughTheSession) {
    ddl(kAccounts);
    insert(*s, 1);
    Query(*s).execute("COMMIT");
    EXPECT_FALSE(s->inTransaction());
    EXPECT_EQ(count(*tdb.open()), 1);
}

TEST_F(DbTest, OpenCursorDoesNotHideLaterCommitsOfOthers) {
    ddl(kAccounts);
    for (int i = 1; i <= 3; ++i)
        insert(*s, i);
    s->commit();
    Query reader(*s, "SELECT ID FROM ACC ORDER BY ID");
    reader.execute();
    ASSERT_TRUE(reader.next());
    auto other = tdb.open();
    insert(*other, 10);
    other->commit();
    EXPECT_EQ(count(*s), 4);
    insert(*s, 11); // writing must not fail on the reader's old snapshot
    s->commit();
    int rows = 1;
    while (reader.next())
        ++rows;
    EXPECT_EQ(rows, 3) << "the open cursor keeps its own result";
}

// A session that shares its view of the database: another session joining it reads the rows as
// they were at its start, whatever was committed since; a row changed since cannot be changed
// in it; once it ends, the view cannot be joined. SQLite shares none and begins nothing.
TEST_F(DbTest, ASessionJoiningASharedViewReadsTheRowsAsTheSharerSawThem) {
    ddl(kAccounts);
    insert(*s, 1);
    s->commit();
    const QString view = s->beginSharedSnapshot();
    if (!pg()) {
        EXPECT_TRUE(view.isEmpty());
        EXPECT_FALSE(s->inTransaction());
        return;
    }
    ASSERT_FALSE(view.isEmpty());
    EXPECT_TRUE(s->inTransaction());
    auto other = tdb.open();
    insert(*other, 2);
    Query(*other).execute("UPDATE ACC SET NAME = 'changed' WHERE ID = 1");
    other->commit();
    db::Session reader;
    reader.openLike(*s);
    reader.beginInSnapshot(view);
    EXPECT_TRUE(reader.inTransaction());
    EXPECT_EQ(count(reader), 1);
    EXPECT_EQ(Query(reader).scalar("SELECT NAME FROM ACC WHERE ID = 1").toString(), "x");
    EXPECT_THROW(insert(reader, 3), DbError) << "the joined view is read-only";
    reader.rollback();
    EXPECT_EQ(count(*s), 1);
    try {
        Query(*s).execute("UPDATE ACC SET NAME = 'mine' WHERE ID = 1");
        FAIL() << "a row changed since the view began was changed in it";
    } catch (const DbError &e) {
        EXPECT_EQ(e.code(), DbError::Locked) << e.message().toStdString();
    }
    s->rollback();
    EXPECT_THROW(reader.beginInSnapshot(view), DbError);
    EXPECT_FALSE(reader.inTransaction());
    EXPECT_EQ(count(reader), 2);
    EXPECT_THROW(reader.beginInSnapshot(QStringLiteral("1'; DROP TABLE ACC; --")), DbError);
    EXPECT_EQ(count(reader), 2);
}

// The guard of each statement survives a statement that drops the prepared statements and a
// reopened session.
TEST_F(DbTest, FailedStatementUndoesOnlyItselfAfterPreparedStatementsAreDropped) {
    ddl(kAccounts);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        insert(*s, 1);
        if (pg())
            Query(*s).execute("DEALLOCATE ALL");
        EXPECT_THROW(insert(*s, 1), DbError);
        insert(*s, 2);
        EXPECT_THROW(insert(*s, 2), DbError);
        s->commit();
        EXPECT_EQ(count(*s), 2);
        Query(*s).execute("DELETE FROM ACC");
        s->commit();
        s->close();
        s->open(tdb.database(), tdb.schema());
    }
}

// A commit leaves its pages in SQLite's write-ahead log; once the log is long they reach the
// database file all the same.
TEST_F(DbTest, PagesOfALargeCommitReachTheDatabaseFile) {
    if (pg())
        GTEST_SKIP() << "the write-ahead log is SQLite's";
    ddl("CREATE TABLE BIG (ID NUMBER(10) NOT NULL, DATA BLOB, PRIMARY KEY (ID));");
    s->commit();
    const auto fileSize = [this] { return QFileInfo(tdb.database()).size(); };
    const qint64 grown = fileSize() + 5'000'000;
    Query q(*s, "INSERT INTO BIG (ID, DATA) VALUES (:ID, :DATA)");
    for (int i = 0; i < 2000; ++i) {
        q.bind("ID", i);
        q.bind("DATA", QByteArray(3000, char('a' + i % 26)));
        q.execute();
    }
    s->commit();
    QElapsedTimer waited;
    waited.start();
    while (fileSize() < grown && waited.elapsed() < 10000)
        QThread::msleep(10);
    EXPECT_GE(fileSize(), grown);
    EXPECT_EQ(scalar("SELECT count(*) FROM BIG").toInt(), 2000);
}

TEST_F(DbTest, AClosingOrRefreshedSessionMeasuresAgainATableThatHasGrownFarBeyondItsStatistics) {
    if (pg())
        GTEST_SKIP() << "PostgreSQL keeps its statistics by itself";
    ddl("CREATE TABLE GROWN (ID NUMBER(10) NOT NULL, KIND NUMBER(2), PRIMARY KEY (ID));\n"
        "CREATE INDEX GROWN_KIND ON GROWN (KIND);");
    const QString stat =
        "SELECT stat FROM " + s->schema() + ".sqlite_stat1 WHERE idx = 'GROWN_KIND'";
    // After a large load: the session closes, or it refreshes its statistics and goes on.
    for (const bool closing : {true, false}) {
        scalar("DELETE FROM GROWN");
        Query add(*s, "INSERT INTO GROWN (ID, KIND) VALUES (:ID, :KIND)");
        auto load = [&add](int from, int to) {
            for (int i = from; i < to; ++i) {
                add.bind("ID", i);
                add.bind("KIND", i % 7);
                add.execute();
            }
        };
        load(0, 20);
        s->commit();
        scalar("ANALYZE " + s->schema());
        EXPECT_TRUE(scalar(stat).toString().startsWith("20 ")) << closing;
        load(20, 5000);
        s->commit();
        EXPECT_EQ(scalar("SELECT count(*) FROM GROWN WHERE KIND = 3").toInt(), 714);
        if (closing) {
            s->close();
            s = tdb.open();
        } else {
            s->refreshStatistics();
        }
        const int rows = scalar(stat).toString().section(u' ', 0, 0).toInt();
        EXPECT_GT(rows, 1000) << closing;
    }
}
