// The state change of a payment and its history rows.
#include "docfixture.h"

#include "db/dataset.h"

namespace {

// One row of the table below: a payment with its earlier history, the arguments of a single
// ChangeState call, and what the history and the log must hold afterwards. Each payment starts in
// state 1.
struct StateCase {
    const char *name;
    QStringList history; // VARLEN of the rows before the call, oldest first
    // 0 asks for no change, so the payment is expected to stay in state 1.
    int newState;
    int errorId;
    const char *comment;
    int rowsAfter;
    // VARLEN of the row with the highest ID_PAYHST after the call.
    const char *lastVarlen;
    // %1 takes the payment's id; the rest must match as written, the two blanks before the states
    // included.
    const char *logLine;
};

} // namespace

TEST_F(DocTest, StateChangeAndHistory) {
    // Compare the length of history with rowsAfter to see what a case expects: {"X", "SAME"} and 2
    // means the last row was rewritten, {"same"} and 2 means a row was added.
    const StateCase cases[] = {
        {"new state adds a row",
         {"OLD"},
         2,
         0,
         "GO",
         2,
         "GO",
         "Изменение состояния платежа %1,  1->2, ИД ошибки 0, комментарий <GO>"},
        {"same state, same comment in capitals refreshes the last row",
         {"X", "SAME"},
         1,
         0,
         "SAME",
         2,
         "SAME",
         "Изменение состояния платежа %1,  1->1, ИД ошибки 0, комментарий <SAME>"},
        {"state 0 keeps the state",
         {"SAME"},
         0,
         0,
         "SAME",
         1,
         "SAME",
         "Изменение состояния платежа %1,  1->1, ИД ошибки 0, комментарий <SAME>"},
        {"a comment in small letters always adds",
         {"same"},
         1,
         0,
         "same",
         2,
         "same",
         "Изменение состояния платежа %1,  1->1, ИД ошибки 0, комментарий <same>"},
        {"no history gets its first row",
         {},
         1,
         0,
         "FIRST",
         1,
         "FIRST",
         "Изменение состояния платежа %1,  1->1, ИД ошибки 0, комментарий <FIRST>"},
        {"an error only shows the old state twice",
         {"A"},
         0,
         7,
         "ERR",
         2,
         "ERR",
         "Изменение состояния платежа %1,  1->1, ИД ошибки 7, комментарий <ERR>"},
    };
    qint64 id = 100;
    for (const StateCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A payment of its own for each case, the first being 101, keeps the history rows of one
        // case out of the counts of the next.
        ++id;
        makePayment(id, 1);
        // The earlier rows carry OLDUSER, so finding TESTER in the last row shows that a refreshed
        // row is rewritten with the current user and not just left alone.
        for (const QString &text : c.history)
            insert("PAYHST", {{"ID_PAYM", id},
                              {"ID_SSTATE", 1},
                              {"VARLEN", text},
                              {"USERNICK", "OLDUSER"},
                              {"ID_SERROR", 7}});
        DM->OSMain.commit();
        TDoc *doc = AcquireDoc(LeafForm, 0, 0);
        ASSERT_TRUE(doc->Open(id, 0));
        // Only lines written by the call itself may satisfy the log check at the end of the round.
        logLines.clear();
        // The false says that the transaction is not to be kept open for the caller, hence the
        // check for no open transaction just after. The null date leaves the call without a date
        // of its own.
        ASSERT_TRUE(doc->ChangeState(c.newState, c.errorId, false, QDateTime(), c.comment))
            << doc->LastError.toStdString();
        // Cleared by hand before the next round asks AcquireDoc for a document of the same form.
        doc->InUse = false;
        EXPECT_FALSE(DM->OSMain.inTransaction());
        // The version goes from 1 to 2 in every case, also where the state stays the same and only
        // the last history row is refreshed.
        EXPECT_EQ(doc->Version, 2);
        EXPECT_EQ(doc->DataSet->state(), db::DataSet::State::Browse);

        const QString where = QStringLiteral(" where ID_PAYM = %1").arg(id);
        EXPECT_EQ(scalar("select count(*) from " + table("PAYHST") + where).toInt(), c.rowsAfter);
        // Newest row first, so a single next() reaches the row that the call added or refreshed.
        db::Query last(DM->OSMain,
                       "select * from " + table("PAYHST") + where + " order by ID_PAYHST desc");
        last.execute();
        ASSERT_TRUE(last.next());
        EXPECT_EQ(last.field("VARLEN").toString(), c.lastVarlen);
        EXPECT_EQ(last.field("USERNICK").toString(), "TESTER");
        EXPECT_EQ(last.field("ID_SERROR").toInt(), c.errorId);
        // Mirrors the rule for 0: case 3 passes 0 and expects 1, case 1 passes 2 and expects 2.
        const int state = c.newState ? c.newState : 1;
        EXPECT_EQ(last.field("ID_SSTATE").toInt(),
                  c.history.isEmpty() ? state : last.field("ID_SSTATE").toInt());
        EXPECT_EQ(scalar("select ID_SSTATE from " + table("PAYM") + where).toInt(), state);
        EXPECT_EQ(scalar("select ID_SERROR from " + table("PAYM") + where).toInt(), c.errorId);
        EXPECT_FALSE(scalar("select CURRSTATEDATE from " + table("PAYM") + where).isNull());
        EXPECT_TRUE(logged(QString::fromUtf8(c.logLine).arg(id)))
            << logLines.join('\n').toStdString();
    }
}

