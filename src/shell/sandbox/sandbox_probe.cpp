/*
 * Decides whether this machine can run the shell sandbox by running one real trial command.
 * probe_shell_sandbox makes a fresh private directory under TMPDIR or /tmp. run_probe fills it
 * with a workspace holding probe.txt and the layer directories, then starts the launcher with a
 * spec that reads that file and echoes a marker. collect gathers the launcher's output and status
 * within a time bound, and probe_verdict turns them into none or a reason text. The probe
 * directory is removed whatever the outcome.
 */
#include "shell/sandbox/sandbox_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "common/exit_poll.h"
#include "common/path_components.h"
#include "common/system_error.h"
#include "common/utf8.h"
#include "shell/sandbox/launcher_spawn.h"
#include "sys/force_remove_tree.h"

namespace zenlow {
namespace {

constexpr const char* kNotAllowed = "this Linux system does not allow the shell sandbox (";

std::uint64_t nanoseconds_since_epoch() {
    timespec now{};
    // A failing clock or a time before the epoch gives 0; the pid in the name still tells
    // processes apart.
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// An empty base stays empty: the directory is then relative to the current one.
std::string probe_directory(const std::string& base) {
    // Example: pid 4321 at exactly 1 s past the epoch gives
    // "zenlow-sandbox-probe-4321-1000000000".
    const std::string name = "zenlow-sandbox-probe-" + std::to_string(::getpid()) + "-" +
                             std::to_string(nanoseconds_since_epoch());
    return base.empty() ? name : join_path(base, name);
}

// 0 or the error number.
int write_new_file(const std::string& path, std::string_view content) {
    // O_EXCL makes the open fail when the file already exists, so an existing file is never
    // written.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return errno;
    if (::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        // A short write may leave errno at 0, in which case EIO is reported.
        return errno != 0 ? errno : EIO;
    }
    return 0;
}

struct LauncherRun {
    int status = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Reads both streams together (a full stderr pipe would stall a reader of
// stdout alone), then waits for that pid, all within `bound`; past it the
// launcher is killed and reaped. The error number of a failed wait.
Expected<LauncherRun, int> collect(StartedLauncher& launcher, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const auto remaining_ms = [&deadline] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Clamped at 0 so an overdue deadline reads as no time left; a negative poll timeout would
        // wait without limit.
        return static_cast<int>(std::max<std::int64_t>(0, left.count()));
    };
    LauncherRun run;
    char buffer[4096];
    while (launcher.stdout_fd || launcher.stderr_fd) {
        const int left = remaining_ms();
        if (left == 0) break;
        // A closed stream has descriptor -1, which poll ignores, so one stream can end while the
        // other is still read.
        pollfd fds[2] = {{launcher.stdout_fd.get(), POLLIN, 0}, {launcher.stderr_fd.get(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int index : {0, 1}) {
            if (fds[index].revents == 0) continue;
            UniqueFd& from = index == 0 ? launcher.stdout_fd : launcher.stderr_fd;
            const ssize_t got = ::read(from.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            // 0 is end of file, and a read error also ends that stream; either way it is closed
            // and no longer polled.
            if (got <= 0) {
                from.reset();
            } else {
                (index == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    // Both are closed here, so a launcher still writing after the deadline gets an error instead
    // of blocking on a full pipe.
    launcher.stdout_fd.reset();
    launcher.stderr_fd.reset();
    ExitPollSteps steps;
    for (;;) {
        const pid_t reaped = ::waitpid(launcher.pid, &run.status, WNOHANG);
        if (reaped == launcher.pid) return run;
        if (reaped < 0 && errno != EINTR) return unexpected(errno);
        // Waiting shares the reading's deadline; once it passes with the launcher still running,
        // the loop breaks to the kill below.
        if (reaped == 0 && remaining_ms() == 0) break;
        std::this_thread::sleep_for(steps.next());
    }
    ::kill(launcher.pid, SIGKILL);
    // A blocking wait, retried on EINTR, reaps the killed launcher and leaves its status in
    // run.status.
    while (::waitpid(launcher.pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    run.timed_out = true;
    return run;
}

std::optional<std::string> run_probe(const std::string& executable, bool overlay, const std::string& dir,
                                     std::chrono::milliseconds bound) {
    const auto at = [&dir](const char* name) { return join_path(dir, name); };
    // Each directory must be newly made inside the private probe directory; the first failure's
    // text becomes the reason.
    for (const char* name : {"workspace", "upper", "work", "scratch", "view", "protected"}) {
        if (::mkdir(at(name).c_str(), 0777) != 0) return last_error_text();
    }
    if (int failed = write_new_file(join_path(at("workspace"), "probe.txt"), "probe"))
        return io_error_text(failed);

    std::string shell;
    for (const char* candidate : {"/bin/sh", "/usr/bin/sh"}) {
        struct stat status;
        if (::stat(candidate, &status) == 0) {
            shell = candidate;
            break;
        }
    }
    if (shell.empty()) return std::string("no POSIX shell at /bin/sh");

    LaunchSpec spec;
    // The command must read a workspace file and print probe-ok, so a pass needs both a started
    // command and a readable workspace.
    spec.program = ShellProgram{shell, "cat probe.txt >/dev/null && echo probe-ok"};
    spec.env = {{"PATH", "/usr/bin:/bin"}};
    spec.workspace_root = at("workspace");
    spec.read_deny = {at("protected")};
    if (overlay) spec.overlay = OverlayLayers{at("workspace"), at("upper"), at("work")};
    spec.working_copy = at("workspace");
    spec.scratch_dir = at("scratch");
    spec.view_dir = at("view");
    spec.network = false;
    spec.limits = {2048, 1024, std::nullopt, 10, 1073741824, 0};
    spec.uid = ::getuid();
    spec.gid = ::getgid();

    // No exec id, port, cgroup or broker is given: the spec has no network, so none is needed.
    auto launcher = spawn_sandbox_launcher(executable, spec, std::nullopt, std::nullopt, nullptr);
    if (!launcher) return kNotAllowed + launcher.error().message + "; user namespaces may be disabled)";
    auto run = collect(*launcher, bound);
    if (!run) return io_error_text(run.error());
    if (run->timed_out) return std::string(kProbeTimedOut);
    return probe_verdict(run->status, run->out, run->err);
}

}  // namespace

std::optional<std::string> probe_verdict(int wait_status, std::string_view out, std::string_view err) {
    // A pass needs exit code 0 and probe-ok anywhere in stdout; otherwise stderr, trimmed, goes
    // inside the parentheses, so stderr "denied\n" gives kNotAllowed followed by "denied)".
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0 &&
        utf8_lossy(out).find("probe-ok") != std::string::npos) {
        return std::nullopt;
    }
    const std::string text = utf8_lossy(err);
    return kNotAllowed + std::string(trim_white_space(text)) + ")";
}

std::optional<std::string> probe_shell_sandbox_in(const std::string& executable_path, bool overlay_wanted,
                                                  const std::string& base, std::chrono::milliseconds bound) {
    const std::string dir = probe_directory(base);
    // One mkdir that must make the directory: what another user placed in a
    // shared /tmp is never used, nor removed.
    if (::mkdir(dir.c_str(), 0700) != 0) return last_error_text();
    auto reason = run_probe(executable_path, overlay_wanted, dir, bound);
    (void)force_remove_tree(dir);
    return reason;
}

std::optional<std::string> probe_shell_sandbox(const std::string& executable_path, bool overlay_wanted) {
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR is passed on as is, which makes the probe directory relative to the current
    // directory.
    return probe_shell_sandbox_in(executable_path, overlay_wanted, tmpdir ? tmpdir : "/tmp", kProbeTimeLimit);
}

}  // namespace zenlow
