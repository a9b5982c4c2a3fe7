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
