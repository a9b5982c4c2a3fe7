// exec through the shell-operation worker in this process, with real
// commands in the real sandbox (the built helper as launcher), under each
// snapshot strategy. The root's sandbox check is marked passed by the test,
// as a passing canary would; acknowledgements come from the test's thread.
// Fixtures live under /var/tmp: the sandbox mounts fresh file systems on
// /tmp, /run, /dev/shm and /mnt.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../unit/pool_free_fork.h"
#include "common/base64.h"
#include "exec_frames.h"
#include "helper_process.h"
#include "sandbox_launch.h"
#include "server/inline_ops.h"
#include "shell/egress/broker_registry.h"
#include "shell/egress/egress_broker.h"
#include "shell/exec/policy.h"
#include "shell/ops/shell_operation.h"
#include "shell/sandbox/sandbox_backend.h"
#include "snapshot/copy_backend.h"
#include "snapshot/overlay_backend.h"
#include "stand_in_proxy.h"
#include "sys/pending_removals.h"

namespace zenlow::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Picks the snapshot backend paired with the sandbox. Overlay also passes true as the sandbox's
// overlay flag, so the sandbox and the snapshot backend always agree on the strategy.
enum class Strategy { Copy, Overlay };

// Keeps every event the shell operation emits so tests can read them back by request id. emit is
// const in the interface, so the mutex and vector are mutable. The lock matters because a run's
// thread emits while the test thread reads.
class RecordingSink final : public EventSink {
public:
    void emit(json event) const override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns a copy, in emission order, of the events whose "id" equals id. An event without "id"
    // reads as "" and so matches only an empty id.
    std::vector<json> events_for(const std::string& id) const {
        std::lock_guard lock(mutex_);
        std::vector<json> found;
        for (const json& event : events_) {
            if (event.value("id", "") == id) found.push_back(event);
        }
        return found;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<json> events_;
};

// base/ws1 and base/ws2 are workspaces; base/protected is protected and
// holds the scratch parent base/protected/scratch. With a proxy port, the
// policies allow network through it.
class ExecFixture {
public:
    explicit ExecFixture(Strategy strategy, std::optional<std::uint16_t> proxy_port = std::nullopt)
        : proxy_port_(proxy_port) {
        std::string pattern = "/var/tmp/zenlow-exec-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so after this check pattern holds the created
        // directory's path.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        base_ = pattern;
        // create_directory makes no parents, so "protected" must come before "protected/scratch".
        for (const char* dir : {"ws1", "ws2", "protected", "protected/scratch"}) {
            std::filesystem::create_directory(base_ + "/" + dir);
        }
        // ws1/k is a regular file with mode 0644; UnsupportedEntriesAndKindChanges turns it into a
        // directory.
        write("ws1/k", "k\n", 0644);
        scratch_ = base_ + "/protected/scratch";
        // bind reads proxy_port_, which the initializer list has already set. roots_[0] is ws1 and
        // roots_[1] is ws2; Command::root indexes this vector.
        roots_ = {bind("ws1"), bind("ws2")};

        const bool overlay = strategy == Strategy::Overlay;
        auto runtime = std::make_shared<ShellRuntime>();
        // The same registry object is handed to both the sandbox and the egress broker.
        auto registry = std::make_shared<BrokerRegistry>();
        // The built helper is the sandbox's launcher. CgroupPaths{} is left at its defaults.
        runtime->sandbox =
            std::make_shared<LinuxNamespacesSandbox>(ZENLOW_HELPER_PATH, overlay, CgroupPaths{}, registry);
        if (overlay) {
            runtime->snapshot = std::make_shared<OverlaySnapshotBackend>(ZENLOW_HELPER_PATH);
        } else {
            runtime->snapshot = std::make_shared<CopySnapshotBackend>();
        }
        runtime->broker = std::make_shared<EgressBroker>(registry);
        // Built through a non-const pointer, then stored as shared_ptr<const ShellRuntime> for the
        // runs.
        runtime_ = runtime;
    }
    ~ExecFixture() {
        state_.reset();  // frozen runs first: they hold descriptors below base
        pending_removals().wait_all();  // run directories still being removed below base
        // The error_code overload of remove_all does not throw, so a failed cleanup cannot escape
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    ExecFixture(const ExecFixture&) = delete;
    ExecFixture& operator=(const ExecFixture&) = delete;

    // Creates or truncates base/name. The chmod applies mode exactly: open's mode is reduced by
    // the umask and has no effect on a file that already exists. A failed ASSERT returns from this
    // helper only.
    void write(const std::string& name, const std::string& bytes, mode_t mode) const {
        const std::string path = base_ + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        ::chmod(path.c_str(), mode);
    }

    // Brace-initialised in order, for example {"true", std::nullopt, 0, "abc"}: command text,
    // timeout in milliseconds, index into roots_, proxy credential. Each Command makes a fresh
    // cancel flag. Tests set the flag on their own Command after start() took a copy, so they rely
    // on the copy sharing that flag.
    struct Command {
        std::string command;
        std::optional<std::uint64_t> timeout_ms = std::nullopt;
        int root = 0;
        std::optional<std::string> proxy_credential = std::nullopt;
        CancelFlag flag = make_cancel_flag();
    };
    // Runs the request on its own thread, as a job would, with its
    // acknowledgement channel registered first, as the main loop does.
    std::future<Response> start(const std::string& id, Command exec) {
        // The AckRegistration is built in the capture list, on the caller's thread, before
        // std::async returns. That is why decide() right after start() always finds the channel.
        // The lambda is mutable so that acks can be moved out of it.
        return std::async(std::launch::async, [this, id, exec, acks = AckRegistration(state_, id)]() mutable {
            return run_registered(id, exec, std::move(acks));
        });
    }
    // Sends no decision, so the tests use it only for requests that are refused with an error
    // before any decision is needed.
    Response run(const std::string& id, Command exec) { return start(id, std::move(exec)).get(); }
    // Runs the request on this thread with `decision` queued before it starts.
    Response run_decided(const std::string& id, const Command& exec, AckDecision decision) {
        // The registration exists and the decision is already queued before the run begins, so the
        // run finds its decision waiting. EXPECT is used because this helper returns a Response.
        AckRegistration acks(state_, id);
        EXPECT_TRUE(deliver_acknowledgement(*state_, id, decision).has_value());
        return run_registered(id, exec, std::move(acks));
    }

    // Queues the decision: start() has registered the channel, whether or
    // not the run's thread has begun.
    void decide(const std::string& id, AckDecision decision) {
        // An empty result means no channel is registered under id, for example because the run
        // already consumed its decision.
        ASSERT_TRUE(deliver_acknowledgement(*state_, id, decision).has_value())
            << "no exec " << id << " registered";
    }
    // Waits until an event of `id` has "event" `kind`.
    void await_event(const std::string& id, const std::string& kind) {
        // Polls every 2 ms for up to 30 s. On timeout the ASSERT returns only from this helper;
        // the failure is recorded and the calling test goes on.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            for (const json& event : events(id)) {
                if (event["event"] == kind) return;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no " << kind << " event for " << id;
            std::this_thread::sleep_for(2ms);
        }
    }

