/*
 * Builds a run's frozen tree path by appending "tree" to its committed directory, touching nothing
 * on disk.
 */
#include "commit/paths.h"

#include "common/path_components.h"
#include "shell/exec/state_dirs.h"

namespace zenlow {

std::string committed_tree_path(std::string_view scratch_parent, std::string_view run_id) {
    return join_path(committed_dir(scratch_parent, run_id), "tree");
}

}  // namespace zenlow
