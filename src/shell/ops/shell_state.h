#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/expected.h"
#include "common/poisonable_mutex.h"
#include "common/response_error.h"
#include "shell/exec/frozen_run.h"
#include "shell/ops/ack_channel.h"

namespace zenlow {

// A frozen run held under its handle "frozen-{}", with the root handle the
// exec request named (as it spelled it). Holding it holds the run's claim
// on its exec id.
struct FrozenChangeset {
    FrozenRun run;
    std::string root_handle;
};

// Process-wide state of the shell operations, shared by main and every
// shell job. The two maps have their own locks; no code holds both.
struct ShellState {
    std::atomic<std::size_t> running_execs{0};
    PoisonableMutex acks_mutex{"acks"};
    // The sending end of each exec's acknowledgement channel by request id;
    // removing an entry closes the channel unless a delivery holds a copy.
    std::unordered_map<std::string, AckSender> acks;
    PoisonableMutex frozen_mutex{"frozen"};
    std::unordered_map<std::string, std::shared_ptr<FrozenChangeset>> frozen;
    std::atomic<std::uint64_t> frozen_counter{0};
};

// Lock the acks and the frozen map for a job; a poisoned lock ends the
// process with "acks mutex poisoned" or "frozen mutex poisoned".
PoisonableMutex::Guard lock_acks(ShellState& state);
PoisonableMutex::Guard lock_frozen(ShellState& state);

inline constexpr const char* kNoCommandWaiting = "no shell command is waiting for that acknowledgement";

// Hands the decision to the command waiting under `request_id`: NOT_FOUND
// "no shell command is waiting for that acknowledgement" when none is
// registered. A command that stopped waiting meanwhile still counts as
// delivered. Fails with "acks mutex poisoned" (a fatal stop for main) when
// the lock is poisoned.
struct AckDeliveryFailure {
    bool fatal = false;  // the lock was poisoned: the message is the stop report
    ResponseError error;
};
Expected<void, AckDeliveryFailure> deliver_acknowledgement(ShellState& state, const std::string& request_id,
                                                           AckDecision decision);

}  // namespace zenlow
