#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/response_error.h"
#include "shell/egress/broker_registry.h"
#include "shell/exec/command_environment.h"
#include "shell/exec/exec_limits.h"
#include "shell/exec/launch_spec.h"
#include "shell/exec/policy.h"
#include "shell/exec/resource_budget.h"
#include "shell/exec/run_layout.h"
#include "shell/sandbox/cgroup.h"
#include "shell/sandbox/command_handle.h"

namespace zenlow {

// What a command runs: a command text for the policy's shell, or a program
// with its arguments.
struct ShellCommand {
    std::string command;
};
using ProgramRequest = std::variant<ShellCommand, ExecutableProgram>;

inline constexpr const char* kUnsafeSandboxPath =
    "a sandbox path contains characters mount options cannot carry";

// How shell commands are run in a sandbox; one instance is shared by every
// shell request for the process's life.
class SandboxBackend {
public:
    virtual ~SandboxBackend() = default;
    // None when a trial command runs in the sandbox, else why it does not.
    virtual std::optional<std::string> probe() const = 0;
    // Where a command sees its scratch directory (its TMPDIR).
    virtual std::string scratch_mount_path() const = 0;
    // INVALID_ARGUMENTS or INTERNAL. The command dies when the calling
    // thread ends: that thread holds the handle until the command's end.
    virtual ErrorResult<std::unique_ptr<CommandHandle>> start_command(const ValidatedShellPolicy& policy,
                                                                      const RunLayout& layout,
                                                                      const ProgramRequest& program,
                                                                      const CommandEnvironment& environment,
                                                                      const ExecLimits& limits) = 0;
    virtual std::string name() const = 0;
    // The budget of the most recent start; none before the first.
    virtual std::optional<ResourceBudget> resource_budget() const = 0;
};

// The sandbox of new Linux namespaces, started through the helper's own
// executable in its launcher mode.
class LinuxNamespacesSandbox final : public SandboxBackend {
public:
    // `overlay`: the start-up probe passed with an overlay, so commands whose
    // run has a base directory get one.
    // `brokers`: where runs with network register their broker, shared with
    // the egress broker that releases them.
    LinuxNamespacesSandbox(std::string executable, bool overlay, CgroupPaths cgroup_paths = {},
                           std::shared_ptr<BrokerRegistry> brokers = std::make_shared<BrokerRegistry>())
        : executable_(std::move(executable)),
          overlay_(overlay),
          cgroup_paths_(std::move(cgroup_paths)),
          brokers_(std::move(brokers)) {}

    std::optional<std::string> probe() const override;
    std::string scratch_mount_path() const override { return "/mnt/scratch"; }
    ErrorResult<std::unique_ptr<CommandHandle>> start_command(const ValidatedShellPolicy& policy,
                                                              const RunLayout& layout,
                                                              const ProgramRequest& program,
                                                              const CommandEnvironment& environment,
                                                              const ExecLimits& limits) override;
    std::string name() const override { return "Linux namespaces"; }
    std::optional<ResourceBudget> resource_budget() const override { return budget_cache_.load(); }

    const std::string& executable() const { return executable_; }
    bool overlay() const { return overlay_; }
    const std::shared_ptr<BrokerRegistry>& brokers() const { return brokers_; }

private:
    std::string executable_;
    bool overlay_;
    CgroupPaths cgroup_paths_;
    std::shared_ptr<BrokerRegistry> brokers_;
    ResourceBudgetCache budget_cache_;
};

// The LaunchSpec a command is started with (before any directory is made).
LaunchSpec assemble_launch_spec(const ValidatedShellPolicy& policy, const RunLayout& layout,
                                const ProgramRequest& program, const CommandEnvironment& environment,
                                const ExecLimits& limits, bool overlay);

}  // namespace zenlow
