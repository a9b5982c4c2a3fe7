/*
 * Locks the shell state's two maps; a poisoned mutex is passed to fatal_stop with the mutex's own
 * message instead of returning a guard.
 */
#include "shell/ops/shell_state.h"

#include <utility>

#include "common/fatal_stop.h"

namespace zenlow {
namespace {

PoisonableMutex::Guard lock_or_stop(PoisonableMutex& mutex) {
    auto guard = mutex.lock();
    if (!guard) fatal_stop(mutex.poisoned_message());
    return std::move(*guard);
}

}  // namespace

PoisonableMutex::Guard lock_acks(ShellState& state) { return lock_or_stop(state.acks_mutex); }

PoisonableMutex::Guard lock_frozen(ShellState& state) { return lock_or_stop(state.frozen_mutex); }

}  // namespace zenlow
