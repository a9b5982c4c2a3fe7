#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zenlow {

// One interrupted commit that recovery completed.
struct RecoveredCommit {
    std::string exec_id;
    std::string workspace_root;  // the Plan's; empty when the journal held none
    std::string unapplied_dir;   // <scratch parent>/unapplied/<exec id>
    std::uint64_t applied = 0;   // operations the journal records as applied
    std::uint64_t parked = 0;    // entries copied or moved into unapplied_dir
    bool operator==(const RecoveredCommit&) const = default;
};

// Whether a state name is claimed by a run, a held changeset or a commit of
// this process; recovery leaves such names alone.
using StateNameClaimed = std::function<bool(std::string_view name)>;

// Completes every unfinished journal under <scratch parent>/committed: the
// operations it does not record as applied are marked parked and the
// command's versions of their content saved under unapplied/<exec id> (from
// committed/<id>/tree, else the overlay's frozen/<id>/snapshot/upper); a
// journal without a Plan has its whole frozen tree moved there instead. Never
// touches a workspace and never fails: what it cannot finish it skips, to be
// taken up by the next recovery. Nothing is followed through a link.
std::vector<RecoveredCommit> recover_interrupted_commits(const std::string& scratch_parent,
                                                         const StateNameClaimed& claimed = {});

// 1 to 64 ASCII letters, digits and "-".
bool is_recoverable_name(std::string_view name);

}  // namespace zenlow
