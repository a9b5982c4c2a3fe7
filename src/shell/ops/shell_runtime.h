#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/cancel.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "shell/ops/bound_root.h"

namespace zenlow {

class SandboxBackend;
class SnapshotBackend;
class EgressBroker;
struct ShellRuntime;

// The canary request's arm. The self-test lives in a layer above this one,
// so the server hands it in; without one the request is not available.
using CanaryArm =
    std::function<Response(const std::string& id, const CanaryRequest& request, const BoundRootRef& root,
                           const CancelFlag& flag, const ShellRuntime& runtime)>;

// The three process-wide strategy objects every shell job shares, in this
// order: the sandbox backend, the snapshot strategy, the egress broker; and
// the canary arm.
struct ShellRuntime {
    std::shared_ptr<SandboxBackend> sandbox;
    std::shared_ptr<SnapshotBackend> snapshot;
    std::shared_ptr<EgressBroker> broker;
    CanaryArm canary;
};

// Start-up: the sandbox backend over a new broker registry (overlay when the
// probe passed), the overlay snapshot strategy when it passed or else the
// copy strategy, and the egress broker over the same registry.
std::shared_ptr<const ShellRuntime> build_shell_runtime(const std::string& executable_path, bool probe_passed);

}  // namespace zenlow
