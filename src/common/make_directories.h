#pragma once

#include <sys/types.h>

#include <string>

#include "common/expected.h"
#include "common/unique_fd.h"

namespace zenlow {

// mkdir with missing parents (the umask applies); an existing directory at
// any level is accepted. Failure: the error number.
Expected<void, int> make_directory_with_parents(const std::string& path, mode_t mode);

// `name` beneath `dir` as a directory, never through a link; invalid when it
// is no directory or cannot be opened.
UniqueFd open_directory_no_follow(int dir, const std::string& name, int flags = 0);

struct MadeDirectory {
    UniqueFd fd;           // readable, so that it can be synced
    bool created = false;  // made by this call; its parent then needs a sync
};

// Makes the directory `name` beneath `dir` when it is missing (`mode`, the
// umask applies) and opens it without following a link. A link, or anything
// but a directory, at `name` fails the open (ELOOP or ENOTDIR) and nothing
// is made through it. Failure: the error number.
Expected<MadeDirectory, int> make_directory_beneath(int dir, const std::string& name, mode_t mode);

}  // namespace zenlow
