// exec end to end: the built helper passes its sandbox check on a fixture
// under /var/tmp, then runs commands through frames. Every answer is checked
// as the exact frame, and every event of an exec before its answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "canary_session.h"
#include "common/base64.h"
#include "exec_frames.h"
#include "stand_in_proxy.h"

namespace zenlow::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// How an exec is answered: by itself (a stopped run or one that met the
// process limit takes no decision), a decision once it has exited, a decision
// or a cancel once it has written output, or a cancel once it has exited.
enum class Decide {
    None,
    ProceedAfterExit,
    DiscardAfterExit,
    ProceedAfterOutput,
    CancelAfterOutput,
    CancelAfterExit
};

class ExecProtocol : public ::testing::Test {
protected:
    // Binds B/ws with a valid policy and runs a passing canary on it.
    void start(bool unprivileged = false) {
        helper_ = start_isolated_helper(tree_ / "tmp", unprivileged);
        ASSERT_TRUE(helper_);
        root_ = bind_shell_root(*helper_, "b", tree_ / "ws", tree_.policy());
        const json passed = canary(*helper_, "canary", root_);
        ASSERT_EQ(passed["result"]["available"], true) << passed.dump();
    }

    void TearDown() override {
        if (helper_) expect_events_before_answers();
    }

    bool send_exec(const std::string& id, const std::string& command,
                   std::optional<std::uint64_t> timeout_ms = std::nullopt,
                   std::optional<std::string> credential = std::nullopt) {
        json request = {{"op", "exec"}, {"id", id}, {"root_handle", root_}, {"command", command}};
        if (timeout_ms) request["timeout_ms"] = *timeout_ms;
        if (credential) request["proxy_credential"] = *credential;
        return helper_->send(request);
    }

    // The exec and a decision (or another request) for it in one write: the
    // helper reads the second frame before the exec's job may have started.
    bool send_exec_with(const std::string& id, const std::string& command, const json& behind,
                        std::optional<std::uint64_t> timeout_ms = std::nullopt) {
        json request = {{"op", "exec"}, {"id", id}, {"root_handle", root_}, {"command", command}};
        if (timeout_ms) request["timeout_ms"] = *timeout_ms;
        return helper_->send_raw(frame_bytes(request.dump()) + frame_bytes(behind.dump()));
    }

    // Waits until `id` has an event of this kind.
    void await_event(const std::string& id, const std::string& kind) {
        for (int tries = 0; tries < 30000; ++tries) {
            for (const json& event : helper_->events_for(id)) {
                if (event["event"] == kind) return;
            }
            std::this_thread::sleep_for(1ms);
        }
        ADD_FAILURE() << "no " << kind << " event for " << id;
    }

    // The exact acknowledgement or cancel answer.
    void answer_with(const std::string& id, const std::string& op) {
        const std::string ack = id + "-" + op;
        ASSERT_TRUE(helper_->send({{"op", op}, {"id", ack}, {"request_id", id}}));
        const std::optional<Frame> frame = helper_->wait_for_frame(ack);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->payload, R"({"id":")" + ack + R"(","ok":true,"result":{}})");
    }

    // Runs the command to its answer frame.
    Frame run(const std::string& id, const std::string& command, Decide decide,
              std::optional<std::uint64_t> timeout_ms = std::nullopt,
              std::optional<std::string> credential = std::nullopt) {
        EXPECT_TRUE(send_exec(id, command, timeout_ms, credential));
        const bool after_output = decide == Decide::ProceedAfterOutput || decide == Decide::CancelAfterOutput;
        if (decide != Decide::None) await_event(id, after_output ? "output" : "shell_exited");
        switch (decide) {
            case Decide::None:
                break;
            case Decide::ProceedAfterExit:
            case Decide::ProceedAfterOutput:
                answer_with(id, "proceed_to_freeze");
                break;
            case Decide::DiscardAfterExit:
                answer_with(id, "discard");
                break;
            case Decide::CancelAfterOutput:
            case Decide::CancelAfterExit:
                answer_with(id, "cancel");
                break;
        }
        std::optional<Frame> frame = helper_->wait_for_frame(id);
        if (!frame) return Frame{};
        // Compact, keys sorted bytewise at every level.
        EXPECT_EQ(frame->payload, frame->json.dump());
        EXPECT_EQ(frame->json["ok"], true) << frame->payload;
        return *frame;
    }

    std::vector<std::string> events_payloads(const std::string& id) const {
        std::vector<std::string> payloads;
        for (const Frame& frame : helper_->frames()) {
            if (frame.is_event() && frame.json.value("id", "") == id) payloads.push_back(frame.payload);
        }
        return payloads;
    }

    std::string output_of(const std::string& id) const {
        std::string bytes;
        for (const json& event : helper_->events_for(id)) {
            if (event["event"] == "output") bytes += base64_decode(event["bytes"].get<std::string>()).value();
        }
        return bytes;
    }

    // No exec writes an event after its answer.
    void expect_events_before_answers() const {
        std::set<std::string> answered;
        for (const Frame& frame : helper_->frames()) {
            if (!frame.json.is_object()) continue;
            const std::string id = frame.json.value("id", "");
            if (!frame.is_event()) {
                answered.insert(id);
            } else {
                EXPECT_EQ(answered.count(id), 0u) << "event after the answer: " << frame.payload;
            }
        }
    }

    CanaryTree tree_;
    std::unique_ptr<HelperProcess> helper_;
    std::string root_;
};

