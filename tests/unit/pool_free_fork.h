#pragma once

// fork() for the tests whose child runs more than async-signal-safe calls
// before it execs or exits: the child is a copy of the calling thread alone,
// and any lock another thread held at the fork, or any state it was halfway
// through changing, stays so there for good. So the fork comes when the
// process has no other thread.

#include <unistd.h>

#include "common/worker_pool.h"

namespace zenlow::testing {

// Forks once the worker pool's tasks have finished and its threads have ended
// (the next request starts them again). Threads of the test's own are the
// test's to end first.
inline pid_t fork_without_pool_threads() {
    stop_worker_pool_threads();
    return ::fork();
}

}  // namespace zenlow::testing
