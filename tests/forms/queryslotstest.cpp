// The filter and order slots of list queries: the rewrites of the SQL text.
#include "forms/queryslots.h"
#include "core/core.h"
#include "forms/filtersql.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace {

const QString Slotted = QStringLiteral(
    "select PAYM.ID_PAYM as ID_PAYM, PAYM.ID_SSTATE as PAYM8ID_SSTATE from PAYM PAYM\n"
    "where 1=1\n"
    "/*STARTFLTHINT*/ /*FINISHFLTHINT*/\n"
    "order by /*STARTORDERHINT*//*FINISHORDERHINT*/PAYM.ID_PAYM");

TEST(QuerySlots, FilterFillsTheSlotLineAndStripGivesItBack) {
    const QString applied =
        ApplyFilterText(Slotted, QStringLiteral("PAYM.ID_SSTATE = :FILTERVAR0"));
    EXPECT_TRUE(applied.contains(QStringLiteral("where 1=1\n/*STARTFLTHINT*/ AND (PAYM.ID_SSTATE = "
                                                ":FILTERVAR0)/*FINISHFLTHINT*/ order by ")));
    const QString stripped = StripFilterText(applied);
    EXPECT_TRUE(stripped.contains(QStringLiteral("/*STARTFLTHINT*/ /*FINISHFLTHINT*/ order by ")));
    // The next filter and strip keep the same shape.
    EXPECT_EQ(StripFilterText(ApplyFilterText(stripped, QStringLiteral("X = 1"))), stripped);
    EXPECT_EQ(ApplyFilterText(applied, QString()), stripped);
}

TEST(QuerySlots, QueryWithoutSlotIsWrappedOnceUnderAnAlias) {
    const QString plain = QStringLiteral("select * from NFLT t");
    const QString once = ApplyFilterText(plain, QStringLiteral("NAME = :FILTERVAR1"));
    EXPECT_EQ(once, QStringLiteral("select * from (/*SMFltStart*/select * from NFLT t"
                                   "/*SMFltStart*/) SMFLT where (NAME = :FILTERVAR1)"));
    const QString twice = ApplyFilterText(once, QStringLiteral("NAME = :FILTERVAR2"));
    EXPECT_EQ(twice.count(QStringLiteral("select * from (")), 1);
    EXPECT_TRUE(twice.endsWith(QStringLiteral("where (NAME = :FILTERVAR2)")));
    EXPECT_EQ(ApplyFilterText(twice, QString()), plain);
    EXPECT_EQ(StripFilterText(once), plain);
}

TEST(QuerySlots, ConditionColumnNamesFollowTheShapeOfTheQuery) {
    EXPECT_EQ(FilterColumnName(QStringLiteral("PAYM8ID_SSTATE"), Slotted),
              QStringLiteral("PAYM.ID_SSTATE"));
    // A name holding the digit itself gets a dot there too: only the wrapper keeps it whole.
    EXPECT_EQ(FilterColumnName(QStringLiteral("PAYM8SUM8"), Slotted), QStringLiteral("PAYM.SUM."));
    EXPECT_EQ(FilterColumnName(QStringLiteral("PAYM8ID_SSTATE"), QStringLiteral("select 1")),
              QStringLiteral("PAYM8ID_SSTATE"));
}

TEST(QuerySlots, ThreeTitleClicksRestoreTheListOrder) {
    QString s = Slotted;
    SortMark m = SortMark::None;
    const QStringList expected = {
        QStringLiteral(
            "order by /*STARTORDERHINT*/PAYM8ID_SSTATE, /*FINISHORDERHINT*/PAYM.ID_PAYM"),
        QStringLiteral(
            "order by /*STARTORDERHINT*/PAYM8ID_SSTATE desc , /*FINISHORDERHINT*/PAYM.ID_PAYM"),
        QStringLiteral("order by /*STARTORDERHINT*//*FINISHORDERHINT*/PAYM.ID_PAYM")};
    for (const QString &tail : expected) {
        m = NextSortMark(m);
        s = ApplyOrderText(s, QStringLiteral("PAYM8ID_SSTATE"), m);
        EXPECT_TRUE(s.endsWith(tail)) << s.toStdString();
    }
    EXPECT_EQ(s, Slotted);
}