// The exit event of a command that ended by itself with status 0.
std::string exited0(const std::string& id) {
    return R"({"cancelled":false,"event":"shell_exited","exit_code":0,"id":")" + id +
           R"(","lingering":[],"signal":null,"timed_out":false})";
}

TEST_F(ExecProtocol, RefusalsComeInOrder) {
    helper_ = start_isolated_helper(tree_ / "tmp");
    ASSERT_TRUE(helper_);
    const std::string plain = bind_shell_root(*helper_, "b1", tree_ / "ws", nullptr);
    json overlapping = tree_.policy();
    overlapping["scratch_parent"] = tree_ / "ws";
    const std::string refused = bind_shell_root(*helper_, "b2", tree_ / "ws", overlapping);
    root_ = bind_shell_root(*helper_, "b3", tree_ / "ws", tree_.policy());
    const char* unchecked = "shell commands are unavailable until the sandbox check passes on this computer";
    const std::string nul_command("a\0b", 3);
    struct Row {
        std::string root;
        std::optional<std::uint64_t> timeout_ms;
        std::string command;
        std::string code;
        std::string message;
    };
    const std::vector<Row> before = {
        {"root-99", 0, "", "STALE_CONTEXT", "unknown root handle"},
        {plain, 0, "", "TOOL_UNAVAILABLE", "shell commands are not configured for this workspace"},
        {refused, 0, "", "TOOL_UNAVAILABLE", "the shell scratch parent overlaps the workspace"},
        {root_, 0, "", "TOOL_UNAVAILABLE", unchecked},
    };
    const std::vector<Row> after = {
        {root_, 0, "", "INVALID_ARGUMENTS", "timeout must be positive"},
        {root_, 600001, "true", "INVALID_ARGUMENTS", "timeout may not exceed 600 seconds"},
        {root_, std::nullopt, "", "INVALID_ARGUMENTS",
         "the command must be 1-65536 bytes without NUL characters"},
        {root_, std::nullopt, nul_command, "INVALID_ARGUMENTS",
         "the command must be 1-65536 bytes without NUL characters"},
        {root_, std::nullopt, std::string(65537, ' '), "INVALID_ARGUMENTS",
         "the command must be 1-65536 bytes without NUL characters"},
    };
    int n = 0;
    auto check = [&](const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            const std::string id = "e" + std::to_string(++n);
            json request = {{"op", "exec"}, {"id", id}, {"root_handle", row.root}, {"command", row.command}};
            if (row.timeout_ms) request["timeout_ms"] = *row.timeout_ms;
            EXPECT_EQ(helper_->request(request), error(id, row.code, row.message)) << row.message;
        }
    };
    check(before);
    EXPECT_EQ(helper_->request({{"op", "proceed_to_freeze"}, {"id", "p"}, {"request_id", "e1"}}),
              error("p", "NOT_FOUND", "no shell command is waiting for that acknowledgement"));
    ASSERT_EQ(canary(*helper_, "canary", root_)["result"]["available"], true);
    check(after);

    // 65536 bytes are admitted.
    const Frame longest = run("long", ":" + std::string(65535, ' '), Decide::DiscardAfterExit);
    EXPECT_EQ(longest.json["result"]["exit"], exit_object(0, std::nullopt, false, false));
}

