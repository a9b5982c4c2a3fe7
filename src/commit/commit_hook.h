#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace zenlow {

// Points of a commit where a crash leaves distinct states on disk, and one
// where another process may race an operation. Tests install a hook to stop
// the process or to interfere at exactly that point; without a hook (always,
// outside tests) nothing is done.
enum class CommitPoint {
    JournalCreated,    // the journal exists, empty
    PlanWritten,       // the Plan record is durable
    OperationApplied,  // operation `index` has been applied, its Outcome not yet written
    OutcomeWritten,    // Outcome `index` is durable
    TemporaryFlushed,  // a new file's temporary is flushed and about to be put in place
    LiveFileHashed,    // a live file has been hashed and is about to be compared
};

// `index` is the operation's for OperationApplied and OutcomeWritten, else 0.
using CommitHook = std::function<void(CommitPoint, std::uint64_t index)>;

namespace detail {
inline std::atomic<const CommitHook*> commit_hook{nullptr};
}

inline void reach_commit_point(CommitPoint point, std::uint64_t index = 0) {
    if (const CommitHook* hook = detail::commit_hook.load(std::memory_order_acquire)) (*hook)(point, index);
}

// Installs a hook for the lifetime of the object (tests only).
class ScopedCommitHook {
public:
    explicit ScopedCommitHook(CommitHook hook) : hook_(std::move(hook)) {
        detail::commit_hook.store(&hook_, std::memory_order_release);
    }
    ~ScopedCommitHook() { detail::commit_hook.store(nullptr, std::memory_order_release); }
    ScopedCommitHook(const ScopedCommitHook&) = delete;
    ScopedCommitHook& operator=(const ScopedCommitHook&) = delete;

private:
    CommitHook hook_;
};

}  // namespace zenlow
