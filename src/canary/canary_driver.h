#pragma once

#include <optional>
#include <string>

#include "canary/canary_report.h"
#include "common/cancel.h"
#include "common/response_error.h"
#include "shell/egress/egress_broker.h"
#include "shell/exec/policy.h"
#include "shell/sandbox/sandbox_backend.h"
#include "snapshot/snapshot_backend.h"

namespace zenlow {

// What the canary arm hands to the self-test, borrowed for the call.
struct CanaryContext {
    std::optional<std::string> proxy_credential;
    SandboxBackend& sandbox;
    const SnapshotBackend& snapshot;  // handed on to the probe run
    EgressBroker& broker;             // likewise
    CancelFlag cancel_flag;           // likewise
};

// The sandbox self-test on the policy's workspace: a throw-away fixture under
// <scratch parent>/canary, markers in the protected directories, a loopback
// listener and a Unix socket, each probe's control attempt made outside the
// sandbox, two environment checks, then the probe script as an ordinary exec
// of the fixture, acknowledged by the canary itself; everything it made is
// removed before it returns. The report, or INTERNAL and INVALID_ARGUMENTS
// errors of its own and those of the runs unchanged.
ErrorResult<CanaryReport> run_canary(const ValidatedShellPolicy& policy, const CanaryContext& context);

}  // namespace zenlow
