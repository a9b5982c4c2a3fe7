#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zenlow {

// Component-wise handling of host paths (policy paths, protected paths, state
// directories). Components are the pieces between "/" with empty and "."
// pieces dropped; ".." is kept as a component, so paths that are not
// canonical compare as written. A string prefix is never used: "/ws2" does
// not lie inside "/ws".
std::vector<std::string_view> path_components(std::string_view path);

bool paths_equal(std::string_view a, std::string_view b);

// `inner` lies inside `outer` when its components begin with all of
// `outer`'s; equal paths lie inside each other.
bool path_inside(std::string_view inner, std::string_view outer);

// Path order: component by component, each compared bytewise, so "/a/b"
// sorts before "/a-b".
bool path_less(std::string_view a, std::string_view b);

// `base` + "/" + `name`, without doubling a trailing "/" of `base`.
std::string join_path(std::string_view base, std::string_view name);

}  // namespace zenlow
