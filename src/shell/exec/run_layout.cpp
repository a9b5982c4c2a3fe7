/*
 * Builds and checks the paths of one command's run under the policy's scratch parent.
 * prepare_run_layout checks the exec id and derives the snapshot and scratch directories beneath
 * S/live/<exec id>. It then runs validate_launch_inputs, the same check the sandbox backend
 * repeats, so a layout built here passes it. Each refusal is one of the fixed messages from
 * run_layout.h.
 */
#include "shell/exec/run_layout.h"

#include "common/path_components.h"
#include "shell/exec/state_dirs.h"
#include "snapshot/snapshot_dirs.h"

namespace zenlow {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Neither "/" nor "." is accepted, so an id is always one path component and can never be "." or
// "..".
bool valid_exec_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id) {
        if (!is_ascii_alnum(c) && c != '-') return false;
    }
    return true;
}

// Credentials also allow underscores and up to 128 characters.
bool valid_credential(std::string_view credential) {
    if (credential.empty() || credential.size() > 128) return false;
    for (const char c : credential) {
        if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

// A ".." component would lead out of the live area while its components
// still begin with the area's.
bool inside_live_area(std::string_view dir, std::string_view live_area) {
    for (const auto component : path_components(dir)) {
        if (component == "..") return false;
    }
    return path_inside(dir, live_area);
}

}  // namespace

MessageResult<RunLayout> prepare_run_layout(const ValidatedShellPolicy& policy, std::string_view exec_id,
                                            std::optional<std::string> proxy_credential) {
    if (!valid_exec_id(exec_id)) return unexpected(std::string(kInvalidRunIdentifier));
    RunLayout layout{std::string(exec_id), live_snapshot_dir(policy.scratch_parent, exec_id),
                     live_scratch_dir(policy.scratch_parent, exec_id), std::move(proxy_credential)};
    if (auto checked = validate_launch_inputs(layout, policy); !checked) return unexpected(std::move(checked.error()));
    return layout;
}

MessageResult<void> validate_launch_inputs(const RunLayout& layout, const ValidatedShellPolicy& policy) {
    if (!valid_exec_id(layout.exec_id)) return unexpected(std::string(kInvalidRunIdentifier));
    // The live area is S/live/<exec id>; both directories must lie beneath it.
    const std::string live_area = run_dir(policy.scratch_parent, "live", layout.exec_id);
    if (!inside_live_area(layout.snapshot_dir, live_area) || !inside_live_area(layout.scratch_dir, live_area)) {
        return unexpected(std::string(kLaunchDirOutsideLiveArea));
    }
    if (paths_equal(layout.snapshot_dir, layout.scratch_dir)) return unexpected(std::string(kLaunchDirsNotDistinct));
    // A credential is checked only when one is supplied; an absent one is accepted whether network
    // is on or off.
    if (layout.proxy_credential) {
        if (!policy.allow_network) return unexpected(std::string(kCredentialWithoutNetwork));
        if (!valid_credential(*layout.proxy_credential)) return unexpected(std::string(kMalformedCredential));
    }
    return {};
}

}  // namespace zenlow
