#pragma once

#include <cstdint>
#include <string>

#include "common/expected.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "server/cancellation_registry.h"
#include "server/root_registry.h"
#include "shell/ops/shell_state.h"

namespace zenlow {

// The operations the main thread answers itself, before it reads the next
// frame. Each returns the request's response, or the message of a fatal stop
// (a poisoned registry lock: the server ends with status 101).
using InlineAnswer = Expected<Response, std::string>;

InlineAnswer answer_handshake(const HandshakeRequest& request);
// Binds a workspace under the next handle "root-{}"; a refusal consumes no
// handle number.
InlineAnswer answer_bind_root(const BindRootRequest& request, RootRegistry& roots, std::uint64_t& root_handle_counter);
InlineAnswer answer_release_root(const ReleaseRootRequest& request, RootRegistry& roots);
InlineAnswer answer_cancel(const CancelRequest& request, CancellationRegistry& cancellations);
// proceed_to_freeze (Proceed) and discard (Discard).
InlineAnswer answer_acknowledgement(const std::string& id, const std::string& request_id, AckDecision decision,
                                    ShellState& shell_state);
InlineAnswer answer_drop_frozen(const DropFrozenRequest& request, RootRegistry& roots, ShellState& shell_state);

}  // namespace zenlow
