/*
 * Answers an apply_changeset request. run_apply_changeset_arm checks the root's shell policy,
 * takes the frozen changeset out of the shared frozen map under its lock, refuses it when its root
 * handle differs from the request's, and hands its run to commit_frozen_run. That function commits
 * with default limits. A failed commit maps to LimitExceeded or Internal. A report schedules
 * removal of the run's frozen and committed state directories, then is answered as the JSON built
 * by apply_result.
 */
#include "commit/apply_arm.h"

#include <string_view>

#include "shell/exec/state_dir_removal.h"
#include "shell/ops/ready_policy.h"
#include "shell/ops/shell_state.h"
#include "snapshot/snapshot_dirs.h"

namespace zenlow {

nlohmann::json serialize_path_reasons(const std::vector<PathReason>& entries) {
    nlohmann::json list = nlohmann::json::array();
    // Each entry becomes an object with its path and reason; an empty vector yields an empty JSON
    // array.
    for (const PathReason& entry : entries) list.push_back({{"path", entry.path}, {"reason", entry.reason}});
    return list;
}

nlohmann::json apply_result(const CommitReport& report, const std::string& unapplied_dir) {
    return {{"applied", report.applied},
            {"conflicts", serialize_path_reasons(report.conflicts)},
            {"partial", report.partial},
            {"unapplied", serialize_path_reasons(report.unapplied)},
            {"unapplied_dir", unapplied_dir}};
}

Response commit_frozen_run(const std::string& id, const BoundRoot& root, const ValidatedShellPolicy& policy,
                           const FrozenRun& run) {
    const std::string& scratch_parent = policy.scratch_parent;
    const std::string& exec_id = run.snapshot.run_id;
    // Every commit gets the same limits, whatever its exec asked for.
    auto report = commit_changeset(
        CommitContext{root.root_dir.get(), root.root, run, scratch_parent, ChangesetLimits{}}, run.changeset);
    if (!report) {
        // Only the first 14 characters, the length of LIMIT_EXCEEDED, are compared; a shorter
        // message simply compares unequal because substr clamps to the string's length.
        const bool over_limit = std::string_view(report.error()).substr(0, 14) == "LIMIT_EXCEEDED";
        return Response::failure(id, over_limit ? ErrorCode::LimitExceeded : ErrorCode::Internal,
                                 std::move(report).error());
    }
    // Removed after the answer; the journal's name is free at once.
    remove_state_dir_after(scratch_parent, "frozen", exec_id);
    remove_state_dir_after(scratch_parent, "committed", exec_id);
    return Response::success(id, apply_result(*report, unapplied_exec_dir(scratch_parent, exec_id)));
}

namespace {

std::shared_ptr<FrozenChangeset> take_frozen_changeset(ShellState& state, const std::string& handle) {
    auto guard = lock_frozen(state);
    const auto entry = state.frozen.find(handle);
    if (entry == state.frozen.end()) return nullptr;
    // The entry is moved out and erased while the lock is held, so two requests for one handle
    // cannot both receive it; the second gets nullptr.
    std::shared_ptr<FrozenChangeset> taken = std::move(entry->second);
    state.frozen.erase(entry);
    return taken;
}

}  // namespace

Response run_apply_changeset_arm(ShellArmCall call) {
    call.sink.reset();
    const auto& request = std::get<ApplyChangesetRequest>(call.request);
    auto policy = ready_shell_policy(call.root.get());
    if (!policy) return Response::failure(call.id, std::move(policy).error());
    const std::shared_ptr<FrozenChangeset> changeset =
        take_frozen_changeset(call.state, request.frozen_handle);
    if (!changeset) return Response::failure(call.id, ErrorCode::NotFound, kUnknownFrozenChangeset);
    // Consumed either way; its directories wait for recover.
    if (changeset->root_handle != request.root_handle)
        return Response::failure(call.id, ErrorCode::StaleContext, kFrozenForAnotherBinding);
    return commit_frozen_run(call.id, *call.root, **policy, changeset->run);
}

}  // namespace zenlow
