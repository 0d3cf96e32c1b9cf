// The filter and order slots of list queries: the rewrites of the SQL text.
#include "forms/queryslots.h"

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
    EXPECT_TRUE(applied.contains(QStringLiteral("where 1=1\n/*STARTFLTHINT*/ AND PAYM.ID_SSTATE = "
                                                ":FILTERVAR0/*FINISHFLTHINT*/ order by ")));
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
                                   "/*SMFltStart*/) SMFLT where NAME = :FILTERVAR1"));
    const QString twice = ApplyFilterText(once, QStringLiteral("NAME = :FILTERVAR2"));
    EXPECT_EQ(twice.count(QStringLiteral("select * from (")), 1);
    EXPECT_TRUE(twice.endsWith(QStringLiteral("where NAME = :FILTERVAR2")));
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
    EXPECT_TRUE(sorted.contains(QStringLiteral("AND PAYM.ID_SSTATE = :FILTERVAR0")));
    EXPECT_TRUE(
        StripFilterText(sorted).contains(QStringLiteral("/*STARTORDERHINT*/PAYM8ID_SSTATE, ")));
}

} // namespace
