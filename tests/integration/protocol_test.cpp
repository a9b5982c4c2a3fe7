// The protocol spine seen from the application's side: framing, the
// envelope, decoding refusals, dispatch and shutdown, through the real
// executable.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "helper_process.h"

namespace zenlow::testing {
namespace {

using nlohmann::json;

const std::string kHandshakeAnswerA =
    R"({"id":"a","ok":true,"result":{"architecture":"x86_64","platform":"linux","protocol_version":1}})";

// Builds the four-byte length prefix that goes in front of each frame, most significant byte
// first: header(1, 0, 0, 1) is 1 * 16777216 + 1 = 16777217, and header(0, 0, 0, 10) announces ten
// payload bytes.
std::string header(unsigned char b0, unsigned char b1, unsigned char b2, unsigned char b3) {
    return std::string{static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2), static_cast<char>(b3)};
}

TEST(Framing, StreamGivesItsAnswersStderrAndStatus) {
    std::string largest = R"(["handshake","a"])";
    // Pads the request with trailing spaces to exactly 16777216 bytes, the largest length
    // accepted; the padding is harmless because whitespace after the JSON value is accepted.
    largest.resize(16777216, ' ');
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> payloads;
        int status;
        const char* stderr_part;  // nullptr: stderr stays empty
    };
    const std::vector<Case> cases = {
        {"empty input", "", {}, 0, nullptr},
        {"half a header", std::string("\0\0", 2), {}, 0, nullptr},
        {"three header bytes after a frame", frame_bytes(R"(["handshake","a"])") + std::string("\0\0\1", 3),
         {kHandshakeAnswerA}, 0, nullptr},
        {"length 0", header(0, 0, 0, 0), {}, 1, "invalid helper frame length"},
        {"length 16777217", header(1, 0, 0, 1), {}, 1, "invalid helper frame length"},
        {"payload cut short", header(0, 0, 0, 10) + "12345", {}, 1, "Error: "},
        {"largest frame", frame_bytes(largest), {kHandshakeAnswerA}, 0, nullptr},
    };
    // Each case gets a fresh helper, so a case that ends the process with status 1 cannot affect
    // the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelperProcess helper;
        // The whole input goes in before stdin is closed, so the helper sees end of input right
        // after the last byte of the case.
        ASSERT_TRUE(helper.send_raw(c.input));
        helper.close_stdin();
        const ExitStatus status = helper.wait_exit();
        EXPECT_TRUE(status.exited);
        EXPECT_EQ(status.code, c.status);
        std::vector<std::string> payloads;
        for (const Frame& frame : helper.frames()) payloads.push_back(frame.payload);
        EXPECT_EQ(payloads, c.payloads);
        // Anything on stdout that does not form a whole frame would land here, so the answers must
        // be complete frames and nothing else.
        EXPECT_EQ(helper.trailing_stdout(), "");
        if (c.stderr_part == nullptr) {
            EXPECT_EQ(helper.stderr_text(), "");
        } else {
            // Each fatal framing error is reported on a line that contains "Error: ", in addition
            // to the case's own text.
            EXPECT_NE(helper.stderr_text().find("Error: "), std::string::npos) << helper.stderr_text();
            EXPECT_NE(helper.stderr_text().find(c.stderr_part), std::string::npos) << helper.stderr_text();
        }
    }
}

TEST(Envelope, HandshakeAnswerIsExactInEveryRequestForm) {
    HelperProcess helper;
    for (const char* request : {R"({"id":"a","op":"handshake"})", R"({"op":"handshake","id":"a"})",
                                R"(["handshake","a"])", "{\"op\":\"handshake\",\"id\":\"a\"}\r\n \t"}) {
        SCOPED_TRACE(request);
        ASSERT_TRUE(helper.send_payload(request));
        const auto frame = helper.wait_for_frame("a");
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->payload, kHandshakeAnswerA);
        // Checking the size as well pins the exact bytes, so no request form may add whitespace or
        // reorder the answer's keys.
        EXPECT_EQ(frame->payload.size(), 95u);
    }
    helper.close_stdin();
    EXPECT_EQ(helper.wait_exit().code, 0);
}

