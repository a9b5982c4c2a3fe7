#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/exec/capture_buffer.h"
#include "shell/exec/lingering_process.h"

namespace zenlow {

// How a run's command ended, as its exit event and result report it.
struct ShellExit {
    std::optional<std::int32_t> exit_code;  // when the command exited
    // The signal that ended the launcher (a command killed inside the sandbox
    // exits 128 + s instead); 9 when it outlived the stop's grace period.
    std::optional<std::int32_t> signal;
    bool timed_out = false;
    bool cancelled = false;
    std::vector<LingeringProcess> lingering;

    bool operator==(const ShellExit&) const = default;
};

// One captured piece of output, never empty.
struct OutputChunk {
    OutputStream stream = OutputStream::Stdout;
    std::string bytes;
};

using ExecEvent = std::variant<OutputChunk, ShellExit>;

// Where a run's events go. Called from the pump threads and the driver's
// thread at once; copies share whatever the callable holds. It must not
// block for long.
using ExecEventSink = std::function<void(ExecEvent)>;

}  // namespace zenlow
