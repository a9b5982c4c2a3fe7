// One whole exec of `true` on a 100-file workspace through the driver
// (layout, snapshot, start, pumps, exit, queued discard, clean-up) under each
// snapshot strategy, side by side with the shell pipeline doing comparable
// work: copy the workspace, run `true` in bubblewrap on the copy, remove it
// (/mnt is a fresh tmpfs there too, as in the sandbox: the mount point of the
// copy cannot be made on the read-only root).
// BM_BubblewrapTrue (sandbox_launch_bench.cpp) is the bare launch.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commit/apply_arm.h"
#include "shell/egress/broker_registry.h"
#include "shell/egress/egress_broker.h"
#include "shell/exec/exec_driver.h"
#include "shell/exec/state_dirs.h"
#include "shell/ops/bound_root.h"
#include "snapshot/copy_backend.h"
#include "snapshot/overlay_backend.h"
#include "source_tree.h"
#include "sys/force_remove_tree.h"
// Removals left running after an answer exist only where the helper has them.
#if __has_include("sys/pending_removals.h")
#include "sys/pending_removals.h"
#endif

namespace {

using namespace zenlow;

// base/ws with 100 files, base/protected/scratch the scratch parent.
class ExecBenchFixture {
public:
    static ExecBenchFixture& get() {
        static ExecBenchFixture fixture;
        return fixture;
    }
    bool ready() const { return policy_.has_value(); }
    const std::string& base() const { return base_; }

