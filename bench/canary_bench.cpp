// One whole canary without network (fixture, controls, two environment runs,
// the probe script as an exec, checks, clean-up) under each snapshot
// strategy, side by side with bubblewrap doing comparable sandbox work: env
// -0, sh -c 'env -0', then the probe script on a `cp -a` copy of the fixture.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "canary/canary_driver.h"
#include "canary/probe_plan.h"
#include "shell/egress/broker_registry.h"
#include "shell/exec/state_dirs.h"
#include "snapshot/copy_backend.h"
#include "snapshot/overlay_backend.h"

namespace {

using namespace zenlow;

// base/ws the workspace, base/prot/sp the scratch parent, base/fixture a
// copy of the canary's fixture for the bubblewrap pipeline.
class CanaryBenchFixture {
public:
    // Built on the first call. Every benchmark in this file shares the one workspace, policy,
    // sandboxes and broker.
    static CanaryBenchFixture& get() {
        static CanaryBenchFixture fixture;
        return fixture;
    }
    // policy_ is assigned only as the constructor's last step, so any early return leaves ready()
    // false.
    bool ready() const { return policy_.has_value(); }
    const std::string& base() const { return base_; }
    const std::string& script() const { return script_; }

    // The report's first failure, "" when available, or the error's message.
    std::string run_canary_once(bool overlay) {
        // The sandbox and snapshot backend are chosen together by the same flag. The cast gives
        // the conditional operator a common type for the two different backend classes. Each call
        // gets its own cancel flag.
        const CanaryContext context{
            std::nullopt, overlay ? overlay_sandbox_ : copy_sandbox_,
            overlay ? static_cast<const SnapshotBackend&>(overlay_snapshot_) : copy_snapshot_, broker_,
            make_cancel_flag()};
        auto report = run_canary(*policy_, context);
        if (!report) return report.error().message;
        // An empty string means the canary passed, and measure_canary relies on that to accept the
        // fixture.
        return report->failures.empty() ? "" : report->failures.front();
    }

private:
    CanaryBenchFixture() {
        char pattern[] = "/var/tmp/zenlow-canary-bench-XXXXXX";
        // On failure base_ stays empty, so the destructor removes nothing.
        if (!::mkdtemp(pattern)) return;
        base_ = pattern;
        for (const char* dir : {"ws", "prot/sp", "fixture"})
            std::filesystem::create_directories(base_ + "/" + dir);
        std::ofstream(base_ + "/ws/k.txt") << "k\n";
        std::ofstream(base_ + "/fixture/readme.txt") << "canary workspace\n";
        std::ofstream(base_ + "/fixture/rewrite.txt") << "AAAA";
        // pair2 is a hard link to pair1 and pipe is a FIFO, so the `cp -a` in the bubblewrap
        // pipeline must copy a hard link and a FIFO too.
        std::ofstream(base_ + "/fixture/pair1") << "linked";
        ::link((base_ + "/fixture/pair1").c_str(), (base_ + "/fixture/pair2").c_str());
        ::mkfifo((base_ + "/fixture/pipe").c_str(), 0600);
        ShellPolicy policy;
        policy.scratch_parent = base_ + "/prot/sp";
        policy.shell = "/bin/sh";
        // The protected directory base/prot contains the scratch parent base/prot/sp.
        policy.protected_paths = {base_ + "/prot"};
        auto validated = validate_shell_policy(base_ + "/ws", policy);
        // The state directories are made under the validated scratch parent before any canary
        // runs.
        if (!validated || !create_state_dirs(validated->scratch_parent)) return;
        ProbePlanInputs inputs;
        inputs.marker_name = ".zenlow-canary-bench";
        inputs.protected_write_name = ".zenlow-canary-write-bench";
        inputs.probe_socket_error = ENAMETOOLONG;
        inputs.search_path = helper_search_path();
        // The generated probe script is kept so that the bubblewrap pipeline runs the same probe
        // as the canary.
        script_ = build_probe_plan(*validated, inputs).script;
        policy_ = std::move(*validated);
    }
    ~CanaryBenchFixture() {
        if (!base_.empty()) std::filesystem::remove_all(base_);
    }

