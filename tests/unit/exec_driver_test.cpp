// The exec driver against a scripted command and snapshot strategy: the
// stops, the failures and what each leaves on disk, and the decisions.

#include "shell/exec/exec_driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shell/exec/state_claims.h"
#include "shell/exec/state_dirs.h"
#include "snapshot/snapshot_dirs.h"
#include "temp_tree.h"

namespace zenlow {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;

// The log is shared with every scripted command, so the fixture can read the counts after run_exec
// has destroyed the command.
struct CommandLog {
    int kills = 0;
    int lingering_kills = 0;
};

// A command whose waits follow a script; its output streams are pipes the
// test has already filled and closed.
class ScriptedCommand final : public CommandHandle {
public:
    // wait_ is called on each try_wait, so a script can change its answer from one poll to the
    // next or set the cancel flag as a side effect.
    ScriptedCommand(std::function<CommandWait()> wait, std::shared_ptr<CommandLog> log, UniqueFd out,
                    UniqueFd err)
        : wait_(std::move(wait)), log_(std::move(log)), out_(std::move(out)), err_(std::move(err)) {}

    UniqueFd take_stdout() override { return std::move(out_); }
    UniqueFd take_stderr() override { return std::move(err_); }
    CommandWait try_wait() override { return wait_(); }
    // kill reports no lingering processes, while kill_lingering always reports one, {"sleep", 7,
    // 70}, which the process-limit test expects in the exit record.
    std::vector<LingeringProcess> kill() override {
        ++log_->kills;
        return {};
    }
    std::vector<LingeringProcess> kill_lingering() override {
        ++log_->lingering_kills;
        return {{"sleep", 7, 70}};
    }
    bool cgroup_used() const override { return false; }

private:
    std::function<CommandWait()> wait_;
    std::shared_ptr<CommandLog> log_;
    UniqueFd out_;
    UniqueFd err_;
};

// start_command ignores its arguments and returns whatever the fixture's start function gives;
// probe reports no problem and there is no resource budget.
class ScriptedSandbox final : public SandboxBackend {
public:
    std::function<ErrorResult<std::unique_ptr<CommandHandle>>()> start;

    std::optional<std::string> probe() const override { return std::nullopt; }
    std::string scratch_mount_path() const override { return "/mnt/scratch"; }
    ErrorResult<std::unique_ptr<CommandHandle>> start_command(const ValidatedShellPolicy&, const RunLayout&,
                                                              const ProgramRequest&,
                                                              const CommandEnvironment&,
                                                              const ExecLimits&) override {
        return start();
    }
    std::string name() const override { return "scripted"; }
    std::optional<ResourceBudget> resource_budget() const override { return std::nullopt; }
};

// Makes and moves the run's directories like a real strategy; each step can
// be made to fail, freeze after it has made the frozen and committed
// directories.
class ScriptedSnapshot final : public SnapshotBackend {
public:
    // Each unset error lets its step succeed; a test sets one field to make that step fail.
    std::optional<ResponseError> prepare_error;
    // Runs before prepare checks its error, so a test can set the cancel flag while the snapshot
    // is being prepared.
    std::function<void()> during_prepare = [] {};
    std::optional<ResponseError> freeze_error;
    std::optional<ResponseError> collect_error;

