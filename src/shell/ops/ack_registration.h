#pragma once

#include <memory>
#include <string>

#include "shell/ops/ack_channel.h"
#include "shell/ops/shell_state.h"

namespace zenlow {

// An exec request's acknowledgement channel with its entry in the shell
// state's acks under the request id. The main loop makes it as it hands the
// exec to its job, before it reads the next frame, so a proceed_to_freeze or
// discard sent right behind the exec is queued for it even when the job has
// not started yet. Dropping it removes the entry while it is still this
// channel's, and so every decision still queued: when the run has ended, or
// when the exec was refused before it ran (its own answer says why).
class AckRegistration {
public:
    // No channel: for the requests that take no decisions.
    AckRegistration() = default;
    // Registers a new channel under `request_id`. While another exec of the
    // same request id holds the entry, that one keeps it and every decision
    // sent under the id: this channel is closed from the start.
    AckRegistration(std::shared_ptr<ShellState> state, std::string request_id);
    AckRegistration(AckRegistration&&) noexcept = default;
    AckRegistration& operator=(AckRegistration&&) = delete;
    AckRegistration(const AckRegistration&) = delete;
    AckRegistration& operator=(const AckRegistration&) = delete;
    ~AckRegistration();

    const AckReceiver& receiver() const { return receiver_; }

private:
    std::shared_ptr<ShellState> state_;  // null: nothing registered to remove
    std::string request_id_;
    AckReceiver receiver_;
};

}  // namespace zenlow
