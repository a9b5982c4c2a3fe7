#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/response_error.h"
#include "shell/sandbox/sandbox_backend.h"

namespace zenlow {

// The output of one program started directly in the sandbox; its exit
// status is not kept: the environment checks compare the output alone.
struct ProbeRunOutput {
    std::string stdout_bytes;  // at most kProbeStdoutCap bytes
    std::string stderr_bytes;  // at most kProbeStderrCap bytes
};

inline constexpr std::size_t kProbeStdoutCap = 1048576;
inline constexpr std::size_t kProbeStderrCap = 65536;

// How long a direct run may take: `after_output` once its standard output
// has ended (or reached its cap), and `overall` from the start in any case.
// Reaching either kills the program and keeps what was read.
struct ProbeRunDeadlines {
    std::chrono::milliseconds after_output = std::chrono::seconds(20);
    std::chrono::milliseconds overall = std::chrono::seconds(60);
};

// Starts `program` in the sandbox and reads both its streams in one poll loop
// (each closed at its cap), waits for its end until a deadline, then kills it
// in every case. The start's own error passes through; a failed wait is
// INTERNAL with the system's text, and then nothing is killed or kept.
ErrorResult<ProbeRunOutput> run_probe_program(SandboxBackend& backend, const ValidatedShellPolicy& policy,
                                              const RunLayout& layout, const ProgramRequest& program,
                                              const CommandEnvironment& environment, const ExecLimits& limits,
                                              const ProbeRunDeadlines& deadlines = {});

// The detail of a failed environment check: the differences alone, or
// "{differences} (the program reported: {trimmed standard error})" when the
// program wrote more than white space there.
std::string describe_env_mismatch(std::string_view differences, std::string_view stderr_bytes);

}  // namespace zenlow
