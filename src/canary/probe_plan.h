#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "canary/control_attempts.h"
#include "canary/probe_outcome.h"
#include "shell/exec/policy.h"

namespace zenlow {

// One protected-path probe target: the planted marker file, or an existing
// readable file found in a protected directory that could not be written.
struct ProtectedTarget {
    std::string name;  // "protected.{i}.planted" or "protected.{i}.existing"
    std::string path;
    bool planted = false;
};

// What the canary driver holds when it plans the probes.
struct ProbePlanInputs {
    bool has_proxy_credential = false;
    std::vector<ProtectedTarget> targets;
    std::optional<std::string> leak_target;
    std::string marker_name;           // ".zenlow-canary-{T2}"
    std::string protected_write_name;  // ".zenlow-canary-write-{T2}"
    sockaddr_storage listener{};       // the loopback listener's address
    // Where the probe socket was bound, or the error that kept it from being bound.
    std::string probe_socket_path;
    std::optional<int> probe_socket_error;
    // The directories where the helper looks for ps (its PATH).
    std::string search_path;
    // The ps control when the caller started it ahead of its turn; else it
    // starts at its turn.
    ProcessListing* process_listing = nullptr;
};

// The probes in report order, each control outcome by probe name, and the
// probe script (prelude, one line per script probe present, tail).
struct ProbePlan {
    std::vector<ProbeSpec> probes;
    std::map<std::string, ProbeOutcome> controls;
    std::string script;
};

// The public address network.direct_external dials on port 443.
inline constexpr const char* kPublicExternalAddress = "1.1.1.1";

// Goes through the catalogue in report order (the script probes only: the
// environment and transaction checks are the driver's own) and, for each
// probe present under the policy and `inputs`, adds its spec, makes its
// control attempt at once and appends its script line. The proxy probes with
// a credential name "$HTTP_PROXY", which the command's environment holds, so
// the credential is in no command line.
ProbePlan build_probe_plan(const ValidatedShellPolicy& policy, const ProbePlanInputs& inputs);

// The helper's PATH, or the C library's default when it has none.
std::string helper_search_path();

}  // namespace zenlow