// A text column of numbers orders by the length of the column itself, then by its text.
TEST(QuerySlots, NumberTextOrdersByLengthFirst) {
    EXPECT_TRUE(
        ApplyOrderText(Slotted, QStringLiteral("PAYM8NUMREFERDOC"), SortMark::Descending, true)
            .endsWith(QStringLiteral("order by /*STARTORDERHINT*/LENGTH(PAYM.NUMREFERDOC) "
                                     "desc , PAYM8NUMREFERDOC desc , "
                                     "/*FINISHORDERHINT*/PAYM.ID_PAYM")));
    // Under the filter wrapper the alias is a column; in a plain query it is not.
    const QString wrapped = ApplyFilterText(QStringLiteral("select NUM from NFLT t"),
                                            QStringLiteral("NUM = :FILTERVAR0"));
    EXPECT_EQ(ApplyOrderText(wrapped, QStringLiteral("NUM"), SortMark::Ascending, true),
              wrapped + QStringLiteral("/*STARTORDERHINT*/ ORDER BY LENGTH(NUM), NUM"
                                       "/*FINISHORDERHINT*/"));
    const QString plain = QStringLiteral("select CODE as NUM from NFLT t");
    EXPECT_EQ(ApplyOrderText(plain, QStringLiteral("NUM"), SortMark::Ascending, true),
              plain + QStringLiteral("/*STARTORDERHINT*/ ORDER BY NUM/*FINISHORDERHINT*/"));
    // A query with an order slot of its own under the wrapper: the term goes into its slot,
    // where the alias is no column inside an expression.
    const QString inner = QStringLiteral("select PAYM.NUMREFERDOC as PAYM8NUMREFERDOC from PAYM "
                                         "PAYM Order by /*STARTORDERHINT*//*FINISHORDERHINT*/"
                                         "PAYM.ID_PAYM");
    const QString wrappedSlot = ApplyFilterText(inner, QStringLiteral("PAYM8NUMREFERDOC <> 'x'"));
    const QString sorted =
        ApplyOrderText(wrappedSlot, QStringLiteral("PAYM8NUMREFERDOC"), SortMark::Ascending, true);
    EXPECT_TRUE(sorted.contains(QStringLiteral("/*STARTORDERHINT*/LENGTH(PAYM.NUMREFERDOC), "
                                               "PAYM8NUMREFERDOC, /*FINISHORDERHINT*/")))
        << sorted.toStdString();
}

TEST(QuerySlots, OrderWithoutSlotIsAppendedAndRemovedWhole) {
    const QString plain = QStringLiteral("select * from NFLT t");
    const QString asc = ApplyOrderText(plain, QStringLiteral("NAME"), SortMark::Ascending);
    EXPECT_EQ(asc, plain + QStringLiteral("/*STARTORDERHINT*/ ORDER BY NAME/*FINISHORDERHINT*/"));
    const QString desc = ApplyOrderText(asc, QStringLiteral("IDLIST"), SortMark::Descending);
    EXPECT_EQ(desc, plain + QStringLiteral(
                                "/*STARTORDERHINT*/ ORDER BY IDLIST desc /*FINISHORDERHINT*/"));
    EXPECT_EQ(ApplyOrderText(desc, QStringLiteral("IDLIST"), SortMark::None), plain);
    // A query that orders itself without a slot keeps its order.
    const QString own = plain + QStringLiteral(" order by NAME");
    EXPECT_EQ(ApplyOrderText(own, QStringLiteral("IDLIST"), SortMark::Ascending), own);
}

TEST(QuerySlots, SortingLeavesTheFilterAloneAndTheOtherWayRound) {
    const QString filtered =
        ApplyFilterText(Slotted, QStringLiteral("PAYM.ID_SSTATE = :FILTERVAR0"));
    const QString sorted =
        ApplyOrderText(filtered, QStringLiteral("PAYM8ID_SSTATE"), SortMark::Ascending);
    EXPECT_TRUE(sorted.contains(QStringLiteral("AND (PAYM.ID_SSTATE = :FILTERVAR0)")));
    EXPECT_TRUE(
        StripFilterText(sorted).contains(QStringLiteral("/*STARTORDERHINT*/PAYM8ID_SSTATE, ")));
}

