#include "shell/ops/shell_operation.h"

namespace zenlow {

Response run_shell_operation(const std::string& id, Request request, BoundRootRef root, CancelFlag,
                             std::shared_ptr<ShellState>, std::shared_ptr<const ShellRuntime>, EventSinkRef sink) {
    sink.reset();
    const bool needs_root = std::holds_alternative<ExecRequest>(request) ||
                            std::holds_alternative<ApplyChangesetRequest>(request) ||
                            std::holds_alternative<CanaryRequest>(request);
    if (!needs_root && !std::holds_alternative<RecoverRequest>(request)) {
        return Response::failure(id, ErrorCode::Internal, kInvalidShellOperation);
    }
    if (needs_root && !root) return Response::failure(id, ErrorCode::StaleContext, kUnknownRootHandle);
    // The shell execution is not built yet.
    return Response::failure(id, ErrorCode::ToolUnavailable,
                             std::string(request_op_name(request)) + " is not available in this build of the helper");
}

}  // namespace zenlow
