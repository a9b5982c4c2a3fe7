/*
 * Turns an optional request timeout in milliseconds into the run's limits, refusing zero and
 * anything above kMaxTimeoutMs.
 */
#include "shell/exec/exec_limits.h"

#include <algorithm>

namespace zenlow {

MessageResult<ExecLimits> exec_limits_from_timeout(std::optional<std::uint64_t> timeout_ms) {
    const std::uint64_t ms = timeout_ms.value_or(kDefaultTimeoutMs);
    if (ms == 0) return unexpected(std::string(kTimeoutNotPositive));
    if (ms > kMaxTimeoutMs) return unexpected(std::string(kTimeoutTooLong));
    ExecLimits limits;
    limits.timeout = std::chrono::milliseconds(ms);
    limits.limits.processes = 2048;
    limits.limits.open_files = 1024;
    limits.limits.address_space_bytes = std::nullopt;
    // CPU seconds are twice the whole seconds of the timeout, at least 1: 1500 ms gives 2 and 400
    // ms gives 1.
    limits.limits.cpu_seconds = std::max<std::uint64_t>(1, 2 * (ms / 1000));
    limits.limits.file_size_bytes = 1073741824;
    limits.limits.core_bytes = 0;
    return limits;
}

}  // namespace zenlow
