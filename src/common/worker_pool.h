#pragma once

#include <cstddef>
#include <functional>
#include <limits>

namespace zenlow {

// A request's helper bound meaning "as many pool threads as the process has".
inline constexpr std::size_t kAllPoolHelpers = std::numeric_limits<std::size_t>::max();

// The name the pool's threads carry (in /proc and in a debugger).
inline constexpr char kWorkerPoolThreadName[] = "zenlow-pool";

// The threads of the process-wide worker pool: one fewer than the cores (the
// thread that hands out work is the other), made on first use and kept until
// stop_worker_pool_threads, so that concurrent requests share them instead of
// each starting its own. Zero on one core or when no thread could be made.
//
// A child of fork() has no pool: the threads were not copied, and the pool's
// lock may have been held by one of them at the fork. There the size is zero,
// run_on_pool answers false and run_indexed runs everything on the caller.
std::size_t worker_pool_size();

// Runs body(i) once for every i in [0, count), on the calling thread and on at
// most `max_helpers` pool threads, each taking the lowest index not yet taken.
// Returns once every index has run and no pool thread touches `body` any
// more. The caller always takes part, so the work finishes even when every
// pool thread is busy with other requests; `max_helpers` 0 runs everything on
// the caller, in index order. The first exception a body throws is rethrown
// here once the others have finished; the remaining indices still run, so a
// body that must stop early checks a flag of its caller's.
void run_indexed(std::size_t count, std::size_t max_helpers, const std::function<void(std::size_t)>& body);

// Hands `task` to the next free pool thread and returns at once; false, with
// nothing run, when the pool has no threads. The task must not throw. Work
// queued before it (including helpers offered to run_indexed callers) is
// taken first, and a long task keeps its thread from them meanwhile, which
// run_indexed's callers survive by doing their own share.
bool run_on_pool(std::function<void()> task);

// Returns once the tasks queued or running have finished and the pool's
// threads have ended; the next request starts them again. A process that forks
// a child which runs more than system calls calls it first, so that the child
// is the copy of a process whose only thread (unless it has threads of its own)
// is the one that forked. Work another thread hands out meanwhile is still run,
// perhaps on threads started anew. Never called from a pool task. Returns at
// once when the process has no pool (none made yet, or a child of fork()).
void stop_worker_pool_threads();

}  // namespace zenlow
