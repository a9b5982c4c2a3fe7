#include "common/exit_poll.h"

#include <gtest/gtest.h>

#include <vector>

namespace zenlow {
namespace {

// Short steps while a child is about to end, then never more often than
// once a millisecond for one that lingers.
TEST(ExitPollSteps, DoubleFromATenthOfAMillisecondUpToOne) {
    ExitPollSteps steps;
    std::vector<long> taken;
    for (int index = 0; index < 7; ++index) taken.push_back(steps.next().count());
    EXPECT_EQ(taken, (std::vector<long>{100, 200, 400, 800, 1000, 1000, 1000}));
}

}  // namespace
}  // namespace zenlow
