#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/cancel.h"
#include "common/response_error.h"
#include "shell/egress/egress_broker.h"
#include "shell/exec/exec_event.h"
#include "shell/exec/exec_limits.h"
#include "shell/exec/exec_outcome.h"
#include "shell/exec/policy.h"
#include "shell/ops/ack_channel.h"
#include "shell/sandbox/sandbox_backend.h"
#include "snapshot/snapshot_backend.h"

namespace zenlow {

inline constexpr const char* kStateDirsExist = "the exec's frozen or committed directory already exists";

// What one request asks to run.
struct ExecSpec {
    std::string exec_id;  // also the name of the run's state directories
    std::string command;  // run as the policy's shell with "-c"
    std::optional<std::string> proxy_credential;
    CancelFlag cancel_flag;
};

// The run's collaborators.
struct ExecContext {
    SandboxBackend& sandbox;
    const SnapshotBackend& snapshot;
    EgressBroker& broker;
    ExecEventSink events;  // shared with the pump threads
    AckReceiver acks;      // read once, after the command ended by itself
    std::chrono::milliseconds ack_wait;
};

// Runs one shell command from layout to outcome on the caller's thread (and
// two pump threads): snapshot, start in the sandbox, output events, time-out
// and cancellation, the exit event, then the disposition, freezing the run
// when the application says proceed. Fails, with nothing sent and nothing
// of the run left on disk, when it cannot get the command going or cannot
// freeze it. An exec id already in use by a run of this process, or whose
// frozen or committed directory exists, is refused before anything is made.
ErrorResult<ExecOutcome> run_exec(const ValidatedShellPolicy& policy, int root_dir, const ExecSpec& spec,
                                  const ExecLimits& limits, const ExecContext& context);

}  // namespace zenlow