    // The discard reason of one run, or the error's message.
    std::string run_true(bool overlay) {
        auto [sender, receiver] = make_ack_channel();
        sender.send(AckDecision::Discard);
        const ExecContext context{
            overlay ? overlay_sandbox_ : copy_sandbox_,
            overlay ? static_cast<const SnapshotBackend&>(overlay_snapshot_) : copy_snapshot_,
            broker_,
            [](ExecEvent) {},
            receiver,
            std::chrono::milliseconds(60000)};
        auto outcome =
            run_exec(*policy_, root_.get(), ExecSpec{"exec-bench", "true", std::nullopt, make_cancel_flag()},
                     limits_, context);
        if (!outcome) return outcome.error().message;
        const auto* discarded = std::get_if<Discarded>(&outcome->disposition);
        return discarded != nullptr ? discarded->reason : "frozen";
    }

private:
    ExecBenchFixture() {
        char pattern[] = "/var/tmp/zenlow-exec-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        base_ = pattern;
        std::filesystem::create_directories(base_ + "/ws/sub");
        std::filesystem::create_directories(base_ + "/protected/scratch");
        for (int i = 0; i < 100; ++i) {
            std::ofstream(base_ + "/ws/" + (i % 2 == 0 ? "" : "sub/") + "file" + std::to_string(i) + ".txt")
                << std::string(1000 + i, 'x');
        }
        ShellPolicy policy;
        policy.scratch_parent = base_ + "/protected/scratch";
        policy.shell = "/bin/sh";
        policy.protected_paths = {base_ + "/protected"};
        auto validated = validate_shell_policy(base_ + "/ws", policy);
        if (!validated) return;
        root_.reset(::open((base_ + "/ws").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        policy_ = std::move(*validated);
    }
    ~ExecBenchFixture() {
        if (!base_.empty()) std::filesystem::remove_all(base_);
    }

    std::string base_;
    std::optional<ValidatedShellPolicy> policy_;
    UniqueFd root_;
    ExecLimits limits_ = *exec_limits_from_timeout(std::nullopt);
    std::shared_ptr<BrokerRegistry> registry_ = std::make_shared<BrokerRegistry>();
    LinuxNamespacesSandbox copy_sandbox_{ZENLOW_HELPER_PATH, false, CgroupPaths{}, registry_};
    LinuxNamespacesSandbox overlay_sandbox_{ZENLOW_HELPER_PATH, true, CgroupPaths{}, registry_};
    CopySnapshotBackend copy_snapshot_;
    OverlaySnapshotBackend overlay_snapshot_{ZENLOW_HELPER_PATH};
    EgressBroker broker_{registry_};
};

void measure_exec(benchmark::State& state, bool overlay) {
    ExecBenchFixture& fixture = ExecBenchFixture::get();
    if (!fixture.ready()) return state.SkipWithError("could not make the workspace and policy");
    const std::string first = fixture.run_true(overlay);
    if (first != "discarded")
        return state.SkipWithError(("the exec does not succeed here: " + first).c_str());
    for (auto _ : state) benchmark::DoNotOptimize(fixture.run_true(overlay));
}

void BM_ExecTrueCopy(benchmark::State& state) { measure_exec(state, false); }
void BM_ExecTrueOverlay(benchmark::State& state) { measure_exec(state, true); }

// Runs `/bin/sh -c script` in `directory` with its output thrown away: the
// wait status. Everything is made before the fork, so that only
// async-signal-safe calls come between fork and exec.
int run_quietly(const std::string& directory, const std::string& script) {
    const char* const argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    const char* const environment[] = {"PATH=/usr/bin:/bin", nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (::chdir(directory.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(environment));
        ::_exit(127);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    return status;
}

// `cp -a ws snap && bwrap ... true; rm -rf snap` in the fixture's directory.
int run_pipeline(const std::string& directory) {
    return run_quietly(directory,
                       "/bin/cp -a ws snap && /usr/bin/bwrap --ro-bind / / --dev /dev --proc /proc --tmpfs /tmp "
                       "--tmpfs /mnt --bind snap /mnt/workspace --unshare-all --die-with-parent /bin/true; "
                       "/bin/rm -rf snap");
}

void BM_CopyAndBubblewrapTrue(benchmark::State& state) {
    ExecBenchFixture& fixture = ExecBenchFixture::get();
    if (!fixture.ready()) return state.SkipWithError("could not make the workspace");
    if (::access("/usr/bin/bwrap", X_OK) != 0) return state.SkipWithError("/usr/bin/bwrap is missing");
    if (run_pipeline(fixture.base()) != 0) return state.SkipWithError("the pipeline does not succeed here");
    for (auto _ : state) benchmark::DoNotOptimize(run_pipeline(fixture.base()));
}

BENCHMARK(BM_ExecTrueCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ExecTrueOverlay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_CopyAndBubblewrapTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

// The same work on a copy of a real source tree (bench/source_tree.h, about
// 20,000 files) with the overlay strategy, each helper run side by side with
// the pipeline a user would script in every iteration, in alternating order:
// `cp -a ws copy && bwrap ... --bind copy /mnt/workspace ... sh -c CMD &&
// rm -rf copy`. The reported time is the helper's, from the request to its
// answer; the counters are medians in milliseconds and the helper's median
// over the pipeline's. Removals that the helper left running after its answer
// are waited for between iterations, outside the times (drain_ms).
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Milliseconds spent waiting for the removals still running after answers.
double drain_pending_removals() {
    const Clock::time_point start = Clock::now();
#if __has_include("sys/pending_removals.h")
    pending_removals().wait_all();
#endif
    return ms_since(start);
}

// base/ws a copy of the source tree with a list of 1,000 of its files
// (.bench-edits), base/protected/scratch the scratch parent.
class LargeExecFixture {
public:
    static LargeExecFixture& get() {
        static LargeExecFixture fixture;
        return fixture;
    }
    bool ready() const { return policy_ != nullptr; }
    const std::string& base() const { return base_; }
    const std::string& edited_file() const { return edited_file_; }

    // One overlay exec of `command` decided by `decision`.
    ErrorResult<ExecOutcome> run(const std::string& command, AckDecision decision) {
        auto [sender, receiver] = make_ack_channel();
        sender.send(decision);
        const ExecContext context{sandbox_, snapshot_, broker_, [](ExecEvent) {}, receiver,
                                  std::chrono::milliseconds(60000)};
        return run_exec(*policy_, root_->root_dir.get(),
                        ExecSpec{"exec-large-" + std::to_string(++runs_), command, std::nullopt, make_cancel_flag()},
                        limits_, context);
    }

    // apply_changeset of the run's frozen changeset: whether it applied.
    bool apply(const FrozenRun& run) {
        const Response answer = commit_frozen_run("a", *root_, *policy_, run);
        return answer.ok;
    }

private:
    LargeExecFixture() {
        bench::SourceTree& tree = bench::SourceTree::get();
        if (!tree.ok()) return;
        base_ = tree.base() + "/exec-large";
        std::filesystem::create_directories(base_ + "/protected/scratch");
        if (std::system(("cp -a " + tree.source() + " " + base_ + "/ws").c_str()) != 0) return;
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(base_ + "/ws")) {
            if (entry.is_regular_file() && !entry.is_symlink()) {
                files.push_back(std::filesystem::relative(entry.path(), base_ + "/ws").string());
            }
        }
        std::sort(files.begin(), files.end());
        if (files.size() < 10000) return;
        edited_file_ = files[files.size() / 2];
        std::ofstream list(base_ + "/ws/.bench-edits");
        for (std::size_t i = 0; i < 1000; ++i) list << files[i * files.size() / 1000] << "\n";
        list.close();
        ShellPolicy policy;
        policy.scratch_parent = base_ + "/protected/scratch";
        policy.shell = "/bin/sh";
        policy.protected_paths = {base_ + "/protected"};
        auto validated = validate_shell_policy(base_ + "/ws", policy);
        if (!validated) return;
        auto shared = std::make_shared<const ValidatedShellPolicy>(std::move(*validated));
        root_ = std::make_shared<BoundRoot>(shared->workspace_root, ShellReady{shared},
                                            UniqueFd(::open((base_ + "/ws").c_str(),
                                                            O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
        policy_ = std::move(shared);
    }

    std::string base_;
    std::string edited_file_;
    std::shared_ptr<const ValidatedShellPolicy> policy_;
    BoundRootRef root_;
    ExecLimits limits_ = *exec_limits_from_timeout(std::nullopt);
    std::shared_ptr<BrokerRegistry> registry_ = std::make_shared<BrokerRegistry>();
    LinuxNamespacesSandbox sandbox_{ZENLOW_HELPER_PATH, true, CgroupPaths{}, registry_};
    OverlaySnapshotBackend snapshot_{ZENLOW_HELPER_PATH};
    EgressBroker broker_{registry_};
    unsigned runs_ = 0;
};

// `cp -a ws copy && bwrap ... sh -c CMD && rm -rf copy` in `directory`, in
// milliseconds; negative when it failed.
double pipeline_ms(const std::string& directory, const std::string& command) {
    const std::string script =
        "/bin/cp -a ws copy && /usr/bin/bwrap --ro-bind / / --dev /dev --proc /proc --tmpfs /tmp "
        "--tmpfs /mnt --bind copy /mnt/workspace --chdir /mnt/workspace --unshare-all --die-with-parent "
        "/bin/sh -c '" + command + "' && /bin/rm -rf copy";
    const Clock::time_point start = Clock::now();
    const int status = run_quietly(directory, script);
    const double elapsed = ms_since(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// Runs the helper's side and its peer's once per round, which first
// alternating from round to round, and keeps both times; the helper's is the
// iteration's. Each side gives its milliseconds, negative when it failed.
// Removals the helper left running are waited for after its side (drain).
class SideBySide {
public:
    bool round(benchmark::State& state, const std::function<double()>& ours,
               const std::function<double()>& theirs) {
        double helper = 0, peer = 0;
        const auto run_ours = [&] {
            helper = ours();
            drain_.push_back(drain_pending_removals());
            return helper >= 0;
        };
        const auto run_theirs = [&] { return (peer = theirs()) >= 0; };
        if (!(peer_first_ ? run_theirs() && run_ours() : run_ours() && run_theirs())) return false;
        peer_first_ = !peer_first_;
        state.SetIterationTime(helper / 1000.0);
        helper_.push_back(helper);
        peer_.push_back(peer);
        return true;
    }
    void report(benchmark::State& state) const {
        state.counters["helper_median_ms"] = median(helper_);
        state.counters["peer_median_ms"] = median(peer_);
        state.counters["helper_over_peer"] = median(helper_) / median(peer_);
        state.counters["drain_median_ms"] = median(drain_);
    }

private:
    std::vector<double> helper_, peer_, drain_;
    bool peer_first_ = false;
};

// exec `true`, discarded.
void BM_LargeExecTrueDiscarded(benchmark::State& state) {
    LargeExecFixture& fixture = LargeExecFixture::get();
    if (!fixture.ready()) return state.SkipWithError("could not copy a source tree of 10,000 files");
    if (::access("/usr/bin/bwrap", X_OK) != 0) return state.SkipWithError("/usr/bin/bwrap is missing");
    SideBySide sides;
    for (auto _ : state) {
        const auto ours = [&] {
            const Clock::time_point start = Clock::now();
            auto outcome = fixture.run("true", AckDecision::Discard);
            const double elapsed = ms_since(start);
            return outcome && std::holds_alternative<Discarded>(outcome->disposition) ? elapsed : -1;
        };
        if (!sides.round(state, ours, [&] { return pipeline_ms(fixture.base(), "true"); }))
            return state.SkipWithError("the exec or the pipeline failed");
    }
    sides.report(state);
}

// exec of a one-file edit, proceed, then apply_changeset: both answers.
void BM_LargeExecEditAndApply(benchmark::State& state) {
    LargeExecFixture& fixture = LargeExecFixture::get();
    if (!fixture.ready()) return state.SkipWithError("could not copy a source tree of 10,000 files");
    if (::access("/usr/bin/bwrap", X_OK) != 0) return state.SkipWithError("/usr/bin/bwrap is missing");
    const std::string command = "echo edited >> \"" + fixture.edited_file() + "\"";
    SideBySide sides;
    std::vector<double> apply;
    for (auto _ : state) {
        const auto ours = [&]() -> double {
            const Clock::time_point start = Clock::now();
            auto outcome = fixture.run("cd /mnt/workspace && " + command, AckDecision::Proceed);
            if (!outcome) return -1;
            const auto* run = std::get_if<FrozenRun>(&outcome->disposition);
            if (!run || run->changeset.modified.size() != 1) return -1;
            const Clock::time_point applied = Clock::now();
            const bool ok = fixture.apply(*run);
            apply.push_back(ms_since(applied));
            const double elapsed = ms_since(start);
            return ok ? elapsed : -1;
        };
        if (!sides.round(state, ours, [&] { return pipeline_ms(fixture.base(), command); }))
            return state.SkipWithError("the exec, the apply or the pipeline failed");
    }
    sides.report(state);
    state.counters["apply_median_ms"] = median(apply);
}

// apply_changeset of 1,000 edited files against `rsync -a --fsync` of the
// same files (a copy of the run's upper layer) onto an equal copy of the
// workspace.
void BM_LargeApplyAgainstRsync(benchmark::State& state) {
    LargeExecFixture& fixture = LargeExecFixture::get();
    if (!fixture.ready()) return state.SkipWithError("could not copy a source tree of 10,000 files");
    if (std::system("rsync --version >/dev/null 2>&1") != 0) return state.SkipWithError("rsync is not installed");
    const std::string copy = fixture.base() + "/rsync-ws";
    const std::string changes = fixture.base() + "/rsync-changes";
    SideBySide sides;
    for (auto _ : state) {
        for (const std::string& dir : {copy, changes}) (void)force_remove_tree(dir);
        if (std::system(("cp -a " + fixture.base() + "/ws " + copy).c_str()) != 0)
            return state.SkipWithError("cp -a");
        auto outcome = fixture.run("cd /mnt/workspace && while read -r f; do echo edited >> \"$f\"; done < .bench-edits",
                                   AckDecision::Proceed);
        if (!outcome) return state.SkipWithError(outcome.error().message.c_str());
        const auto* run = std::get_if<FrozenRun>(&outcome->disposition);
        if (!run || run->changeset.modified.size() != 1000) return state.SkipWithError("not 1,000 changes");
        if (std::system(("cp -a " + run->snapshot.tree + " " + changes).c_str()) != 0)
            return state.SkipWithError("cp -a of the upper layer");
        const auto ours = [&] {
            const Clock::time_point start = Clock::now();
            const bool ok = fixture.apply(*run);
            const double elapsed = ms_since(start);
            return ok ? elapsed : -1;
        };
        const auto theirs = [&] {
            const Clock::time_point start = Clock::now();
            const bool ok = std::system(("rsync -a --fsync " + changes + "/ " + copy + "/").c_str()) == 0;
            const double elapsed = ms_since(start);
            return ok ? elapsed : -1;
        };
        if (!sides.round(state, ours, theirs)) return state.SkipWithError("the apply or rsync failed");
    }
    sides.report(state);
    for (const std::string& dir : {copy, changes}) (void)force_remove_tree(dir);
}

BENCHMARK(BM_LargeExecTrueDiscarded)->Iterations(7)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_LargeExecEditAndApply)->Iterations(7)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_LargeApplyAgainstRsync)->Iterations(5)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