    // On success it creates the snapshot directory with mode 0700; on a scripted error it creates
    // nothing.
    ErrorResult<PreparedSnapshot> prepare(int, const std::string& snapshot_dir, const WalkLimits&,
                                          const CancelPredicate&) const override {
        during_prepare();
        if (prepare_error) return unexpected(*prepare_error);
        ::mkdir(snapshot_dir.c_str(), 0700);
        return PreparedSnapshot{};
    }
    // Renames the live snapshot to the frozen directory, removes the live run directory and
    // creates the committed one, and only then checks freeze_error, so a failed freeze leaves
    // frozen and committed directories that run_exec itself must remove.
    ErrorResult<FrozenSnapshot> freeze(const std::string& state_dir, const std::string& run_id,
                                       const WalkLimits&) const override {
        const std::string frozen = frozen_dir(state_dir, run_id);
        ::rename(live_snapshot_dir(state_dir, run_id).c_str(), frozen.c_str());
        std::filesystem::remove_all(run_dir(state_dir, "live", run_id));
        ::mkdir(committed_dir(state_dir, run_id).c_str(), 0700);
        if (freeze_error) return unexpected(*freeze_error);
        FrozenSnapshot snapshot;
        snapshot.run_id = run_id;
        snapshot.tree = frozen;
        // The single unsupported path "p" marked as a FIFO is what the proceed decision compares
        // against the frozen run.
        snapshot.unsupported = {{"p", UnsupportedReason::Fifo}};
        return snapshot;
    }
    ErrorResult<Changeset> collect_changes(const FrozenSnapshot&, const PreparedSnapshot&,
                                           const std::vector<UnsupportedPath>&,
                                           const ChangesetLimits&) const override {
        if (collect_error) return unexpected(*collect_error);
        return Changeset{};
    }
    std::string_view describe() const override { return "scripted"; }
};

// Writes the bytes and closes the write end, so the reader gets them and then end of file. Nothing
// reads yet, so the bytes must fit in the pipe's buffer or the write would block.
UniqueFd pipe_holding(const std::string& bytes) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    if (!bytes.empty() &&
        ::write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("write");
    }
    ::close(ends[1]);
    return UniqueFd(ends[0]);
}

// An exit carries a code and no signal; running() is an empty optional, meaning the command has
// not ended yet.
CommandWait exited(int code) { return std::optional<CommandExit>(CommandExit{code, std::nullopt}); }
CommandWait running() { return std::optional<CommandExit>(); }

using testing::exists;