    std::string base_;
    std::string script_;
    std::optional<ValidatedShellPolicy> policy_;
    // Declared before the sandboxes and the broker, so it is initialised before the members that
    // take it. All three share the one registry.
    std::shared_ptr<BrokerRegistry> registry_ = std::make_shared<BrokerRegistry>();
    LinuxNamespacesSandbox copy_sandbox_{ZENLOW_HELPER_PATH, false, CgroupPaths{}, registry_};
    LinuxNamespacesSandbox overlay_sandbox_{ZENLOW_HELPER_PATH, true, CgroupPaths{}, registry_};
    CopySnapshotBackend copy_snapshot_;
    OverlaySnapshotBackend overlay_snapshot_{ZENLOW_HELPER_PATH};
    EgressBroker broker_{registry_};
};

void measure_canary(benchmark::State& state, bool overlay) {
    CanaryBenchFixture& fixture = CanaryBenchFixture::get();
    // SkipWithError returns void, which lets it stand in a return statement of this void function.
    if (!fixture.ready()) return state.SkipWithError("could not make the workspace and policy");
    // One untimed run must pass first; otherwise the benchmark is skipped with the canary's first
    // failure.
    const std::string first = fixture.run_canary_once(overlay);
    if (!first.empty()) return state.SkipWithError(("the canary does not pass here: " + first).c_str());
    for (auto _ : state) benchmark::DoNotOptimize(fixture.run_canary_once(overlay));
}

void BM_CanaryCopy(benchmark::State& state) { measure_canary(state, false); }
void BM_CanaryOverlay(benchmark::State& state) { measure_canary(state, true); }

// The three sandboxed runs of the canary in bubblewrap; the script is $1.
int run_pipeline(const std::string& directory, const std::string& script) {
    // The child sends its standard streams to /dev/null and changes to the fixture base, so the
    // relative paths fixture and copy resolve there. It exits 126 if chdir fails and 127 if execve
    // fails.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (::chdir(directory.c_str()) != 0) ::_exit(126);
        // "sh" becomes $0 and the script becomes $1, which the inner command passes quoted. $B is
        // left unquoted so the shell splits it into bwrap's arguments. The rm after `;` runs even
        // when an earlier step fails.
        const char* const argv[] = {
            "/bin/sh",
            "-c",
            "B='/usr/bin/bwrap --ro-bind / / --dev /dev --proc /proc --tmpfs /tmp --tmpfs /mnt --unshare-all "
            "--die-with-parent'; $B /usr/bin/env -0 && $B /bin/sh -c 'env -0' && /bin/cp -a fixture copy && "
            "$B --bind copy /mnt/workspace --chdir /mnt/workspace /bin/sh -c \"$1\"; /bin/rm -rf copy",
            "sh",
            script.c_str(),
            nullptr};
        // The child's environment holds only this PATH.
        const char* const environment[] = {"PATH=/usr/bin:/bin", nullptr};
        ::execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(environment));
        ::_exit(127);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status, so 0 means the shell exited normally with code 0.
    return status;
}

void BM_BubblewrapCanaryRuns(benchmark::State& state) {
    CanaryBenchFixture& fixture = CanaryBenchFixture::get();
    if (!fixture.ready()) return state.SkipWithError("could not make the workspace");
    if (::access("/usr/bin/bwrap", X_OK) != 0) return state.SkipWithError("/usr/bin/bwrap is missing");
    if (run_pipeline(fixture.base(), fixture.script()) != 0) {
        return state.SkipWithError("the pipeline does not succeed here");
    }
    for (auto _ : state) benchmark::DoNotOptimize(run_pipeline(fixture.base(), fixture.script()));
}

// MinTime(3) repeats iterations until at least 3 seconds have been spent.
BENCHMARK(BM_CanaryCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CanaryOverlay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_BubblewrapCanaryRuns)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
