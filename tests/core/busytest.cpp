// Busy for the length of a scope: nested scopes and a scope left by an exception.
#include "core/globals.h"

#include <gtest/gtest.h>
#include <stdexcept>

TEST(BusyGuard, AnInnerScopeLeavesTheOuterBusyAndEveryWayOutEndsIdle) {
    Busy = false;
    {
        BusyGuard outer;
        EXPECT_TRUE(Busy);
        {
            BusyGuard inner;
            EXPECT_TRUE(Busy);
        }
        EXPECT_TRUE(Busy) << "the outer command is still running";
    }
    EXPECT_FALSE(Busy);

    EXPECT_THROW(
        {
            BusyGuard failing;
            throw std::runtime_error("command failed");
        },
        std::runtime_error);
    EXPECT_FALSE(Busy);
}
