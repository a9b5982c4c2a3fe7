#pragma once

#include <string>
#include <string_view>

#include "sys/pending_removals.h"

namespace zenlow {

// The name a state directory takes while it is removed after the answer:
// "<name>.removing-<pid>-<n>". No run uses a name with a full stop, recovery
// passes it by, and the recover sweep removes whatever is left of it once the
// name is no longer claimed.
std::string retired_state_name(std::string_view name, unsigned long long number);

// Removes the state directory <scratch parent>/<area>/<name> (a run's live,
// frozen or committed directory, a canary's fixture) without waiting for
// it: it is renamed in place to a retired name, claimed under the scratch
// parent until its removal on the worker pool has ended, so that a recover
// meanwhile leaves it alone, while the original name is free at once.
// `removals` bound how many may wait (at the bound, the call first waits
// until one of them ends). The area is reached from the scratch
// parent without following a link: a missing or linked area, or a missing
// entry, is nothing to remove; when the rename fails otherwise, the tree is
// removed here and now. Every failure is ignored, as for every removal of a
// state directory.
void remove_state_dir_after(const std::string& scratch_parent, std::string_view area, std::string_view name,
                            PendingRemovals& removals = pending_removals());

}  // namespace zenlow
