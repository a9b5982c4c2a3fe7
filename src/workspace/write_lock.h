#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "common/response_error.h"

namespace zenlow {

inline constexpr const char* kWriteLockUnavailable = "workspace write lock is unavailable";

class WorkspaceWriteLock;

// Holding the workspace write lock: the right to change a real workspace.
// Released when it goes out of scope or by release(); released while an
// exception unwinds that began after it was taken, it poisons the lock for the
// rest of the process.
class [[nodiscard]] WriteLockHold {
public:
    WriteLockHold(WriteLockHold&& other) noexcept;
    WriteLockHold& operator=(WriteLockHold&&) = delete;
    WriteLockHold(const WriteLockHold&) = delete;
    WriteLockHold& operator=(const WriteLockHold&) = delete;
    ~WriteLockHold();

    void release() noexcept;

private:
    friend class WorkspaceWriteLock;
    explicit WriteLockHold(WorkspaceWriteLock* lock) noexcept;

    WorkspaceWriteLock* lock_;
    int uncaught_at_take_;
};

// One mutual-exclusion lock with a poisoned mark. Not re-entrant: a holder must
// not take it again. Ordinary failures (messages returned by the holder) never
// poison it; only an abnormal unwinding while it is held does.
class WorkspaceWriteLock {
public:
    WorkspaceWriteLock() = default;
    WorkspaceWriteLock(const WorkspaceWriteLock&) = delete;
    WorkspaceWriteLock& operator=(const WorkspaceWriteLock&) = delete;

    // Waits without a time limit while another holder has the lock; fails at
    // once with kWriteLockUnavailable when the lock is poisoned.
    MessageResult<WriteLockHold> take();

    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

private:
    friend class WriteLockHold;
    void release_write_lock(bool poison) noexcept;

    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

// The lock every writing operation of every bound workspace shares.
WorkspaceWriteLock& workspace_write_lock();

}  // namespace zenlow
