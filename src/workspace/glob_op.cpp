#include "workspace/glob_op.h"

#include <algorithm>
#include <limits>

#include "common/system_error.h"
#include "workspace/pattern.h"
#include "workspace/walk.h"
#include "workspace/workspace_path.h"

namespace zenlow {

std::string_view path_below(std::string_view path, std::string_view search) {
    if (search.empty()) return path;
    return path.substr(std::min(path.size(), search.size() + 1));
}

MessageResult<GlobResult> glob_workspace(int root, const GlobRequest& request, const CancelFlag& cancel) {
    auto pattern = Pattern::compile(request.pattern, PatternSyntax::Glob);
    if (!pattern) return unexpected(join_error_context(std::move(pattern.error()), kInvalidGlobPattern));
    auto search = validate_workspace_path(request.path, true);
    if (!search) return unexpected(std::move(search.error()));
    auto paths = walk_workspace_files(root, *search, request.include_ignored, cancel);
    if (!paths) return unexpected(std::move(paths.error()));
    // Only the matches are sorted: the limits apply to them in path order.
    const auto unmatched = std::remove_if(paths->begin(), paths->end(), [&](const std::string& path) {
        return !pattern->matches(path_below(path, search->text()));
    });
    paths->erase(unmatched, paths->end());
    std::sort(paths->begin(), paths->end());

    GlobResult result;
    std::uint64_t cost = 0;
    for (std::string& path : *paths) {
        if (result.paths.size() >= request.limit) {
            result.truncated = true;
            break;
        }
        const std::uint64_t path_cost = path.size() + kGlobPathCost;
        cost = cost > std::numeric_limits<std::uint64_t>::max() - path_cost ? std::numeric_limits<std::uint64_t>::max()
                                                                           : cost + path_cost;
        if (cost > kGlobOutputLimit) {
            result.truncated = true;
            break;
        }
        result.paths.push_back(std::move(path));
    }
    return result;
}

}  // namespace zenlow
