/*
 * Creates the state layout under a scratch parent, and a run's own directories under live/, each
 * with mode 0700.
 */
#include "shell/exec/state_dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/path_components.h"
#include "common/system_error.h"
#include "shell/exec/run_layout.h"

namespace zenlow {
namespace {

MessageResult<void> make_run_directory(const std::string& path) {
    // EEXIST is accepted whatever the entry is, so a repeated call on the same path succeeds.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return unexpected("could not create " + path + ": " + last_error_text());
    }
    return {};
}

}  // namespace

Expected<void, int> create_state_dirs(std::string_view scratch_parent) {
    for (const char* name : kStateDirectoryNames) {
        const std::string path = join_path(scratch_parent, name);
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(errno);
    }
    return {};
}

MessageResult<void> create_snapshot_dir(const RunLayout& layout, std::string_view scratch_parent) {
    struct stat st;
    if (::stat(layout.snapshot_dir.c_str(), &st) == 0) return unexpected(std::string(kSnapshotDirExists));
    // The run directory comes first because the scratch directory lies beneath it and mkdir makes
    // only one level.
    if (auto made = make_run_directory(run_dir(scratch_parent, "live", layout.exec_id)); !made) return made;
    return make_run_directory(layout.scratch_dir);
}

}  // namespace zenlow
