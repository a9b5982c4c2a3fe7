#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/expected.h"
#include "common/make_directories.h"
#include "common/unique_fd.h"

namespace zenlow {

// Everything beneath a scratch parent is reached from a descriptor of the
// scratch parent, one name at a time, so that a state directory replaced by
// a link (or anything else) stops the step that meets it instead of leading
// it outside.

// The scratch parent itself, opened for reading (its path is canonical).
// Failure: the error number.
Expected<UniqueFd, int> open_scratch_parent(const std::string& scratch_parent);

// <scratch parent>/unapplied/<exec id>, each level made when missing (mode
// 0777 before the umask), reached from the scratch parent's descriptor.
Expected<UniqueFd, int> open_unapplied_dir(int scratch, const std::string& exec_id);

// Removes <scratch parent>/<area>/<name> with everything below it, reached
// without following a link; a missing or linked area removes nothing, and
// every failure is ignored.
void remove_state_entry(const std::string& scratch_parent, const std::string& area, const std::string& name);

// The names in an open directory, in the order the listing gives them ("."
// and ".." left out); a failure ends the list.
std::vector<std::string> list_entry_names(int dir);

}  // namespace zenlow
