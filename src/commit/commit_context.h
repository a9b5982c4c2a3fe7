#pragma once

#include <string>

#include "shell/exec/frozen_run.h"
#include "snapshot/changeset_limits.h"

namespace zenlow {

// What the commit of one frozen changeset works with; everything borrowed for
// the call.
struct CommitContext {
    int root_fd = -1;            // the bound workspace root's opened directory
    std::string root_path;       // its canonical path, for the journal
    const FrozenRun& run;        // the exec id and the frozen tree's handle
    std::string scratch_parent;  // where committed/ and unapplied/ live
    ChangesetLimits limits;      // operations per commit, bytes per applied file
};

}  // namespace zenlow
