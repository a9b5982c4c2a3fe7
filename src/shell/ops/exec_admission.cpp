/*
 * Decides whether an exec request may start, and derives its exec id. admit_exec runs its refusals
 * in a fixed order. On success it moves the shell policy, a running-command slot and the time-out
 * limits into one AdmittedExec. take_exec_slot raises the shared running count, and ExecSlot
 * lowers it again when destroyed, so a slot is held exactly as long as the value that owns it.
 */
#include "shell/ops/exec_admission.h"

#include <variant>

#include "shell/ops/shell_operation.h"

namespace zenlow {

std::optional<ExecSlot> take_exec_slot(std::atomic<std::size_t>& running) {
    std::size_t count = running.load();
    // When the exchange fails, even spuriously, compare_exchange_weak reloads count, so the loop
    // checks the limit again; with four running it ends with no slot.
    while (count < kMaxRunningExecs) {
        if (running.compare_exchange_weak(count, count + 1)) return ExecSlot(&running);
    }
    return std::nullopt;
}

bool command_is_acceptable(std::string_view command) {
    return !command.empty() && command.size() <= kMaxCommandBytes &&
           command.find('\0') == std::string_view::npos;
}

std::string exec_id_from_request_id(std::string_view request_id) {
    std::string id = "exec-";
    std::size_t kept = 0;
    for (const char c : request_id) {
        // Stops after 32 kept characters; for "req_1-A" the id is "exec-req1A".
        if (kept == 32) break;
        const bool letter_or_digit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit) continue;
        id.push_back(c);
        ++kept;
    }
    return id;
}

ErrorResult<AdmittedExec> admit_exec(const ExecRequest& request, const BoundRoot* root,
                                     std::atomic<std::size_t>& running_execs) {
    if (root == nullptr) return unexpected(make_error(ErrorCode::StaleContext, kUnknownRootHandle));
    if (std::holds_alternative<ShellNotConfigured>(root->shell)) {
        return unexpected(make_error(ErrorCode::ToolUnavailable, kShellNotConfigured));
    }
    if (const auto* unavailable = std::get_if<ShellUnavailable>(&root->shell)) {
        return unexpected(make_error(ErrorCode::ToolUnavailable, unavailable->reason));
    }
    // Only reached after the two refusals above; std::get throws if the shell holds any other
    // alternative.
    std::shared_ptr<const ValidatedShellPolicy> policy = std::get<ShellReady>(root->shell).policy;
    if (!root->sandbox_checked.load())
        return unexpected(make_error(ErrorCode::ToolUnavailable, kSandboxNotChecked));

    // The limit comes before the request's own values: with four running, a
    // bad time-out is still LIMIT_EXCEEDED.
    std::optional<ExecSlot> slot = take_exec_slot(running_execs);
    if (!slot) return unexpected(make_error(ErrorCode::LimitExceeded, kTooManyExecs));
    auto limits = exec_limits_from_timeout(request.timeout_ms);
    // Returning here destroys the optional slot, and its destructor gives the count back.
    if (!limits) return unexpected(make_error(ErrorCode::InvalidArguments, std::move(limits).error()));
    if (!command_is_acceptable(request.command)) {
        return unexpected(make_error(ErrorCode::InvalidArguments, kCommandMalformed));
    }
    return AdmittedExec{std::move(policy), std::move(*slot), std::move(limits).value()};
}

}  // namespace zenlow
