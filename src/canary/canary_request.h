#pragma once

#include <string>

#include "common/cancel.h"
#include "protocol/request.h"
#include "protocol/response.h"
#include "shell/ops/bound_root.h"
#include "shell/ops/shell_runtime.h"

namespace zenlow {

// The canary arm of the shell-operation worker: the root's shell setup is
// checked, the self-test runs on the request's thread (no running-command
// slot, nothing registered for acknowledgement), and a report sets the
// root's sandbox check to its verdict before the answer is built, so an exec
// sent after the answer sees it. An error leaves the check as it was.
Response run_canary_request(const std::string& id, const CanaryRequest& request, const BoundRootRef& root,
                            const CancelFlag& flag, const ShellRuntime& runtime);

}  // namespace zenlow
