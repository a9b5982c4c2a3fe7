#pragma once

#include "shell/exec/launch_spec.h"

namespace zenlow {

// PID 1 of the command's PID namespace: builds the sandbox's file system,
// restricts itself with Landlock, forks the command child, reaps every
// process and ends with the command's status (128 + s for a death by signal
// s). `launcher_alive` is the read end of a pipe whose write end only the
// launcher holds. Never returns.
[[noreturn]] void run_supervisor(const LaunchSpec& spec, int launcher_alive);

}  // namespace zenlow
