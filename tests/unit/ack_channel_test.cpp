#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "shell/ops/ack_channel.h"

namespace zenlow {
namespace {

using namespace std::chrono_literals;

TEST(AckChannel, DecisionsQueueUntilRead) {
    auto [sender, receiver] = make_ack_channel();
    sender.send(AckDecision::Proceed);
    sender.send(AckDecision::Discard);
    EXPECT_EQ(receiver.receive_for(0ms), AckDecision::Proceed);
    EXPECT_EQ(receiver.receive_for(0ms), AckDecision::Discard);
    EXPECT_EQ(receiver.receive_for(1ms), std::nullopt);
}

// With its last sender gone the channel is closed: the wait ends at once
// (the long time-out is never reached), unless a decision was queued first.
TEST(AckChannel, ClosedWhenTheLastSenderGoes) {
    {
        auto [sender, receiver] = make_ack_channel();
        sender = AckSender();
        EXPECT_EQ(receiver.receive_for(600s), std::nullopt);
    }
    {
        auto [sender, receiver] = make_ack_channel();
        sender.send(AckDecision::Discard);
        sender = AckSender();
        EXPECT_EQ(receiver.receive_for(600s), AckDecision::Discard);
        EXPECT_EQ(receiver.receive_for(600s), std::nullopt);
    }
    {
        auto [sender, receiver] = make_ack_channel();
        std::optional<AckSender> copy(sender);
        sender = AckSender();
        copy->send(AckDecision::Proceed);
        EXPECT_EQ(receiver.receive_for(600s), AckDecision::Proceed);
        // The waiting receiver wakes when the last copy goes on another thread.
        std::thread dropper([&copy] { copy.reset(); });
        EXPECT_EQ(receiver.receive_for(600s), std::nullopt);
        dropper.join();
    }
}

TEST(AckChannel, DecisionFromAnotherThreadWakesTheReceiver) {
    auto [sender, receiver] = make_ack_channel();
    std::thread decider([sender = sender] { sender.send(AckDecision::Proceed); });
    EXPECT_EQ(receiver.receive_for(600s), AckDecision::Proceed);
    decider.join();
}

}  // namespace
}  // namespace zenlow