TEST(Envelope, IdsAreEchoedWithTheProtocolsEscaping) {
    HelperProcess helper;
    // The id mixes a quote, a backslash, a tab, a control byte, a slash, the DEL byte and a
    // two-byte UTF-8 sequence, which covers each escaping rule the answer must follow.
    const std::string id = "q\"\\\t\x01/\x7f\xc3\xa9";
    ASSERT_TRUE(helper.send({{"op", "handshake"}, {"id", id}}));
    const auto frame = helper.wait_for_frame(id);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload.substr(0, frame->payload.find(",\"ok\"")), "{\"id\":\"q\\\"\\\\\\t\\u0001/\x7f\xc3\xa9\"");
}

TEST(Decoding, RefusalsAreAnsweredWithTheEmptyIdAndServingGoesOn) {
    // The unknown-variant message lists every operation in this exact order, so adding or
    // reordering an operation changes the expected text.
    const std::string all_ops =
        "`handshake`, `bind_root`, `release_root`, `cancel`, `read`, `read_window`, `inspect_artifact`, "
        "`write_artifact_chunk`, `publish_artifact`, `read_artifact_chunk`, `list`, `glob`, `grep`, "
        "`write_atomic`, `remove`, `rename`, `exec`, `proceed_to_freeze`, `discard`, `apply_changeset`, "
        "`drop_frozen`, `canary`, `recover`";
    struct Case {
        const char* payload;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {R"({"op":"Handshake","id":"x"})", "invalid helper request: unknown variant `Handshake`, expected one of " + all_ops},
        {R"({"op":"handshake","id":"x"}x)", "invalid helper request: trailing characters"},
        {R"({"op":"read","id":"x"})", "invalid helper request: missing field `root_handle`"},
        {R"({"op":"read","id":"x","root_handle":"r","path":"p","max_bytes":-1})",
         "invalid helper request: invalid value: integer `-1`, expected usize"},
        {"", "invalid helper request: EOF while parsing a value"},
    };
    HelperProcess helper;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // An empty payload would be a length-0 frame, which ends the server with status 1. A
        // single space reaches the decoder instead and fails there as end of input.
        ASSERT_TRUE(helper.send_payload(c.payload[0] == '\0' ? std::string(" ") : std::string(c.payload)));
        // A refused payload yields no id, so its answer carries the empty id.
        const json answer = helper.wait_for("");
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer["ok"], false);
        EXPECT_EQ(answer["error"]["code"], "INVALID_ARGUMENTS");
        // rfind(prefix, 0) == 0 checks that the message starts with the prefix; any extra detail
        // after it is allowed.
        EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind(c.message_start, 0), 0u) << answer.dump();
        // A handshake after each refusal proves that the decode failure did not stop the server.
        EXPECT_EQ(helper.request({{"op", "handshake"}, {"id", "after"}})["ok"], true);
    }
}

TEST(Dispatch, InlineOperationsAndUnknownRootsAnswerWithTheirOwnIds) {
    const std::string kNotWaiting = "no shell command is waiting for that acknowledgement";
    struct Case {
        json request;
        json answer;
    };
    const std::vector<Case> cases = {
        {{{"op", "release_root"}, {"id", "1"}, {"root_handle", "root-999"}},
         {{"id", "1"}, {"ok", true}, {"result", json::object()}}},
        {{{"op", "cancel"}, {"id", "2"}, {"request_id", "nothing"}}, {{"id", "2"}, {"ok", true}, {"result", json::object()}}},
        {{{"op", "drop_frozen"}, {"id", "3"}, {"frozen_handle", "frozen-9"}},
         {{"id", "3"}, {"ok", true}, {"result", json::object()}}},
        {{{"op", "proceed_to_freeze"}, {"id", "4"}, {"request_id", "nothing"}}, failure("4", "NOT_FOUND", kNotWaiting)},
        {{{"op", "discard"}, {"id", "5"}, {"request_id", "nothing"}}, failure("5", "NOT_FOUND", kNotWaiting)},
        {{{"op", "read"}, {"id", "6"}, {"root_handle", "root-999"}, {"path", "a"}, {"max_bytes", 1}},
         failure("6", "STALE_CONTEXT", "unknown root handle")},
        {{{"op", "list"}, {"id", "7"}, {"root_handle", "root-999"}, {"path", ""}, {"max_entries", 1}},
         failure("7", "STALE_CONTEXT", "unknown root handle")},
        {{{"op", "write_atomic"}, {"id", "8"}, {"root_handle", "root-999"}, {"path", "a"}, {"bytes", ""}},
         failure("8", "STALE_CONTEXT", "unknown root handle")},
        {{{"op", "exec"}, {"id", "9"}, {"root_handle", "root-999"}, {"command", "true"}},
         failure("9", "STALE_CONTEXT", "unknown root handle")},
    };
    // A single helper serves every case in turn, so each answer must also leave the server ready
    // for the next request.
    HelperProcess helper;
    for (const Case& c : cases) EXPECT_EQ(helper.request(c.request), c.answer) << c.request.dump();
}

