#include "shell/launcher/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "common/system_error.h"
#include "shell/exec/launch_spec.h"
#include "shell/launcher/sandbox_exit.h"
#include "shell/launcher/supervisor.h"

namespace zenlow {

namespace {

constexpr int kLaunchPipe = 3;
constexpr int kLastContractDescriptor = 4;  // the broker socket, with network

// Written once before the handlers are installed, read by them.
std::atomic<pid_t> supervisor_pid{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void kill_supervisor_on_signal(int) {
    const pid_t pid = supervisor_pid.load(std::memory_order_relaxed);
    if (pid > 0) (void)::kill(pid, SIGKILL);
}

void set_disposition(int signal_number, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(signal_number, &action, nullptr);
}

std::string namespace_identity(const char* link) {
    char target[128];
    const ssize_t length = ::readlink(link, target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// Run by hand in the host's own mount namespace, the supervisor would make
// the host's mounts private and pivot the host's root. Where the identity of
// PID 1's namespace cannot be read, the caller lacks the privilege to do
// that harm anyway.
bool in_host_mount_namespace() {
    const std::string own = namespace_identity("/proc/self/ns/mnt");
    return !own.empty() && own == namespace_identity("/proc/1/ns/mnt");
}

}  // namespace

void run_sandbox_launcher() {
    // A descriptor the starting side left open by mistake would otherwise
    // pass through the supervisor into the sandbox.
    if (::close_range(kLastContractDescriptor + 1, ~0U, 0) != 0) {
        exit_sandbox_failure("could not close inherited descriptors: " + last_error_text());
    }
    set_disposition(SIGPIPE, SIG_IGN, 0);
    // An inherited ignored SIGCHLD would make every wait fail.
    set_disposition(SIGCHLD, SIG_DFL, 0);

    auto spec = read_launch_spec(kLaunchPipe);
    if (!spec) exit_sandbox_failure(spec.error());
    if (in_host_mount_namespace()) {
        exit_sandbox_failure("refusing to run in the host's mount namespace");
    }

    // Only the launcher holds the write end: the supervisor sees it closed
    // once the launcher is gone.
    int alive[2];
    if (::pipe2(alive, O_CLOEXEC) != 0) {
        exit_sandbox_failure("could not start the supervisor: " + last_error_text());
    }
    const pid_t child = ::fork();
    if (child < 0) exit_sandbox_failure("could not start the supervisor: " + last_error_text());
    if (child == 0) {
        ::close(alive[1]);
        run_supervisor(*spec, alive[0]);
    }
    ::close(alive[0]);

    supervisor_pid.store(child, std::memory_order_relaxed);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        set_disposition(signal_number, kill_supervisor_on_signal, SA_RESTART);
    }

    int status = 0;
    for (;;) {
        const pid_t reaped = ::waitpid(child, &status, 0);
        if (reaped == child) break;
        if (reaped < 0 && errno != EINTR) exit_sandbox_failure("lost track of the supervisor");
    }
    exit_with_child_status(status);
}

}  // namespace zenlow
