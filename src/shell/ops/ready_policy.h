#pragma once

#include <memory>

#include "common/response_error.h"
#include "shell/exec/policy.h"
#include "shell/ops/bound_root.h"

namespace zenlow {

inline constexpr const char* kShellNotConfigured = "shell commands are not configured for this workspace";

// The shell policy of the root a request named, first refusal wins: no bound
// root is STALE_CONTEXT "unknown root handle"; no policy TOOL_UNAVAILABLE
// "shell commands are not configured for this workspace"; a refused policy
// TOOL_UNAVAILABLE with its reason. The sandbox check is not looked at.
ErrorResult<std::shared_ptr<const ValidatedShellPolicy>> ready_shell_policy(const BoundRoot* root);

}  // namespace zenlow
