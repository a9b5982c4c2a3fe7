#include "shell/ops/exec_registration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/exec/policy.h"
#include "shell/ops/shell_operation.h"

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

// A second exec under the request id of one that still holds the channel
// leaves it alone: decisions keep reaching the first, the second's channel
// is closed from the start, and its end removes nothing. Once the first is
// gone the id is free for a new channel.
TEST(AckRegistration, EarlierExecWithTheSameIdKeepsItsChannel) {
    auto state = std::make_shared<ShellState>();
    std::optional<AckRegistration> first(std::in_place, state, "dup");
    std::optional<AckRegistration> second(std::in_place, state, "dup");
    EXPECT_TRUE(second->receiver().closed());
    ASSERT_TRUE(delivered(*state, "dup"));
    EXPECT_EQ(first->receiver().receive_for(0ms), AckDecision::Proceed);

    second.reset();
    ASSERT_TRUE(delivered(*state, "dup"));
    EXPECT_EQ(first->receiver().receive_for(0ms), AckDecision::Proceed);

    first.reset();
    EXPECT_FALSE(delivered(*state, "dup"));
    EXPECT_TRUE(state->acks.empty());
    const AckRegistration third(state, "dup");
    ASSERT_TRUE(delivered(*state, "dup"));
    EXPECT_EQ(third.receiver().receive_for(0ms), AckDecision::Proceed);
}

// A registration moved along (into the job, the worker, the run) is removed
// once, by its last holder.
TEST(AckRegistration, MovedAlongItIsRemovedByItsLastHolder) {
    auto state = std::make_shared<ShellState>();
    std::optional<AckRegistration> made(std::in_place, state, "r");
    std::optional<AckRegistration> moved(std::in_place, std::move(*made));
    made.reset();
    ASSERT_TRUE(delivered(*state, "r"));
    EXPECT_EQ(moved->receiver().receive_for(0ms), AckDecision::Proceed);
    moved.reset();
    EXPECT_TRUE(state->acks.empty());
}

// An exec refused before it runs lets its channel go before it answers, and
// with it the decision sent right behind it: the answer is the refusal alone,
// and a later decision finds no command.
TEST(ExecRegistration, RefusedExecLeavesNoChannel) {
    const auto configured = [](bool checked) {
        auto policy = std::make_shared<ValidatedShellPolicy>();
        policy->workspace_root = "/var/tmp/ws";
        policy->scratch_parent = "/var/tmp/protected/scratch";
        policy->shell = "/bin/sh";
        auto root = std::make_shared<BoundRoot>("/var/tmp/ws", ShellReady{policy}, UniqueFd());
        root->sandbox_checked.store(checked);
        return root;
    };
    const auto not_configured = std::make_shared<BoundRoot>("/var/tmp/ws", ShellNotConfigured{}, UniqueFd());
    struct Case {
        BoundRootRef root;
        std::string command;
        std::optional<std::uint64_t> timeout_ms;
        std::size_t running;
        ResponseError error;
    };
    const std::vector<Case> cases = {
        {nullptr, "true", std::nullopt, 0, {ErrorCode::StaleContext, "unknown root handle"}},
        {not_configured,
         "true",
         std::nullopt,
         0,
         {ErrorCode::ToolUnavailable, "shell commands are not configured for this workspace"}},
        {configured(false),
         "true",
         std::nullopt,
         0,
         {ErrorCode::ToolUnavailable,
          "shell commands are unavailable until the sandbox check passes on this computer"}},
        {configured(true),
         "true",
         std::nullopt,
         4,
         {ErrorCode::LimitExceeded, "at most 4 shell commands may run at once"}},
        {configured(true), "true", 0, 0, {ErrorCode::InvalidArguments, "timeout must be positive"}},
        {configured(true),
         "",
         std::nullopt,
         0,
         {ErrorCode::InvalidArguments, "the command must be 1-65536 bytes without NUL characters"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.message);
        auto state = std::make_shared<ShellState>();
        state->running_execs.store(c.running);
        AckRegistration acks(state, "e");
        ASSERT_TRUE(delivered(*state, "e"));
        const Response answer =
            run_shell_operation("e", ExecRequest{"e", "root-1", c.command, c.timeout_ms, std::nullopt},
                                c.root, make_cancel_flag(), state, std::make_shared<const ShellRuntime>(),
                                std::make_shared<CountingSink>(), std::move(acks));
        EXPECT_EQ(answer.error, c.error);
        EXPECT_TRUE(state->acks.empty());
        EXPECT_FALSE(delivered(*state, "e"));
        EXPECT_EQ(state->running_execs.load(), c.running);
    }
}

// The sink that keeps the response channel open is let go when the run
// ends; a pump still holding the event sink sends nothing more.
TEST(ExecRegistration, EventsStopWhenTheRunEnds) {
    auto state = std::make_shared<ShellState>();
    auto sink = std::make_shared<CountingSink>();
    std::optional<ExecRegistration> registration(std::in_place, AckRegistration(state, "r"), "r", sink);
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
