#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/expected.h"
#include "common/unique_fd.h"

namespace zenlow {

// Everything beneath a scratch parent is reached from a descriptor of the
// scratch parent, one name at a time, so that a state directory replaced by
// a link (or anything else) stops the step that meets it instead of leading
// it outside.

// `name` beneath `dir` as a directory, never through a link; invalid when it
// is no directory or cannot be opened.
UniqueFd open_directory_no_follow(int dir, const std::string& name, int flags = 0);

// The scratch parent itself, opened for reading (its path is canonical).
// Failure: the error number.
Expected<UniqueFd, int> open_scratch_parent(const std::string& scratch_parent);

struct MadeDirectory {
    UniqueFd fd;           // readable, so that it can be synced
    bool created = false;  // made by this call; its parent then needs a sync
};

// Makes the directory `name` beneath `dir` when it is missing (`mode`, the
// umask applies) and opens it without following a link. A link, or anything
// but a directory, at `name` fails the open (ELOOP or ENOTDIR) and nothing
// is made through it. Failure: the error number.
Expected<MadeDirectory, int> make_directory_beneath(int dir, const std::string& name, mode_t mode);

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
