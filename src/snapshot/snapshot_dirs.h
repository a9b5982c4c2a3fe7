#pragma once

#include <string>
#include <string_view>

#include "common/path_components.h"

namespace zenlow {

// Where each run keeps its directories under a state directory S (the
// scratch parent). The run id is always appended as one path component. Each
// function only names the path; nothing is made on disk.
inline std::string run_dir(std::string_view state_dir, std::string_view area, std::string_view run_id) {
    return join_path(join_path(state_dir, area), run_id);
}

// S/live/<run>/snapshot: the run's private copy.
inline std::string live_snapshot_dir(std::string_view state_dir, std::string_view run_id) {
    return join_path(run_dir(state_dir, "live", run_id), "snapshot");
}
// S/live/<run>/scratch
inline std::string live_scratch_dir(std::string_view state_dir, std::string_view run_id) {
    return join_path(run_dir(state_dir, "live", run_id), "scratch");
}
// S/frozen/<run>
inline std::string frozen_dir(std::string_view state_dir, std::string_view run_id) {
    return run_dir(state_dir, "frozen", run_id);
}
// S/committed/<run>
inline std::string committed_dir(std::string_view state_dir, std::string_view run_id) {
    return run_dir(state_dir, "committed", run_id);
}
// S/committed/<run>/tree: where the copy strategy keeps the frozen copy of a
// run, and where recovery parks from.
inline std::string committed_tree_path(std::string_view state_dir, std::string_view run_id) {
    return join_path(committed_dir(state_dir, run_id), "tree");
}
// S/unapplied/<run>
inline std::string unapplied_exec_dir(std::string_view state_dir, std::string_view run_id) {
    return run_dir(state_dir, "unapplied", run_id);
}

}  // namespace zenlow