TEST_F(ExecProtocol, DecisionsAndTheirFrames) {
    tree_.write("ws/k", "k\n", 0644);
    start();

    // Proceed queued while the command still runs.
    Frame frame = run("r1", "echo hi; sleep 1; echo x > new.txt", Decide::ProceedAfterOutput);
    const json* result = &frame.json["result"];
    EXPECT_EQ(keys_of(*result), kFrozenKeys);
    EXPECT_EQ((*result)["frozen_handle"], "frozen-1");
    EXPECT_EQ((*result)["exec_id"], "exec-r1");
    EXPECT_EQ((*result)["output"], "aGkK");
    EXPECT_EQ((*result)["changeset"]["added"].dump(), R"([{"kind":"regular","path":"new.txt","size":2}])");
    EXPECT_EQ(events_payloads("r1"),
              (std::vector<std::string>{R"({"bytes":"aGkK","event":"output","id":"r1","stream":"stdout"})",
                                        exited0("r1")}));

    frame = run("d", "exit 3", Decide::DiscardAfterExit);
    result = &frame.json["result"];
    EXPECT_EQ(keys_of(*result), kDiscardedKeys);
    EXPECT_EQ((*result)["exit"].dump(),
              R"({"cancelled":false,"exit_code":3,"lingering":[],"signal":null,"timed_out":false})");
    EXPECT_EQ((*result)["reason"], "discarded");
    EXPECT_EQ((*result)["exec_id"], "exec-d");
    for (const std::string& name : tree_.names("prot/sp/live")) EXPECT_NE(name, "exec-d");

    frame = run("q", "true", Decide::ProceedAfterExit);
    result = &frame.json["result"];
    EXPECT_EQ(keys_of(*result), kFrozenKeys);
    EXPECT_EQ((*result)["frozen_handle"], "frozen-2");
    EXPECT_EQ((*result)["output"], "");
    EXPECT_EQ((*result)["truncated"], false);
    EXPECT_EQ((*result)["changeset"].dump(),
              R"({"added":[],"bytes":0,"deleted":[],"kind_changed":[],"modified":[],"unapplied":[]})");
    EXPECT_EQ((*result)["side_table"].dump(), "[]");
    EXPECT_EQ(events_payloads("q"), std::vector<std::string>{exited0("q")});

    // Each stream has its own events; the output holds both.
    frame = run("two", "printf a; printf b >&2", Decide::ProceedAfterExit);
    const std::vector<std::string> two = events_payloads("two");
    EXPECT_NE(std::find(two.begin(), two.end(),
                        R"({"bytes":"Yg==","event":"output","id":"two","stream":"stderr"})"),
              two.end());
    const std::string both = base64_decode(frame.json["result"]["output"].get<std::string>()).value();
    EXPECT_TRUE(both == "ab" || both == "ba") << both;

    frame = run("f", "mkfifo p", Decide::ProceedAfterExit);
    EXPECT_EQ(frame.json["result"]["side_table"].dump(), R"([{"path":"p","reason":"fifo"}])");

    frame = run("k", "rm k && mkdir k", Decide::ProceedAfterExit);
    const json& changed = frame.json["result"]["changeset"]["kind_changed"];
    ASSERT_EQ(changed.size(), 1u) << frame.payload;
    EXPECT_EQ(changed[0]["path"], "k");
    EXPECT_TRUE(std::regex_match(changed[0]["from"].get<std::string>(), std::regex("f:[0-9a-f]{64}:420:.*")))
        << changed[0]["from"];
    EXPECT_EQ(changed[0]["to"].get<std::string>().substr(0, 2), "d:");
}

// The request that decides `id` with `op`, under its own id.
json decision(const std::string& id, const std::string& op) {
    return {{"op", op}, {"id", id + "-" + op}, {"request_id", id}};
}

std::string empty_result(const std::string& id) { return R"({"id":")" + id + R"(","ok":true,"result":{}})"; }

