/*
 * Finds the regular files below a search directory whose path relative to it matches a glob, then
 * sorts and caps them. glob_workspace_on compiles the pattern and validates the path before
 * anything is walked. matching_files then walks on the calling thread alone, or with pool helpers
 * that tag each listed file as matched or not while the walk goes on. Untagged files are matched
 * afterwards. The matches are sorted and taken in order until the request limit or the output
 * budget is passed, either of which sets truncated.
 */
#include "workspace/glob_op.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>

#include "common/pool_sort.h"
#include "common/system_error.h"
#include "common/worker_pool.h"
#include "workspace/parallel_walk.h"
#include "workspace/pattern.h"
#include "workspace/walk.h"
#include "workspace/workspace_path.h"

namespace zenlow {
namespace {

// The tags the pooled walk hands back: whether a file listed ahead matched.
constexpr std::size_t kUnmatched = 0;
constexpr std::size_t kMatched = 1;

// The walk's files that match, in walk order: matched ahead by the walk's
// threads where a tag says so, else here.
MessageResult<std::vector<std::string>> matching_files(int root, const WorkspacePath& search, const Pattern& pattern,
                                                       const GlobRequest& request, const CancelFlag& cancel,
                                                       std::size_t helpers, std::size_t lone_entries) {
    const auto matches = [&](const std::string& path) { return pattern.matches(path_below(path, search.text())); };
    std::vector<std::string> paths;
    std::vector<std::size_t> tags;
    // Helpers are capped at the pool's size; with none, tags stay empty and the loop below matches
    // every path itself.
    if (std::min(helpers, worker_pool_size()) == 0) {
        auto walked = walk_workspace_files(root, search, request.include_ignored, cancel);
        if (!walked) return unexpected(std::move(walked.error()));
        paths = std::move(*walked);
    } else {
        auto walked = walk_tagged_files_on(
            root, search, request.include_ignored, cancel, helpers, lone_entries,
            [&](const std::vector<ListedFileSlot>& files, const std::shared_ptr<const DirReader>&) {
                // Runs on the walk's threads and writes each file's tag through its slot, so
                // matching overlaps the walk.
                for (const ListedFileSlot& file : files) *file.tag = matches(*file.path) ? kMatched : kUnmatched;
            });
        if (!walked) return unexpected(std::move(walked.error()));
        paths = std::move(walked->paths);
        tags = std::move(walked->tags);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // A path may lack a tag (tags shorter than paths, or kNoListedTag); those are matched here
        // instead.
        const std::size_t tag = i < tags.size() ? tags[i] : kNoListedTag;
        if (tag == kNoListedTag ? !matches(paths[i]) : tag != kMatched) continue;
        // Compacts in place and keeps walk order: with a, b, c where only c matches, c moves to
        // index 0 and the resize leaves one path.
        if (kept != i) paths[kept] = std::move(paths[i]);
        ++kept;
    }
    paths.resize(kept);
    return paths;
}

}  // namespace

std::string_view path_below(std::string_view path, std::string_view search) {
    if (search.empty()) return path;
    // Skips the search text and its slash: path "src/a.c" below "src" drops 4 bytes and gives
    // "a.c"; the min turns a path no longer than that into an empty view.
    return path.substr(std::min(path.size(), search.size() + 1));
}

MessageResult<GlobResult> glob_workspace(int root, const GlobRequest& request, const CancelFlag& cancel) {
    return glob_workspace_on(root, request, cancel, kAllPoolHelpers, kGlobLoneWalkEntries);
}

MessageResult<GlobResult> glob_workspace_on(int root, const GlobRequest& request, const CancelFlag& cancel,
                                            std::size_t helpers, std::size_t lone_entries) {
    auto pattern = Pattern::compile(request.pattern, PatternSyntax::Glob);
    if (!pattern) return unexpected(join_error_context(std::move(pattern.error()), kInvalidGlobPattern));
    auto search = validate_workspace_path(request.path, true);
    if (!search) return unexpected(std::move(search.error()));
    auto paths = matching_files(root, *search, *pattern, request, cancel, helpers, lone_entries);
    if (!paths) return unexpected(std::move(paths.error()));
    // Only the matches are sorted: the limits apply to them in path order.
    sort_on_pool(paths->begin(), paths->end(), std::less<>(), std::min(helpers, worker_pool_size()));

    GlobResult result;
    std::uint64_t cost = 0;
    for (std::string& path : *paths) {
        // The limit is checked before a path is added, so with limit 0 any match at all sets
        // truncated and none is returned.
        if (result.paths.size() >= request.limit) {
            result.truncated = true;
            break;
        }
        // Each path costs its bytes plus kGlobPathCost: "a/b.txt" costs 7 + 4 = 11.
        const std::uint64_t path_cost = path.size() + kGlobPathCost;
        // Saturates at the maximum instead of wrapping, so the budget check below still fails.
        cost = cost > std::numeric_limits<std::uint64_t>::max() - path_cost ? std::numeric_limits<std::uint64_t>::max()
                                                                           : cost + path_cost;
        // The path that would overrun the budget is not added.
        if (cost > kGlobOutputLimit) {
            result.truncated = true;
            break;
        }
        result.paths.push_back(std::move(path));
    }
    return result;
}

}  // namespace zenlow
