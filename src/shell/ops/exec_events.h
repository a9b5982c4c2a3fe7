#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "protocol/event_sink.h"
#include "shell/exec/exec_event.h"

namespace zenlow {

// {"cancelled","exit_code","lingering","signal","timed_out"}: exit_code and
// signal are null when absent; a lingering process is
// {"command","pid","start_time"}.
nlohmann::json serialize_shell_exit(const ShellExit& exit);

// The protocol event of one driver event for request `request_id`:
// {"bytes","event":"output","id","stream"} with the chunk in base64, or the
// exit object with "event":"shell_exited" and "id".
nlohmann::json shell_event_object(const std::string& request_id, const ExecEvent& event);

// Turns an exec's driver events into protocol events on the job's sink. The
// worker closes it when the run returns: the events of a pump still running
// then are dropped (their bytes are in the result's output), so no event
// follows the answer, and the sink, which keeps the response channel open,
// is let go at once.
class ExecEventForwarder {
public:
    ExecEventForwarder(std::string request_id, EventSinkRef sink)
        : request_id_(std::move(request_id)), sink_(std::move(sink)) {}
    ExecEventForwarder(const ExecEventForwarder&) = delete;
    ExecEventForwarder& operator=(const ExecEventForwarder&) = delete;

    // emit_shell_event: hands the event's object to the sink unless closed.
    void emit(const ExecEvent& event) const;
    void close();

private:
    const std::string request_id_;
    mutable std::mutex mutex_;  // held while emitting, so close() waits for an event on its way
    EventSinkRef sink_;         // null once closed
};

// The forwarder as the driver's event sink; copies share it.
ExecEventSink forward_exec_events(std::shared_ptr<const ExecEventForwarder> forwarder);

}  // namespace zenlow
