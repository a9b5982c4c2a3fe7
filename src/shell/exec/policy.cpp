/*
 * Checks a shell policy against the workspace root and turns it into canonical form. Every path
 * first passes resolve_policy_path. validate_shell_policy then runs its checks in a fixed order
 * and returns the first failure's message. The scratch parent must be a directory, apart from the
 * workspace and under a protected path, and no protected path may overlap the workspace. Only
 * after every check passes are the scratch state directories created and the validated policy
 * filled in, with the root joining the sorted, deduplicated protected paths.
 */
#include "shell/exec/policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/canonical_path.h"
#include "common/path_components.h"
#include "common/system_error.h"
#include "shell/exec/state_dirs.h"

namespace zenlow {
namespace {

// Control characters are bytes below 32 plus DEL; bytes from 128 up pass, so UTF-8 text is
// accepted.
bool has_control_characters(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 32 || byte == 127;
    });
}

std::string role_message(std::string_view role, std::string_view rest) {
    std::string message = "the ";
    message.append(role);
    message.push_back(' ');
    message.append(rest);
    return message;
}

// One to 64 characters drawn from letters, digits and "-._@": "en_US.UTF-8" passes, "en US" does
// not.
bool valid_locale_name(std::string_view lang) {
    if (lang.empty() || lang.size() > 64) return false;
    return std::all_of(lang.begin(), lang.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
               c == '.' || c == '@' || c == '_';
    });
}

}  // namespace

MessageResult<std::string> resolve_policy_path(std::string_view text, std::string_view role) {
    if (text.empty() || text.front() != '/') return unexpected(role_message(role, "must be an absolute path"));
    // Also catches an embedded NUL, which would otherwise cut the path short.
    if (has_control_characters(text)) return unexpected(role_message(role, "contains control characters"));
    auto resolved = canonical_path(text);
    if (!resolved) return unexpected(role_message(role, "could not be resolved: " + resolved.error()));
    std::string canonical = std::move(*resolved);
    // Checked again after resolution, because a symbolic link can resolve to a path with control
    // characters the input lacked.
    if (has_control_characters(canonical)) {
        return unexpected(role_message(role, "resolves to a path with control characters"));
    }
    return canonical;
}

MessageResult<ValidatedShellPolicy> validate_shell_policy(std::string_view workspace_root, const ShellPolicy& policy) {
    auto root = resolve_policy_path(workspace_root, "workspace root");
    if (!root) return unexpected(std::move(root.error()));
    auto scratch = resolve_policy_path(policy.scratch_parent, "scratch parent");
    if (!scratch) return unexpected(std::move(scratch.error()));

    // This stat buffer is reused below for the shell.
    struct stat st;
    if (::stat(scratch->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return unexpected(std::string(kScratchParentNotDirectory));
    }
    // Overlap in either direction is refused: scratch inside the root, or the root inside scratch.
    if (path_inside(*scratch, *root) || path_inside(*root, *scratch)) {
        return unexpected(std::string(kScratchParentOverlapsWorkspace));
    }

    if (policy.protected_paths.empty()) return unexpected(std::string(kNoProtectedPaths));
    std::vector<std::string> protected_paths;
    protected_paths.reserve(policy.protected_paths.size() + 1);
    for (const auto& entry : policy.protected_paths) {
        auto resolved = resolve_policy_path(entry, "protected path");
        if (!resolved) return unexpected(std::move(resolved.error()));
        protected_paths.push_back(std::move(*resolved));
    }
    // The scratch parent must lie under at least one protected path.
    const auto scratch_protected = std::any_of(protected_paths.begin(), protected_paths.end(),
                                               [&](const std::string& p) { return path_inside(*scratch, p); });
    if (!scratch_protected) return unexpected(std::string(kScratchParentNotProtected));
    // No protected path may contain the workspace root or lie inside it.
    const auto overlaps = std::any_of(protected_paths.begin(), protected_paths.end(), [&](const std::string& p) {
        return path_inside(p, *root) || path_inside(*root, p);
    });
    if (overlaps) return unexpected(std::string(kWorkspaceOverlapsProtected));

    auto shell = resolve_policy_path(policy.shell, "shell");
    if (!shell) return unexpected(std::move(shell.error()));
    if (::stat(shell->c_str(), &st) != 0) {
        // last_error_text reads the error left by this stat call.
        return unexpected(join_error_context(last_error_text(), kShellNotInspectable));
    }
    if (!S_ISREG(st.st_mode)) return unexpected(std::string(kShellNotRegular));
    // Any one execute bit, for owner, group or others, is enough.
    if ((st.st_mode & 0111) == 0) return unexpected(std::string(kShellNotExecutable));

    // Network needs a port, and a port of 0 is refused even when network is off.
    if (policy.allow_network && !policy.egress_proxy_port) return unexpected(std::string(kNetworkWithoutPort));
    if (policy.egress_proxy_port && *policy.egress_proxy_port == 0) return unexpected(std::string(kInvalidProxyPort));
    if (policy.lang && !valid_locale_name(*policy.lang)) return unexpected(std::string(kInvalidLocale));
    if (policy.memory_max_bytes && *policy.memory_max_bytes == 0) {
        return unexpected(std::string(kMemoryBudgetNotPositive));
    }

    // The root joins only after the overlap check, which it would otherwise fail against itself.
    // Sorting puts equal paths side by side, which std::unique needs to drop them.
    protected_paths.push_back(*root);
    std::sort(protected_paths.begin(), protected_paths.end(),
              [](const std::string& a, const std::string& b) { return path_less(a, b); });
    protected_paths.erase(std::unique(protected_paths.begin(), protected_paths.end(),
                                      [](const std::string& a, const std::string& b) { return paths_equal(a, b); }),
                          protected_paths.end());

    // Created last, so a policy refused by any check above leaves the scratch parent as it was.
    if (auto made = create_state_dirs(*scratch); !made) {
        return unexpected(join_error_context(io_error_text(made.error()), kCouldNotPrepareScratchParent));
    }

    ValidatedShellPolicy validated;
    validated.workspace_root = std::move(*root);
    validated.scratch_parent = std::move(*scratch);
    validated.protected_paths = std::move(protected_paths);
    validated.shell = std::move(*shell);
    validated.lang = policy.lang;
    validated.memory_max_bytes = policy.memory_max_bytes;
    validated.allow_network = policy.allow_network;
    // The port is kept only when network is allowed; otherwise it stays unset in the result.
    if (policy.allow_network) validated.egress_proxy_port = policy.egress_proxy_port;
    return validated;
}

}  // namespace zenlow