// A decision written together with its exec is queued for it, however soon
// the helper reads it: every run is frozen with its change, or discarded.
TEST_F(ExecProtocol, DecisionInTheSameWriteAsItsExec) {
    start();
    for (int i = 0; i < 20; ++i) {
        for (const std::string op : {"proceed_to_freeze", "discard"}) {
            const std::string id = op.substr(0, 1) + std::to_string(i);
            ASSERT_TRUE(send_exec_with(id, "echo " + id + " > " + id + ".txt", decision(id, op)));
            const std::optional<Frame> acknowledged = helper_->wait_for_frame(id + "-" + op);
            ASSERT_TRUE(acknowledged);
            ASSERT_EQ(acknowledged->payload, empty_result(id + "-" + op));
            Frame frame = helper_->wait_for_frame(id).value_or(Frame{});
            json& result = frame.json["result"];
            if (op == "discard") {
                EXPECT_EQ(keys_of(result), kDiscardedKeys) << frame.payload;
                EXPECT_EQ(result["reason"], "discarded") << frame.payload;
            } else {
                // "echo id > id.txt" writes the id and a line feed.
                const std::string added = R"([{"kind":"regular","path":")" + id + R"(.txt","size":)" +
                                          std::to_string(id.size() + 1) + "}]";
                EXPECT_EQ(keys_of(result), kFrozenKeys) << frame.payload;
                EXPECT_EQ(result["changeset"]["added"].dump(), added) << frame.payload;
            }
        }
    }
}

// Directories made and removed beside the helper while it snapshots the
// workspace, as a build or another command's commit does: a directory that
// goes between the walk's opening and its listing is left out of the
// snapshot, so every exec runs and is answered as asked.
TEST_F(ExecProtocol, ExecsWhileTheWorkspaceChurns) {
    start();
    for (int d = 0; d < 40; ++d) {
        tree_.mkdir("ws/tree/d" + std::to_string(d));
        for (int f = 0; f < 25; ++f) tree_.write("ws/tree/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
    }
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        const std::string base = tree_ / "ws/churn";
        std::error_code ignored;
        while (!stop.load()) {
            std::filesystem::create_directories(base + "/a/b/c", ignored);
            std::filesystem::create_directories(base + "/d/e", ignored);
            for (int i = 1; i <= 8; ++i) {
                std::ofstream(base + "/a/b/c/f" + std::to_string(i)).flush();
                std::ofstream(base + "/d/e/g" + std::to_string(i)).flush();
            }
            std::filesystem::remove_all(base, ignored);
        }
    });
    for (int i = 0; i < 20; ++i) {
        const std::string id = "churn" + std::to_string(i);
        ASSERT_TRUE(send_exec_with(id, "true", decision(id, "discard")));
        Frame frame = helper_->wait_for_frame(id).value_or(Frame{});
        EXPECT_EQ(frame.json["result"]["reason"], "discarded") << frame.payload;
        ASSERT_TRUE(helper_->wait_for_frame(id + "-discard"));
    }
    stop = true;
    churn.join();
}

