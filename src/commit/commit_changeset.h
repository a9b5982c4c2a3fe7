#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commit/commit_context.h"
#include "commit/operation.h"
#include "common/response_error.h"
#include "snapshot/diff.h"

namespace zenlow {

inline constexpr const char* kTooManyOperations =
    "LIMIT_EXCEEDED: the changeset has more operations than may be applied";
inline constexpr const char* kCommitStoppedBefore = "the commit stopped after an earlier error";

struct PathReason {
    std::string path;
    std::string reason;
    bool operator==(const PathReason&) const = default;
};

// What a commit did, each list in plan order.
struct CommitReport {
    std::vector<std::string> applied;
    std::vector<PathReason> conflicts;
    // The changeset's own refusals first, then the operations that were not
    // applied, failed or not attempted.
    std::vector<PathReason> unapplied;
    bool partial = false;  // an operation failed and the commit stopped
    bool operator==(const CommitReport&) const = default;
};

// S/committed/<exec id>/journal.
std::string commit_journal_path(std::string_view scratch_parent, std::string_view exec_id);

// Commits the frozen changeset into the workspace under a new journal: the
// whole plan is durable before the workspace is touched, and each outcome
// before the next operation. What was not applied of the command's content
// is parked under unapplied/<exec id>. An operation's Error stops the commit
// and still gives a report (partial); an error message means the journal
// could not be created or written, and the commit is left for recovery. A
// message that begins "LIMIT_EXCEEDED: " is the plan's length refused before
// anything was made.
MessageResult<CommitReport> commit_changeset(const CommitContext& context, const Changeset& changeset);

// Parks the command's version of a file or link operation under
// unapplied/<exec id>, reached from the scratch parent's descriptor
// `scratch`; other operations are left. A success counts into `parked`, a
// failure is dropped.
void park_not_applied(const FrozenRun& run, int scratch, const Operation& operation, std::uint64_t& parked);

}  // namespace zenlow
