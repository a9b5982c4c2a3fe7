#pragma once

#include <string>
#include <string_view>

#include "common/path_components.h"

namespace zenlow {

// <state directory>/live/<run>/snapshot: where a run's private copy lives.
// The run id is always one path component. Makes nothing on disk.
inline std::string live_snapshot_dir(std::string_view state_dir, std::string_view run_id) {
    return join_path(join_path(join_path(state_dir, "live"), run_id), "snapshot");
}

}  // namespace zenlow