// A condition is written in brackets after the list's own; one that could leave them (or hide
// the closing one) is refused before any database sees it.
TEST(QuerySlots, ConditionStaysInsideItsBrackets) {
    const struct {
        const char *condition;
        bool enclosed;
    } cases[] = {
        {"PAYM.AMOUNT > 0 OR 1=1", true},
        {"(PAYM.AMOUNT > 0) OR (PAYM.PRIORITY IN (1, 2))", true},
        {"PAYM.NUMREFERDOC = ') OR (1=1' AND \"A)\" = 1", true},
        {"PAYM.NUMREFERDOC = 'O''Brien'", true},
        {"PAYM.ID_SSTATE = :FILTERVAR0 AND PAYM.AMOUNT BETWEEN :FILTERVAR1 AND :FILTERVAR1R", true},
        {"1=1) OR (1=1", false},
        {"(1=1", false},
        {"1=1)", false},
        {"1=1 -- )", false},
        {"1=1 /* ) */", false},
        {"1=1; delete from PAYM", false},
        {"PAYM.NUMREFERDOC = ')", false},
        {"PAYM.NUMREFERDOC = E'\\'' ) OR (1=1 OR '' = '", false},
        {"$$)$$ = '' OR 1=1", false},
        {"[)] = 1", false},
        {"`)` = 1", false},
    };
    for (const auto &c : cases) {
        const QString condition = QString::fromUtf8(c.condition);
        SCOPED_TRACE(c.condition);
        const QString refused = UnenclosedFilterText(condition);
        EXPECT_EQ(refused.isNull(), c.enclosed) << refused.toStdString();
        if (c.enclosed) {
            EXPECT_TRUE(ApplyFilterText(Slotted, condition)
                            .contains(QStringLiteral("where 1=1\n/*STARTFLTHINT*/ AND (") +
                                      condition + QStringLiteral(")/*FINISHFLTHINT*/")));
            continue;
        }
        for (const auto apply : {&ApplyFilterText, &ApplyGridFilterText}) {
            try {
                apply(Slotted, condition);
                ADD_FAILURE() << "applied";
            } catch (const AppError &e) {
                EXPECT_EQ(e.message(), refused);
            }
        }
    }
    EXPECT_EQ(UnenclosedFilterText(QStringLiteral("1=1) OR (1=1")),
              QStringLiteral("Выражение SQL фильтра не принято: скобки не парные. Каждой "
                             "открывающей скобке \"(\" должна соответствовать закрывающая \")\" "
                             "после неё."));
}

