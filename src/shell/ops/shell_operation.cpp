#include "shell/ops/shell_operation.h"

namespace zenlow {
namespace {

// The arm a layer above provides for the request, or nothing for an
// operation that is no shell operation.
const ShellArm* arm_for(const Request& request, const ShellArms& arms) {
    if (std::holds_alternative<ApplyChangesetRequest>(request)) return &arms.apply_changeset;
    if (std::holds_alternative<CanaryRequest>(request)) return &arms.canary;
    if (std::holds_alternative<RecoverRequest>(request)) return &arms.recover;
    return nullptr;
}

}  // namespace

Response run_shell_operation(const std::string& id, Request request, BoundRootRef root, CancelFlag flag,
                             std::shared_ptr<ShellState> state, std::shared_ptr<const ShellRuntime> runtime,
                             EventSinkRef sink) {
    const bool is_exec = std::holds_alternative<ExecRequest>(request);
    const ShellArm* arm = arm_for(request, runtime->arms);
    if (arm != nullptr && *arm)
        return (*arm)(ShellArmCall{id, request, root, flag, *state, *runtime, std::move(sink)});
    sink.reset();
    if (!is_exec && arm == nullptr) return Response::failure(id, ErrorCode::Internal, kInvalidShellOperation);
    const bool needs_root = !std::holds_alternative<RecoverRequest>(request);
    if (needs_root && !root) return Response::failure(id, ErrorCode::StaleContext, kUnknownRootHandle);
    // The exec arm is not built yet.
    return Response::failure(
        id, ErrorCode::ToolUnavailable,
        std::string(request_op_name(request)) + " is not available in this build of the helper");
}

}  // namespace zenlow
