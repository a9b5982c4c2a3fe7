#include "workspace/write_lock.h"

#include <exception>
#include <utility>

namespace zenlow {

WriteLockHold::WriteLockHold(WorkspaceWriteLock* lock) noexcept
    : lock_(lock), uncaught_at_take_(std::uncaught_exceptions()) {}

WriteLockHold::WriteLockHold(WriteLockHold&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), uncaught_at_take_(other.uncaught_at_take_) {}

WriteLockHold::~WriteLockHold() { release(); }

void WriteLockHold::release() noexcept {
    if (!lock_) return;
    // More exceptions in flight than when the lock was taken: the holder is
    // leaving through a fault in the middle of its change.
    const bool unwinding = std::uncaught_exceptions() > uncaught_at_take_;
    std::exchange(lock_, nullptr)->release_write_lock(unwinding);
}

MessageResult<WriteLockHold> WorkspaceWriteLock::take() {
    if (poisoned()) return unexpected(std::string(kWriteLockUnavailable));
    mutex_.lock();
    // The holder we waited for may have poisoned it on its way out.
    if (poisoned()) {
        mutex_.unlock();
        return unexpected(std::string(kWriteLockUnavailable));
    }
    return WriteLockHold(this);
}

void WorkspaceWriteLock::release_write_lock(bool poison) noexcept {
    if (poison) poisoned_.store(true, std::memory_order_relaxed);
    mutex_.unlock();
}

WorkspaceWriteLock& workspace_write_lock() {
    static WorkspaceWriteLock lock;
    return lock;
}

}  // namespace zenlow
