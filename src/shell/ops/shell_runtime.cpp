#include "shell/ops/shell_runtime.h"

#include "snapshot/copy_backend.h"
#include "snapshot/overlay_backend.h"

namespace zenlow {

// The sandbox backend and the broker are not built yet. The snapshot strategy
// follows the probe: commands run on an overlay only where the sandbox could
// mount one.
std::shared_ptr<const ShellRuntime> build_shell_runtime(const std::string& executable_path, bool probe_passed) {
    auto runtime = std::make_shared<ShellRuntime>();
    if (probe_passed) {
        runtime->snapshot = std::make_shared<OverlaySnapshotBackend>(executable_path);
    } else {
        runtime->snapshot = std::make_shared<CopySnapshotBackend>();
    }
    return runtime;
}

}  // namespace zenlow
