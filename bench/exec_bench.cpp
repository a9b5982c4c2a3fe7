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

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "shell/egress/broker_registry.h"
#include "shell/egress/egress_broker.h"
#include "shell/exec/exec_driver.h"
#include "shell/exec/state_dirs.h"
#include "snapshot/copy_backend.h"
#include "snapshot/overlay_backend.h"
#include "snapshot/snapshot_dirs.h"
#include "source_tree.h"
#include "sys/force_remove_tree.h"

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

// `cp -a ws snap && bwrap ... true; rm -rf snap` in the fixture's directory.
int run_pipeline(const std::string& directory) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (::chdir(directory.c_str()) != 0) ::_exit(126);
        const char* const argv[] = {
            "/bin/sh", "-c",
            "/bin/cp -a ws snap && /usr/bin/bwrap --ro-bind / / --dev /dev --proc /proc --tmpfs /tmp "
            "--tmpfs /mnt --bind snap /mnt/workspace --unshare-all --die-with-parent /bin/true; /bin/rm -rf "
            "snap",
            nullptr};
        const char* const environment[] = {nullptr};
        ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(environment));
        ::_exit(127);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    return status;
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

namespace {

using namespace zenlow;

// One exec on the 20,000-file source tree under the overlay strategy that
// appends a line to one file, proceeds and freezes: request to frozen
// changeset (prepare, run, freeze, collect), the run's directories removed
// untimed afterwards.
class SourceTreeExec {
public:
    static SourceTreeExec& get() {
        static SourceTreeExec exec;
        return exec;
    }
    bool ready() const { return policy_.has_value(); }

    // "frozen" with one modified file, or what went wrong.
    std::string run_edit() {
        auto [sender, receiver] = make_ack_channel();
        sender.send(AckDecision::Proceed);
        const ExecContext context{sandbox_,         snapshot_, broker_,
                                  [](ExecEvent) {}, receiver,  std::chrono::milliseconds(60000)};
        auto outcome = run_exec(
            *policy_, root_.get(),
            ExecSpec{"exec-edit", "echo edited >> '" + edited_ + "'", std::nullopt, make_cancel_flag()},
            limits_, context);
        if (!outcome) return outcome.error().message;
        const auto* frozen = std::get_if<FrozenRun>(&outcome->disposition);
        if (frozen == nullptr) return std::get<Discarded>(outcome->disposition).reason;
        return frozen->changeset.modified.size() == 1 ? "frozen" : "frozen with other changes";
    }
    void remove_run() {
        remove_frozen_dir(policy_->scratch_parent, "exec-edit");
        (void)force_remove_tree(committed_dir(policy_->scratch_parent, "exec-edit"));
    }

private:
    SourceTreeExec() {
        bench::SourceTree& tree = bench::SourceTree::get();
        if (!tree.ok()) return;
        const std::string scratch = tree.base() + "/protected/scratch";
        std::filesystem::create_directories(scratch);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.source())) {
            if (entry.is_regular_file() && !entry.is_symlink()) {
                edited_ = std::filesystem::relative(entry.path(), tree.source()).string();
                break;
            }
        }
        ShellPolicy policy;
        policy.scratch_parent = scratch;
        policy.shell = "/bin/sh";
        policy.protected_paths = {tree.base() + "/protected"};
        auto validated = validate_shell_policy(tree.source(), policy);
        if (!validated || edited_.empty()) return;
        root_.reset(::open(tree.source().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        policy_ = std::move(*validated);
    }

    std::optional<ValidatedShellPolicy> policy_;
    std::string edited_;
    UniqueFd root_;
    ExecLimits limits_ = *exec_limits_from_timeout(std::nullopt);
    std::shared_ptr<BrokerRegistry> registry_ = std::make_shared<BrokerRegistry>();
    LinuxNamespacesSandbox sandbox_{ZENLOW_HELPER_PATH, true, CgroupPaths{}, registry_};
    OverlaySnapshotBackend snapshot_{ZENLOW_HELPER_PATH};
    EgressBroker broker_{registry_};
};

void BM_ExecEditProceedOverlay(benchmark::State& state) {
    SourceTreeExec& exec = SourceTreeExec::get();
    if (!exec.ready()) return state.SkipWithError("could not make the source tree and policy");
    const std::string first = exec.run_edit();
    exec.remove_run();
    if (first != "frozen") return state.SkipWithError(("the exec does not freeze here: " + first).c_str());
    for (auto _ : state) {
        benchmark::DoNotOptimize(exec.run_edit());
        state.PauseTiming();
        exec.remove_run();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ExecEditProceedOverlay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
