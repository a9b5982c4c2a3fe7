#pragma once

#include <memory>
#include <string>

#include "shell/ops/shell_arms.h"

namespace zenlow {

class SandboxBackend;
class SnapshotBackend;
class EgressBroker;

// The three process-wide strategy objects every shell job shares, in this
// order: the sandbox backend, the snapshot strategy, the egress broker; then
// the arms of the worker that the layers above the shell provide.
struct ShellRuntime {
    std::shared_ptr<SandboxBackend> sandbox;
    std::shared_ptr<SnapshotBackend> snapshot;
    std::shared_ptr<EgressBroker> broker;
    ShellArms arms;
};

// Start-up: the sandbox backend over a new broker registry (overlay when the
// probe passed), the overlay snapshot strategy when it passed or else the
// copy strategy, the egress broker over the same registry, and `arms`.
std::shared_ptr<const ShellRuntime> build_shell_runtime(const std::string& executable_path, bool probe_passed,
                                                        ShellArms arms);

}  // namespace zenlow
