#include "shell/exec/sandbox_probe.h"

namespace zenlow {

// The sandbox launcher is not built yet, so no trial can pass: the server
// chooses the copy snapshot strategy and a sandbox without overlay.
std::optional<std::string> probe_shell_sandbox(const std::string&, bool) {
    return std::string("this Linux system does not allow the shell sandbox (the sandbox launcher is not available)");
}

}  // namespace zenlow
