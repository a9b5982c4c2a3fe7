#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zenlow {

// The trial command's bound: the server runs the probe before it reads the
// first frame, so a hanging mount must not hang it.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{10000};
inline constexpr const char* kProbeTimedOut =
    "this Linux system does not allow the shell sandbox (the trial command did not finish in time)";

// Runs a trial command in the shell sandbox (with an overlay filesystem when
// `overlay_wanted`) in a directory of its own under $TMPDIR (/tmp when
// unset), removed afterwards. Nothing when it ran correctly, else the
// reason: "this Linux system does not allow the shell sandbox ({})", or the
// system's error text of a failed preparation.
std::optional<std::string> probe_shell_sandbox(const std::string& executable_path, bool overlay_wanted);

// The same under `base` with the given bound.
std::optional<std::string> probe_shell_sandbox_in(const std::string& executable_path, bool overlay_wanted,
                                                  const std::string& base, std::chrono::milliseconds bound);

// Passed when the launcher exited with 0 and printed "probe-ok" anywhere;
// else the reason, carrying its trimmed standard error.
std::optional<std::string> probe_verdict(int wait_status, std::string_view out, std::string_view err);

}  // namespace zenlow