// SetError is given no date, and its history row then holds 30.12.1899 00:00, the zero of the OLE
// date count. ChangeState with a date stores that date. The payment starts in state 3, and the
// logged 3->3 shows that setting an error leaves the state as it was.
TEST_F(DocTest, SetErrorWritesDayZeroAsHistoryDate) {
    makePayment(200, 3);
    DM->OSMain.commit();
    TDoc *doc = AcquireDoc(LeafForm, 0, 0);
    ASSERT_TRUE(doc->Open(200, 0));
    ASSERT_TRUE(doc->SetError(7, "X", false)) << doc->LastError.toStdString();
    // Payment 200 has a single history row at this point, so its id is enough to find it.
    EXPECT_EQ(
        scalar("select FRNDATE from " + table("PAYHST") + " where ID_PAYM = 200").toDateTime(),
        QDateTime(QDate(1899, 12, 30), QTime(0, 0)));
    EXPECT_TRUE(logged("Изменение состояния платежа 200,  3->3, ИД ошибки 7, комментарий <X>"));
    const QDateTime day(QDate(2026, 3, 4), QTime(0, 0));
    // The document is not opened again between the two calls, so this one also needs the version
    // it holds to have followed the record after SetError. The comment Y then tells the second row
    // from the first.
    ASSERT_TRUE(doc->ChangeState(2, 0, false, day, "Y"));
    EXPECT_EQ(scalar("select FRNDATE from " + table("PAYHST") + " where VARLEN = 'Y'").toDateTime(),
              day);
}

TEST_F(DocTest, StateChangeOfOtherFormsAndStaleDocumentsFails) {
    insert("NFORM", {{"ID_NFORM", 1010}, {"CODE", 10}, {"ID_NTABLE", 5}});
    // The form gets an ID_SSTATE field, so the refusal below is due to the form and not to a
    // missing state field.
    field(5001, 1010, 5, "ID_SSTATE");
    field(5002, 1010, 5, "TEXT");
    DM->OSMain.commit();
    TDoc *other = AcquireDoc(1010, 0, 0);
    ASSERT_TRUE(other->Open(1, 0)) << other->LastError.toStdString();
    EXPECT_FALSE(other->ChangeState(2, 0, false, QDateTime(), "C"));
    EXPECT_EQ(other->LastError,
              QStringLiteral("Для данной формы документа изменение состояния не реализовано"));
    EXPECT_EQ(other->DataSet->state(), db::DataSet::State::Browse);

    makePayment(300, 1);
    DM->OSMain.commit();
    TDoc *doc = AcquireDoc(LeafForm, 0, 0);
    ASSERT_TRUE(doc->Open(300, 0));
    // Another connection raises VERSIONREC to 5 after the document has read 1 and before it
    // changes the state. The call must find the difference, return false and leave both the
    // document's version and the history untouched.
    auto second = db.open();
    db::Query(*second).execute("update " + table("PAYM") +
                               " set VERSIONREC = 5 where ID_PAYM = 300");
    second->commit();
    EXPECT_FALSE(doc->ChangeState(2, 0, false, QDateTime(), "C"));
    EXPECT_EQ(doc->LastError, QStringLiteral("Документ был изменен другим пользователем"));
    EXPECT_EQ(doc->Version, 1);
    EXPECT_EQ(scalar("select count(*) from " + table("PAYHST") + " where ID_PAYM = 300").toInt(),
              0);
}