// A refused exec lets go of the decision written behind it: the exec is
// answered with its refusal, the decision {} when it was queued (or
// NOT_FOUND when the refusal came first), and a later decision finds no
// command. An exec refused for a request id whose run still waits for its
// decision leaves that run's channel alone.
TEST_F(ExecProtocol, RefusedExecDropsTheDecisionBehindIt) {
    helper_ = start_isolated_helper(tree_ / "tmp");
    ASSERT_TRUE(helper_);
    root_ = bind_shell_root(*helper_, "b", tree_ / "ws", tree_.policy());
    const std::string no_command = "no shell command is waiting for that acknowledgement";
    struct Row {
        std::string id;
        std::string command;
        std::optional<std::uint64_t> timeout_ms;
        std::string code;
        std::string message;
    };
    auto check = [&](const Row& row) {
        SCOPED_TRACE(row.message);
        const std::string ack = row.id + "-proceed_to_freeze";
        ASSERT_TRUE(
            send_exec_with(row.id, row.command, decision(row.id, "proceed_to_freeze"), row.timeout_ms));
        const json acknowledged = helper_->wait_for(ack);
        EXPECT_TRUE(acknowledged == json::parse(empty_result(ack)) ||
                    acknowledged == error(ack, "NOT_FOUND", no_command))
            << acknowledged.dump();
        EXPECT_EQ(helper_->wait_for(row.id), error(row.id, row.code, row.message));
        EXPECT_EQ(helper_->request(decision(row.id, "discard")),
                  error(row.id + "-discard", "NOT_FOUND", no_command));
    };
    check({"u", "true", std::nullopt, "TOOL_UNAVAILABLE",
           "shell commands are unavailable until the sandbox check passes on this computer"});
    ASSERT_EQ(canary(*helper_, "canary", root_)["result"]["available"], true);
    check({"t", "true", 0, "INVALID_ARGUMENTS", "timeout must be positive"});
    check({"c", "", std::nullopt, "INVALID_ARGUMENTS",
           "the command must be 1-65536 bytes without NUL characters"});

    // "w" waits for its decision; a second "w" is refused for the exec id,
    // and the decision still reaches the first.
    ASSERT_TRUE(send_exec("w", "echo w > w.txt"));
    await_event("w", "shell_exited");
    ASSERT_TRUE(send_exec("w", "true"));
    EXPECT_EQ(helper_->wait_for("w"), error("w", "INTERNAL", "the exec's snapshot directory already exists"));
    answer_with("w", "proceed_to_freeze");
    json frozen = helper_->wait_for("w");
    ASSERT_EQ(frozen["result"]["disposition"], "frozen") << frozen.dump();
    EXPECT_EQ(frozen["result"]["changeset"]["added"][0]["path"], "w.txt");

    // Now its frozen directory refuses the id.
    check({"w", "true", std::nullopt, "INTERNAL", "the exec's frozen or committed directory already exists"});
}

TEST_F(ExecProtocol, StoppedRuns) {
    start();
    // Timed out: the exit event and the result's exit agree.
    Frame frame = run("t", "sleep 30", Decide::None, 500);
    const json timed_out = exit_object(std::nullopt, 9, true, false);
    EXPECT_EQ(frame.json["result"]["exit"], timed_out);
    EXPECT_EQ(frame.json["result"]["reason"], "timed out");
    // A loaded machine can reach the timeout while the sandbox is still
    // starting, and its note of that goes to the command's stderr: only the
    // exit event is compared, as the last and only one of its kind.
    const std::vector<json> events = helper_->events_for("t");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), exit_event("t", timed_out));
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const json& event) { return event["event"] == "shell_exited"; }),
              1);

    frame = run("c", "echo started; sleep 30", Decide::CancelAfterOutput);
    EXPECT_EQ(frame.json["result"]["exit"]["cancelled"], true);
    EXPECT_EQ(frame.json["result"]["exit"]["timed_out"], false);
    EXPECT_EQ(frame.json["result"]["reason"], "cancelled");
    EXPECT_EQ(helper_->events_for("c").back()["cancelled"], true);

    // Cancelled while it waits for its decision: its own exit is kept.
    frame = run("l", "true", Decide::CancelAfterExit);
    EXPECT_EQ(frame.json["result"]["exit"], exit_object(0, std::nullopt, false, false));
    EXPECT_EQ(frame.json["result"]["reason"], "cancelled");
}

