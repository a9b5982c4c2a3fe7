/*
 * Answers the exec driver's shell exit with Proceed and ignores every other event.
 */
#include "canary/canary_event_sink.h"

#include <memory>
#include <utility>

namespace zenlow {

void handle_canary_event(const CanaryEventSink& sink, const ExecEvent& event) {
    if (std::holds_alternative<ShellExit>(event)) sink.acks.send(AckDecision::Proceed);
}

ExecEventSink make_canary_event_sink(AckSender acks) {
    auto sink = std::make_shared<const CanaryEventSink>(CanaryEventSink{std::move(acks)});
    // Each copy of the returned sink shares one CanaryEventSink through the captured pointer.
    return [sink](ExecEvent event) { handle_canary_event(*sink, event); };
}

}  // namespace zenlow
