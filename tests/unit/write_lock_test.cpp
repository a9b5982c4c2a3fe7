/*
 * Checks that WorkspaceWriteLock stays usable after a holder returns an error, but is poisoned
 * when a holder's scope is left by an exception, after which later calls to take fail with
 * kWriteLockUnavailable. A hold that ends during an unrelated unwind does not poison, a thread
 * waiting on the lock sees the poison, and workspace_write_lock returns one object.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "workspace/write_lock.h"

namespace zenlow {
namespace {

// Takes the lock and fails without throwing, so the hold ends through a normal return.
MessageResult<int> failing_change(WorkspaceWriteLock& lock) {
    auto hold = lock.take();
    if (!hold) return unexpected(hold.error());
    return unexpected(std::string("revision conflict: the file changed before commit"));
}

TEST(WorkspaceWriteLock, OrdinaryFailuresLeaveItUsable) {
    WorkspaceWriteLock lock;
    EXPECT_FALSE(failing_change(lock).has_value());
    EXPECT_FALSE(lock.poisoned());
    auto hold = lock.take();
    ASSERT_TRUE(hold.has_value());
    hold->release();
    EXPECT_TRUE(lock.take().has_value());
}

TEST(WorkspaceWriteLock, HolderThatThrowsPoisonsItForGood) {
    WorkspaceWriteLock lock;
    EXPECT_THROW(
        {
            auto hold = lock.take();
            ASSERT_TRUE(hold.has_value());
            throw std::runtime_error("fault in the middle of a change");
        },
        std::runtime_error);
    EXPECT_TRUE(lock.poisoned());
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto again = lock.take();
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), kWriteLockUnavailable);
    }
}

TEST(WorkspaceWriteLock, TakenWhileAnEarlierExceptionUnwindsIsNoFault) {
    WorkspaceWriteLock lock;
    struct TakesInDestructor {
        WorkspaceWriteLock& lock;
        ~TakesInDestructor() {
            auto hold = lock.take();
            EXPECT_TRUE(hold.has_value());
        }
    };
    try {
        // The hold is taken and ended inside a destructor that runs while this exception unwinds,
        // so poisoning does not follow from an exception merely being in flight.
        TakesInDestructor taker{lock};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(lock.poisoned());
}

TEST(WorkspaceWriteLock, WaiterSeesThePoisonLeftByTheHolderItWaitedFor) {
    WorkspaceWriteLock lock;
    std::string waiter_error;
    std::thread waiter;
    try {
        auto hold = lock.take();
        ASSERT_TRUE(hold.has_value());
        // The waiter may block before the throw or start after it; either way its take must report
        // the poison.
        waiter = std::thread([&] {
            auto second = lock.take();
            waiter_error = second ? "taken" : second.error();
        });
        throw std::logic_error("fault");
    } catch (const std::logic_error&) {
    }
    waiter.join();
    EXPECT_EQ(waiter_error, kWriteLockUnavailable);
}

TEST(WorkspaceWriteLock, ProcessLockIsOneObject) { EXPECT_EQ(&workspace_write_lock(), &workspace_write_lock()); }

}  // namespace
}  // namespace zenlow
