#pragma once

// fork() for the tests whose child runs more than async-signal-safe calls
// before it execs or exits: the child is a copy of the calling thread alone,
// and any lock another thread held at the fork stays held there for good.

#include <unistd.h>

#include "common/worker_pool.h"

namespace zenlow::testing {

// Forks once the worker pool has no task queued or running (a removal or a
// walk on the pool may hold a lock the child then needs). Threads of the
// test's own are the test's to quiet.
inline pid_t fork_with_idle_pool() {
    wait_for_idle_worker_pool();
    return ::fork();
}

}  // namespace zenlow::testing
