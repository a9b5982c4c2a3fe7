#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/expected.h"
#include "common/poisonable_mutex.h"
#include "common/response_error.h"

namespace zenlow {

// The application's word on a finished command's changes.
enum class AckDecision { Proceed, Discard };

// One exec request's acknowledgement queue: unbounded, sending never blocks;
// the exec driver reads at most one decision.
class AckChannel {
public:
    void send(AckDecision decision) {
        {
            std::lock_guard lock(mutex_);
            decisions_.push_back(decision);
        }
        ready_.notify_one();
    }
    // Waits up to `timeout` for a decision.
    std::optional<AckDecision> receive_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, timeout, [this] { return !decisions_.empty(); })) return std::nullopt;
        const AckDecision decision = decisions_.front();
        decisions_.pop_front();
        return decision;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<AckDecision> decisions_;
};

// A frozen changeset held under its handle "frozen-{}". drop_frozen reads
// only these two fields; the exec arm adds the run it froze.
struct FrozenChangeset {
    std::string exec_id;
    std::string root_handle;
};

// Process-wide state of the shell operations, shared by main and every
// shell job. The two maps have their own locks; no code holds both.
struct ShellState {
    std::atomic<std::size_t> running_execs{0};
    PoisonableMutex acks_mutex{"acks"};
    std::unordered_map<std::string, std::shared_ptr<AckChannel>> acks;
    PoisonableMutex frozen_mutex{"frozen"};
    std::unordered_map<std::string, std::shared_ptr<FrozenChangeset>> frozen;
    std::atomic<std::uint64_t> frozen_counter{0};
};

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
