#include "shell/ops/exec_admission.h"

namespace zenlow {

std::optional<ExecSlot> take_exec_slot(std::atomic<std::size_t>& running) {
    std::size_t count = running.load();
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
    auto policy = ready_shell_policy(root);
    if (!policy) return unexpected(std::move(policy).error());
    if (!root->sandbox_checked.load())
        return unexpected(make_error(ErrorCode::ToolUnavailable, kSandboxNotChecked));

    // The limit comes before the request's own values: with four running, a
    // bad time-out is still LIMIT_EXCEEDED.
    std::optional<ExecSlot> slot = take_exec_slot(running_execs);
    if (!slot) return unexpected(make_error(ErrorCode::LimitExceeded, kTooManyExecs));
    auto limits = exec_limits_from_timeout(request.timeout_ms);
    if (!limits) return unexpected(make_error(ErrorCode::InvalidArguments, std::move(limits).error()));
    if (!command_is_acceptable(request.command)) {
        return unexpected(make_error(ErrorCode::InvalidArguments, kCommandMalformed));
    }
    return AdmittedExec{std::move(policy).value(), std::move(*slot), std::move(limits).value()};
}

}  // namespace zenlow
