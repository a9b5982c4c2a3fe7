#include "shell/ops/shell_runtime.h"

#include "snapshot/copy_backend.h"

namespace zenlow {

// The sandbox backend and the broker are not built yet. Without them no
// command can run on an overlay, so the copy strategy serves every run.
std::shared_ptr<const ShellRuntime> build_shell_runtime(const std::string&, bool) {
    auto runtime = std::make_shared<ShellRuntime>();
    runtime->snapshot = std::make_shared<CopySnapshotBackend>();
    return runtime;
}

}  // namespace zenlow
