#pragma once

// A sandbox backend for unit tests that runs a shell command as a plain child
// of the test, so the callers of start_command can be tried without
// namespaces. The probe's reason and the failures are set by the test.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "shell/sandbox/sandbox_backend.h"

namespace zenlow::testing {

class LocalBackend final : public SandboxBackend {
public:
    std::optional<std::string> probe_reason;
    std::optional<ResourceBudget> budget;
    // When set, starting a program of that kind fails with this error.
    std::optional<ResponseError> executable_start_error;
    std::optional<ResponseError> shell_start_error;
    std::atomic<int> starts = 0;

    std::optional<std::string> probe() const override { return probe_reason; }
    std::string scratch_mount_path() const override { return "/mnt/scratch"; }
    std::string name() const override { return "local"; }
    std::optional<ResourceBudget> resource_budget() const override { return budget; }

    ErrorResult<std::unique_ptr<CommandHandle>> start_command(const ValidatedShellPolicy&, const RunLayout&,
                                                              const ProgramRequest& program,
                                                              const CommandEnvironment&,
                                                              const ExecLimits&) override {
        ++starts;
        const auto* shell = std::get_if<ShellCommand>(&program);
        if (const auto& refused = shell ? shell_start_error : executable_start_error)
            return unexpected(*refused);
        std::string command = "exit 1";
        if (shell) command = shell->command;
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            return unexpected(make_error(ErrorCode::Internal, "pipe"));
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::signal(SIGPIPE, SIG_DFL);
            ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        return std::unique_ptr<CommandHandle>(
            std::make_unique<LinuxCommand>(pid, UniqueFd(out[0]), UniqueFd(err[0]), std::nullopt));
    }
};

}  // namespace zenlow::testing
