/*
 * Handles a recover request. It checks that the scratch parent is absolute, resolves it and makes
 * sure its state directories exist. It then recovers the interrupted commits whose names no one
 * claims, and sweeps the state directories with the same claim test. It answers with a JSON list
 * of what was recovered. The sweep runs only after recovery succeeds.
 */
#include "commit/recover_arm.h"

#include "commit/state_sweep.h"
#include "common/canonical_path.h"
#include "common/system_error.h"
#include "shell/exec/state_claims.h"
#include "shell/exec/state_dirs.h"

namespace zenlow {

// One object per recovered commit, with keys in alphabetical order; with nothing recovered the
// result is {"recovered": []}.
nlohmann::json recover_result(const std::vector<RecoveredCommit>& recovered) {
    nlohmann::json list = nlohmann::json::array();
    for (const RecoveredCommit& commit : recovered) {
        list.push_back({{"applied", commit.applied},
                        {"exec_id", commit.exec_id},
                        {"parked", commit.parked},
                        {"unapplied_dir", commit.unapplied_dir},
                        {"workspace_root", commit.workspace_root}});
    }
    return {{"recovered", std::move(list)}};
}

Response run_recover_arm(ShellArmCall call) {
    call.sink.reset();
    const std::string& requested = std::get<RecoverRequest>(call.request).scratch_parent;
    // An empty or relative path is rejected before any resolution is tried.
    if (requested.empty() || requested.front() != '/')
        return Response::failure(call.id, ErrorCode::InvalidArguments, kScratchParentNotAbsolute);
    auto scratch_parent = canonical_path(requested);
    if (!scratch_parent)
        return Response::failure(call.id, ErrorCode::InvalidPath,
                                 "could not resolve the scratch parent: " + scratch_parent.error());
    if (auto made = create_state_dirs(*scratch_parent); !made)
        return Response::failure(call.id, ErrorCode::Internal,
                                 "could not prepare the scratch parent: " + io_error_text(made.error()));
    // A claimed name is a run, a held changeset or a commit of this process:
    // its directories are in use.
    const StateNameClaimed claimed = [&](std::string_view name) {
        return state_name_claimed(*scratch_parent, name);
    };
    // Recovery stops early when the call's cancel flag is set.
    auto recovered = recover_interrupted_commits(*scratch_parent, claimed, cancel_flag_is_set(call.flag));
    // On a recovery failure its error is returned as is and the sweep does not run.
    if (!recovered) return Response::failure(call.id, std::move(recovered).error());
    sweep_state_dirs(*scratch_parent, claimed);
    return Response::success(call.id, recover_result(*recovered));
}

}  // namespace zenlow