    std::vector<json> events(const std::string& id) const { return sink_->events_for(id); }
    // Every output event's bytes, decoded and concatenated.
    std::string output_of(const std::string& id) const {
        std::string bytes;
        for (const json& event : events(id)) {
            if (event["event"] == "output") bytes += base64_decode(event["bytes"].get<std::string>()).value();
        }
        return bytes;
    }
    // Paths are relative to the scratch parent, as in "live/exec-r1" or "frozen/exec-r1". lstat
    // means a symlink counts by itself, whatever its target.
    bool exists(const std::string& relative) const {
        struct stat st;
        return ::lstat((scratch_ + "/" + relative).c_str(), &st) == 0;
    }

    // Gives the whole fixture tree to `uid`, for a run as that user.
    void hand_to(uid_t uid) const {
        ::lchown(base_.c_str(), uid, uid);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(base_)) {
            ::lchown(entry.path().c_str(), uid, uid);
        }
    }

    ShellState& state() { return *state_; }
    const std::string& scratch() const { return scratch_; }
    const std::vector<BoundRootRef>& roots() const { return roots_; }

private:
    // The root handle is "root-" plus root+1, so root 0 gives "root-1";
    // FrozenHandlesCountAcrossRoots checks these names on the frozen entries.
    Response run_registered(const std::string& id, const Command& exec, AckRegistration acks) {
        ExecRequest request{id, "root-" + std::to_string(exec.root + 1), exec.command, exec.timeout_ms,
                            exec.proxy_credential};
        return run_shell_operation(id, request, roots_[exec.root], exec.flag, state_, runtime_, sink_,
                                   std::move(acks));
    }

