// The installation of the step tests.
#include "stepsfixture.h"

#include "core/settings.h"

// Builds an installation with the demo data for each test, removes it afterwards, and gives the
// tests helpers to look up ids, create rows and read results. The helpers work through the session
// of s(), which SetUp opens and TearDown closes. makeDocuments and makeStep commit what they
// insert, whereas a kind added by stepKindId waits for the caller's next commit.
void StepsTest::SetUp() {
    MacroTest::SetUp();
    RegisterStepMacros();
    stepLinks().checkVisaRules = &server::visaRuleError;
    server::registerPackages();
    s().open(db.database(), db.schema());
    server::installSchema(s());
    server::DemoOptions o;
    o.installDir = home.path();
    o.adminPassword = QStringLiteral("pw");
    server::createDemo(s(), o);
    // The demo's own steps would be loaded along with those of a test. Tests also read NSTEP
    // without a condition and rely on finding only their own row.
    scalar("delete from " + table("NSTEP"));
    // The documents of these tests belong to a form that keeps no signatures: the visas and the
    // users' steps move them without a signature check, which the demo's own tests cover.
    scalar("update " + table("NFORM") + " set TABSIGN = null");
    s().commit();
    // These settings are globals that outlive a test, so each test starts by setting them again.
    ARMS.clear();
    NOFERROWIN = true;
    FRNABS = false;
    FULLTRACE = false;
    HeadlessMode = false;
    FIELDVERSION = QStringLiteral("VERSIONREC");
    CurrentUserId = QStringLiteral("admin");
}

// The order matters: the steps are freed, the workers waited for and the documents released while
// the session is still open.
void StepsTest::TearDown() {
    FreeSteps();
    WaitStepWorkers();
    ReleaseAllDocs(); // pooled documents belong to this test's session
    // Ends whatever a failed test left unfinished.
    s().rollback();
    s().close();
    MacroTest::TearDown();
}

QVariant StepsTest::scalar(const QString &sql) {
    db::Query q(s());
    return q.scalar(sql);
}

// A code without a row gives 0, because a null QVariant converts to 0.
qint64 StepsTest::stateId(int code) {
    return scalar(QStringLiteral("select ID_SSTATE from %1 where CODE = %2")
                      .arg(table("SSTATE"))
                      .arg(code))
        .toLongLong();
}

// Looks the kind up and inserts it when it is missing. The second call then finds the new row and
// returns its id, so the recursion ends after one level.
qint64 StepsTest::stepKindId(int code) {
    const QVariant id = scalar(
        QStringLiteral("select ID_SSTEP from %1 where CODE = %2").arg(table("SSTEP")).arg(code));
    if (!id.isNull())
        return id.toLongLong();
    db::Query q(s(),
                QStringLiteral("insert into %1 (CODE, TEXT) values (:C, 'k')").arg(table("SSTEP")));
    q.bind("C", code);
    q.execute();
    return stepKindId(code);
}

QList<qint64> StepsTest::makeDocuments(int count, int stateCode, const QString &account) {
    const qint64 form =
        scalar("select ID_NFORM from " + table("NFORM") + " where CODE = 1").toLongLong();
    const qint64 state = stateId(stateCode);
    QList<qint64> ids;
    db::Query q(s(), QStringLiteral("insert into %1 (ID_NFORM, ID_SSTATE, CURRSTATEDATE, NODEID, "
                                    "NODEPAYMENTID, AMOUNT, PAYERACCOUNT, RECEIVERACCOUNT, "
                                    "RECEIVERBANKID, PRIORITY, ISINF, DC) values (:F, :S, :D, 1, "
                                    ":N, :A, :PA, :RA, '044525225', :P, 0, 0)")
                         .arg(table("PAYM")));
    for (int i = 0; i < count; ++i) {
        q.bind("F", form);
        q.bind("S", state);
        // The remainder keeps the seconds valid: the 61st document gets second 0 again instead of
        // an invalid time of 60.
        q.bind("D", QDateTime(QDate(2026, 12, 1), QTime(10, 0, i % 60)));
        q.bind("N", i + 1);
        // Amounts run 100, 200, 300 and so on, which makes the documents easy to tell apart.
        q.bind("A", 100.0 * (i + 1));
        q.bind("PA", account.isEmpty() ? QStringLiteral("40702810000000000001") : account);
        q.bind("RA", QStringLiteral("40702810000000000002"));
        q.bind("P", i + 1);
        q.execute();
        // Takes the highest id as that of the row just inserted, which holds as long as ids grow
        // and no other session inserts documents meanwhile.
        ids << scalar("select max(ID_PAYM) from " + table("PAYM")).toLongLong();
    }
    s().commit();
    return ids;
}

// Each key serves as both column and parameter name: ARMID and ISBLK give "ARMID,ISBLK" and
// ":ARMID,:ISBLK". Columns that are not in the map are left to the table. At least one value is
// needed for a valid statement.
qint64 StepsTest::makeStep(const QVariantMap &values) {
    QStringList cols, binds;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        cols << it.key();
        binds << ":" + it.key();
    }
    db::Query q(s(), QStringLiteral("insert into %1 (%2) values (%3)")
                         .arg(table("NSTEP"), cols.join(","), binds.join(",")));
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        q.bind(it.key(), it.value());
    q.execute();
    const qint64 id = scalar("select max(ID_NSTEP) from " + table("NSTEP")).toLongLong();
    s().commit();
    return id;
}

// Counts every document of the installation in that state, not just those the test made.
int StepsTest::countIn(int stateCode) {
    return scalar(QStringLiteral("select count(*) from %1 where ID_SSTATE = %2")
                      .arg(table("PAYM"))
                      .arg(stateId(stateCode)))
        .toInt();
}

int StepsTest::historyRows(qint64 doc) {
    return scalar(QStringLiteral("select count(*) from %1 where ID_PAYM = %2")
                      .arg(table("PAYHST"))
                      .arg(doc))
        .toInt();
}

qint64 StepsTest::versionOf(qint64 doc) {
    return scalar(QStringLiteral("select VERSIONREC from %1 where ID_PAYM = %2")
                      .arg(table("PAYM"))
                      .arg(doc))
        .toLongLong();
}

// Asks the table and not an opened document, so it shows what was really stored.
int StepsTest::stateCodeOf(qint64 doc) {
    return scalar(QStringLiteral("select s.CODE from %1 p join %2 s on s.ID_SSTATE = p.ID_SSTATE "
                                 "where p.ID_PAYM = %3")
                      .arg(table("PAYM"), table("SSTATE"))
                      .arg(doc))
        .toInt();
}
