#pragma once

#include "shell/exec/exec_event.h"
#include "shell/ops/ack_channel.h"

namespace zenlow {

// The application's stand-in during the probe run: its exit event is
// answered with Proceed, so a run that ends by itself is frozen at once.
struct CanaryEventSink {
    AckSender acks;
};

// Output events are dropped; the exit event sends Proceed (a channel whose
// receiver is gone drops it). Safe from any thread, never blocks.
void handle_canary_event(const CanaryEventSink& sink, const ExecEvent& event);

// The exec driver's sink over a shared CanaryEventSink.
ExecEventSink make_canary_event_sink(AckSender acks);

}  // namespace zenlow
