#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/response_error.h"
#include "shell/exec/policy.h"
#include "shell/exec/run_layout.h"

namespace zenlow {

// The whole environment of a sandboxed command, ordered bytewise by name.
using CommandEnvironment = std::map<std::string, std::string>;

// PATH (tool directories under the account's home that exist, then the
// system directories that exist), HOME, USER, LOGNAME, LANG, TERM, TMPDIR,
// SHELL and five GIT_CONFIG_* variables; with the network allowed, a proxy
// port and a credential also the eight proxy variables. Failure: "could not
// resolve the current user: {}", and no environment.
MessageResult<CommandEnvironment> build_shell_environment(const ValidatedShellPolicy& policy,
                                                          const RunLayout& layout,
                                                          std::string_view scratch_mount_path);

// The NAME=value items of a NUL-separated block, in block order: empty
// items and items without "=" skipped, split at the first "=".
std::vector<std::pair<std::string, std::string>> environment_block_entries(std::string_view block);

// Every difference of `observed` from `expected`, joined with "; ", or none:
// "{} is missing", "{} differs ({observed} instead of {expected})", then
// "{} is present but not allowlisted".
std::optional<std::string> describe_environment_differences(const CommandEnvironment& expected,
                                                            const CommandEnvironment& observed,
                                                            const std::vector<std::string>& allowlist);

// Against a block a process printed; the last of repeated names counts. The
// tolerant form lets PWD, OLDPWD, SHLVL and _ appear, which shells set.
std::optional<std::string> diff_environments(const CommandEnvironment& expected,
                                             std::string_view observed_block);
std::optional<std::string> diff_environments_strict(const CommandEnvironment& expected,
                                                    std::string_view observed_block);

}  // namespace zenlow
