#pragma once

#include <string>

#include "common/response_error.h"

namespace zenlow {

// Removes the directory tree at `path` with everything below it (a path that
// names a file or a link removes just that name). Trees written by sandboxed
// commands are untrusted: the removal works through directory descriptors,
// never follows a link (a planted link is unlinked, not descended into) and
// is iterative, so depth is limited by neither the stack nor the descriptor
// table. When the plain removal fails, every directory of the remaining tree
// is given mode 0700 through its own descriptor (overlay leaves a mode-000
// work directory) and the removal is tried again. The failure is the text of
// the last attempt's system error; "No such file or directory (os error 2)"
// for a missing path; kNulInFileName for a path holding a NUL byte, before
// anything is touched. Callers removing state directories ignore it.
MessageResult<void> force_remove_tree(const std::string& path);

// The same for the entry `name` beneath the directory `parent` (AT_FDCWD for
// the working directory), so that a caller holding a directory opened without
// following links removes exactly what lies beneath it.
MessageResult<void> force_remove_tree_at(int parent, const std::string& name);

}  // namespace zenlow
