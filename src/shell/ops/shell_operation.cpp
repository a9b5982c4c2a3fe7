#include "shell/ops/shell_operation.h"

#include "shell/ops/exec_admission.h"

namespace zenlow {
namespace {

Response not_built(const std::string& id, const Request& request) {
    return Response::failure(
        id, ErrorCode::ToolUnavailable,
        std::string(request_op_name(request)) + " is not available in this build of the helper");
}

Response run_exec_arm(const std::string& id, const ExecRequest& request, const BoundRootRef& root,
                      ShellState& state) {
    auto admitted = admit_exec(request, root.get(), state.running_execs);
    if (!admitted) return Response::failure(id, std::move(admitted).error());
    // Running the command is not built yet.
    return not_built(id, Request(request));
}

}  // namespace

Response run_shell_operation(const std::string& id, Request request, BoundRootRef root, CancelFlag,
                             std::shared_ptr<ShellState> state, std::shared_ptr<const ShellRuntime>,
                             EventSinkRef sink) {
    sink.reset();
    if (const auto* exec = std::get_if<ExecRequest>(&request)) return run_exec_arm(id, *exec, root, *state);
    const bool needs_root = std::holds_alternative<ApplyChangesetRequest>(request) ||
                            std::holds_alternative<CanaryRequest>(request);
    if (!needs_root && !std::holds_alternative<RecoverRequest>(request)) {
        return Response::failure(id, ErrorCode::Internal, kInvalidShellOperation);
    }
    if (needs_root && !root) return Response::failure(id, ErrorCode::StaleContext, kUnknownRootHandle);
    // The shell execution is not built yet.
    return not_built(id, request);
}

}  // namespace zenlow
