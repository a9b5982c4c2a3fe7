#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/response_error.h"
#include "protocol/request.h"
#include "shell/exec/exec_limits.h"
#include "shell/exec/policy.h"
#include "shell/ops/bound_root.h"

namespace zenlow {

inline constexpr const char* kShellNotConfigured = "shell commands are not configured for this workspace";
inline constexpr const char* kSandboxNotChecked =
    "shell commands are unavailable until the sandbox check passes on this computer";
inline constexpr std::size_t kMaxRunningExecs = 4;
inline constexpr const char* kTooManyExecs = "at most 4 shell commands may run at once";
inline constexpr const char* kCommandMalformed = "the command must be 1-65536 bytes without NUL characters";
inline constexpr std::size_t kMaxCommandBytes = 65536;

// One of the running-command slots, given back when dropped.
class ExecSlot {
public:
    ExecSlot(ExecSlot&& other) noexcept : running_(std::exchange(other.running_, nullptr)) {}
    ExecSlot& operator=(ExecSlot&&) = delete;
    ExecSlot(const ExecSlot&) = delete;
    ExecSlot& operator=(const ExecSlot&) = delete;
    ~ExecSlot() {
        if (running_ != nullptr) running_->fetch_sub(1);
    }

private:
    friend std::optional<ExecSlot> take_exec_slot(std::atomic<std::size_t>& running);
    explicit ExecSlot(std::atomic<std::size_t>* running) : running_(running) {}
    std::atomic<std::size_t>* running_;
};

// A slot while fewer than four commands run; the count is raised by
// compare-and-swap, so the limit holds without a lock.
std::optional<ExecSlot> take_exec_slot(std::atomic<std::size_t>& running);

// 1 to 65536 bytes, none of them NUL.
bool command_is_acceptable(std::string_view command);

// "exec-" and the first 32 ASCII letters and digits of the request id; other
// characters are skipped, not replaced.
std::string exec_id_from_request_id(std::string_view request_id);

// What an admitted exec request holds on to while it runs.
struct AdmittedExec {
    std::shared_ptr<const ValidatedShellPolicy> policy;
    ExecSlot slot;
    ExecLimits limits;
};

// The exec request's admission, first refusal wins: a bound root, a shell
// policy that is configured and valid, a passed sandbox check, a free slot,
// then the time-out and the command. A refusal holds no slot.
ErrorResult<AdmittedExec> admit_exec(const ExecRequest& request, const BoundRoot* root,
                                     std::atomic<std::size_t>& running_execs);

}  // namespace zenlow
