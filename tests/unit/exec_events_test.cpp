/*
 * Tests how exec events become JSON objects and how a forwarder passes them to an event sink.
 * Output chunks carry their bytes in base64 with the stream name, and an exit record writes its
 * absent exit code or signal as null and lists lingering processes. The expected strings show keys
 * in sorted order, as nlohmann::json's default object type stores them. The forwarder sends events
 * to its sink until close, then drops them and releases the sink.
 */
#include "shell/ops/exec_events.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zenlow {
namespace {

// emit is const in EventSink, so the recorded strings and their mutex are mutable; events()
// returns a copy taken under the same lock.
class RecordingSink final : public EventSink {
public:
    void emit(nlohmann::json event) const override {
        std::lock_guard lock(mutex_);
        events_.push_back(event.dump());
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> events_;
};

TEST(ExecEvents, OutputEventsInKeyOrderWithBase64Bytes) {
    // The three bytes "hi\n" encode to the four base64 characters "aGkK".
    EXPECT_EQ(shell_event_object("r1", OutputChunk{OutputStream::Stdout, "hi\n"}).dump(),
              R"({"bytes":"aGkK","event":"output","id":"r1","stream":"stdout"})");
    // Bytes 0x00 and 0xFF are carried unchanged; two bytes need one "=" of padding, giving "AP8=".
    EXPECT_EQ(shell_event_object("r1", OutputChunk{OutputStream::Stderr, std::string("\0\xff", 2)}).dump(),
              R"({"bytes":"AP8=","event":"output","id":"r1","stream":"stderr"})");
}

TEST(ExecEvents, ExitObjectWritesAbsentValuesAsNull) {
    const struct {
        ShellExit exit;
        std::string object;
    } cases[] = {
        {{0, std::nullopt, false, false, {}},
         R"({"cancelled":false,"exit_code":0,"lingering":[],"signal":null,"timed_out":false})"},
        {{std::nullopt, 9, true, false, {}},
         R"({"cancelled":false,"exit_code":null,"lingering":[],"signal":9,"timed_out":true})"},
        {{137, std::nullopt, false, true, {{"sleep 5", 12345678901, 42}}},
         R"({"cancelled":true,"exit_code":137,"lingering":[{"command":"sleep 5","pid":42,"start_time":12345678901}],)"
         R"("signal":null,"timed_out":false})"},
    };
    // The third case has a start time above 32 bits, which must survive serialization exactly, and
    // its pid 42 is written under its own key.
    for (const auto& c : cases) EXPECT_EQ(serialize_shell_exit(c.exit).dump(), c.object);
    // shell_event_object adds the "event" name and the request id to the same fields
    // serialize_shell_exit writes.
    EXPECT_EQ(shell_event_object("x", ShellExit{3, std::nullopt, false, false, {}}).dump(),
              R"({"cancelled":false,"event":"shell_exited","exit_code":3,"id":"x","lingering":[],)"
              R"("signal":null,"timed_out":false})");
}

// Once closed, the forwarder drops every event and no longer holds the
// job's sink, which keeps the response channel open.
TEST(ExecEvents, ClosedForwarderDropsEventsAndLetsGoOfTheSink) {
    auto recording = std::make_shared<RecordingSink>();
    auto forwarder = std::make_shared<ExecEventForwarder>("r", recording);
    const ExecEventSink sink = forward_exec_events(forwarder);
    sink(OutputChunk{OutputStream::Stdout, "a"});
    // The forwarder holds the second reference to the recording sink while it is open.
    EXPECT_EQ(recording.use_count(), 2);
    forwarder->close();
    // After close only the test's own reference is left, and the output "b" and the exit sent
    // afterwards are dropped, so only "a" is recorded.
    EXPECT_EQ(recording.use_count(), 1);
    sink(OutputChunk{OutputStream::Stdout, "b"});
    sink(ShellExit{});
    EXPECT_EQ(recording->events(),
              std::vector<std::string>{R"({"bytes":"YQ==","event":"output","id":"r","stream":"stdout"})"});
}

}  // namespace
}  // namespace zenlow
