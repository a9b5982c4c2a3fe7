#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "protocol/frame.h"

namespace zenlow {
namespace {

std::string header_for(std::size_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

// The frames read until the input ended, and the failure's message if a
// frame failed.
struct ReadOutcome {
    std::vector<std::string> frames;
    std::string error;
};

// Feeds `bytes` into a pipe in pieces of `piece` bytes from another thread
// (a pipe holds 64 KiB, so large inputs really arrive in parts) and reads
// frames until the input ends or a frame fails. Every case reads to the end
// of its input, so the writer never meets a closed pipe.
ReadOutcome read_frames_from_pipe(const std::string& bytes, std::size_t piece) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    std::thread writer([&] {
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            const std::size_t n = std::min(piece, bytes.size() - at);
            ASSERT_EQ(::write(write_end.get(), bytes.data() + at, n), static_cast<ssize_t>(n));
        }
        write_end.reset();
    });
    ReadOutcome outcome;
    for (;;) {
        auto frame = read_frame(read_end.get());
        if (!frame) {
            outcome.error = frame.error().message;
            break;
        }
        if (!*frame) break;
        outcome.frames.push_back(std::move(**frame));
    }
    writer.join();
    return outcome;
}

TEST(FrameReader, PayloadsArriveWholeWhateverTheirPiecesAndBufferBoundaries) {
    // A patterned payload, so a byte read into the wrong place shows; sizes
    // around the reader's 64 KiB read-ahead steps.
    for (std::size_t size : {1u, 65535u, 65536u, 65537u, 200001u, 1u << 20}) {
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 131 + i / 977);
        const std::string input = header_for(size) + payload + header_for(2) + "{}";
        for (std::size_t piece : {1u << 16, 4093u, 1u << 20}) {
            if (piece == 4093u && size > 200001u) continue;  // enough pieces already
            SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(piece));
            const ReadOutcome outcome = read_frames_from_pipe(input, piece);
            EXPECT_EQ(outcome.error, "");
            ASSERT_EQ(outcome.frames.size(), 2u);
            EXPECT_TRUE(outcome.frames[0] == payload);
            EXPECT_EQ(outcome.frames[1], "{}");
        }
    }
}

TEST(FrameReader, InputEndingInsideAPromisedPayloadFails) {
    struct Case {
        const char* name;
        std::string input;
        std::size_t whole_frames;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"16 MiB promised, 300000 bytes sent", header_for(kMaxFrameBytes) + std::string(300000, 'x'), 0,
         "input ended inside a helper frame"},
        {"one byte short of a read-ahead step", header_for(65537) + std::string(65536, 'x'), 0,
         "input ended inside a helper frame"},
        {"a frame, then a cut one", header_for(1) + "1" + header_for(3) + "12", 1, "input ended inside a helper frame"},
        {"a frame, then half a header", header_for(1) + "1" + std::string(2, '\0'), 1, ""},
        {"length above the limit", header_for(kMaxFrameBytes + 1), 0, kInvalidFrameLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadOutcome outcome = read_frames_from_pipe(c.input, 1u << 16);
        EXPECT_EQ(outcome.frames.size(), c.whole_frames);
        EXPECT_EQ(outcome.error, c.error);
    }
}

}  // namespace
}  // namespace zenlow
