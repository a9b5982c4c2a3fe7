#include "shell/exec/state_claims.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace zenlow {
namespace {

TEST(StateClaims, ANameIsHeldByOneClaimAtATime) {
    const std::string parent = "/var/tmp/claims-test";
    std::optional<StateNameClaim> first = claim_state_name(parent, "exec-a1");
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->held());
    EXPECT_TRUE(state_name_claimed(parent, "exec-a1"));
    EXPECT_FALSE(claim_state_name(parent, "exec-a1").has_value());
    // Names are per scratch parent.
    EXPECT_FALSE(state_name_claimed(parent + "2", "exec-a1"));
    EXPECT_TRUE(claim_state_name(parent + "2", "exec-a1").has_value());

    // A moved claim is still one claim; the name is free once it is dropped.
    StateNameClaim moved = std::move(*first);
    first.reset();
    EXPECT_TRUE(state_name_claimed(parent, "exec-a1"));
    moved = StateNameClaim();
    EXPECT_FALSE(state_name_claimed(parent, "exec-a1"));
    EXPECT_TRUE(claim_state_name(parent, "exec-a1").has_value());
}

}  // namespace
}  // namespace zenlow
