/*
 * Builds a finished run's outcome, moving the exit, output and disposition in and adding the time
 * elapsed since the run started.
 */
#include "shell/exec/exec_outcome.h"

#include <utility>

namespace zenlow {

ExecOutcome build_exec_outcome(ShellExit exit, std::string output, bool truncated,
                               std::chrono::steady_clock::time_point start, bool cgroup_used,
                               Disposition disposition) {
    const auto now = std::chrono::steady_clock::now();
    // The guard stops a negative difference from wrapping to a huge value in the unsigned cast.
    const std::uint64_t duration_ms =
        now < start ? 0
                    : static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    return ExecOutcome{std::move(exit), std::move(output), truncated,
                       duration_ms,     cgroup_used,       std::move(disposition)};
}

}  // namespace zenlow
