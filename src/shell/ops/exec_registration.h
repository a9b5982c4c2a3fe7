#pragma once

#include <memory>
#include <string>

#include "protocol/event_sink.h"
#include "shell/exec/exec_event.h"
#include "shell/ops/ack_channel.h"
#include "shell/ops/exec_events.h"
#include "shell/ops/shell_state.h"

namespace zenlow {

// What an admitted exec holds while it runs: its acknowledgement channel,
// registered under the request id for the whole run (so a decision sent
// while the command runs is queued), and its event forwarder. Both end when
// the run returns, also by an exception.
class ExecRegistration {
public:
    // Registers a new channel under `request_id`, replacing (and so closing)
    // an earlier exec's of the same id: only the registry holds the sending
    // end.
    ExecRegistration(ShellState& state, std::string request_id, EventSinkRef sink);
    ExecRegistration(const ExecRegistration&) = delete;
    ExecRegistration& operator=(const ExecRegistration&) = delete;
    // Closes the forwarder, so a pump left running sends nothing after the
    // answer, and removes the registry entry while it is still this run's:
    // a later exec with the same request id keeps its own.
    ~ExecRegistration();

    ExecEventSink events() const { return forward_exec_events(forwarder_); }
    const AckReceiver& acks() const { return receiver_; }

private:
    ShellState& state_;
    const std::string request_id_;
    std::shared_ptr<ExecEventForwarder> forwarder_;
    AckReceiver receiver_;
};

}  // namespace zenlow
