/*
 * Answers a canary request for a bound root. It rejects a missing root or a shell that is not
 * configured or unavailable. It then runs the self-test under the root's validated policy, records
 * the verdict on the root, and returns the report as JSON.
 */
#include "canary/canary_request.h"

#include <exception>

#include "canary/canary_driver.h"
#include "shell/exec/policy.h"
#include "shell/ops/exec_admission.h"
#include "shell/ops/shell_operation.h"

namespace zenlow {

Response run_canary_request(const std::string& id, const CanaryRequest& request, const BoundRootRef& root,
                            const CancelFlag& flag, const ShellRuntime& runtime) {
    if (!root) return Response::failure(id, ErrorCode::StaleContext, kUnknownRootHandle);
    if (std::holds_alternative<ShellNotConfigured>(root->shell)) {
        return Response::failure(id, ErrorCode::ToolUnavailable, kShellNotConfigured);
    }
    if (const auto* unavailable = std::get_if<ShellUnavailable>(&root->shell)) {
        return Response::failure(id, ErrorCode::ToolUnavailable, unavailable->reason);
    }
    // Reached only when the shell state is neither not-configured nor unavailable. std::get throws
    // if it holds any other alternative.
    const ValidatedShellPolicy& policy = *std::get<ShellReady>(root->shell).policy;
    const CanaryContext context{request.proxy_credential, *runtime.sandbox, *runtime.snapshot,
                                *runtime.broker, flag};
    auto report = run_canary(policy, context);
    if (!report) return Response::failure(id, std::move(report).error());
    // The verdict is stored even if building the answer below then throws.
    root->sandbox_checked.store(report->available);
    try {
        // Exceptions from building the JSON become an INTERNAL failure carrying their message.
        return Response::success(id, canary_report_json(*report));
    } catch (const std::exception& e) {
        return Response::failure(id, ErrorCode::Internal, e.what());
    }
}

}  // namespace zenlow
