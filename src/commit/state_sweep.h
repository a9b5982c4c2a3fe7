#pragma once

#include <string>

#include "commit/recovery.h"

namespace zenlow {

// Clears the state directories of a canonical scratch parent after recovery:
// empties live/, frozen/ and canary/, and removes every committed/<name>
// whose journal is finished or absent. A journal that is present and not
// finished keeps its committed/<name>, and frozen/<name> with it (an overlay
// run's frozen tree is the only copy of its work). Names `claimed` by this
// process are left everywhere; unapplied/ is never touched. A state directory
// that is a link is skipped, nothing is followed through a link, and every
// failure is ignored.
void sweep_state_dirs(const std::string& scratch_parent, const StateNameClaimed& claimed = {});

}  // namespace zenlow
