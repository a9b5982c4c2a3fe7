#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zenlow {

inline constexpr const char* kSameDestination = "destination is the same as the source";
inline constexpr const char* kMoveInsideItself = "cannot move an entry inside itself";

// The refusals of rename that depend only on the two validated paths: the same
// path, or a destination beneath the source ("a" to "a/b", but not "a" to "ab").
std::optional<std::string> rename_path_refusal(std::string_view from, std::string_view to);

}  // namespace zenlow
