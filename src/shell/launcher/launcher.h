#pragma once

#include "shell/launcher/sandbox_exit.h"  // kSandboxSetupFailureStatus

namespace zenlow {

// The --sandbox-launcher mode: closes every descriptor above 4, reads the
// LaunchSpec from descriptor 3, forks the supervisor (PID 1 of the PID
// namespace the caller prepared), forwards SIGTERM, SIGINT and SIGHUP to it
// as SIGKILL, and ends with a status that mirrors the supervisor's.
// Failures: one line "shell sandbox: {}" on descriptor 2 and status 125.
// Never returns.
[[noreturn]] void run_sandbox_launcher();

}  // namespace zenlow
