// The visa rule language, the visa analysis step, visas and refusals over TMP_PAYM_VISA, and
// the routing step over the routing map.
#include "stepsfixture.h"

#include "db/dataset.h"
#include "db/dberror.h"
#include "db/packages.h"
#include "server/visarule.h"

using server::RuleError;
using server::VisaRule;

// Each case is parsed against the column list and then evaluated over the one row below. Column
// names and keywords may be in either case, as the second rule shows.
TEST(VisaRuleTest, RulesHoldOrNotOverARow) {
    const QStringList columns{"AMOUNT", "PAYERACCOUNT", "VALUEDATE", "ID_SFI", "NUMREFERDOC"};
    // ID_SFI holds a null so that comparisons with it come out unknown, and NUMREFERDOC holds an
    // apostrophe, which a rule has to write doubled.
    const QHash<QString, QVariant> row{{"AMOUNT", 1500000.0},
                                       {"PAYERACCOUNT", "40702810000000000001"},
                                       {"VALUEDATE", QDateTime(QDate(2026, 12, 12), QTime())},
                                       {"ID_SFI", QVariant()},
                                       {"NUMREFERDOC", "O'Brien"}};
    // A rule holds when its result is true; false and unknown both count as not holding. ID_SFI =
    // 1 is unknown on the null, NOT keeps it unknown, while OR with a true AMOUNT > 0 gives true.
    // In LIKE, % takes any run and _ one character: '4070_810%' fits 40702810... with the 2 under
    // the underscore.
    struct Case {
        const char *rule;
        bool holds;
    } cases[] = {
        {"AMOUNT >= 1000000 AND PAYERACCOUNT LIKE '40702%'", true},
        {"amount < 1000000 or payeraccount like '4070_810%'", true},
        {"NOT (AMOUNT > 2000000)", true},
        {"AMOUNT IN (1, 1500000, 3)", true},
        {"AMOUNT NOT IN (1, 2)", true},
        {"PAYERACCOUNT NOT LIKE '40817%'", true},
        {"VALUEDATE = '12.12.2026'", true},
        {"VALUEDATE < '01.01.2026'", false},
        {"ID_SFI IS NULL", true},
        {"ID_SFI IS NOT NULL", false},
        {"ID_SFI = 1", false},
        {"NOT ID_SFI = 1", false}, // unknown stays unknown
        {"ID_SFI = 1 OR AMOUNT > 0", true},
        {"NUMREFERDOC = 'O''Brien'", true},
        {"AMOUNT <> 1500000", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(VisaRule::parse(QString::fromUtf8(c.rule), columns).holds(row), c.holds)
            << c.rule;
}

// The failure line is reached when parse returns instead of throwing. An empty text is refused
// like a malformed one, and SECRET = 1 is well formed but names a column outside the list.
TEST(VisaRuleTest, BadRulesAreRefusedWithAReason) {
    const QStringList columns{"AMOUNT"};
    for (const char *rule :
         {"", "AMOUNT", "AMOUNT >", "SECRET = 1", "AMOUNT = 1; delete", "AMOUNT = 'x",
          "(AMOUNT = 1", "AMOUNT IN 1", "AMOUNT IS 5", "AMOUNT = 1 AND", "AMOUNT = (select 1)"}) {
        try {
            VisaRule::parse(QString::fromUtf8(rule), columns);
            ADD_FAILURE() << rule;
        } catch (const RuleError &e) {
            EXPECT_FALSE(e.reason().isEmpty()) << rule;
        }
    }
}

class VisaTest : public StepsTest {
protected:
    // The administrator puts the visas of the types made here.
    void SetUp() override {
        StepsTest::SetUp();
        s().context().userId = QStringLiteral("admin");
    }
    void TearDown() override {
        s().context().userId.clear();
        StepsTest::TearDown();
    }
    // Makes a type, its single rule and its holder, and returns the key of the type. A typ of 1 is
    // a prohibition and 0 a visa that has to be put; blocked applies to the rule, while the type
    // itself stays unblocked.
    qint64 visaType(int typ, const QString &text, const QString &rule, int blocked = 0) {
        db::Query q(s(),
                    "insert into " + table("NVTYP") + " (TYP, TEXT, ISBLK) values (:T, :X, 0)");
        q.bind("T", typ);
        q.bind("X", text);
        q.execute();
        // Reads the new key back as the greatest one, which works while keys grow and nobody else
        // inserts types in between.
        const qint64 id = scalar("select max(ID_NVTYP) from " + table("NVTYP")).toLongLong();
        q.setSql("insert into " + table("NVRUL") +
                 " (ID_NVTYP, TEXT, ISBLK, RULES) values (:T, :X, :B, :R)");
        q.bind("T", id);
        // The analysis log names a rule by this text, so the test of an unparsable rule expects
        // 'Кривая правило'.
        q.bind("X", text + " правило");
        q.bind("B", blocked);
        q.bind("R", rule);
        q.execute();
        // The nick has to equal the userId that SetUp puts into the session context; change the
        // two together.
        q.setSql("insert into " + table("UVISA") +
                 " (USERNICK, ID_NVTYP, KIND) values ('admin', :T, 0)");
        q.bind("T", id);
        q.execute();
        // Committed here so that a later rollback in the code under test cannot take these rows
        // away.
        s().commit();
        return id;
    }
    // Documents in state 1 go to 3 when no rule matches, to 2 when visas are needed and to 9 on a
    // prohibition.
    void analysisStep() {
        makeStep({{"ID_SSTATE_FROM", stateId(1)},
                  {"ID_SSTATE_TOOK", stateId(3)},
                  {"ID_SSTATE_YES", stateId(2)},
                  {"ID_SSTATE_NO", stateId(9)},
                  {"ID_SSTEP", stepKindId(1)}});
    }
    int openVisas(qint64 doc) {
        return scalar(QStringLiteral("select count(*) from %1 where ID_PAYM = %2 and STATE = 0")
                          .arg(table("VISA"))
                          .arg(doc))
            .toInt();
    }
};

// By amount: 100 matches no active rule, 200 matches one visa, 300 matches two, and 400 matches
// both visas and the prohibition, which leaves it no open visa. The blocked rule AMOUNT > 0 would
// match all four, so state 3 for the first document also shows that it is ignored.
TEST_F(VisaTest, AnalysisSendsDocumentsToNoYesOrOk) {
    // Amounts 100, 200, 300, 400.
    const QList<qint64> docs = makeDocuments(4, 1);
    visaType(1, "Запрет", "AMOUNT = 400");
    const qint64 big = visaType(0, "Крупная", "AMOUNT >= 300");
    visaType(0, "Средняя", "AMOUNT >= 200");
    visaType(0, "Заблокированная", "AMOUNT > 0", 1);
    analysisStep();
    LoadSteps(0);
    RunSteps();
    EXPECT_EQ(stateCodeOf(docs[0]), 3) << "no rule: ok";
    EXPECT_EQ(stateCodeOf(docs[1]), 2);
    EXPECT_EQ(openVisas(docs[1]), 1);
    EXPECT_EQ(stateCodeOf(docs[2]), 2);
    EXPECT_EQ(openVisas(docs[2]), 2);
    EXPECT_EQ(stateCodeOf(docs[3]), 9) << "a prohibition wins";
    EXPECT_EQ(openVisas(docs[3]), 0);

    // The first visa of two leaves the document where it is; the second moves it.
    db::Query q(s());
    // ApplyVisa takes its documents from this table, so it is emptied first to leave one document
    // per call. The version is read anew each time because an earlier visa may have changed the
    // document.
    auto visaRows = [&](qint64 doc, const QString &reason) {
        CleanVisaTable();
        q.setSql(
            "insert into TMP_PAYM_VISA (ID_PAYM, ID_SSTATE, VARLEN, VR) values (:I, :S, :V, :R)");
        q.bind("I", doc);
        q.bind("S", stateId(3));
        q.bind("V", reason);
        q.bind("R", versionOf(doc));
        q.execute();
    };
    visaRows(docs[2], {});
    ApplyVisa(false, int(big));
    EXPECT_EQ(stateCodeOf(docs[2]), 2);
    EXPECT_EQ(openVisas(docs[2]), 1);
    // The key is looked up by text because the value returned for this type was not kept above.
    const qint64 middle =
        scalar("select ID_NVTYP from " + table("NVTYP") + " where TEXT = 'Средняя'").toLongLong();
    visaRows(docs[2], {});
    // No open visa is left after this one, so the document moves to state 3, the target given in
    // its row.
    ApplyVisa(false, int(middle));
    EXPECT_EQ(stateCodeOf(docs[2]), 3);

    visaRows(docs[1], "Нет оснований");
    // The helper writes 3 as the target state; a refusal needs 9, so the row is changed before the
    // call.
    q.setSql("update TMP_PAYM_VISA set ID_SSTATE = :S");
    q.bind("S", stateId(9));
    q.execute();
    ApplyVisa(true, int(middle));
    EXPECT_EQ(stateCodeOf(docs[1]), 9);
    EXPECT_EQ(scalar("select VARLEN from " + table("VISA") + " where STATE = 2").toString(),
              QStringLiteral("Нет оснований"));
}

// Both documents satisfy the good rule, yet neither gets a visa or moves: one unparsable rule
// stops the step for the whole state. The log must name the step, the state, and the rule with its
// visa.
TEST_F(VisaTest, RuleThatDoesNotParseMovesNothing) {
    makeDocuments(2, 1);
    visaType(0, "Крупная", "AMOUNT >= 100");
    visaType(0, "Кривая", "AMOUNT >>= 1");
    analysisStep();
    LoadSteps(0);
    RunSteps();
    EXPECT_EQ(countIn(1), 2);
    EXPECT_TRUE(logged("Ошибка выполнения шага анализ на визирование: "));
    EXPECT_TRUE(logged("состояния 1 (ID-"));
    EXPECT_TRUE(logged("Ошибка в правиле 'Кривая правило' визы 'Кривая': "));
    EXPECT_EQ(scalar("select count(*) from " + table("VISA")).toInt(), 0);
}

TEST_F(VisaTest, SixHundredFiftyRowsLoadInThreeLoadsAndOneCall) {
    const QList<qint64> docs = makeDocuments(650, 2);
    const qint64 type = visaType(0, "Крупная", "AMOUNT > 0");
    db::DataSet ds(s());
    ds.setSql("select ID_PAYM, VERSIONREC from " + table("PAYM") + " order by ID_PAYM");
    ds.open();
    // The limit is above 650, so all rows are fetched before the marks refer to them by index.
    ds.fetchMore(1000);
    QVector<int> marked;
    for (int i = 0; i < 650; ++i)
        marked << i;
    QList<qint64> loads;
    int calls = 0;
    // The hook watches the statements of the session: it notes the row count of each load into
    // TMP_PAYM_VISA and uses inserts into TMP_STEPDOC to count the calls that move documents.
    s().setTraceHook([&](const db::TraceEvent &e) {
        if (e.sql.contains("insert into TMP_PAYM_VISA"))
            loads << e.rowsAffected;
        if (e.sql.contains("TMP_STEPDOC") && e.sql.startsWith("insert into TMP_STEPDOC"))
            ++calls;
    });
    VisaGroup(ds, "ID_PAYM", ds, marked, int(stateId(3)), int(type), {});
    // The hook refers to loads and calls, which are locals, so it has to go before they do.
    s().setTraceHook({});
    // 301 + 301 + 48 = 650: the rows are loaded in portions, but the documents are moved together
    // after the last one.
    EXPECT_EQ(loads, (QList<qint64>{301, 301, 48}));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(countIn(3), 650);
    EXPECT_EQ(historyRows(docs[0]), 1);
    EXPECT_EQ(ds.currentRow(), 0);
}

// With an empty list of marks the current row is used. Row 1 is docs[1] as long as the documents
// were made in key order, since the query sorts by ID_PAYM.
TEST_F(VisaTest, NoMarkedRowHandlesTheCurrentRowOnly) {
    const QList<qint64> docs = makeDocuments(3, 2);
    const qint64 type = visaType(0, "Крупная", "AMOUNT > 0");
    db::DataSet ds(s());
    ds.setSql("select ID_PAYM, VERSIONREC from " + table("PAYM") + " order by ID_PAYM");
    ds.open();
    ds.fetchMore(10);
    ds.setCurrentRow(1);
    VisaGroup(ds, "ID_PAYM", ds, {}, int(stateId(9)), int(type), "Отказ");
    EXPECT_EQ(stateCodeOf(docs[1]), 9);
    EXPECT_EQ(countIn(2), 2);
}

TEST_F(VisaTest, FailedVisaCallLeavesNothingForTheNextCommit) {
    const QList<qint64> docs = makeDocuments(2, 2);
    const qint64 type = visaType(0, "Крупная", "AMOUNT > 0");
    db::DataSet ds(s());
    ds.setSql("select ID_PAYM, VERSIONREC from " + table("PAYM") + " order by ID_PAYM");
    ds.open();
    ds.fetchMore(10);
    // The visas are written, then moving the documents to a state that does not exist fails.
    struct Case {
        const char *name;
        QString reason;
        const char *prefix;
    };
    // An empty reason makes VisaGroup put a visa and a filled one makes it refuse; the message
    // prefix tells which of the two procedures failed.
    const Case cases[] = {
        {"visa", QString(), " Выполнение процедуры VS_STEPVISAOK "},
        {"refusal", QStringLiteral("Нет оснований"), " Выполнение процедуры VS_STEPVISANO "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            VisaGroup(ds, "ID_PAYM", ds, {0, 1}, 987654, int(type), c.reason);
            ADD_FAILURE() << "no error";
        } catch (const AppError &e) {
            EXPECT_TRUE(e.message().startsWith(QString::fromUtf8(c.prefix)))
                << e.message().toStdString();
        }
        // The failed call must end its transaction itself. Rows still pending here would become
        // permanent with the commit below and show up in the counts, and they would also spoil the
        // second case.
        EXPECT_FALSE(s().inTransaction());
        s().commit(); // whatever commits next on the shared session
        EXPECT_EQ(scalar("select count(*) from " + table("VISA")).toInt(), 0);
        EXPECT_EQ(countIn(2), 2);
        EXPECT_EQ(historyRows(docs[0]), 0);
    }
}

class RouteTest : public VisaTest {};

// The three documents cover the three outcomes: a correspondent with a usable scheme gives state
// 3, an entry without a correspondent gives 2, and no matching entry gives 9.
TEST_F(RouteTest, DocumentsTakeTheFirstMatchingEntryOfTheMap) {
    const QList<qint64> docs = makeDocuments(3, 1);
    db::Query q(s());
    q.execute("insert into " + table("SFI") + " (CODE, TEXT) values ('810', 'руб')");
    const qint64 fi = scalar("select ID_SFI from " + table("SFI")).toLongLong();
    q.execute("insert into " + table("NKORR") + " (CODE, TEXT) values (7, 'Банк')");
    const qint64 korr = scalar("select ID_NKORR from " + table("NKORR")).toLongLong();
    q.setSql("insert into " + table("NKS") +
             " (ID_NKORR, CODE, ID_SFI, TEXT, ISBLK, PRIO) values (:K, :C, :F, 'схема', :B, :P)");
    // The first scheme has the lower PRIO but is blocked, so finding scheme 2 on the document
    // shows that blocked schemes are passed over.
    for (auto [code, blocked, prio] : {std::tuple{1, 1, 1}, std::tuple{2, 0, 2}}) {
        q.bind("K", korr);
        q.bind("C", code);
        q.bind("F", fi);
        q.bind("B", blocked);
        q.bind("P", prio);
        q.execute();
    }
    const qint64 scheme =
        scalar("select ID_NKS from " + table("NKS") + " where CODE = 2").toLongLong();
    q.execute(QStringLiteral("update %1 set ID_SFI = %2").arg(table("PAYM")).arg(fi));
    q.execute(
        QStringLiteral("update %1 set RECEIVERACCOUNT = '30101810000000000001' where ID_PAYM = %2")
            .arg(table("PAYM"))
            .arg(docs[1]));
    // This BIC fits neither '0445%' nor '044525___', so the document runs through the map without
    // a match.
    q.execute(QStringLiteral("update %1 set RECEIVERBANKID = '999999999' where ID_PAYM = %2")
                  .arg(table("PAYM"))
                  .arg(docs[2]));
    // Own alias for correspondent accounts, the counterparty for the rest of its BIC.
    q.execute("insert into " + table("NROUTE") +
              " (PRIO, ID_NKORR, BIC, ACCMASK) values (1, null, '0445%', '30101%')");
    // Each underscore stands for exactly one character, so the mask takes 044525 followed by three
    // more. ACCMASK is left out, and such an entry does not limit the account.
    q.execute("insert into " + table("NROUTE") + " (PRIO, ID_NKORR, BIC) values (2, " +
              QString::number(korr) + ", '044525___')");
    s().commit();
    makeStep({{"ID_SSTATE_FROM", stateId(1)},
              {"ID_SSTATE_TOOK", stateId(3)},
              {"ID_SSTATE_YES", stateId(2)},
              {"ID_SSTATE_NO", stateId(9)},
              {"ID_SSTEP", stepKindId(3)}});
    LoadSteps(0);
    RunSteps();
    EXPECT_TRUE(logged("К маршрутизации 3 платежей"));
    EXPECT_TRUE(logged("Обработано 3 платежей"));
    EXPECT_EQ(stateCodeOf(docs[0]), 3);
    EXPECT_EQ(scalar("select ID_NKSOUTPUT from " + table("PAYM") +
                     " where ID_PAYM = " + QString::number(docs[0]))
                  .toLongLong(),
              scheme);
    EXPECT_EQ(stateCodeOf(docs[1]), 2) << "own alias";
    EXPECT_EQ(stateCodeOf(docs[2]), 9) << "no route";
    EXPECT_TRUE(scalar("select VARLEN from " + table("PAYHST") +
                       " where ID_PAYM = " + QString::number(docs[2]))
                    .toString()
                    .startsWith("Не найден маршрут"));
}
