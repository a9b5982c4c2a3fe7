#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/response_error.h"
#include "shell/exec/policy.h"

namespace zenlow {

// The paths of one command's run.
struct RunLayout {
    std::string exec_id;       // 1-64 of A-Z, a-z, 0-9 and "-"
    std::string snapshot_dir;  // S/live/<exec id>/snapshot
    std::string scratch_dir;   // S/live/<exec id>/scratch, "/mnt/scratch" in the sandbox
    std::optional<std::string> proxy_credential;

    bool operator==(const RunLayout&) const = default;
};

inline constexpr const char* kInvalidRunIdentifier = "run identifier must be 1-64 ASCII letters, digits, or dashes";
inline constexpr const char* kLaunchDirOutsideLiveArea = "launch inputs name a directory outside the exec's live area";
inline constexpr const char* kLaunchDirsNotDistinct = "launch inputs must name distinct snapshot and scratch directories";
inline constexpr const char* kCredentialWithoutNetwork =
    "a proxy credential was supplied but network is off for this workspace";
inline constexpr const char* kMalformedCredential = "the proxy credential is malformed";

MessageResult<RunLayout> prepare_run_layout(const ValidatedShellPolicy& policy, std::string_view exec_id,
                                            std::optional<std::string> proxy_credential);

// Checked again by the sandbox backend before it starts a command.
MessageResult<void> validate_launch_inputs(const RunLayout& layout, const ValidatedShellPolicy& policy);

}  // namespace zenlow
