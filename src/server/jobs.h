#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/cancel.h"
#include "protocol/request.h"
#include "protocol/response_channel.h"
#include "server/cancellation_registry.h"
#include "server/in_flight.h"
#include "server/root_registry.h"
#include "shell/ops/ack_registration.h"
#include "shell/ops/shell_runtime.h"
#include "shell/ops/shell_state.h"

namespace zenlow {

inline constexpr const char* kOperationStoppedByFault = "the operation stopped by an internal fault";

// What the main loop moves into a file job's thread.
struct FileOpJob {
    ResponseSender sender;
    std::string id;
    Request request;
    InFlightSlot slot;
    CancelFlag flag;
    std::shared_ptr<CancellationRegistry> cancellations;
    BoundRootRef root;  // null when the handle was not bound at dispatch
};

// What the main loop moves into a shell job's thread.
struct ShellOpJob {
    ResponseSender sender;
    std::string id;
    Request request;
    CancelFlag flag;
    std::shared_ptr<ShellState> shell_state;
    std::shared_ptr<const ShellRuntime> runtime;
    std::shared_ptr<CancellationRegistry> cancellations;
    BoundRootRef root;     // null when not bound, always for recover
    AckRegistration acks;  // an exec's acknowledgement channel; none for the others
};

// A file job's body: CANCELLED when the flag is set before or after the work
// (replacing even a success), STALE_CONTEXT without a root, else the work's
// answer. Then, in this order: removes its own cancellation entry, frees the
// in-flight slot, sends the answer (a failed send is dropped).
void run_file_op_job(FileOpJob job);

// A shell job's body: the work (which makes every flag and root check itself
// and sends its events through a sink over the channel first), then removes
// its cancellation entry and sends the answer.
void run_shell_op_job(ShellOpJob job);

// Runs `work` (which returns the request's Response). When it ends by an
// exception the answer is INTERNAL "the operation stopped by an internal
// fault: {}" and the stop is reported on standard error, so the application
// never waits for an answer that cannot come.
Response answer_or_internal(const std::string& id, const std::function<Response()>& work);

// Start the body on a detached thread. When no thread can be created the
// server stops with "failed to spawn thread: {}" (status 101).
void start_file_op_job(FileOpJob job);
void start_shell_op_job(ShellOpJob job);

}  // namespace zenlow
