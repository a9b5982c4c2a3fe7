// The whole launch of `true` in the sandbox (unshare, launcher, supervisor,
// view, masks, Landlock, seccomp, exec, exit) side by side with bubblewrap
// doing comparable work and with plain `true`: once as the helper starts it
// (start_command, its end polled every 0.2 ms as the exec driver does) and
// once through unshare(1). Wall-clock time per launch.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "shell/exec/exec_limits.h"
#include "shell/exec/launch_spec.h"
#include "shell/exec/state_dirs.h"
#include "shell/sandbox/sandbox_backend.h"

namespace {

using namespace zenlow;

// The fixture directories and the launch spec, made once per run.
class LaunchFixture {
public:
    // A function-local static, so the temporary directory and the spec are made on the first call,
    // only when BM_SandboxLauncherTrue runs, and the destructor removes the directory at exit.
    static LaunchFixture& get() {
        static LaunchFixture fixture;
        return fixture;
    }
    int spec_fd() const { return spec_fd_; }

private:
    // When mkdtemp fails, base_ stays empty and spec_fd_ stays -1, so the benchmark skips and the
    // destructor removes nothing. The four directories become the spec's view, working copy,
    // scratch directory and workspace root.
    LaunchFixture() {
        char pattern[] = "/var/tmp/zenlow-launch-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        base_ = pattern;
        for (const char* name : {"view", "copy", "scratch", "real"})
            std::filesystem::create_directory(base_ + "/" + name);
        LaunchSpec spec;
        spec.program = ExecutableProgram{"/bin/true", {}};
        spec.env = {{"PATH", "/usr/bin:/bin"}};
        spec.workspace_root = base_ + "/real";
        spec.read_deny = {"/root", "/etc/shadow"};
        spec.working_copy = base_ + "/copy";
        spec.scratch_dir = base_ + "/scratch";
        spec.view_dir = base_ + "/view";
        spec.limits = {2048, 1024, std::nullopt, 60, 1073741824, 0};
        const auto document = serialize_launch_spec(spec);
        // MFD_CLOEXEC keeps the spec out of every exec except the one where run() deliberately
        // places it on descriptor 3. A failed serialization, a failed memfd_create or a short
        // write all leave -1.
        spec_fd_ = ::memfd_create("launch-spec", MFD_CLOEXEC);
        if (!document || ::write(spec_fd_, document->data(), document->size()) != ssize_t(document->size())) {
            spec_fd_ = -1;
        }
    }
    ~LaunchFixture() {
        if (!base_.empty()) std::filesystem::remove_all(base_);
    }
    std::string base_;
    int spec_fd_ = -1;
};

// Runs `argv` with descriptor 0 the null device and 1, 2 discarded; the
// launch spec on descriptor 3 when `spec_fd` is given. Answers the status.
int run(const std::vector<const char*>& argv, int spec_fd = -1) {
    // The child's descriptor shares this file offset, so the launcher's read leaves it at the end.
    // Without the rewind, every launch after the first would read an empty spec.
    if (spec_fd >= 0) ::lseek(spec_fd, 0, SEEK_SET);
    const pid_t pid = ::fork();
    // In the child, descriptors 0, 1 and 2 all refer to /dev/null, so the launched program's
    // output costs nothing to collect.
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (spec_fd == 3) {
            ::fcntl(spec_fd, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
        } else if (spec_fd >= 0) {
            ::dup2(spec_fd, 3);
        }
        // The program runs with an empty environment, so the timing does not depend on the
        // caller's variables. If execve fails, exit 127 makes the status nonzero.
        const char* const environment[] = {nullptr};
        ::execve(argv[0], const_cast<char* const*>(argv.data()), const_cast<char* const*>(environment));
        ::_exit(127);
    }
    // This is the raw waitpid status, so it is 0 only for a normal exit with code 0. A death by
    // signal, exit 127 or a failed waitpid (which leaves -1) all count as failure in measure().
    int status = -1;
    ::waitpid(pid, &status, 0);
    return status;
}

// One untimed launch must first succeed, or the benchmark skips. Then each iteration times a whole
// fork, exec and wait. The time is wall-clock because the work happens in child processes, not on
// this thread's CPU.
void measure(benchmark::State& state, const std::vector<const char*>& argv, int spec_fd = -1) {
    if (::access(argv[0], X_OK) != 0)
        return state.SkipWithError((std::string(argv[0]) + " is missing").c_str());
    if (run(argv, spec_fd) != 0) return state.SkipWithError("the launch does not succeed here");
    for (auto _ : state) benchmark::DoNotOptimize(run(argv, spec_fd));
}

void BM_PlainTrue(benchmark::State& state) { measure(state, {"/bin/true", nullptr}); }

// Bubblewrap binds / read-only, adds fresh /dev, /proc and a tmpfs on /tmp, and unshares every
// namespace before running true.
void BM_BubblewrapTrue(benchmark::State& state) {
    measure(state, {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--tmpfs",
                    "/tmp", "--unshare-all", "--die-with-parent", "/bin/true", nullptr});
}

// unshare(1) makes user, PID, network and mount namespaces, mapping the current user. It then runs
// the helper in launcher mode, which reads the spec from descriptor 3.
void BM_SandboxLauncherTrue(benchmark::State& state) {
    const int spec_fd = LaunchFixture::get().spec_fd();
    if (spec_fd < 0) return state.SkipWithError("could not write the launch spec");
    measure(state,
            {"/usr/bin/unshare", "--user", "--map-current-user", "--keep-caps", "--pid", "--net", "--mount",
             "--", ZENLOW_HELPER_PATH, "--sandbox-launcher", nullptr},
            spec_fd);
}

// The same tree and masks as a workspace policy, started by the backend.
class BackendFixture {
public:
    static BackendFixture& get() {
        static BackendFixture fixture;
        return fixture;
    }
    bool ready() const { return layout_.has_value(); }
    // Each call starts a new command with the same policy, layout, environment and limits.
    ErrorResult<std::unique_ptr<CommandHandle>> start() {
        return backend_.start_command(policy_, *layout_, ExecutableProgram{"/bin/true", {}}, environment_, limits_);
    }

private:
    // Any failure returns with layout_ empty, so ready() is false and BM_StartCommandTrue skips.
    // The state directories, the layout and the snapshot directory must all succeed, in that
    // order; the || chain stops at the first failure.
    BackendFixture() : backend_(ZENLOW_HELPER_PATH, false) {
        char pattern[] = "/var/tmp/zenlow-start-bench-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        base_ = pattern;
        std::filesystem::create_directories(base_ + "/real");
        std::filesystem::create_directories(base_ + "/state");
        policy_.workspace_root = base_ + "/real";
        policy_.scratch_parent = base_ + "/state";
        policy_.protected_paths = {"/etc/shadow", base_ + "/real", "/root"};
        policy_.shell = "/bin/sh";
        auto layout = prepare_run_layout(policy_, "bench", std::nullopt);
        if (!create_state_dirs(policy_.scratch_parent) || !layout ||
            !create_snapshot_dir(*layout, policy_.scratch_parent)) {
            return;
        }
        layout_ = *layout;
    }
    ~BackendFixture() {
        if (!base_.empty()) std::filesystem::remove_all(base_);
    }
    std::string base_;
    ValidatedShellPolicy policy_;
    std::optional<RunLayout> layout_;
    CommandEnvironment environment_{{"PATH", "/usr/bin:/bin"}};
    ExecLimits limits_ = *exec_limits_from_timeout(60000);
    LinuxNamespacesSandbox backend_;
};

// The command's exit code, or -1 when it could not start or be waited for.
int start_and_poll(BackendFixture& fixture) {
    // A start error or a try_wait error gives -1. An empty inner result means the command is still
    // running, so the loop sleeps 200 µs and asks again. Each measured launch therefore runs long
    // by up to one sleep plus its wake-up delay.
    auto handle = fixture.start();
    if (!handle) return -1;
    for (;;) {
        const auto waited = (*handle)->try_wait();
        if (!waited) return -1;
        if (*waited) return (*waited)->exit_code.value_or(-1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The untimed first start fills caches and checks that the command exits 0 before any iteration is
// measured.
void BM_StartCommandTrue(benchmark::State& state) {
    BackendFixture& fixture = BackendFixture::get();
    if (!fixture.ready()) return state.SkipWithError("could not lay out the run");
    if (start_and_poll(fixture) != 0) return state.SkipWithError("the start does not succeed here");
    for (auto _ : state) benchmark::DoNotOptimize(start_and_poll(fixture));
}

// Every case is reported in milliseconds of real time and runs for at least 2 seconds.
BENCHMARK(BM_PlainTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_BubblewrapTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SandboxLauncherTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_StartCommandTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