class ExecDriver : public ::testing::Test {
protected:
    // The workspace and scratch parent live in a temp tree that is also the protected path;
    // create_state_dirs must succeed before any run, and the workspace is opened as a directory
    // descriptor to serve as the root.
    void SetUp() override {
        tree_.mkdir("ws");
        tree_.mkdir("scratch");
        policy_.workspace_root = tree_ / "ws";
        policy_.scratch_parent = tree_ / "scratch";
        policy_.protected_paths = {tree_.path()};
        policy_.shell = "/bin/sh";
        ASSERT_TRUE(create_state_dirs(policy_.scratch_parent).has_value());
        root_.reset(::open((tree_ / "ws").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A missing time-out yields the default limits; tests that need a short stop overwrite
        // limits_.timeout afterwards.
        limits_ = *exec_limits_from_timeout(std::nullopt);
        // A command that exits 0 at once, without output.
        script(exited(0));
    }

    // The fixed-result overload wraps the value in a function, and both keep out and err by value,
    // so each start builds fresh pipes and one script can serve several runs.
    void script(CommandWait wait, std::string out = "", std::string err = "") {
        script([wait] { return wait; }, std::move(out), std::move(err));
    }
    void script(std::function<CommandWait()> wait, std::string out = "", std::string err = "") {
        sandbox_.start = [this, wait, out, err]() -> ErrorResult<std::unique_ptr<CommandHandle>> {
            return std::unique_ptr<CommandHandle>(
                std::make_unique<ScriptedCommand>(wait, log_, pipe_holding(out), pipe_holding(err)));
        };
    }

    // The event sink appends under mutex_, which exits() also takes; the command is always "true"
    // with the fixture's cancel flag, and ack_wait bounds how long run_exec waits for a decision.
    ErrorResult<ExecOutcome> run(std::chrono::milliseconds ack_wait = 60s,
                                 const std::string& exec_id = "exec-a1") {
        const ExecContext context{sandbox_,
                                  snapshot_,
                                  broker_,
                                  [this](ExecEvent event) {
                                      std::lock_guard lock(mutex_);
                                      events_.push_back(std::move(event));
                                  },
                                  receiver_,
                                  ack_wait};
        return run_exec(policy_, root_.get(), ExecSpec{exec_id, "true", std::nullopt, flag_}, limits_,
                        context);
    }

    // Only ShellExit events are returned, so tests can count exit reports without also matching
    // output chunks.
    std::vector<ShellExit> exits() {
        std::lock_guard lock(mutex_);
        std::vector<ShellExit> found;
        for (const ExecEvent& event : events_) {
            if (const auto* exit = std::get_if<ShellExit>(&event)) found.push_back(*exit);
        }
        return found;
    }

    // The directory run_exec uses for this exec id under the scratch parent, in the area "live",
    // "frozen" or "committed".
    std::string state(const char* area, const std::string& exec_id = "exec-a1") const {
        return run_dir(policy_.scratch_parent, area, exec_id);
    }

    TempTree tree_;
    ValidatedShellPolicy policy_;
    UniqueFd root_;
    ExecLimits limits_;
    ScriptedSandbox sandbox_;
    ScriptedSnapshot snapshot_;
    EgressBroker broker_{std::make_shared<BrokerRegistry>()};
    std::shared_ptr<CommandLog> log_ = std::make_shared<CommandLog>();
    CancelFlag flag_ = make_cancel_flag();
    AckSender sender_;
    // Members are initialised in declaration order, so sender_ already exists when this lambda
    // assigns the channel's sender to it.
    AckReceiver receiver_ = [this] {
        auto [sender, receiver] = make_ack_channel();
        sender_ = std::move(sender);
        return std::move(receiver);
    }();
    std::mutex mutex_;
    std::vector<ExecEvent> events_;
};

TEST_F(ExecDriver, CommandIgnoringItsStopCountsAsKilledBySignal9) {
    // A 50 ms time-out against a command whose every wait says it is still running.
    limits_.timeout = 50ms;
    script(running());
    // The queued Proceed shows a timed-out run is discarded whatever decision is waiting.
    sender_.send(AckDecision::Proceed);  // never read: the run timed out
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // ShellExit's fields are exit code, signal, timed out, cancelled and lingering: no exit code,
    // signal 9 and timed out, though the command never reported an end after its single kill.
    const ShellExit expected{std::nullopt, 9, true, false, {}};
    EXPECT_EQ(outcome->exit, expected);
    EXPECT_EQ(exits(), std::vector<ShellExit>{expected});
    EXPECT_EQ(std::get<Discarded>(outcome->disposition).reason, "timed out");
    EXPECT_EQ(log_->kills, 1);
    EXPECT_FALSE(exists(state("live")));
    EXPECT_FALSE(state_name_claimed(policy_.scratch_parent, "exec-a1"));
}

// The launcher was reaped by someone else: its pid may be another process's
// by now, so nothing is signalled.
TEST_F(ExecDriver, FailedWaitIsAnsweredWithoutAKill) {
    // The wait itself fails with ECHILD; the error message carries the system's text and number
    // for it.
    script(CommandWait(unexpected(ECHILD)));
    auto outcome = run();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), make_error(ErrorCode::Internal,
                                          "could not wait for the shell: No child processes (os error 10)"));
    EXPECT_EQ(log_->kills + log_->lingering_kills, 0);
    EXPECT_TRUE(exits().empty());
    EXPECT_FALSE(exists(state("live")));
}