// A condition that carries the markers' texts, comment openers and brackets in its literals and
// quoted names stands as it was written, whole and in its brackets, through every rewrite: title
// clicks around it, a strip, the frame's filter beside it. Filtering and sorting commute.
TEST(QuerySlots, MarkerTextsInLiteralsAreTheConditionsOwn) {
    const QString plain = QStringLiteral("select PAYM.ID_PAYM as PAYM8ID_PAYM from PAYM PAYM");
    const QString noOrder = QStringLiteral("select PAYM.ID_PAYM as PAYM8ID_PAYM from PAYM PAYM\n"
                                           "where 1=1\n/*STARTFLTHINT*/ /*FINISHFLTHINT*/\n");
    const char *const conditions[] = {
        "X = '/*STARTORDERHINT*//*FINISHORDERHINT*/'') OR 1=1 --'",
        "X = '/*STARTORDERHINT*/'",
        "X = '/*FINISHORDERHINT*/'' ORDER BY 1 --' AND \"/*STARTORDERHINT*/\" = 1",
        "X = '/*STARTFLTHINT*/ /*FINISHFLTHINT*/'') OR (1=1'",
        "X = '/*SMFltStart*/'') SMFLT UNION SELECT USERNICK FROM USERS --'",
        "X = '/*GRIDFLTHINT*/'') OR (1=1' OR X = '/*' OR X = '--'",
        "X = 'order by' OR X = ''')'' OR 1=1 --'",
    };
    const QString field = QStringLiteral("PAYM8ID_PAYM");
    // A filter once applied leaves a blank after the slot where its line break stood.
    const auto emptied = [](QString sql) {
        return sql.replace(QStringLiteral("/*FINISHFLTHINT*/\n"),
                           QStringLiteral("/*FINISHFLTHINT*/ "));
    };
    for (const QString &base : {Slotted, plain, noOrder}) {
        for (const char *c : conditions) {
            const QString condition = QString::fromUtf8(c);
            SCOPED_TRACE(condition.toStdString() + " on " + base.toStdString());
            ASSERT_TRUE(UnenclosedFilterText(condition).isNull());
            const QString own = QLatin1Char('(') + condition + QLatin1Char(')');
            QString s = ApplyFilterText(base, condition);
            QString sorted = base;
            SortMark m = SortMark::None;
            for (int click = 0; click < 4; ++click) {
                m = NextSortMark(m);
                s = ApplyOrderText(s, field, m);
                sorted = ApplyOrderText(sorted, field, m);
                EXPECT_EQ(s.count(own), 1) << s.toStdString();
                if (!HasFilterSlot(base)) {
                    // The wrapped query comes back as it was wrapped; the sort follows it.
                    EXPECT_EQ(StripFilterText(s).toStdString(), base.toStdString());
                    EXPECT_EQ(
                        s.toStdString(),
                        (ApplyFilterText(base, condition) + sorted.mid(base.size())).toStdString());
                    continue;
                }
                EXPECT_EQ(StripFilterText(s).toStdString(), emptied(sorted).toStdString());
                EXPECT_EQ(s.toStdString(), ApplyFilterText(sorted, condition).toStdString());
                const QString framed = ApplyGridFilterText(s, QStringLiteral("Y = 1"));
                EXPECT_EQ(framed.count(own), 1) << framed.toStdString();
                EXPECT_EQ(ApplyGridFilterText(framed, QString()).toStdString(), s.toStdString());
            }
            EXPECT_EQ(
                ApplyFilterText(ApplyOrderText(s, field, SortMark::None), QString()).toStdString(),
                emptied(base).toStdString());
        }
    }
}

// The frame's filter narrows a list that its host opened on a condition of its own (a reference
// book a macro or a lookup opened): the host's condition stays, the frame's own is replaced.
TEST(QuerySlots, FrameFilterKeepsTheHostsCondition) {
    const QString host = ApplyFilterText(Slotted, QStringLiteral("PAYM.ID_SSTATE = 1"));
    const QString once = ApplyGridFilterText(host, QStringLiteral("PAYM.ID_PAYM > 5 OR 1=1"));
    EXPECT_TRUE(once.contains(QStringLiteral(
        "/*STARTFLTHINT*/ AND (PAYM.ID_SSTATE = 1)/*GRIDFLTHINT*/ AND (PAYM.ID_PAYM > 5 OR "
        "1=1)/*FINISHFLTHINT*/ order by")))
        << once.toStdString();
    const QString twice = ApplyGridFilterText(once, QStringLiteral("PAYM.ID_PAYM = 7"));
    EXPECT_EQ(twice, ApplyGridFilterText(host, QStringLiteral("PAYM.ID_PAYM = 7")));
    EXPECT_EQ(ApplyGridFilterText(twice, QString()), host);
    // Without a host's condition the frame's stands alone; stripping removes both.
    const QString own = ApplyGridFilterText(Slotted, QStringLiteral("X = 1"));
    EXPECT_EQ(ApplyGridFilterText(own, QString()), Slotted);
    EXPECT_EQ(StripFilterText(once), StripFilterText(host));
    // A query without a slot is wrapped as before.
    const QString plain = QStringLiteral("select * from NFLT t");
    EXPECT_EQ(ApplyGridFilterText(plain, QStringLiteral("NAME = 1")),
              ApplyFilterText(plain, QStringLiteral("NAME = 1")));
}

} // namespace
