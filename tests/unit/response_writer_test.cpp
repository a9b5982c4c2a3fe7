/*
 * Checks the helper's outgoing response framing. encode_response must emit the id, ok and result
 * or error fields in a fixed order. writer_payload must pass payloads of up to kMaxFrameBytes
 * unchanged and swap anything larger for a LIMIT_EXCEEDED failure. run_response_writer must drain
 * a response channel onto a descriptor as length-prefixed frames. The size helpers pad a message
 * to an exact encoded length so the limit can be hit to the byte, and the writer tests drop every
 * sender or break the descriptor before inspecting the file or the returned error.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "protocol/frame.h"
#include "protocol/response.h"
#include "protocol/response_channel.h"
#include "protocol/response_writer.h"

namespace zenlow {
namespace {

// Builds the exact replacement JSON expected for an oversized message. quoted_id is inserted raw,
// so callers pass it with its quotes, and an empty id is passed as two quote characters.
std::string replacement_for(const std::string& quoted_id) {
    return "{\"id\":" + quoted_id +
           ",\"ok\":false,\"error\":{\"code\":\"LIMIT_EXCEEDED\",\"message\":\"helper response exceeds the protocol "
           "frame limit\"}}";
}

// A success response whose encoding is exactly `size` bytes.
Response response_of_size(std::size_t size) {
    // Measures the encoding with an empty pad, then fills the pad with size - bare 'a' characters,
    // which need no escaping, so the result is exactly size bytes. size must be at least bare or
    // the subtraction wraps.
    const std::size_t bare = encode_response(Response::success("x", {{"pad", ""}})).size();
    return Response::success("x", {{"pad", std::string(size - bare, 'a')}});
}

// An event whose encoding is exactly `size` bytes, built around `base`.
nlohmann::json event_of_size(nlohmann::json base, std::size_t size) {
    // A non-object base is discarded and replaced by a one-element array, which gives the writer a
    // message with no id field to find.
    if (!base.is_object()) {
        const std::size_t bare = encode_event(nlohmann::json::array({""})).size();
        return nlohmann::json::array({std::string(size - bare, 'a')});
    }
    // The pad key is added empty first so that bare already counts the key's own bytes.
    base["pad"] = "";
    const std::size_t bare = encode_event(base).size();
    base["pad"] = std::string(size - bare, 'a');
    return base;
}

TEST(Envelope, IsWrittenFieldByFieldInItsFixedOrder) {
    struct Case {
        Response response;
        std::string expected;
    };
    // Inner result objects come out with their keys sorted, as in architecture before platform,
    // while the envelope keeps id, ok, then result or error. The third case checks that quotes,
    // backslashes, tabs and bytes below 0x20 are escaped, while '/' and bytes from 0x7f up pass
    // through raw.
    const std::vector<Case> cases = {
        {Response::success("a", {{"protocol_version", 1}, {"platform", "linux"}, {"architecture", "x86_64"}}),
         R"({"id":"a","ok":true,"result":{"architecture":"x86_64","platform":"linux","protocol_version":1}})"},
        {Response::failure("", ErrorCode::InvalidArguments, "invalid helper request: x"),
         R"({"id":"","ok":false,"error":{"code":"INVALID_ARGUMENTS","message":"invalid helper request: x"}})"},
        {Response::success("q\"b\\t\t\x01/\x7f\xc3\xa9", nlohmann::json::object()),
         "{\"id\":\"q\\\"b\\\\t\\t\\u0001/\x7f\xc3\xa9\",\"ok\":true,\"result\":{}}"},
        {Response::success("n", {{"list", nlohmann::json::array()}, {"none", nullptr}, {"max", UINT64_MAX},
                                 {"neg", -5}, {"f", 1.0}, {"t", true}}),
         R"({"id":"n","ok":true,"result":{"f":1.0,"list":[],"max":18446744073709551615,"neg":-5,"none":null,"t":true}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(encode_response(c.response), c.expected);
    EXPECT_EQ(encode_response(cases[0].response).size(), 95u);
}

TEST(WriterPayload, ReplacesWhatExceedsTheFrameLimit) {
    struct Case {
        const char* name;
        WriterMessage message;
        std::string expected_id;  // quoted; empty: written unchanged
    };
    std::vector<Case> cases;
    // At exactly kMaxFrameBytes the payload is kept, and one byte more switches to the
    // replacement, so this pair pins the limit as inclusive.
    cases.push_back({"response at the limit", response_of_size(kMaxFrameBytes), ""});
    cases.push_back({"response over the limit", response_of_size(kMaxFrameBytes + 1), "\"x\""});
    cases.push_back({"event at the limit", Event{event_of_size({{"id", "e"}}, kMaxFrameBytes)}, ""});
    cases.push_back({"event with a string id", Event{event_of_size({{"id", "e"}}, kMaxFrameBytes + 1)}, "\"e\""});
    // Only a string id is carried into the replacement. A numeric id, a missing id or a non-object
    // event all yield an empty string id.
    cases.push_back({"event with a numeric id", Event{event_of_size({{"id", 5}}, kMaxFrameBytes + 1)}, "\"\""});
    cases.push_back({"event without an id", Event{event_of_size({{"event", "output"}}, kMaxFrameBytes + 1)}, "\"\""});
    cases.push_back({"event that is no object", Event{event_of_size(nullptr, kMaxFrameBytes + 1)}, "\"\""});
    for (const Case& c : cases) {
        const std::string payload = writer_payload(c.message);
        if (c.expected_id.empty()) {
            EXPECT_EQ(payload.size(), kMaxFrameBytes) << c.name;
        } else {
            EXPECT_EQ(payload, replacement_for(c.expected_id)) << c.name;
        }
    }
}

// Reads the whole file with pread at an offset equal to the bytes gathered so far. It therefore
// starts from the beginning even though the writer left the descriptor's offset at the end, and it
// stops at end of file or on an error.
std::string read_all(int fd) {
    std::string bytes;
    char buffer[65536];
    ssize_t got;
    while ((got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()))) > 0) bytes.append(buffer, got);
    return bytes;
}

TEST(ResponseWriter, DrainsEveryQueuedItemInOrderOnceTheLastSenderIsGone) {
    UniqueFd out(::memfd_create("frames", MFD_CLOEXEC));
    ASSERT_TRUE(out.valid());
    auto [sender, receiver] = make_response_channel();
    // The copy shares the same channel, so the channel stays open until both copies are reset.
    ResponseSender job_sender = sender;
    ASSERT_TRUE(sender.send(Response::success("1", nlohmann::json::object())));
    ASSERT_TRUE(job_sender.send(Event{{{"id", "2"}, {"event", "output"}}}));
    ASSERT_TRUE(job_sender.send(Response::failure("2", ErrorCode::Cancelled, "operation cancelled")));
    // Because every sender is reset before the writer runs, the writer meets the queued items and
    // the closed channel at once. It must still emit all three items in send order and then return
    // success.
    sender.reset();
    job_sender.reset();
    // Everything was sent before the writer started: it must still write it all.
    ASSERT_TRUE(run_response_writer(std::move(receiver), out.get()).has_value());

    const std::string expected_payloads[] = {
        R"({"id":"1","ok":true,"result":{}})",
        R"({"event":"output","id":"2"})",
        R"({"id":"2","ok":false,"error":{"code":"CANCELLED","message":"operation cancelled"}})",
    };
    std::string expected;
    for (const std::string& payload : expected_payloads) {
        const auto n = static_cast<std::uint32_t>(payload.size());
        // Each frame is a 4-byte big-endian length followed by the payload. The first payload is
        // 32 bytes, so its prefix is the bytes 0, 0, 0, 32.
        expected += std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + payload;
    }
    EXPECT_EQ(read_all(out.get()), expected);
}

TEST(ResponseWriter, EndsWithTheWriteErrorAndLaterSendsFail) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    // With no reader left, any write to the pipe fails.
    read_end.reset();  // the reader is gone
    ::signal(SIGPIPE, SIG_IGN);  // as the server does: a write error instead of death
    auto [sender, receiver] = make_response_channel();
    ASSERT_TRUE(sender.send(Response::success("a", nlohmann::json::object())));
    Expected<void, ServerError> outcome;
    // The receiver is moved into the lambda, which must be mutable to move it again into
    // run_response_writer. outcome is shared by reference and is read only after join.
    std::thread writer_thread([&, receiver = std::move(receiver)]() mutable {
        outcome = run_response_writer(std::move(receiver), write_end.get());
    });
    writer_thread.join();
    ASSERT_FALSE(outcome.has_value());
    // The message pairs the strerror text with the errno number, here EPIPE as 32.
    EXPECT_EQ(outcome.error().message, "Broken pipe (os error 32)");
    // Once the writer has returned, the channel is closed to senders and send reports false.
    EXPECT_FALSE(sender.send(Response::success("b", nlohmann::json::object())));
}

}  // namespace
}  // namespace zenlow
