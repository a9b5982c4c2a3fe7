#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "shell/exec/exec_event.h"
#include "shell/exec/frozen_run.h"

namespace zenlow {

// Why a run's changes were thrown away.
inline constexpr const char* kDiscardTimedOut = "timed out";
inline constexpr const char* kDiscardCancelled = "cancelled";
inline constexpr const char* kDiscardProcessLimit = "process limit reached";
inline constexpr const char* kDiscardNotAcknowledged = "not acknowledged";
inline constexpr const char* kDiscardDiscarded = "discarded";

struct Discarded {
    std::string reason;
};

// What became of a run's changes: thrown away, or frozen for a commit.
using Disposition = std::variant<Discarded, FrozenRun>;

// The result of a run that reached its end.
struct ExecOutcome {
    ShellExit exit;      // the values of the exit event
    std::string output;  // both streams in arrival order, at most the cap
    bool truncated = false;
    std::uint64_t duration_ms =
        0;  // from the start of the run to the outcome, the acknowledgement wait included
    bool cgroup_used = false;
    Disposition disposition;
};

// The outcome, with the whole milliseconds since `start` (0 if the clock
// reads earlier).
ExecOutcome build_exec_outcome(ShellExit exit, std::string output, bool truncated,
                               std::chrono::steady_clock::time_point start, bool cgroup_used,
                               Disposition disposition);

}  // namespace zenlow
