#pragma once

#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace zenlow {

// `name` beneath `dir` as a directory, never through a link; invalid when it
// is no directory or cannot be opened.
UniqueFd open_directory_no_follow(int dir, const std::string& name, int flags = 0);

// The names in an open directory, in the order the listing gives them ("."
// and ".." left out); a failure ends the list.
std::vector<std::string> list_entry_names(int dir);

}  // namespace zenlow
