/*
 * Tests pump_command_output, which reads a descriptor to its end, keeps up to the cap in a shared
 * CaptureBuffer and sends the captured pieces to a sink as OutputChunk events. A writer thread
 * feeds a pipe while the pump runs on the test thread, and the sink records the chunks under a
 * mutex. The tests check that the stream is always drained and that the events match the captured
 * bytes exactly.
 */
#include "shell/exec/output_pump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zenlow {
namespace {

// Held by a shared_ptr so that the copy captured by the sink keeps the record alive.
struct Recorded {
    std::mutex mutex;
    std::vector<OutputChunk> chunks;
};

ExecEventSink recording_sink(const std::shared_ptr<Recorded>& recorded) {
    return [recorded](ExecEvent event) {
        std::lock_guard lock(recorded->mutex);
        // std::get throws if any event other than an OutputChunk arrives, and that throw fails the
        // test.
        recorded->chunks.push_back(std::get<OutputChunk>(std::move(event)));
    };
}

// A writer of `bytes` on the write end of a new pipe; the read end is returned.
UniqueFd pipe_fed_by(std::thread& writer, std::string bytes) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    // The writer runs on its own thread because the pump blocks reading on this one. Closing the
    // write end gives the pump its end of file.
    writer = std::thread([fd = ends[1], bytes = std::move(bytes)] {
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    return UniqueFd(ends[0]);
}

// Everything is read, also past the cap (the writer would block on a full
// pipe otherwise); the events carry exactly the captured bytes.
TEST(OutputPump, ReadsToTheEndAndReportsWhatWasCaptured) {
    // Two MiB are written against a one MiB cap, so the capture must be marked truncated and keep
    // only the first half. The pattern i * 7 % 251 means that reordered or repeated pieces would
    // not compare equal.
    const std::size_t cap = 1048576;
    std::string bytes(2 * cap, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    auto capture = std::make_shared<CaptureBuffer>(cap);
    auto recorded = std::make_shared<Recorded>();
    std::thread writer;
    UniqueFd stream = pipe_fed_by(writer, bytes);
    pump_command_output(std::move(stream), OutputStream::Stdout, capture, recording_sink(recorded));
    writer.join();

    const CaptureBuffer::Contents contents = capture->close();
    EXPECT_EQ(contents.output, bytes.substr(0, cap));
    EXPECT_TRUE(contents.truncated);
    std::string reported;
    for (const OutputChunk& chunk : recorded->chunks) {
        EXPECT_EQ(chunk.stream, OutputStream::Stdout);
        EXPECT_FALSE(chunk.bytes.empty());
        EXPECT_LE(chunk.bytes.size(), kPumpReadBytes);
        reported += chunk.bytes;
    }
    // The concatenated chunks must equal the capture exactly: nothing past the cap is reported,
    // and nothing is lost.
    EXPECT_TRUE(reported == contents.output);
}

// Once the capture is closed, the pump must still drain all 200000 bytes, or the writer would
// block and join would hang. Yet it reports nothing and does not flag the process limit.
TEST(OutputPump, NothingIsReportedAfterTheCaptureClosed) {
    auto capture = std::make_shared<CaptureBuffer>(100);
    auto recorded = std::make_shared<Recorded>();
    (void)capture->close();
    std::thread writer;
    UniqueFd stream = pipe_fed_by(writer, std::string(200000, 'x'));
    pump_command_output(std::move(stream), OutputStream::Stderr, capture, recording_sink(recorded));
    writer.join();
    EXPECT_TRUE(recorded->chunks.empty());
    EXPECT_FALSE(capture->process_limit_seen());
}

}  // namespace
}  // namespace zenlow
