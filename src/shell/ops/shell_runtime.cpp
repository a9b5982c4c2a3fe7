#include "shell/ops/shell_runtime.h"

namespace zenlow {

// The backends are not built yet; no shell operation reaches them.
std::shared_ptr<const ShellRuntime> build_shell_runtime(const std::string&, bool) {
    return std::make_shared<const ShellRuntime>();
}

}  // namespace zenlow
