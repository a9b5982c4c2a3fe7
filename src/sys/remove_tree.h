#pragma once

#include <cstddef>
#include <string>

#include "common/response_error.h"

namespace zenlow {

// How many directory descriptors one removal keeps open at most; deeper levels
// are closed and found again through ".." (checked by device and inode).
inline constexpr std::size_t kRemovalOpenDirectoryBudget = 64;

// Removes everything beneath the opened directory, which itself stays (Linux
// has no rmdir by descriptor: the caller removes it by name). Works only
// through descriptors, never follows a link (links are removed as links) and
// uses no recursion, so neither the stack nor the descriptor table limits the
// depth. A failure part-way leaves what was not yet removed. Failure messages:
// "could not remove directory: {}", or "revision conflict: the directory
// changed before delete" when a directory was moved away during the removal.
MessageResult<void> remove_directory_contents(int directory_fd,
                                              std::size_t open_directory_budget = kRemovalOpenDirectoryBudget);

}  // namespace zenlow
