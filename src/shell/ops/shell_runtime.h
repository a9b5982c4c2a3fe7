#pragma once

#include <memory>
#include <string>

namespace zenlow {

class SandboxBackend;
class SnapshotBackend;
class EgressBroker;

// The three process-wide strategy objects every shell job shares, in this
// order: the sandbox backend, the snapshot strategy, the egress broker.
struct ShellRuntime {
    std::shared_ptr<SandboxBackend> sandbox;
    std::shared_ptr<SnapshotBackend> snapshot;
    std::shared_ptr<EgressBroker> broker;
};

// Start-up: the sandbox backend over a new broker registry (overlay when the
// probe passed), the overlay snapshot strategy when it passed or else the
// copy strategy, and the egress broker over the same registry.
std::shared_ptr<const ShellRuntime> build_shell_runtime(const std::string& executable_path, bool probe_passed);

}  // namespace zenlow
