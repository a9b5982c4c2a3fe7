#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/fatal_stop.h"
#include "server/jobs.h"

namespace zenlow {
namespace {

// The one answer a job sent, once it has ended.
Response only_answer(ResponseReceiver& receiver) {
    std::optional<WriterMessage> message = receiver.receive();
    EXPECT_TRUE(message.has_value());
    EXPECT_FALSE(receiver.receive().has_value()) << "more than one item";
    return std::get<Response>(std::move(*message));
}

TEST(FileOpJob, AnswersCancelledOrStaleWithoutWorkAndCleansUpFirst) {
    struct Case {
        const char* name;
        bool cancelled_before;
        ErrorCode code;
        const char* message;
    };
    for (const Case& c : {Case{"cancelled before it ran, no root", true, ErrorCode::Cancelled, "operation cancelled"},
                          Case{"no root", false, ErrorCode::StaleContext, "unknown root handle"}}) {
        SCOPED_TRACE(c.name);
        auto [sender, receiver] = make_response_channel();
        auto registry = std::make_shared<CancellationRegistry>();
        InFlightCounter counter = make_in_flight_counter();
        CancelFlag flag = make_cancel_flag();
        flag->store(c.cancelled_before);
        ASSERT_TRUE(registry->insert("job", flag).has_value());
        auto slot = try_acquire_in_flight_slot(counter);
        ASSERT_TRUE(slot.has_value());
        run_file_op_job(FileOpJob{sender, "job", ReadRequest{"job", "root-9", "a", 1}, std::move(*slot), flag,
                                  registry, nullptr});
        sender.reset();
        EXPECT_EQ(only_answer(receiver).error, make_error(c.code, c.message));
        EXPECT_EQ(counter->load(), 0u);
        // The entry is gone: a late cancel reaches nothing.
        ASSERT_TRUE(registry->cancel("job").has_value());
        EXPECT_EQ(flag->load(), c.cancelled_before);
    }
}

// The exec's acknowledgement channel, registered at dispatch with a
// decision already queued, goes with the refused job.
TEST(ShellOpJob, WithoutARootAnswersStaleAndRemovesItsEntries) {
    auto [sender, receiver] = make_response_channel();
    auto registry = std::make_shared<CancellationRegistry>();
    auto state = std::make_shared<ShellState>();
    CancelFlag flag = make_cancel_flag();
    ASSERT_TRUE(registry->insert("x", flag).has_value());
    AckRegistration acks(state, "x");
    ASSERT_TRUE(deliver_acknowledgement(*state, "x", AckDecision::Proceed).has_value());
    run_shell_op_job(ShellOpJob{sender, "x", ExecRequest{"x", "root-9", "true", std::nullopt, std::nullopt}, flag,
                                state, std::make_shared<const ShellRuntime>(), registry, nullptr, std::move(acks)});
    // Neither the job nor its event sink keeps a sending end: the channel closes.
    sender.reset();
    EXPECT_EQ(only_answer(receiver).error, make_error(ErrorCode::StaleContext, "unknown root handle"));
    ASSERT_TRUE(registry->cancel("x").has_value());
    EXPECT_FALSE(flag->load());
    EXPECT_TRUE(state->acks.empty());
}

TEST(Jobs, WorkThatThrowsIsAnsweredInternal) {
    const Response answer = answer_or_internal("j", []() -> Response { throw std::runtime_error("boom"); });
    EXPECT_EQ(answer.id, "j");
    EXPECT_EQ(answer.error, make_error(ErrorCode::Internal, "the operation stopped by an internal fault: boom"));
}

TEST(FatalStopDeathTest, ReportsTheMessageAndEndsWithStatus101) {
    // Run in a fresh process: a forked copy of this one would run library
    // code beside the locks of threads it does not have.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fatal_stop("roots mutex poisoned"), ::testing::ExitedWithCode(101), "^roots mutex poisoned\n$");
}

}  // namespace
}  // namespace zenlow
