#include "shell/ops/exec_registration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

namespace zenlow {
namespace {

using namespace std::chrono_literals;

class CountingSink final : public EventSink {
public:
    void emit(nlohmann::json) const override { ++count; }
    mutable int count = 0;
};

bool delivered(ShellState& state, const std::string& id) {
    return deliver_acknowledgement(state, id, AckDecision::Proceed).has_value();
}

// A second exec under the same request id takes the registration over: the
// first one's channel closes, and its end removes nothing of the second's.
TEST(ExecRegistration, LaterExecWithTheSameIdKeepsItsChannel) {
    ShellState state;
    auto sink = std::make_shared<CountingSink>();
    std::optional<ExecRegistration> first(std::in_place, state, "dup", sink);
    ASSERT_TRUE(delivered(state, "dup"));
    EXPECT_EQ(first->acks().receive_for(0ms), AckDecision::Proceed);

    std::optional<ExecRegistration> second(std::in_place, state, "dup", sink);
    EXPECT_TRUE(first->acks().closed());
    first.reset();
    ASSERT_TRUE(delivered(state, "dup"));
    EXPECT_EQ(second->acks().receive_for(0ms), AckDecision::Proceed);

    second.reset();
    EXPECT_FALSE(delivered(state, "dup"));
    EXPECT_TRUE(state.acks.empty());
}

// The sink that keeps the response channel open is let go when the run
// ends; a pump still holding the event sink sends nothing more.
TEST(ExecRegistration, EventsStopWhenTheRunEnds) {
    ShellState state;
    auto sink = std::make_shared<CountingSink>();
    std::optional<ExecRegistration> registration(std::in_place, state, "r", sink);
    const ExecEventSink events = registration->events();
    events(OutputChunk{OutputStream::Stdout, "a"});
    EXPECT_EQ(sink->count, 1);
    registration.reset();
    EXPECT_EQ(sink.use_count(), 1);
    events(ShellExit{});
    EXPECT_EQ(sink->count, 1);
}

}  // namespace
}  // namespace zenlow
