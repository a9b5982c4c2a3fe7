#include "common/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zenlow {
namespace {

TEST(WorkerPool, EveryIndexRunsOnceWhateverTheHelpers) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{10000}}) {
        for (const std::size_t helpers : {std::size_t{0}, std::size_t{1}, std::size_t{64}}) {
            std::vector<std::atomic<int>> runs(count);
            run_indexed(count, helpers, [&](std::size_t i) { runs[i].fetch_add(1); });
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << count << " " << helpers << " " << i;
        }
    }
}

TEST(WorkerPool, WithoutHelpersTheCallerRunsEveryIndexInOrder) {
    const auto caller = std::this_thread::get_id();
    std::vector<std::size_t> order;
    run_indexed(100, 0, [&](std::size_t i) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        order.push_back(i);
    });
    ASSERT_EQ(order.size(), 100u);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPool, TheFirstFailureIsRethrownAfterTheRestRan) {
    std::atomic<std::size_t> ran{0};
    EXPECT_THROW(run_indexed(1000, 64,
                             [&](std::size_t i) {
                                 ran.fetch_add(1);
                                 if (i % 100 == 3) throw std::runtime_error("index failed");
                             }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 1000u);
}

// Callers that hand out work at once, some from inside a body, all finish:
// each takes part in its own work, so none waits on a pool that others keep
// busy.
TEST(WorkerPool, ConcurrentAndNestedCallersAllFinish) {
    std::atomic<std::size_t> total{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 8; ++c) {
        callers.emplace_back([&] {
            run_indexed(16, 64, [&](std::size_t) {
                run_indexed(50, 64, [&](std::size_t) { total.fetch_add(1); });
            });
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(total.load(), 8u * 16u * 50u);
}

}  // namespace
}  // namespace zenlow
