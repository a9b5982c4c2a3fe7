#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/response_error.h"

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
// touches a workspace: what it cannot read or finish (a journal that is no
// regular file, a destination it cannot reach) it skips, to be taken up by
// the next recovery. Everything is reached from the scratch parent's
// descriptor and nothing is followed through a link. `cancelled` is asked
// before each journal; once it answers true the call fails with CANCELLED
// "operation cancelled", and the journals not reached stay as they are.
ErrorResult<std::vector<RecoveredCommit>> recover_interrupted_commits(const std::string& scratch_parent,
                                                                      const StateNameClaimed& claimed = {},
                                                                      const CancelPredicate& cancelled = {});

// 1 to 64 ASCII letters, digits and "-".
bool is_recoverable_name(std::string_view name);

}  // namespace zenlow
