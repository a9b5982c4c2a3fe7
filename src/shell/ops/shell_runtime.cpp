#include "shell/ops/shell_runtime.h"

#include "shell/egress/broker_registry.h"
#include "shell/egress/egress_broker.h"
#include "shell/sandbox/sandbox_backend.h"
#include "snapshot/copy_backend.h"
#include "snapshot/overlay_backend.h"

namespace zenlow {

// The sandbox backend and the egress broker share one registry of the runs
// with network. The snapshot strategy follows the probe: commands run on an
// overlay only where the sandbox could mount one.
std::shared_ptr<const ShellRuntime> build_shell_runtime(const std::string& executable_path,
                                                        bool probe_passed) {
    auto runtime = std::make_shared<ShellRuntime>();
    auto registry = std::make_shared<BrokerRegistry>();
    runtime->sandbox =
        std::make_shared<LinuxNamespacesSandbox>(executable_path, probe_passed, CgroupPaths{}, registry);
    if (probe_passed) {
        runtime->snapshot = std::make_shared<OverlaySnapshotBackend>(executable_path);
    } else {
        runtime->snapshot = std::make_shared<CopySnapshotBackend>();
    }
    runtime->broker = std::make_shared<EgressBroker>(std::move(registry));
    return runtime;
}

}  // namespace zenlow
