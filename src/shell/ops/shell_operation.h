#pragma once

#include <memory>
#include <string>

#include "common/cancel.h"
#include "protocol/event_sink.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "shell/ops/ack_registration.h"
#include "shell/ops/bound_root.h"
#include "shell/ops/shell_runtime.h"
#include "shell/ops/shell_state.h"

namespace zenlow {

inline constexpr const char* kUnknownRootHandle = "unknown root handle";
inline constexpr const char* kInvalidShellOperation = "invalid shell operation";

// The shell-operation worker for exec, apply_changeset, canary and recover:
// runs the operation, sends its events through `sink` (and lets go of its
// share before returning) and returns the complete response. exec runs here
// and reads its decision from `acks`, the channel registered when it was
// handed to its job, which it lets go before returning (the other operations
// get none); the other three go to the runtime's arms, and one without an
// arm is answered STALE_CONTEXT "unknown root handle" when it needs a root
// and has none, else TOOL_UNAVAILABLE. Any other operation is answered
// INTERNAL "invalid shell operation".
Response run_shell_operation(const std::string& id, Request request, BoundRootRef root, CancelFlag flag,
                             std::shared_ptr<ShellState> state, std::shared_ptr<const ShellRuntime> runtime,
                             EventSinkRef sink, AckRegistration acks);

}  // namespace zenlow
