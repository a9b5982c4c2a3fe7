#include "canary/canary_event_sink.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zenlow {
namespace {

using namespace std::chrono_literals;

TEST(CanaryEventSink, EachExitEventSendsOneProceedAndOutputSendsNothing) {
    auto [sender, receiver] = make_ack_channel();
    const ExecEventSink sink = make_canary_event_sink(std::move(sender));
    sink(OutputChunk{OutputStream::Stdout, "PROBE a ok\n"});
    sink(OutputChunk{OutputStream::Stderr, "x"});
    EXPECT_EQ(receiver.receive_for(0ms), std::nullopt);

    sink(ShellExit{});
    sink(ShellExit{});
    EXPECT_EQ(receiver.receive_for(0ms), AckDecision::Proceed);
    EXPECT_EQ(receiver.receive_for(0ms), AckDecision::Proceed);
    EXPECT_EQ(receiver.receive_for(0ms), std::nullopt);
}

TEST(CanaryEventSink, ASendWithoutReceiverIsDropped) {
    auto [sender, receiver] = make_ack_channel();
    const CanaryEventSink sink{std::move(sender)};
    { auto gone = std::move(receiver); }
    handle_canary_event(sink, ShellExit{});
}

}  // namespace
}  // namespace zenlow
