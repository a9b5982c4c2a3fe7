#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "common/expected.h"
#include "common/unique_fd.h"
#include "shell/exec/lingering_process.h"
#include "shell/sandbox/cgroup.h"

namespace zenlow {

// How a finished command ended: an exit code when it exited, a signal when
// one ended it.
struct CommandExit {
    std::optional<int> exit_code;
    std::optional<int> signal;
    bool operator==(const CommandExit&) const = default;
};

// Still running (none), finished, or the error number of the wait.
using CommandWait = Expected<std::optional<CommandExit>, int>;

// A running sandboxed command, owned by one thread. The output streams are
// taken once each and read elsewhere.
class CommandHandle {
public:
    virtual ~CommandHandle() = default;
    // The read ends of the command's standard output and error; an invalid
    // descriptor once taken.
    virtual UniqueFd take_stdout() = 0;
    virtual UniqueFd take_stderr() = 0;
    // Never blocks.
    virtual CommandWait try_wait() = 0;
    // Ends the command; the caller learns the outcome from try_wait.
    virtual std::vector<LingeringProcess> kill() = 0;
    // The stop after a command hit its process limit.
    virtual std::vector<LingeringProcess> kill_lingering() = 0;
    virtual bool cgroup_used() const = 0;
};

// The wait status decoded: exit code when the low seven bits are 0, signal
// when they are neither 0 nor 127.
CommandExit decode_wait_status(int status);

// The sandbox launcher of one command (its status mirrors the command's)
// and the command's cgroup, when it has one.
class LinuxCommand final : public CommandHandle {
public:
    LinuxCommand(pid_t pid, UniqueFd stdout_fd, UniqueFd stderr_fd, std::optional<DelegatedCgroup> cgroup);
    // Closes the streams; a launcher never collected is killed and reaped
    // (waiting at most 100 ms), then a cgroup still held is killed and removed.
    ~LinuxCommand() override;
    LinuxCommand(const LinuxCommand&) = delete;
    LinuxCommand& operator=(const LinuxCommand&) = delete;

    UniqueFd take_stdout() override { return std::move(stdout_); }
    UniqueFd take_stderr() override { return std::move(stderr_); }
    CommandWait try_wait() override;
    std::vector<LingeringProcess> kill() override;
    std::vector<LingeringProcess> kill_lingering() override { return kill(); }
    bool cgroup_used() const override { return cgroup_used_; }

private:
    pid_t pid_;
    std::optional<int> status_;
    // After a failed wait the pid may belong to another process by now: it
    // is never signalled again.
    bool wait_failed_ = false;
    UniqueFd stdout_;
    UniqueFd stderr_;
    std::optional<DelegatedCgroup> cgroup_;
    bool cgroup_used_;
};

}  // namespace zenlow