TEST_F(ExecProtocol, OutputAndTheProcessLimit) {
    start();
    const Frame big = run("big", "head -c 2097152 /dev/zero", Decide::ProceedAfterExit);
    const std::string output = base64_decode(big.json["result"]["output"].get<std::string>()).value();
    EXPECT_TRUE(output == std::string(1048576, '\0')) << output.size();
    EXPECT_EQ(big.json["result"]["truncated"], true);
    EXPECT_TRUE(output_of("big") == output);

    const struct {
        std::string command;
        const char* reason;  // nullptr: frozen
    } cases[] = {
        {"echo 'sh: 1: Cannot fork' >&2", "process limit reached"},
        {"echo fork >&2", nullptr},
        // Past the first 64 KiB of standard error.
        {"head -c 2000000 /dev/zero | tr '\\0' x >&2; echo 'fork: Resource temporarily unavailable' >&2",
         nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        const Frame frame =
            run("p" + std::to_string(++n), c.command, c.reason ? Decide::None : Decide::ProceedAfterExit);
        const json& result = frame.json["result"];
        EXPECT_EQ(result["exit"]["exit_code"], 0) << c.command;
        EXPECT_EQ(result["disposition"], c.reason ? "discarded" : "frozen") << c.command;
        if (c.reason) {
            EXPECT_EQ(result["reason"], c.reason) << c.command;
        }
    }
}

TEST_F(ExecProtocol, ExecIdsComeFromRequestIds) {
    start();
    const std::pair<std::string, std::string> cases[] = {
        {"abc-DEF_123!xyz", "exec-abcDEF123xyz"},
        {std::string(40, 'a'), "exec-" + std::string(32, 'a')},
        {"\xC3\xA9\xC3\xA9", "exec-"},
    };
    for (const auto& [request_id, exec_id] : cases) {
        const Frame frame = run(request_id, "true", Decide::DiscardAfterExit);
        EXPECT_EQ(frame.json["result"]["exec_id"], exec_id);
    }
}

// Root is not held to RLIMIT_NPROC; a helper run by an ordinary user is.
TEST_F(ExecProtocol, ProcessLimitOfAnOrdinaryUser) {
    tree_.hand_over({"ws", "ws/k.txt", "prot", "prot/sp", "tmp"});
    start(true);
    const Frame frame =
        run("n", "prlimit --nproc=4 sh -c 'for i in 1 2 3 4 5 6 7 8; do sleep 1 & done; wait'", Decide::None);
    EXPECT_EQ(frame.json["result"]["reason"], "process limit reached") << frame.payload;
}

TEST_F(ExecProtocol, AtMostFourCommandsAtOnce) {
    start();
    for (int i = 0; i < 4; ++i) {
        const std::string id = "s" + std::to_string(i);
        ASSERT_TRUE(send_exec(id, "echo started; sleep 30"));
        await_event(id, "output");
    }
    // The limit comes before the time-out check.
    json fifth = {
        {"op", "exec"}, {"id", "fifth"}, {"root_handle", root_}, {"command", "true"}, {"timeout_ms", 0}};
    ASSERT_TRUE(helper_->send(fifth));
    const std::optional<Frame> refused = helper_->wait_for_frame("fifth");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload, R"({"id":"fifth","ok":false,"error":{"code":"LIMIT_EXCEEDED",)"
                                R"("message":"at most 4 shell commands may run at once"}})");
    answer_with("s0", "cancel");
    EXPECT_EQ(helper_->wait_for("s0")["result"]["reason"], "cancelled");
    EXPECT_EQ(run("again", "true", Decide::DiscardAfterExit).json["result"]["reason"], "discarded");
    for (int i = 1; i < 4; ++i) {
        const std::string id = "s" + std::to_string(i);
        answer_with(id, "cancel");
        EXPECT_EQ(helper_->wait_for(id)["result"]["reason"], "cancelled");
    }
}

// Through the stand-in proxy on the helper's loopback: curl without the
// credential gets 407, and a connection still open is cut by the run's end.
TEST_F(ExecProtocol, NetworkThroughTheProxy) {
    constexpr const char* kCredential = "s3cr3t-CRED";
    std::unique_ptr<StandInProxy> proxy;
    json policy = tree_.policy();
    policy["allow_network"] = true;
    std::uint16_t port = 0;
    helper_ = start_isolated_helper(tree_ / "tmp", false, [&] {
        proxy = std::make_unique<StandInProxy>(kCredential);
        port = proxy->port();
    });
    ASSERT_TRUE(helper_ && proxy);
    policy["egress_proxy_port"] = port;
    root_ = bind_shell_root(*helper_, "b", tree_ / "ws", policy);
    ASSERT_EQ(canary(*helper_, "canary", root_, kCredential)["result"]["available"], true);

    const Frame frame =
        run("net",
            "curl -s -o /dev/null -w '%{http_code}' -x http://127.0.0.1:" + std::to_string(port) +
                " http://allowed.test/; curl -s -o /dev/null -x \"$http_proxy\" http://slow.test/ "
                "& sleep 1",
            Decide::DiscardAfterExit, std::nullopt, kCredential);
    EXPECT_EQ(base64_decode(frame.json["result"]["output"].get<std::string>()), "407");
    for (int tries = 0; tries < 30000 && proxy->slow_clients_gone() == 0; ++tries) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(proxy->slow_clients_gone(), 1u);
    for (const Frame& written : helper_->frames()) {
        EXPECT_EQ(written.payload.find(kCredential), std::string::npos) << written.payload;
    }
}

}  // namespace
}  // namespace zenlow::testing
