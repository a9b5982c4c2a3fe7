/*
 * Dispatches a shell-operation job. exec runs here: admit_exec reserves a slot, and
 * run_registered_exec drives run_exec under a registration that closes event forwarding when the
 * run returns. A frozen outcome is stored in the shared frozen map under a new handle before the
 * success response goes out. apply_changeset, canary and recover go to arms supplied from above;
 * without an arm the answer is a root error or an availability error.
 */
#include "shell/ops/shell_operation.h"

#include <chrono>
#include <optional>
#include <utility>

#include "shell/exec/exec_driver.h"
#include "shell/ops/exec_admission.h"
#include "shell/ops/exec_registration.h"
#include "shell/ops/exec_result.h"

namespace zenlow {
namespace {

// Sixty seconds, handed to run_exec through ExecContext as its acknowledgement wait.
constexpr std::chrono::milliseconds kExecAckWait{60000};

Response not_built(const std::string& id, const Request& request) {
    return Response::failure(
        id, ErrorCode::ToolUnavailable,
        std::string(request_op_name(request)) + " is not available in this build of the helper");
}

// The run's outcome with the registration ended.
ErrorResult<ExecOutcome> run_registered_exec(const std::string& id, const ExecRequest& request,
                                             const BoundRoot& root, const AdmittedExec& admitted,
                                             const std::string& exec_id, const CancelFlag& flag,
                                             const ShellRuntime& runtime, EventSinkRef sink,
                                             AckRegistration acks) {
    // Destroyed when this function returns, also by exception, so the forwarder is closed and the
    // channel let go before run_exec_arm builds the response.
    const ExecRegistration registration(std::move(acks), id, std::move(sink));
    const ExecContext context{*runtime.sandbox,      *runtime.snapshot,   *runtime.broker,
                              registration.events(), registration.acks(), kExecAckWait};
    return run_exec(*admitted.policy, root.root_dir.get(),
                    ExecSpec{exec_id, request.command, request.proxy_credential, flag}, admitted.limits,
                    context);
}

// A refusal lets the acknowledgement channel go before the answer, with any
// decision already queued for it.
Response run_exec_arm(const std::string& id, const ExecRequest& request, const BoundRootRef& root,
                      const CancelFlag& flag, ShellState& state, const ShellRuntime& runtime,
                      EventSinkRef sink, AckRegistration acks) {
    // admitted lives to the end of this function, so its slot stays taken until the response is
    // built, including the frozen-map insert.
    auto admitted = admit_exec(request, root.get(), state.running_execs);
    if (!admitted) return Response::failure(id, std::move(admitted).error());

    const std::string exec_id = exec_id_from_request_id(id);
    auto outcome = run_registered_exec(id, request, *root, *admitted, exec_id, flag, runtime, std::move(sink),
                                       std::move(acks));
    if (!outcome) return Response::failure(id, std::move(outcome).error());

    auto* run = std::get_if<FrozenRun>(&outcome->disposition);
    // A run that is not frozen is answered with no handle, and nothing is stored.
    if (run == nullptr) return Response::success(id, build_exec_result(*outcome, exec_id, std::nullopt));
    // In the map before the answer leaves, so an apply_changeset sent on its
    // receipt finds it.
    const std::string handle = "frozen-" + std::to_string(state.frozen_counter.fetch_add(1) + 1);
    nlohmann::json result = build_exec_result(*outcome, exec_id, handle);
    // The frozen run moves out of the outcome here, after result was built from it.
    auto held = std::make_shared<FrozenChangeset>(FrozenChangeset{std::move(*run), request.root_handle});
    {
        // The block limits the frozen lock to the insert alone.
        auto guard = lock_frozen(state);
        state.frozen.insert_or_assign(handle, std::move(held));
    }
    return Response::success(id, std::move(result));
}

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
                             EventSinkRef sink, AckRegistration acks) {
    if (const auto* exec = std::get_if<ExecRequest>(&request)) {
        return run_exec_arm(id, *exec, root, flag, *state, *runtime, std::move(sink), std::move(acks));
    }
    const ShellArm* arm = arm_for(request, runtime->arms);
    if (arm == nullptr) {
        // The sink share is given up before answering, since no arm receives it.
        sink.reset();
        return Response::failure(id, ErrorCode::Internal, kInvalidShellOperation);
    }
    if (*arm) return (*arm)(ShellArmCall{id, request, root, flag, *state, *runtime, std::move(sink)});
    sink.reset();
    // recover needs no root, so only the other two get STALE_CONTEXT; a recover without an arm
    // goes straight to not_built.
    const bool needs_root = !std::holds_alternative<RecoverRequest>(request);
    if (needs_root && !root) return Response::failure(id, ErrorCode::StaleContext, kUnknownRootHandle);
    return not_built(id, request);
}

}  // namespace zenlow
