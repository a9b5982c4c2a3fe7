#pragma once

#include <string_view>
#include <vector>

#include "commit/operation.h"
#include "snapshot/diff.h"

namespace zenlow {

// The deletion of the entry that had `revision`.
Operation delete_operation_for(const std::string& path, const Revision& revision);

// The addition of an entry with `revision`. A directory whose mode lacks an
// owner bit is created with the owner's bits and gets its real mode at the
// end, from a FinalizeDirectoryMode appended to `finalizations`.
Operation add_operations_for(const std::string& path, const Revision& revision,
                             std::vector<Operation>& finalizations);

// More path components first; equal counts by path bytes ascending.
bool compare_deep_first(const Operation& a, const Operation& b);
// Fewer path components first; equal counts by path bytes ascending.
bool compare_shallow_first(const Operation& a, const Operation& b);

// The operations of a changeset in the order they are applied: deletions
// (deepest first), in-place changes (by path), additions (shallowest first),
// then the directory modes that could not be set while the additions ran
// (deepest first). Reads nothing; cannot fail.
CommitPlan build_commit_plan(const Changeset& changeset);

}  // namespace zenlow
