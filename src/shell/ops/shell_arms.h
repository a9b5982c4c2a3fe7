#pragma once

#include <functional>
#include <string>

#include "common/cancel.h"
#include "protocol/event_sink.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "shell/ops/bound_root.h"

namespace zenlow {

struct ShellState;
struct ShellRuntime;

// The worker's inputs, handed on to one arm for the length of the call.
struct ShellArmCall {
    const std::string& id;
    const Request& request;
    const BoundRootRef& root;  // null when the handle was not bound, always for recover
    const CancelFlag& flag;
    ShellState& state;
    const ShellRuntime& runtime;
    EventSinkRef sink;  // the arm's share, given up when the call ends
};

// An arm of the worker that lives in a layer above the shell (the commit's,
// the self-test's), so the server hands it down at start-up. It makes every
// check of its request itself and returns the complete response.
using ShellArm = std::function<Response(ShellArmCall call)>;

// The arms built above the shell; one left empty answers TOOL_UNAVAILABLE.
struct ShellArms {
    ShellArm apply_changeset;
    ShellArm canary;
    ShellArm recover;
};

}  // namespace zenlow
