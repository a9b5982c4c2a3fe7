#include "shell/exec/capture_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace zenlow {
namespace {

using namespace std::chrono_literals;

TEST(CaptureBuffer, ReadStraddlingTheCapIsCut) {
    CaptureBuffer capture(10);
    EXPECT_EQ(capture.record(OutputStream::Stdout, "abcdef"), "abcdef");
    EXPECT_EQ(capture.record(OutputStream::Stderr, "ghijkl"), "ghij");
    EXPECT_EQ(capture.record(OutputStream::Stdout, "m"), "");
    const CaptureBuffer::Contents contents = capture.close();
    EXPECT_EQ(contents.output, "abcdefghij");
    EXPECT_TRUE(contents.truncated);
}

TEST(CaptureBuffer, ExactlyTheCapIsNotTruncated) {
    CaptureBuffer capture(4);
    EXPECT_EQ(capture.record(OutputStream::Stdout, "ab"), "ab");
    EXPECT_EQ(capture.record(OutputStream::Stdout, "cd"), "cd");
    EXPECT_EQ(capture.record(OutputStream::Stdout, ""), "");
    const CaptureBuffer::Contents contents = capture.close();
    EXPECT_EQ(contents.output, "abcd");
    EXPECT_FALSE(contents.truncated);
}

TEST(CaptureBuffer, NothingIsCapturedAfterTheClose) {
    CaptureBuffer capture(100);
    capture.record(OutputStream::Stdout, "before");
    EXPECT_EQ(capture.close().output, "before");
    EXPECT_EQ(capture.record(OutputStream::Stdout, "after"), "");
    EXPECT_EQ(capture.record(OutputStream::Stderr, "sh: 1: Cannot fork"), "");
    const CaptureBuffer::Contents again = capture.close();
    EXPECT_EQ(again.output, "");
    EXPECT_FALSE(again.process_limit);
}

// The process-limit test reads the first 64 KiB of standard error only,
// whatever the output cap let through.
TEST(CaptureBuffer, StandardErrorHeadIsItsFirst64KiB) {
    CaptureBuffer early(8);
    early.record(OutputStream::Stdout, std::string(8, 'o'));
    early.record(OutputStream::Stderr, "fork: Resource temporarily unavailable");
    EXPECT_TRUE(early.process_limit_seen());
    EXPECT_TRUE(early.close().process_limit);

    CaptureBuffer late(1048576);
    late.record(OutputStream::Stderr, std::string(kStderrHeadBytes - 4, 'x'));
    late.record(OutputStream::Stdout, "fork: Resource temporarily unavailable");
    late.record(OutputStream::Stderr, "fork: Resource temporarily unavailable");
    EXPECT_FALSE(late.process_limit_seen());
    EXPECT_FALSE(late.close().process_limit);
}

TEST(CaptureBuffer, WaitsForTheEndOfEveryPump) {
    CaptureBuffer capture(1);
    EXPECT_FALSE(capture.wait_for_pumps(1, 0ms));
    std::thread pump([&capture] {
        capture.pump_ended();
        capture.pump_ended();
    });
    EXPECT_TRUE(capture.wait_for_pumps(2, 600s));
    pump.join();
    EXPECT_EQ(capture.pumps_ended(), 2u);
}

}  // namespace
}  // namespace zenlow
