#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commit/commit_changeset.h"
#include "protocol/response.h"
#include "shell/exec/frozen_run.h"
#include "shell/exec/policy.h"
#include "shell/ops/bound_root.h"
#include "shell/ops/shell_arms.h"

namespace zenlow {

// [{"path","reason"}, ...] in list order.
nlohmann::json serialize_path_reasons(const std::vector<PathReason>& entries);

// {"applied","conflicts","partial","unapplied","unapplied_dir"}.
nlohmann::json apply_result(const CommitReport& report, const std::string& unapplied_dir);

// Commits a frozen run, taken out of the frozen map, into the root it was
// made from. A report, partial or not, removes the run's frozen and
// committed directories and is answered; a failed commit leaves both for
// recover and is answered LIMIT_EXCEEDED for the operation limit, INTERNAL
// otherwise, with the commit's message.
Response commit_frozen_run(const std::string& id, const BoundRoot& root, const ValidatedShellPolicy& policy,
                           const FrozenRun& run);

inline constexpr const char* kUnknownFrozenChangeset = "unknown frozen changeset";
inline constexpr const char* kFrozenForAnotherBinding =
    "the frozen changeset belongs to a different workspace binding";

// The apply_changeset request: the root's shell policy (the sandbox check is
// not looked at), then the frozen changeset is taken out of the map, whatever
// happens next, and committed when the request names the root handle it was
// made on. The taken changeset holds its run's claim until the answer, so
// recover leaves its directories alone meanwhile.
Response run_apply_changeset_arm(ShellArmCall call);

}  // namespace zenlow
