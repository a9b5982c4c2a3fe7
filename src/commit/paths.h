#pragma once

#include <string>
#include <string_view>

namespace zenlow {

// S/committed/<run>/tree: where the copy strategy keeps the frozen copy of a
// run, and where recovery parks from. No effect on disk.
std::string committed_tree_path(std::string_view scratch_parent, std::string_view run_id);

}  // namespace zenlow
