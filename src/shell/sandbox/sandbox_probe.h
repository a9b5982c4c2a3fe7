#pragma once

#include <optional>
#include <string>

namespace zenlow {

// Runs a trial command in the shell sandbox (with an overlay filesystem when
// `overlay_wanted`). Nothing when it ran correctly, else the reason:
// "this Linux system does not allow the shell sandbox ({})". It is bounded in
// time because the server runs it before it reads the first frame.
std::optional<std::string> probe_shell_sandbox(const std::string& executable_path, bool overlay_wanted);

}  // namespace zenlow
