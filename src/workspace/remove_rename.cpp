#include "workspace/remove_rename.h"

namespace zenlow {

std::optional<std::string> rename_path_refusal(std::string_view from, std::string_view to) {
    // Validated paths have no empty, "." or ".." segments, so comparing the
    // texts compares them component by component.
    if (from == to) return std::string(kSameDestination);
    if (to.size() > from.size() && to.substr(0, from.size()) == from && to[from.size()] == '/')
        return std::string(kMoveInsideItself);
    return std::nullopt;
}

}  // namespace zenlow