// Each failure answers its own code and message and leaves none of the run's
// directories, nor its claim on the name.
TEST_F(ExecDriver, FailuresLeaveNothingOfTheRun) {
    // One error is reused for the prepare, freeze and collect failures, so each case's expectation
    // differs only in which step was made to fail.
    const ResponseError refused{ErrorCode::LimitExceeded, "walk refused"};
    struct Case {
        const char* name;
        std::function<void()> arrange;
        ResponseError error;
        // True only where the command ran and ended before the failure, in freeze and collect, so
        // its exit is reported before the error.
        bool exit_event;
    };
    const std::vector<Case> cases = {
        {"prepare", [&] { snapshot_.prepare_error = refused; }, refused, false},
        {"cancel during prepare",
         [&] { snapshot_.during_prepare = [&] { flag_->store(true); }; },
         {ErrorCode::Cancelled, "operation cancelled"},
         false},
        {"start",
         [&] {
             sandbox_.start = []() -> ErrorResult<std::unique_ptr<CommandHandle>> {
                 return unexpected(make_error(ErrorCode::InvalidArguments, kUnsafeSandboxPath));
             };
         },
         {ErrorCode::InvalidArguments, kUnsafeSandboxPath},
         false},
        {"freeze", [&] { snapshot_.freeze_error = refused; }, refused, true},
        {"collect", [&] { snapshot_.collect_error = refused; }, refused, true},
    };
    for (const Case& c : cases) {
        // Everything a case can change is reset first, so an earlier case's failure or cancel
        // cannot leak into the next.
        snapshot_ = ScriptedSnapshot();
        flag_->store(false);
        script(exited(0));
        {
            std::lock_guard lock(mutex_);
            events_.clear();
        }
        c.arrange();
        // The queued Proceed lets the freeze and collect cases reach those steps; earlier failures
        // never read it, so it is drained at the end of the loop.
        sender_.send(AckDecision::Proceed);
        auto outcome = run();
        ASSERT_FALSE(outcome.has_value()) << c.name;
        EXPECT_EQ(outcome.error(), c.error) << c.name;
        EXPECT_EQ(exits().size(), c.exit_event ? 1u : 0u) << c.name;
        for (const char* area : {"live", "frozen", "committed"})
            EXPECT_FALSE(exists(state(area))) << c.name << area;
        EXPECT_FALSE(state_name_claimed(policy_.scratch_parent, "exec-a1")) << c.name;
        (void)receiver_.receive_for(0ms);  // a decision a failed run left unread
    }
}

// A name is refused while another run of the process holds it, or while an
// earlier run's frozen or committed directory exists; nothing is touched.
TEST_F(ExecDriver, NamesInUseAreRefusedUntouched) {
    // An underscore makes the id an invalid run identifier, refused before any directory or claim
    // is touched.
    EXPECT_EQ(run(60s, "exec_a1").error(), make_error(ErrorCode::InvalidArguments, kInvalidRunIdentifier));
    {
        // While this claim is held in the process, the run fails as if its snapshot directory
        // existed and creates no live directory.
        auto held = claim_state_name(policy_.scratch_parent, "exec-a1");
        EXPECT_EQ(run().error(),
                  make_error(ErrorCode::Internal, "the exec's snapshot directory already exists"));
        EXPECT_FALSE(exists(state("live")));
    }
    for (const char* area : {"frozen", "committed"}) {
        // A leftover frozen or committed directory with a file in it stands for an earlier run;
        // the refusal must leave the file in place.
        tree_.mkdir(std::string("scratch/") + area + "/exec-a1");
        tree_.write(std::string("scratch/") + area + "/exec-a1/keep", "k");
        EXPECT_EQ(run().error(),
                  make_error(ErrorCode::Internal, "the exec's frozen or committed directory already exists"));
        EXPECT_TRUE(exists(state(area) + "/keep"));
        EXPECT_FALSE(exists(state("live")));
        std::filesystem::remove_all(state(area));
    }
    // No kill in any of these: every refusal comes before a command is started.
    EXPECT_EQ(log_->kills, 0);
}

