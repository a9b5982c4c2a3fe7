/*
 * Splits paths into components and builds equality, containment, ordering and joining on them.
 * Repeated slashes and "." pieces therefore never affect a comparison.
 */
#include "common/path_components.h"

#include <algorithm>

namespace zenlow {

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> components;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view piece = path.substr(0, slash);
        // "/a//./b" gives {a, b}. A leading slash yields an empty piece that is dropped, so "/a"
        // and "a" have the same components.
        if (!piece.empty() && piece != ".") components.push_back(piece);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return components;
}

bool paths_equal(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool path_inside(std::string_view inner, std::string_view outer) {
    const auto inner_parts = path_components(inner);
    const auto outer_parts = path_components(outer);
    // "/" has no components, so every path lies inside it.
    return outer_parts.size() <= inner_parts.size() &&
           std::equal(outer_parts.begin(), outer_parts.end(), inner_parts.begin());
}

bool path_less(std::string_view a, std::string_view b) {
    const auto a_parts = path_components(a);
    const auto b_parts = path_components(b);
    // string_view compares as unsigned bytes, as required.
    return std::lexicographical_compare(a_parts.begin(), a_parts.end(), b_parts.begin(), b_parts.end());
}

std::string join_path(std::string_view base, std::string_view name) {
    std::string joined(base);
    // An empty base gives "/name", and so does "/".
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    joined.append(name);
    return joined;
}

}  // namespace zenlow