// Of the 300 requests, i % 4 makes 75 of each kind: handshakes, reads and execs on handles that
// are not bound, and 75 undecodable "{" payloads.
TEST(Shutdown, EveryAnswerIsWrittenBeforeStatusZero) {
    HelperProcess helper;
    std::set<std::string> expected;
    int undecodable = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string id = "r" + std::to_string(i);
        switch (i % 4) {
            case 0: ASSERT_TRUE(helper.send({{"op", "handshake"}, {"id", id}})); break;
            case 1:
                ASSERT_TRUE(helper.send(
                    {{"op", "read"}, {"id", id}, {"root_handle", "root-1"}, {"path", "a"}, {"max_bytes", 1}}));
                break;
            case 2: ASSERT_TRUE(helper.send({{"op", "exec"}, {"id", id}, {"root_handle", "x"}, {"command", "c"}})); break;
            case 3:
                ASSERT_TRUE(helper.send_payload("{"));
                ++undecodable;
                // The undecodable payloads skip the insert below, because their answers carry the
                // empty id and are counted on their own.
                continue;
        }
        expected.insert(id);
    }
    helper.close_stdin();  // at once: the jobs are still running
    const ExitStatus status = helper.wait_exit();
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    std::multiset<std::string> answered;
    // A multiset keeps duplicates, so an answer written twice makes the comparison below fail.
    for (const Frame& frame : helper.frames()) answered.insert(frame.json.at("id").get<std::string>());
    // Exactly 75 empty-id answers: one for each "{" payload.
    EXPECT_EQ(answered.count(""), static_cast<std::size_t>(undecodable));
    answered.erase("");
    EXPECT_EQ(answered, std::multiset<std::string>(expected.begin(), expected.end()));
    EXPECT_EQ(helper.stderr_text(), "");
}

TEST(Shutdown, AClosedOutputEndsTheServerWithStatusOne) {
    // Here the test closes its end of the helper's stdout, so the helper's first write of an
    // answer fails.
    HelperProcess helper(HelperProcess::Options{.close_stdout_reader = true});
    helper.send({{"op", "handshake"}, {"id", "a"}});
    helper.send({{"op", "handshake"}, {"id", "b"}});
    helper.close_stdin();
    const ExitStatus status = helper.wait_exit();
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 1);
    // The failure is reported in a single message that starts stderr with "Error: ".
    EXPECT_EQ(helper.stderr_text().rfind("Error: ", 0), 0u) << helper.stderr_text();
}

TEST(ModeChoice, OnlyAnExactFirstArgumentSelectsAnInternalMode) {
    // Each of these argument lists either lacks the exact internal-mode flag or has it only after
    // another argument, so each starts the normal request server.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{}, {"x", "--overlay-scan"}, {"--overlay-scanx"}, {"x", "--sandbox-launcher"},
                                               {"--sandbox-launcher-"}}) {
        SCOPED_TRACE(arguments.empty() ? "no argument" : arguments.back());
        HelperProcess helper(HelperProcess::Options{.arguments = arguments});
        EXPECT_EQ(helper.request({{"op", "handshake"}, {"id", "a"}})["ok"], true);
    }
    struct Internal {
        const char* argument;
        int status;
        const char* stderr_start;
    };
    // An exact first argument switches mode. The sandbox launcher exits 125 with a "shell sandbox:
    // " prefix; the overlay scan exits 1, and its empty prefix accepts any message.
    for (const Internal& mode : {Internal{"--sandbox-launcher", 125, "shell sandbox: "}, Internal{"--overlay-scan", 1, ""}}) {
        SCOPED_TRACE(mode.argument);
        HelperProcess helper(HelperProcess::Options{.arguments = {mode.argument}});
        helper.close_stdin();
        const ExitStatus status = helper.wait_exit();
        EXPECT_TRUE(status.exited);
        EXPECT_EQ(status.code, mode.status);
        const std::string text = helper.stderr_text();
        EXPECT_EQ(text.rfind(mode.stderr_start, 0), 0u) << text;
        // Either mode writes exactly one line to stderr and no frame.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_TRUE(helper.frames().empty());
    }
}

}  // namespace
}  // namespace zenlow::testing
