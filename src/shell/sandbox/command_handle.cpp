/*
 * Wraps the sandbox launcher's pid, its two output pipes and its optional cgroup behind
 * CommandHandle. try_wait reaps the launcher without blocking, keeps the raw status, then drops
 * the cgroup so leftovers die. kill signals the cgroup and, while the pid is unreaped and no wait
 * failed, the launcher itself.
 */
#include "shell/sandbox/command_handle.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace zenlow {

// Example: status 0x0100 has low bits 0 and gives exit code 1; status 9 gives signal 9; low bits
// of 0x7f mean a stopped child and fill neither field.
CommandExit decode_wait_status(int status) {
    CommandExit exit;
    const int low = status & 0x7f;
    if (low == 0) exit.exit_code = (status >> 8) & 0xff;
    if (low != 0 && low != 0x7f) exit.signal = low;
    return exit;
}

LinuxCommand::LinuxCommand(pid_t pid, UniqueFd stdout_fd, UniqueFd stderr_fd,
                           std::optional<DelegatedCgroup> cgroup)
    : pid_(pid),
      stdout_(std::move(stdout_fd)),
      stderr_(std::move(stderr_fd)),
      cgroup_(std::move(cgroup)),
      cgroup_used_(cgroup_.has_value()) {}

LinuxCommand::~LinuxCommand() {
    stdout_.reset();
    stderr_.reset();
    // A launcher nobody reaps stays a zombie for the helper's life.
    if (!status_ && !wait_failed_) {
        (void)::kill(pid_, SIGKILL);
        // The 100 ms bound keeps destruction from hanging; the loop ends early once waitpid
        // returns the pid or an error.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    cgroup_.reset();
}

CommandWait LinuxCommand::try_wait() {
    if (!status_) {
        int status = 0;
        pid_t reaped;
        do {
            reaped = ::waitpid(pid_, &status, WNOHANG);
        } while (reaped < 0 && errno == EINTR);
        // 0 from WNOHANG means still running; status_ stays unset, so a later call tries again.
        if (reaped == 0) return std::optional<CommandExit>();
        if (reaped < 0) {
            wait_failed_ = true;
            return unexpected(errno);
        }
        status_ = status;
    }
    // Kills whatever the command left running in its cgroup.
    cgroup_.reset();
    // Later calls decode the kept status, since the pid is already reaped and cannot be waited for
    // twice.
    return std::optional<CommandExit>(decode_wait_status(*status_));
}

std::vector<LingeringProcess> LinuxCommand::kill() {
    if (cgroup_) kill_cgroup(cgroup_->path());
    if (!status_ && !wait_failed_) (void)::kill(pid_, SIGKILL);
    return {};
}

}  // namespace zenlow
