// Loading the step list: workstation filter, blocked rows, posting steps without the posting
// engine, two rows of one state, a state code, and a hostile ARMS text.
#include "stepsfixture.h"

#include "core/apperror.h"
#include "core/settings.h"

// Counts the rows LoadSteps accepts under different values of the globals ARMS and NOFERROWIN, and
// compares StepsLoaded with that result. The rows come from step(), which commits them before the
// loader reads them. ARMS keeps its value between calls, so a test that changes it clears it
// before loading without a filter again.
class StepListTest : public StepsTest {
protected:
    qint64 step(int fromCode, int kind, QVariant arm, QVariant blocked = 0) {
        return makeStep({{"ID_SSTATE_FROM", stateId(fromCode)},
                         {"ID_SSTATE_TOOK", stateId(2)},
                         {"ID_SSTEP", stepKindId(kind)},
                         {"ARMID", arm},
                         {"ISBLK", blocked}});
    }
};

TEST_F(StepListTest, WorkstationFilterBlockedRowsAndPostingSteps) {
    step(1, 2, QVariant()); // no workstation
    step(2, 2, 1);
    step(3, 2, 2);
    step(9, 2, 1, 1);          // blocked
    step(9, 2, 1, QVariant()); // a null ISBLK loads
    // The blocked row counts nowhere, which leaves four rows for an empty ARMS. A 0 selects the
    // row without a workstation, so "0" gives 1. "1" gives the rows of states 2 and 9, and "1, 2"
    // adds that of state 3.
    struct Case {
        const char *arms;
        int rows;
    } cases[] = {{"", 4}, {"0", 1}, {"1", 2}, {"1, 2", 3}, {"0,1,2", 4}};
    NOFERROWIN = false;
    for (const Case &c : cases) {
        ARMS = QString::fromLatin1(c.arms);
        EXPECT_EQ(LoadSteps(0), c.rows) << c.arms;
        EXPECT_TRUE(StepsLoaded());
    }
    ARMS.clear();
    step(2, 101, 1);
    NOFERROWIN = true;
    // Five unblocked rows now exist, and the one of kind 101 is dropped.
    EXPECT_EQ(LoadSteps(0), 4) << "a posting step is left out without the posting engine";
    // An argument other than 0 narrows the list to one state: state 3 has one row, state 5 has
    // none.
    EXPECT_EQ(LoadSteps(3), 1);
    EXPECT_EQ(LoadSteps(5), 0);
    EXPECT_FALSE(StepsLoaded());
}

TEST_F(StepListTest, TwoRowsOfOneStateGiveOneNodeCountedTwice) {
    step(1, 2, QVariant());
    step(1, 2, QVariant());
    // The result counts rows, not states.
    EXPECT_EQ(LoadSteps(1), 2);
}

TEST_F(StepListTest, ArmsPieceThatIsNoNumberLoadsNothing) {
    step(1, 2, QVariant());
    // An empty piece, as in "1,,2", is refused like a piece with letters, although a wholly empty
    // ARMS is accepted.
    for (const char *arms : {"1) or (1=1", "1,x", "1,,2", "0; drop table NSTEP"}) {
        ARMS = QString::fromLatin1(arms);
        try {
            LoadSteps(0);
            ADD_FAILURE() << arms;
        } catch (const AppError &e) {
            EXPECT_TRUE(e.message().startsWith("Недопустимое значение настройки ARMS: ")) << arms;
        }
        EXPECT_FALSE(StepsLoaded());
    }
    ARMS.clear();
    EXPECT_EQ(LoadSteps(0), 1) << "the table is still there";
}
