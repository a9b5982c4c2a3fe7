#pragma once

#include <string>

#include "shell/exec/state_claims.h"
#include "snapshot/diff.h"
#include "snapshot/manifest.h"
#include "snapshot/snapshot_backend.h"

namespace zenlow {

// The frozen record of one run: what the commit and the self-test read. Owned
// by the run's disposition, later by the frozen-changeset map; move-only, as
// its snapshot holds the frozen tree's handle.
struct FrozenRun {
    FrozenSnapshot snapshot;  // freeze's result, with its unsupported entries
    std::string exec_id;
    Changeset changeset;      // collect_changes's result
    Manifest base;            // the base manifest that prepare recorded
    // The run's hold on its exec id under its scratch parent, given up with
    // the record: while it is held, no other run takes the name and
    // recovery and the sweep leave its directories alone.
    StateNameClaim claim;
};

}  // namespace zenlow