    // Each workspace gets the same policy: the scratch parent sits inside the one protected path,
    // and network is allowed only when a proxy port was given. A policy that fails validation
    // throws out of the constructor. The BoundRoot keeps a directory descriptor for the workspace.
    BoundRootRef bind(const std::string& ws) {
        const std::string path = base_ + "/" + ws;
        ShellPolicy policy;
        policy.scratch_parent = base_ + "/protected/scratch";
        policy.shell = "/bin/sh";
        policy.protected_paths = {base_ + "/protected"};
        policy.allow_network = proxy_port_.has_value();
        policy.egress_proxy_port = proxy_port_;
        auto validated = validate_shell_policy(path, policy);
        if (!validated) throw std::runtime_error(validated.error());
        auto root = std::make_shared<BoundRoot>(
            path, ShellReady{std::make_shared<const ValidatedShellPolicy>(std::move(*validated))},
            UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
        root->sandbox_checked.store(true);
        return root;
    }

    std::optional<std::uint16_t> proxy_port_;
    std::string base_;
    std::string scratch_;
    std::vector<BoundRootRef> roots_;
    // Shared with every run's thread and with each AckRegistration, so acknowledgement channels,
    // frozen entries and the running count all live here.
    std::shared_ptr<ShellState> state_ = std::make_shared<ShellState>();
    std::shared_ptr<const ShellRuntime> runtime_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

// Each test gets a new ExecFixture, so each starts with its own directory tree, ShellState and
// event sink.
class Exec : public ::testing::TestWithParam<Strategy> {
protected:
    ExecFixture fixture_{GetParam()};
};

// The name generator gives test names ending in /Copy and /Overlay.
INSTANTIATE_TEST_SUITE_P(Strategies, Exec, ::testing::Values(Strategy::Copy, Strategy::Overlay),
                         [](const auto& info) { return info.param == Strategy::Copy ? "Copy" : "Overlay"; });

// A decision sent while the command still runs is queued and freezes the
// run as soon as it ends; the events come in order.
TEST_P(Exec, ProceedQueuedWhileRunningFreezes) {
    // The one-second sleep keeps the command running while the decision arrives. new.txt receives
    // "x\n", hence the size of 2 below.
    auto answer = fixture_.start("r1", {"echo hi; sleep 1; echo x > new.txt"});
    // The first output event shows that the command has started, so the decision is sent during
    // the run and not before it.
    fixture_.await_event("r1", "output");
    fixture_.decide("r1", AckDecision::Proceed);
    const Response response = answer.get();
    ASSERT_TRUE(response.ok) << response.error->message;
    const json& result = *response.result;
    EXPECT_EQ(keys_of(result), kFrozenKeys);
    EXPECT_EQ(result["frozen_handle"], "frozen-1");
    EXPECT_EQ(result["exec_id"], "exec-r1");
    EXPECT_EQ(result["disposition"], "frozen");
    EXPECT_EQ(result["output"], "aGkK");
    EXPECT_EQ(result["changeset"]["added"], json::parse(R"([{"kind":"regular","path":"new.txt","size":2}])"));
    // Exactly two events: the single output chunk, whose bytes equal the result's output, then
    // shell_exited. Freezing adds no event.
    EXPECT_EQ(
        fixture_.events("r1"),
        (std::vector<json>{
            json::parse(R"({"bytes":"aGkK","event":"output","id":"r1","stream":"stdout"})"),
            json::parse(R"({"cancelled":false,"event":"shell_exited","exit_code":0,"id":"r1","lingering":[],)"
                        R"("signal":null,"timed_out":false})")}));
    // Freezing moves the run's directory from live/ to frozen/. The decision was consumed, so no
    // acknowledgement channel remains.
    EXPECT_TRUE(fixture_.exists("frozen/exec-r1"));
    EXPECT_FALSE(fixture_.exists("live/exec-r1"));
    EXPECT_EQ(fixture_.state().frozen.count("frozen-1"), 1u);
    EXPECT_TRUE(fixture_.state().acks.empty());
}

TEST_P(Exec, DiscardedRunsLeaveNoLiveDirectory) {
    // A non-zero exit with Discard still answers ok, and the exit code 3 is kept in the exit
    // object.
    auto answer = fixture_.start("d", {"exit 3"});
    fixture_.decide("d", AckDecision::Discard);
    const Response response = answer.get();
    ASSERT_TRUE(response.ok);
    const json& result = *response.result;
    EXPECT_EQ(keys_of(result), kDiscardedKeys);
    EXPECT_EQ(result["exit"], exit_object(3, std::nullopt, false, false));
    EXPECT_EQ(result["reason"], "discarded");
    EXPECT_EQ(result["output"], "");
    EXPECT_FALSE(fixture_.exists("live/exec-d"));
    EXPECT_TRUE(fixture_.state().frozen.empty());
}

// Stopped runs are discarded without reading a decision sent earlier.
TEST_P(Exec, TimedOutAndCancelledRuns) {
    // A 500 ms timeout against sleep 30 gives a kill by signal 9 with timed_out set. The reason is
    // "timed out" even though Proceed was queued.
    auto timed = fixture_.start("t", {"sleep 30", 500});
    fixture_.decide("t", AckDecision::Proceed);
    Response response = timed.get();
    ASSERT_TRUE(response.ok);
    EXPECT_EQ((*response.result)["exit"], exit_object(std::nullopt, 9, true, false));
    EXPECT_EQ((*response.result)["reason"], "timed out");
    // The last event is the shell_exited event carrying the same exit object.
    EXPECT_EQ(fixture_.events("t").back(), exit_event("t", exit_object(std::nullopt, 9, true, false)));
    EXPECT_FALSE(fixture_.exists("live/exec-t"));

    // Cancelled once it runs (a cancel during the snapshot answers CANCELLED).
    ExecFixture::Command sleeping{"echo started; sleep 30"};
    auto cancelled = fixture_.start("c", sleeping);
    fixture_.decide("c", AckDecision::Proceed);
    fixture_.await_event("c", "output");
    sleeping.flag->store(true);
    response = cancelled.get();
    ASSERT_TRUE(response.ok) << response.error->message;
    EXPECT_EQ((*response.result)["exit"]["cancelled"], true);
    EXPECT_EQ((*response.result)["exit"]["timed_out"], false);
    EXPECT_EQ((*response.result)["reason"], "cancelled");

    // A cancel after the command's own end keeps its exit record.
    ExecFixture::Command quick{"true"};
    auto late = fixture_.start("l", quick);
    fixture_.await_event("l", "shell_exited");
    quick.flag->store(true);
    fixture_.decide("l", AckDecision::Proceed);
    response = late.get();
    ASSERT_TRUE(response.ok);
    EXPECT_EQ((*response.result)["exit"], exit_object(0, std::nullopt, false, false));
    EXPECT_EQ((*response.result)["reason"], "cancelled");
}

TEST_P(Exec, OutputIsCappedAt1MiB) {
    // 2097152 bytes (2 MiB) of zeros are written. Only the first 1048576 (1 MiB) are kept,
    // truncated is set, and the streamed events carry the same 1 MiB. EXPECT_TRUE reports only the
    // expression on failure, where EXPECT_EQ would print both megabyte strings.
    auto answer = fixture_.start("big", {"head -c 2097152 /dev/zero"});
    fixture_.decide("big", AckDecision::Proceed);
    const Response response = answer.get();
    ASSERT_TRUE(response.ok);
    const std::string output = base64_decode((*response.result)["output"].get<std::string>()).value();
    EXPECT_TRUE(output == std::string(1048576, '\0'));
    EXPECT_EQ((*response.result)["truncated"], true);
    EXPECT_EQ((*response.result)["exit"], exit_object(0, std::nullopt, false, false));
    EXPECT_TRUE(fixture_.output_of("big") == output);
}

TEST_P(Exec, SilentCommandWithoutChanges) {
    auto answer = fixture_.start("q", {"true"});
    fixture_.decide("q", AckDecision::Proceed);
    const Response response = answer.get();
    ASSERT_TRUE(response.ok);
    const json& result = *response.result;
    EXPECT_EQ(keys_of(result), kFrozenKeys);
    EXPECT_EQ(result["output"], "");
    EXPECT_EQ(result["truncated"], false);
    // dump() writes object keys in sorted order, so this fixes both the empty lists and the zero
    // byte count.
    EXPECT_EQ(result["changeset"].dump(),
              R"({"added":[],"bytes":0,"deleted":[],"kind_changed":[],"modified":[],"unapplied":[]})");
    EXPECT_EQ(result["side_table"], json::array());
    // A command with no output emits only its shell_exited event.
    EXPECT_EQ(fixture_.events("q"),
              std::vector<json>{exit_event("q", exit_object(0, std::nullopt, false, false))});
}

// Only the first 64 KiB of standard error count for the process limit.
TEST_P(Exec, ProcessLimitFromTheHeadOfStandardError) {
    // Every case exits 0, so only the standard error text decides the outcome. A bare "fork" does
    // not match. In the third case, 2,000,000 'x' bytes come first, which pushes the fork message
    // past the first 65536 bytes, so it is ignored.
    const struct {
        std::string command;
        const char* reason;  // nullptr: frozen
    } cases[] = {
        {"echo 'sh: 1: Cannot fork' >&2", "process limit reached"},
        {"echo fork >&2", nullptr},
        {"head -c 2000000 /dev/zero | tr '\\0' x >&2; echo 'fork: Resource temporarily unavailable' >&2",
         nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Gives the ids p1, p2 and p3 in order.
        const std::string id = "p" + std::to_string(++n);
        auto answer = fixture_.start(id, {c.command});
        fixture_.decide(id, AckDecision::Proceed);
        const Response response = answer.get();
        ASSERT_TRUE(response.ok) << c.command;
        EXPECT_EQ((*response.result)["exit"]["exit_code"], 0) << c.command;
        if (c.reason == nullptr) {
            EXPECT_EQ((*response.result)["disposition"], "frozen") << c.command;
        } else {
            EXPECT_EQ((*response.result)["reason"], c.reason) << c.command;
        }
    }
}

TEST_P(Exec, UnsupportedEntriesAndKindChanges) {
    // The fifo is reported in side_table with reason "fifo".
    auto fifo = fixture_.start("f", {"mkfifo p"});
    fixture_.decide("f", AckDecision::Proceed);
    Response response = fifo.get();
    ASSERT_TRUE(response.ok);
    EXPECT_EQ((*response.result)["side_table"], json::parse(R"([{"path":"p","reason":"fifo"}])"));

    auto kind = fixture_.start("k", {"rm k && mkdir k"});
    fixture_.decide("k", AckDecision::Proceed);
    response = kind.get();
    ASSERT_TRUE(response.ok);
    const json& changed = (*response.result)["changeset"]["kind_changed"];
    ASSERT_EQ(changed.size(), 1u) << response.result->dump();
    EXPECT_EQ(changed[0]["path"], "k");
    // 0644 octal is 420 decimal, the mode of ws1/k as the constructor wrote it. The 64 hex digits
    // are matched only by shape.
    EXPECT_TRUE(std::regex_match(changed[0]["from"].get<std::string>(), std::regex("f:[0-9a-f]{64}:420:.*")))
        << changed[0]["from"];
    EXPECT_EQ(changed[0]["to"].get<std::string>().substr(0, 2), "d:");
}

// Handles count up across roots; a discarded run takes none.
TEST_P(Exec, FrozenHandlesCountAcrossRoots) {
    // h1 takes frozen-1 on root 0. h2 is discarded and takes no handle. h3 on root 1 takes
    // frozen-2, so the counter neither restarts per root nor counts discarded runs.
    const struct {
        std::string id;
        int root;
        AckDecision decision;
        const char* handle;
    } runs[] = {
        {"h1", 0, AckDecision::Proceed, "frozen-1"},
        {"h2", 1, AckDecision::Discard, nullptr},
        {"h3", 1, AckDecision::Proceed, "frozen-2"},
    };
    for (const auto& r : runs) {
        auto answer = fixture_.start(r.id, {"true", std::nullopt, r.root});
        fixture_.decide(r.id, r.decision);
        const Response response = answer.get();
        ASSERT_TRUE(response.ok);
        if (r.handle == nullptr) {
            EXPECT_FALSE(response.result->contains("frozen_handle"));
        } else {
            EXPECT_EQ((*response.result)["frozen_handle"], r.handle);
        }
    }
    // The guard is held while the frozen map is read.
    auto guard = lock_frozen(fixture_.state());
    EXPECT_EQ(fixture_.state().frozen.at("frozen-1")->root_handle, "root-1");
    EXPECT_EQ(fixture_.state().frozen.at("frozen-2")->root_handle, "root-2");
}

TEST_P(Exec, AtMostFourCommandsAtOnce) {
    std::vector<CancelFlag> flags;
    std::vector<std::future<Response>> running;
    // Each run queues Discard and is awaited until its first output, so all four are running when
    // the fifth arrives.
    for (int i = 0; i < 4; ++i) {
        ExecFixture::Command exec{"echo started; sleep 30"};
        flags.push_back(exec.flag);
        const std::string id = "s" + std::to_string(i);
        running.push_back(fixture_.start(id, exec));
        fixture_.decide(id, AckDecision::Discard);
        fixture_.await_event(id, "output");
    }
    // The fifth request is refused at once with LimitExceeded, so run() does not block waiting for
    // a decision.
    EXPECT_EQ(fixture_.run("fifth", {"true", 0}).error,
              make_error(ErrorCode::LimitExceeded, "at most 4 shell commands may run at once"));
    flags[0]->store(true);
    // get() waits until the cancelled run has finished, which frees its slot before "again"
    // starts.
    EXPECT_EQ(running[0].get().result.value()["reason"], "cancelled");
    auto admitted = fixture_.start("again", {"true"});
    fixture_.decide("again", AckDecision::Discard);
    EXPECT_TRUE(admitted.get().ok);
    for (std::size_t i = 1; i < flags.size(); ++i) {
        flags[i]->store(true);
        EXPECT_TRUE(running[i].get().ok);
    }
    EXPECT_EQ(fixture_.state().running_execs.load(), 0u);
}

TEST_P(Exec, ExecIdsFromRequestIds) {
    // Only ASCII letters and digits of the request id are kept. An id made only of non-ASCII bytes
    // keeps nothing and gives "exec-".
    for (const auto& [request_id, exec_id] : std::vector<std::pair<std::string, std::string>>{
             {"abc-DEF_123!xyz", "exec-abcDEF123xyz"}, {"\xC3\xA9\xC3\xA9", "exec-"}}) {
        auto answer = fixture_.start(request_id, {"true"});
        fixture_.decide(request_id, AckDecision::Discard);
        const Response response = answer.get();
        ASSERT_TRUE(response.ok);
        EXPECT_EQ((*response.result)["exec_id"], exec_id);
    }
}

// Request ids that give the same exec id never share or delete each other's
// directories.
TEST_P(Exec, ReusedExecIdsAreRefused) {
    // "a1" and "a-1" both map to exec-a1, because the hyphen is dropped as in
    // ExecIdsFromRequestIds.
    auto first = fixture_.start("a1", {"true"});
    fixture_.decide("a1", AckDecision::Proceed);
    ASSERT_TRUE(first.get().ok);
    ASSERT_TRUE(fixture_.exists("frozen/exec-a1"));

    // The second request is refused without touching the first run's frozen directory.
    EXPECT_EQ(fixture_.run("a-1", {"true"}).error,
              make_error(ErrorCode::Internal, "the exec's frozen or committed directory already exists"));
    EXPECT_TRUE(fixture_.exists("frozen/exec-a1"));

    // Once dropped, the name is free again.
    RootRegistry roots;
    // answer_drop_frozen finds the root through this registry under the handle "root-1", the name
    // the run was given.
    ASSERT_TRUE(roots.insert("root-1", fixture_.roots()[0]).has_value());
    ASSERT_TRUE(answer_drop_frozen(DropFrozenRequest{"x", "frozen-1"}, roots, fixture_.state()).has_value());
    EXPECT_FALSE(fixture_.exists("frozen/exec-a1"));

    ExecFixture::Command sleeping{"echo started; sleep 30"};
    auto running = fixture_.start("a-1", sleeping);
    fixture_.decide("a-1", AckDecision::Discard);
    fixture_.await_event("a-1", "output");
    // While a-1 still runs, live/exec-a1 blocks "a1", and the refusal leaves that live directory
    // in place.
    EXPECT_EQ(fixture_.run("a1", {"true"}).error,
              make_error(ErrorCode::Internal, "the exec's snapshot directory already exists"));
    EXPECT_TRUE(fixture_.exists("live/exec-a1"));
    sleeping.flag->store(true);
    EXPECT_EQ(running.get().result.value()["reason"], "cancelled");
}

// A decision queued before the run has started decides it.
TEST_P(Exec, DecisionQueuedBeforeTheRunStarts) {
    // Proceed queued before the run gives a frozen run with e.txt added. Discard queued before the
    // run gives "discarded". Both runs consume their channel.
    Response response = fixture_.run_decided("early", {"echo e > e.txt"}, AckDecision::Proceed);
    ASSERT_TRUE(response.ok) << response.error->message;
    ASSERT_EQ((*response.result)["disposition"], "frozen") << response.result->dump();
    EXPECT_EQ((*response.result)["changeset"]["added"][0]["path"], "e.txt");
    response = fixture_.run_decided("late", {"true"}, AckDecision::Discard);
    ASSERT_TRUE(response.ok) << response.error->message;
    EXPECT_EQ((*response.result)["reason"], "discarded");
    EXPECT_TRUE(fixture_.state().acks.empty());
}

// An exec refused for a request id whose run still waits for its decision
// leaves that run's channel alone; one refused with a decision queued for it
// lets the decision go with its channel.
TEST_P(Exec, RefusedSameIdLeavesTheHoldersChannel) {
    auto holder = fixture_.start("dup", {"echo x > kept.txt"});
    // Once shell_exited arrives, live/exec-dup exists and the holder is blocked waiting for its
    // decision.
    fixture_.await_event("dup", "shell_exited");  // it now waits for its decision
    // The refused run registered "dup" a second time. The decision sent afterwards still reaches
    // the holder, so the refusal did not remove the holder's channel.
    EXPECT_EQ(fixture_.run("dup", {"true"}).error,
              make_error(ErrorCode::Internal, "the exec's snapshot directory already exists"));
    fixture_.decide("dup", AckDecision::Proceed);
    const Response frozen = holder.get();
    ASSERT_TRUE(frozen.ok) << frozen.error->message;
    ASSERT_EQ((*frozen.result)["disposition"], "frozen") << frozen.result->dump();
    EXPECT_EQ((*frozen.result)["changeset"]["added"][0]["path"], "kept.txt");
    EXPECT_TRUE(fixture_.state().acks.empty());

    // This refusal happens after a decision was queued. acks is empty afterwards, so the decision
    // went away together with its channel.
    EXPECT_EQ(fixture_.run_decided("dup", {"true"}, AckDecision::Proceed).error,
              make_error(ErrorCode::Internal, "the exec's frozen or committed directory already exists"));
    EXPECT_TRUE(fixture_.state().acks.empty());
}

// Root is not held to RLIMIT_NPROC; an ordinary user's command meets it.
TEST_P(Exec, ProcessLimitOfAnOrdinaryUser) {
    // The tree is handed over first so that the dropped-privilege child can use it.
    fixture_.hand_to(kNobody);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = fork_without_pool_threads();
    // The child drops supplementary groups, gid and uid to kNobody, then sets itself dumpable
    // again. prlimit caps processes at 4 while 8 background sleeps are started. The child ends
    // with _exit, so the fixture and test framework are never torn down twice.
    if (pid == 0) {
        ::close(fds[0]);
        std::string outcome = "could not drop privileges";
        if (::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
            ::setresuid(kNobody, kNobody, kNobody) == 0 && ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0) {
            try {
                auto answer = fixture_.start(
                    "n", {"prlimit --nproc=4 sh -c 'for i in 1 2 3 4 5 6 7 8; do sleep 1 & done; wait'"});
                fixture_.decide("n", AckDecision::Proceed);
                const Response response = answer.get();
                // Priority: an error message, then the result's reason, otherwise "frozen".
                outcome = !response.ok                          ? response.error->message
                          : response.result->contains("reason") ? (*response.result)["reason"].get<std::string>()
                                                                : "frozen";
            } catch (const std::exception& e) {
                outcome = std::string("exception: ") + e.what();  // never back into the test framework
            }
        }
        (void)!::write(fds[1], outcome.data(), outcome.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string outcome;
    char buffer[512];
    ssize_t got;
    // The parent closed its write end, so read returns 0 once the child exits and its end closes.
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0)
        outcome.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(outcome, "process limit reached");
}

// The run's proxied connections are cut when the run ends, before its answer.
TEST(ExecNetwork, ConnectionsEndWithTheRun) {
    // The proxy is created with the credential "abc". The fixture allows network through its port,
    // for the Copy strategy only.
    StandInProxy proxy("abc");
    ExecFixture fixture(Strategy::Copy, proxy.port());
    // The first curl goes to the proxy with no credential and prints only the HTTP status; 407 is
    // the expected answer. The second curl uses the run's $http_proxy in the background while the
    // shell exits after one second. Its body goes to /dev/null and it prints nothing, so the
    // output holds only "407".
    auto answer = fixture.start(
        "net",
        {"curl -s -o /dev/null -w '%{http_code}' -x http://127.0.0.1:" + std::to_string(proxy.port()) +
             " http://allowed.test/; curl -s -o /dev/null -x \"$http_proxy\" http://slow.test/ & sleep 1",
         std::nullopt, 0, "abc"});
    fixture.decide("net", AckDecision::Discard);
    const Response response = answer.get();
    ASSERT_TRUE(response.ok) << response.error->message;
    EXPECT_EQ(base64_decode((*response.result)["output"].get<std::string>()), "407");
    // Polls every 5 ms for up to 30 s until the proxy counts the slow client as gone, then expects
    // exactly one.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (proxy.slow_clients_gone() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(proxy.slow_clients_gone(), 1u);
}

TEST_P(Exec, CredentialWithoutNetworkIsRefused) {
    // fixture_ has no proxy port, so network is off. The credential is refused with
    // InvalidArguments before any live directory is made.
    const Response response = fixture_.run("n", {"true", std::nullopt, 0, "abc"});
    EXPECT_EQ(response.error,
              make_error(ErrorCode::InvalidArguments,
                         "a proxy credential was supplied but network is off for this workspace"));
    EXPECT_FALSE(fixture_.exists("live/exec-n"));
}

}  // namespace
}  // namespace zenlow::testing
