#include "common/worker_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_tree.h"

namespace zenlow {
namespace {

using namespace std::chrono_literals;

// The pool's threads alive in this process, by the name they carry.
std::size_t pool_threads_alive() {
    std::size_t alive = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == kWorkerPoolThreadName) ++alive;
    }
    return alive;
}

void wait_until(const std::atomic<std::size_t>& value, std::size_t wanted) {
    while (value.load() != wanted) std::this_thread::sleep_for(1ms);
}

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

TEST(WorkerPool, StoppedThreadsStartAgainOnTheNextRequest) {
    run_indexed(100, kAllPoolHelpers, [](std::size_t) {});
    const std::size_t threads = worker_pool_size();
    if (threads == 0) GTEST_SKIP() << "no pool threads on one core";
    EXPECT_EQ(pool_threads_alive(), threads);
    for (int round = 0; round < 3; ++round) {
        stop_worker_pool_threads();
        EXPECT_EQ(pool_threads_alive(), 0u);
        std::atomic<std::size_t> ran{0};
        ASSERT_TRUE(run_on_pool([&] { ran.fetch_add(1); }));
        wait_until(ran, 1);
        EXPECT_EQ(pool_threads_alive(), threads);
        EXPECT_EQ(worker_pool_size(), threads);
    }
    stop_worker_pool_threads();
    std::vector<std::atomic<int>> runs(1000);
    run_indexed(runs.size(), kAllPoolHelpers, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
}

// Stops beside callers that keep handing out work: every task still runs,
// on threads started anew or on the caller, and no call waits for good.
TEST(WorkerPool, WorkHandedOutAcrossStopsStillRuns) {
    if (worker_pool_size() == 0) GTEST_SKIP() << "no pool threads on one core";
    std::atomic<bool> done{false};
    std::atomic<std::size_t> posted{0};
    std::atomic<std::size_t> ran{0};
    std::atomic<std::size_t> indices{0};
    std::thread poster([&] {
        while (!done.load()) {
            if (run_on_pool([&] { ran.fetch_add(1); })) posted.fetch_add(1);
            std::this_thread::sleep_for(50us);
        }
    });
    std::thread indexer([&] {
        while (!done.load()) {
            run_indexed(64, kAllPoolHelpers, [&](std::size_t) { indices.fetch_add(1); });
            std::this_thread::sleep_for(50us);
        }
    });
    for (int stop = 0; stop < 100; ++stop) stop_worker_pool_threads();
    done.store(true);
    poster.join();
    indexer.join();
    wait_until(ran, posted.load());
    EXPECT_EQ(indices.load() % 64, 0u);
}

// What a forked child finds: every index on its one thread, in order, and no
// pool. The request for helpers comes first, as in the library's own calls.
// The child's own alarm bounds it: a hang fails the test (the child ends
// abnormally) instead of stalling the run, and only the child's time counts,
// not how long a loaded machine leaves the parent waiting to look.
std::string check_child_has_no_pool() {
    ::alarm(60);
    const auto caller = std::this_thread::get_id();
    std::vector<std::size_t> order;
    bool elsewhere = false;
    run_indexed(1000, kAllPoolHelpers, [&](std::size_t i) {
        if (std::this_thread::get_id() != caller) elsewhere = true;
        order.push_back(i);
    });
    if (elsewhere) return "an index ran on another thread";
    if (order.size() != 1000) return "ran " + std::to_string(order.size()) + " indices of 1000";
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] != i) return "index " + std::to_string(order[i]) + " ran at place " + std::to_string(i);
    }
    if (worker_pool_size() != 0) return "the child reports pool threads";
    bool ran = false;
    if (run_on_pool([&] { ran = true; }) || ran) return "the child handed a task to the pool";
    stop_worker_pool_threads();
    return "";
}

TEST(WorkerPoolChild, HasNoPoolAndRunsEveryIndexItself) {
    run_indexed(100, kAllPoolHelpers, [](std::size_t) {});  // the parent's pool made and used
    EXPECT_EQ(testing::run_in_child(check_child_has_no_pool), "");
}

// The hang this guards against: a child forked just after pool work asks for
// helpers. The pool's condition variable is as the parent's threads left it,
// with waiters that a broadcast in the child would wait for forever (fewer
// tasks than threads leave some never woken). The rounds hand out from one
// task up to one per thread; the fork waits for them and for the threads' end.
TEST(WorkerPoolChild, ForkedAfterWorkInFlightFinishesAlone) {
    const std::size_t threads = worker_pool_size();
    if (threads < 2) GTEST_SKIP() << "fewer than two pool threads";
    for (std::size_t round = 0; round < 2 * threads; ++round) {
        const std::size_t tasks = 1 + round % threads;
        SCOPED_TRACE(std::to_string(tasks) + " tasks");
        std::atomic<bool> released{false};
        std::atomic<std::size_t> finished{0};
        for (std::size_t i = 0; i < tasks; ++i) {
            EXPECT_TRUE(run_on_pool([&] {
                while (!released.load()) std::this_thread::sleep_for(1ms);
                finished.fetch_add(1);
            }));
        }
        // Released from this thread, while the tasks are still in their
        // wait: a thread of the test's own that ends just then could hold a
        // lock of the sanitizer's allocator at the fork.
        std::this_thread::sleep_for(5ms);
        released.store(true);
        const std::string failure = testing::run_in_child([&] {
            // The child's copy of the count is the one at the fork.
            if (finished.load() != tasks) return std::string("forked before the pool's work finished");
            return check_child_has_no_pool();
        });
        ASSERT_EQ(failure, "");
        // Nothing has asked for the pool since: none of its threads was
        // alive at the fork.
        ASSERT_EQ(pool_threads_alive(), 0u);
    }
}

}  // namespace
}  // namespace zenlow
