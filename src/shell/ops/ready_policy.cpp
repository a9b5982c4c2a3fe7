/*
 * Resolves a request's root to its ready shell policy. It refuses with the same three errors, in
 * the same order, as the start of admit_exec, but skips the sandbox check, the slot and the
 * argument checks.
 */
#include "shell/ops/ready_policy.h"

#include <variant>

#include "shell/ops/shell_operation.h"

namespace zenlow {

ErrorResult<std::shared_ptr<const ValidatedShellPolicy>> ready_shell_policy(const BoundRoot* root) {
    if (root == nullptr) return unexpected(make_error(ErrorCode::StaleContext, kUnknownRootHandle));
    if (std::holds_alternative<ShellNotConfigured>(root->shell))
        return unexpected(make_error(ErrorCode::ToolUnavailable, kShellNotConfigured));
    if (const auto* unavailable = std::get_if<ShellUnavailable>(&root->shell))
        return unexpected(make_error(ErrorCode::ToolUnavailable, unavailable->reason));
    return std::get<ShellReady>(root->shell).policy;
}

}  // namespace zenlow
