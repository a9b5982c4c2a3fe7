#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "shell/exec/launch_spec.h"
#include "shell/launcher/seccomp.h"

namespace zenlow {

// The highest capability number from the text of
// /proc/sys/kernel/cap_last_cap: trimmed, an optional "+", decimal u32;
// anything else gives 40.
std::uint32_t parse_cap_last_cap(std::string_view text);

// The environment the command gets: "name=value" for each name of `env`, at
// its first position, with its last value.
std::vector<std::string> command_environment(const EnvPairs& env);

// Everything the command child needs, built before the fork so that the
// child makes only async-signal-safe calls.
struct PreparedCommand {
    PreparedCommand() = default;
    PreparedCommand(PreparedCommand&&) = default;
    PreparedCommand& operator=(PreparedCommand&&) = default;
    // The pointer lists below point into the strings: never copied.
    PreparedCommand(const PreparedCommand&) = delete;
    PreparedCommand& operator=(const PreparedCommand&) = delete;

    std::string program;  // the path as given
    std::vector<std::string> argv;
    std::vector<std::string> envp;
    std::vector<std::string> candidates;  // paths to try, in order (PATH search)
    bool has_nul = false;                 // in the program, an argument or the environment
    std::string run_failure;              // "could not run {}: "
    LimitSpec limits;
    std::uint32_t last_capability = 40;
    SeccompProgram filter;

    // NUL-terminated views of the strings above.
    std::vector<char*> argv_pointers;
    std::vector<char*> envp_pointers;
    std::vector<char*> script_argv_pointers;  // "/bin/sh", the file, argv[1..]
};

// Sets soft and hard limit of NPROC, NOFILE, AS (when given), CPU, FSIZE and
// CORE, in that order, to min(current hard limit, requested). Answers 0 or
// the errno of the first failure. Async-signal-safe.
int apply_resource_limits(const LimitSpec& limits) noexcept;

// Compiles the filter, reads cap_last_cap and lays out argv, the environment
// and the PATH candidates. Failure: the seccomp builder's text.
Expected<PreparedCommand, std::string> prepare_sandboxed_command(const LaunchSpec& spec);

// In the supervisor's command child: drops every capability, sets
// no_new_privs, applies the limits, installs the filter, enters
// /mnt/workspace, closes every descriptor above 2 and execs the program in a
// session of its own. Never returns; a failure ends the child through
// exit_sandbox_failure.
[[noreturn]] void exec_sandboxed_command(PreparedCommand& command) noexcept;

}  // namespace zenlow
