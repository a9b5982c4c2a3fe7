#include "shell/ops/ack_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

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

// A second registration under the same request id replaces the first; the
// first run then recognises the entry as no longer its own.
TEST(AckChannel, ASenderKnowsTheReceiverItFeeds) {
    auto [first_sender, first_receiver] = make_ack_channel();
    auto [second_sender, second_receiver] = make_ack_channel();
    const AckSender copy = first_sender;
    EXPECT_TRUE(first_sender.feeds(first_receiver));
    EXPECT_TRUE(copy.feeds(first_receiver));
    EXPECT_FALSE(second_sender.feeds(first_receiver));
    EXPECT_FALSE(AckSender().feeds(AckReceiver()));
}

TEST(AckChannel, ClosedOnlyWithNoSenderAndNothingQueued) {
    auto [sender, receiver] = make_ack_channel();
    EXPECT_FALSE(receiver.closed());
    sender.send(AckDecision::Proceed);
    sender = AckSender();
    EXPECT_FALSE(receiver.closed());
    EXPECT_EQ(receiver.receive_for(0ms), AckDecision::Proceed);
    EXPECT_TRUE(receiver.closed());
}

}  // namespace
}  // namespace zenlow
