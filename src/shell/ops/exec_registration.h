#pragma once

#include <memory>
#include <string>

#include "protocol/event_sink.h"
#include "shell/exec/exec_event.h"
#include "shell/ops/ack_channel.h"
#include "shell/ops/ack_registration.h"
#include "shell/ops/exec_events.h"

namespace zenlow {

// What an admitted exec holds while it runs: its acknowledgement channel,
// registered under the request id since the exec was handed to its job (so
// a decision sent while the command runs, or right behind the exec, is
// queued), and its event forwarder. Both end when the run returns, also by
// an exception.
class ExecRegistration {
public:
    ExecRegistration(AckRegistration acks, std::string request_id, EventSinkRef sink);
    ExecRegistration(const ExecRegistration&) = delete;
    ExecRegistration& operator=(const ExecRegistration&) = delete;
    // Closes the forwarder, so a pump left running sends nothing after the
    // answer, then lets the channel go with its registry entry.
    ~ExecRegistration();

    ExecEventSink events() const { return forward_exec_events(forwarder_); }
    const AckReceiver& acks() const { return acks_.receiver(); }

private:
    AckRegistration acks_;
    std::shared_ptr<ExecEventForwarder> forwarder_;
};

}  // namespace zenlow
