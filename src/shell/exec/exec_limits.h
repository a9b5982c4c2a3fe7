#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/response_error.h"
#include "shell/exec/limits.h"
#include "snapshot/changeset_limits.h"
#include "snapshot/manifest.h"

namespace zenlow {

inline constexpr const char* kTimeoutNotPositive = "timeout must be positive";
inline constexpr const char* kTimeoutTooLong = "timeout may not exceed 600 seconds";

inline constexpr std::uint64_t kDefaultTimeoutMs = 120000;
inline constexpr std::uint64_t kMaxTimeoutMs = 600000;

// The limits of one shell command.
struct ExecLimits {
    LimitSpec limits;
    std::chrono::milliseconds timeout{kDefaultTimeoutMs};
    std::uint64_t max_output_bytes = 1048576;  // cap of the captured output
    WalkLimits walk;
    ChangesetLimits changeset;
};

// From an exec request's "timeout_ms" (absent: 120 s); the CPU limit is
// twice the whole seconds of the time-out, at least 1.
MessageResult<ExecLimits> exec_limits_from_timeout(std::optional<std::uint64_t> timeout_ms);

}  // namespace zenlow