// After a command that ended by itself: the first queued decision, a cancel,
// a closed channel or the end of the wait decides.
TEST_F(ExecDriver, DecisionsAfterTheCommandEndedByItself) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::chrono::milliseconds ack_wait;
        // A null reason means the run is expected to be frozen rather than discarded.
        const char* reason;  // nullptr: frozen
    };
    const std::vector<Case> cases = {
        {"proceed", [&] { sender_.send(AckDecision::Proceed); }, 60s, nullptr},
        {"discard first",
         [&] {
             // The first queued decision wins, so the Proceed behind the Discard is never acted
             // on.
             sender_.send(AckDecision::Discard);
             sender_.send(AckDecision::Proceed);
         },
         60s, "discarded"},
        {"nothing in time", [] {}, 50ms, "not acknowledged"},
        {"channel closed", [&] { sender_ = AckSender(); }, 600s, "not acknowledged"},
        {"proceed after a cancel",
         [&] {
             sender_.send(AckDecision::Proceed);
             // The command's final wait sets the cancel flag as it reports the exit, so the cancel
             // is seen after the command's own end; even a queued Proceed then gives "cancelled".
             script([this] {
                 flag_->store(true);
                 return exited(0);
             });
         },
         60s, "cancelled"},
        {"cancel while waiting",
         [&] {
             script([this] {
                 flag_->store(true);
                 return exited(0);
             });
         },
         600s, "cancelled"},
    };
    for (const Case& c : cases) {
        // A fresh channel for each case, so a decision left unread by one case cannot decide the
        // next.
        auto [sender, receiver] = make_ack_channel();
        sender_ = std::move(sender);
        receiver_ = std::move(receiver);
        flag_->store(false);
        script(exited(0));
        c.arrange();
        auto outcome = run(c.ack_wait);
        ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().message;
        // A cancel after the command's own end leaves its exit record alone.
        EXPECT_EQ(outcome->exit, (ShellExit{0, std::nullopt, false, false, {}})) << c.name;
        if (c.reason == nullptr) {
            const FrozenRun& run = std::get<FrozenRun>(outcome->disposition);
            EXPECT_EQ(run.exec_id, "exec-a1");
            EXPECT_EQ(run.snapshot.unsupported,
                      (std::vector<UnsupportedPath>{{"p", UnsupportedReason::Fifo}}));
            // The frozen run holds the name until it is dropped.
            EXPECT_TRUE(state_name_claimed(policy_.scratch_parent, "exec-a1"));
            // Replacing the outcome destroys the frozen run, which releases the name; its frozen
            // and committed directories stay on disk and are removed by hand for the next case.
            outcome = unexpected(ResponseError{});
            EXPECT_FALSE(state_name_claimed(policy_.scratch_parent, "exec-a1"));
            std::filesystem::remove_all(state("frozen"));
            std::filesystem::remove_all(state("committed"));
        } else {
            EXPECT_EQ(std::get<Discarded>(outcome->disposition).reason, c.reason) << c.name;
            EXPECT_FALSE(exists(state("live"))) << c.name;
        }
    }
}

// The process-limit stop is chosen on the standard-error text, and the run
// is discarded without reading the decision; a time-out still wins.
TEST_F(ExecDriver, ProcessLimitFromStandardError) {
    sender_.send(AckDecision::Proceed);
    const std::string err = "sh: 1: Cannot fork\n";
    // Standard output "out" and the standard-error text make a run that exits 0 but is still
    // discarded for the process limit.
    script(exited(0), "out", err);
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(std::get<Discarded>(outcome->disposition).reason, "process limit reached");
    EXPECT_EQ(outcome->exit.lingering, (std::vector<LingeringProcess>{{"sleep", 7, 70}}));
    EXPECT_EQ(log_->lingering_kills, 1);
    // The output holds both streams: 3 bytes of "out" plus every byte of the standard-error text.
    EXPECT_EQ(outcome->output.size(), 3 + err.size());

    // A zero time-out with a first wait that reports running makes the run time out; the second
    // wait then reports 137, and the fork-failure text still triggers the lingering sweep.
    limits_.timeout = 0ms;
    int waits = 0;
    script([&waits] { return ++waits == 1 ? running() : exited(137); }, "",
           "fork: Resource temporarily unavailable");
    outcome = run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(std::get<Discarded>(outcome->disposition).reason, "timed out");
    // Whether the stop or the close saw the text first, the sweep is the
    // process-limit one.
    EXPECT_EQ(outcome->exit, (ShellExit{137, std::nullopt, true, false, {{"sleep", 7, 70}}}));
}

}  // namespace
}  // namespace zenlow
