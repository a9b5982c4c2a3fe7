#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/response_error.h"
#include "shell/exec/shell_setup.h"

namespace zenlow {

// The per-workspace shell settings carried by bind_root's "shell" member.
struct ShellPolicy {
    std::string scratch_parent;
    bool allow_network = false;
    std::optional<std::uint16_t> egress_proxy_port;
    std::string shell;
    std::optional<std::string> lang;
    std::optional<std::uint64_t> memory_max_bytes;
    std::vector<std::string> protected_paths;

    bool operator==(const ShellPolicy&) const = default;
};

// The checked policy that every later step trusts; shared read-only by the
// bound root and every command on it.
struct ValidatedShellPolicy {
    std::string workspace_root;                // canonical
    std::string scratch_parent;                // canonical
    std::vector<std::string> protected_paths;  // canonical, with the root, in path order, unique
    std::string shell;                         // canonical, a regular executable file when validated
    std::optional<std::string> lang;
    std::optional<std::uint64_t> memory_max_bytes;  // never 0
    bool allow_network = false;
    std::optional<std::uint16_t> egress_proxy_port;  // only with allow_network

    bool operator==(const ValidatedShellPolicy&) const = default;
};

inline constexpr const char* kScratchParentNotDirectory = "the shell scratch parent is not a directory";
inline constexpr const char* kScratchParentOverlapsWorkspace = "the shell scratch parent overlaps the workspace";
inline constexpr const char* kNoProtectedPaths = "the shell policy names no protected paths";
inline constexpr const char* kScratchParentNotProtected = "the shell scratch parent must lie inside a protected path";
inline constexpr const char* kWorkspaceOverlapsProtected = "the workspace overlaps a protected path";
inline constexpr const char* kShellNotInspectable = "the shell could not be inspected";
inline constexpr const char* kShellNotRegular = "the shell is not a regular file";
inline constexpr const char* kShellNotExecutable = "the shell is not executable";
inline constexpr const char* kNetworkWithoutPort = "network is enabled without an egress proxy port";
inline constexpr const char* kInvalidProxyPort = "the egress proxy port is invalid";
inline constexpr const char* kInvalidLocale = "the locale name is invalid";
inline constexpr const char* kMemoryBudgetNotPositive = "the shell memory budget must be positive";
inline constexpr const char* kCouldNotPrepareScratchParent = "could not prepare the shell scratch parent";

// The canonical form of one policy path; `role` ("workspace root", "scratch
// parent", "protected path", "shell") is named in the refusals.
MessageResult<std::string> resolve_policy_path(std::string_view text, std::string_view role);

// Checks a decoded policy against the bound workspace root, first failure
// wins; on success the state directories exist under the scratch parent.
MessageResult<ValidatedShellPolicy> validate_shell_policy(std::string_view workspace_root, const ShellPolicy& policy);

}  // namespace zenlow