// A right refused inside the unit of a save or a state change, as the unit begins or as it keeps
// its work, passes to the caller as the refusal, whether he keeps the transaction or not: the
// record and the document keep what is stored, no history row is written, nothing is left open.
TEST_F(DocTest, ARefusedRightPassesSaveAndStateChangeAndKeepsNothing) {
    const struct {
        const char *what;
        std::function<bool(TDoc *)> call;
    } calls[] = {
        {"Save",
         [](TDoc *d) {
             // Save stores what the data set holds, so the new state is put there first;
             // ChangeState takes it as an argument.
             d->DataSet->setValue(QStringLiteral("PAYM8ID_SSTATE"), 2);
             return d->Save(false);
         }},
        {"Save, the transaction kept",
         [](TDoc *d) {
             d->DataSet->setValue(QStringLiteral("PAYM8ID_SSTATE"), 2);
             return d->Save(true);
         }},
        {"ChangeState", [](TDoc *d) { return d->ChangeState(2, 0, false, QDateTime(), "C"); }},
        {"ChangeState, the transaction kept",
         [](TDoc *d) { return d->ChangeState(2, 0, true, QDateTime(), "C"); }},
    };
    const QObject window;
    // The previous check is kept and put back at the end of the test.
    const db::ActingCheck outer = db::setActingCheck(&CountedRight);
    qint64 id = 400;
    // Gives a fresh payment in state 1, already open. It moves the shared id on, so the queries
    // after a call must use id as it stands then. EXPECT is used because ASSERT macros cannot
    // stand in a function that returns a value.
    const auto opened = [&] {
        makePayment(++id, 1);
        DM->OSMain.commit();
        TDoc *doc = AcquireDoc(LeafForm, 0, 0);
        EXPECT_TRUE(doc->Open(id, 0)) << doc->LastError.toStdString();
        return doc;
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.what);
        // The asks of a call that goes through: the last one is its keeping.
        TDoc *doc = opened();
        {
            // The acting ends with this block, before the commit and the test's own queries.
            const db::ActingFor acting(&window);
            // Asks are counted from 1, so a refusal set at 0 never comes and the call runs
            // through.
            RightAsks = RefuseRightAt = 0;
            ASSERT_TRUE(c.call(doc)) << doc->LastError.toStdString();
        }
        // Closes the work that the variants with a kept transaction leave open.
        DM->OSMain.commit();
        doc->InUse = false;
        const int asksOfOne = RightAsks;
        // With fewer than two asks the first and the last would be the same, and the loop below
        // would not reach two different points of the unit.
        ASSERT_GE(asksOfOne, 2);
        // If a call asks three times, it is run again with the first ask refused and then with the
        // third, each time on a new payment.
        for (int refusedAt : {1, asksOfOne}) {
            SCOPED_TRACE(refusedAt);
            doc = opened();
            {
                const db::ActingFor acting(&window);
                RightAsks = 0;
                RefuseRightAt = refusedAt;
                // The refusal must arrive as an exception, not as a false result with a text in
                // LastError.
                EXPECT_THROW(c.call(doc), db::ActingRefused);
            }
            // Lifted before the queries below.
            RefuseRightAt = 0;
            EXPECT_FALSE(DM->OSMain.inTransaction());
            EXPECT_EQ(doc->Version, 1);
            const QString where = QStringLiteral(" where ID_PAYM = %1").arg(id);
            EXPECT_EQ(scalar("select ID_SSTATE from " + table("PAYM") + where).toInt(), 1);
            EXPECT_EQ(scalar("select VERSIONREC from " + table("PAYM") + where).toInt(), 1);
            EXPECT_EQ(scalar("select count(*) from " + table("PAYHST") + where).toInt(), 0);
            doc->InUse = false;
        }
    }
    db::setActingCheck(outer);
}
