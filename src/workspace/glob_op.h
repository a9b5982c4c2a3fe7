#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/response_error.h"
#include "protocol/request.h"

namespace zenlow {

inline constexpr std::uint64_t kGlobOutputLimit = 8388608;
inline constexpr std::uint64_t kGlobPathCost = 4;
// Entries the walk examines on the request's thread before it wakes the
// worker pool: a tree that ends within them is walked sooner alone.
inline constexpr std::size_t kGlobLoneWalkEntries = 256;

inline constexpr const char* kInvalidGlobPattern = "invalid glob pattern";

struct GlobResult {
    std::vector<std::string> paths;
    bool truncated = false;
};

// The text a file is matched by: its path relative to the search directory
// (the whole path when searching the root).
std::string_view path_below(std::string_view path, std::string_view search);

// The regular files below request.path whose path relative to it matches the
// pattern, in byte order. The pattern is compiled before the path is looked
// at; the limit and an 8 MiB budget (path bytes + 4 each) truncate, the
// walk's own limits fail.
MessageResult<GlobResult> glob_workspace(int root, const GlobRequest& request, const CancelFlag& cancel);

// The same with the walk on the calling thread and up to `helpers` pool
// threads, which join once the calling thread has examined `lone_entries`
// entries alone; with no helper, the one-thread walk. Every answer and
// failure is the one-thread walk's.
MessageResult<GlobResult> glob_workspace_on(int root, const GlobRequest& request, const CancelFlag& cancel,
                                            std::size_t helpers, std::size_t lone_entries);

}  // namespace zenlow
