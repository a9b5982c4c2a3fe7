#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/compact_json.h"
#include "common/poisonable_mutex.h"
#include "protocol/result_builders.h"
#include "shell/exec/resource_budget.h"
#include "server/cancellation_registry.h"
#include "server/in_flight.h"

namespace zenlow {
namespace {

TEST(PoisonableMutex, AHolderThatUnwindsPoisonsTheLock) {
    PoisonableMutex mutex("roots");
    { auto guard = mutex.lock(); ASSERT_TRUE(guard.has_value()); }
    EXPECT_FALSE(mutex.poisoned());
    EXPECT_THROW(
        {
            auto guard = mutex.lock();
            throw std::runtime_error("fault while holding");
        },
        std::runtime_error);
    EXPECT_TRUE(mutex.poisoned());
    EXPECT_FALSE(mutex.lock().has_value());
    EXPECT_EQ(mutex.poisoned_message(), "roots mutex poisoned");
}

TEST(PoisonableMutex, ALockTakenDuringUnwindingIsNotPoisonedByIt) {
    PoisonableMutex mutex("frozen");
    struct LocksInDestructor {
        PoisonableMutex& mutex;
        ~LocksInDestructor() { auto guard = mutex.lock(); }
    };
    EXPECT_THROW(
        {
            LocksInDestructor cleanup{mutex};
            throw std::runtime_error("unrelated");
        },
        std::runtime_error);
    EXPECT_FALSE(mutex.poisoned());
}

TEST(InFlightCounter, AdmitsExactlyEightAndFreesEachSlotOnce) {
    InFlightCounter counter = make_in_flight_counter();
    std::vector<InFlightSlot> slots;
    for (int i = 0; i < 8; ++i) {
        auto slot = try_acquire_in_flight_slot(counter);
        ASSERT_TRUE(slot.has_value()) << i;
        slots.push_back(std::move(*slot));
    }
    EXPECT_FALSE(try_acquire_in_flight_slot(counter).has_value());
    slots.back().release();
    slots.back().release();  // a second release gives nothing back
    EXPECT_EQ(counter->load(), 7u);
    slots.pop_back();  // destroying a released slot gives nothing back either
    EXPECT_EQ(counter->load(), 7u);
    EXPECT_TRUE(try_acquire_in_flight_slot(counter).has_value());  // and is freed again here
    slots.clear();
    EXPECT_EQ(counter->load(), 0u);
}

TEST(CancellationRegistry, JobsSharingAnIdAreCancelledTogetherAndRemoveOnlyTheirOwnFlag) {
    CancellationRegistry registry;
    const CancelFlag first = make_cancel_flag();
    const CancelFlag second = make_cancel_flag();
    ASSERT_TRUE(registry.insert("r", first).has_value());
    ASSERT_TRUE(registry.insert("r", second).has_value());
    ASSERT_TRUE(registry.cancel("unknown").has_value());
    ASSERT_TRUE(registry.remove("r", first).has_value());
    ASSERT_TRUE(registry.cancel("r").has_value());
    EXPECT_FALSE(first->load());  // it had left the registry
    EXPECT_TRUE(second->load());
}

TEST(ResultBuilders, WriteSortedMembersWithTheLastValueOfARepeatedKey) {
    nlohmann::json built = make_result_object();
    put_size_field(built, "size", 1);
    put_size_field(built, "size", 2);
    put_string_list_field(built, "paths", {});
    put_context_lines_field(built, "before", {});
    put_context_lines_field(built, "after", {{3, "x"}});
    put_optional_u64_field(built, "prefix_size", std::nullopt);
    put_u64_field(built, "max", UINT64_MAX);
    put_position_field(built, "line_offset", 0);
    put_bool_field(built, "truncated", false);
    put_resource_budget_field(built, std::nullopt);
    EXPECT_EQ(compact_json(built),
              R"({"after":[{"line":3,"text":"x"}],"before":[],"line_offset":0,"max":18446744073709551615,)"
              R"("paths":[],"prefix_size":null,"resource_budget":null,"size":2,"truncated":false})");

    nlohmann::json budget = make_result_object();
    put_resource_budget_field(budget, ResourceBudget{"memory.max set", true});
    EXPECT_EQ(compact_json(budget), R"({"resource_budget":{"cgroup_used":true,"reason":"memory.max set"}})");

    nlohmann::json text_first = make_result_object();
    put_string_field(text_first, "text", "t");
    put_size_field(text_first, "line", 1);
    nlohmann::json line_first = make_result_object();
    put_size_field(line_first, "line", 1);
    put_string_field(line_first, "text", "t");
    EXPECT_EQ(compact_json(text_first), compact_json(line_first));
}

}  // namespace
}  // namespace zenlow
