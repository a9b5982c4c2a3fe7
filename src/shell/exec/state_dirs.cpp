#include "shell/exec/state_dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/path_components.h"
#include "common/system_error.h"
#include "shell/exec/run_layout.h"
#include "sys/force_remove_tree.h"

namespace zenlow {
namespace {

std::string exec_dir(std::string_view scratch_parent, const char* area, std::string_view exec_id) {
    return join_path(join_path(scratch_parent, area), exec_id);
}

MessageResult<void> make_run_directory(const std::string& path) {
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

std::string live_scratch_dir(std::string_view scratch_parent, std::string_view exec_id) {
    return join_path(exec_dir(scratch_parent, "live", exec_id), "scratch");
}

std::string frozen_dir(std::string_view scratch_parent, std::string_view exec_id) {
    return exec_dir(scratch_parent, "frozen", exec_id);
}

std::string committed_dir(std::string_view scratch_parent, std::string_view exec_id) {
    return exec_dir(scratch_parent, "committed", exec_id);
}

std::string unapplied_exec_dir(std::string_view scratch_parent, std::string_view exec_id) {
    return exec_dir(scratch_parent, "unapplied", exec_id);
}

MessageResult<void> create_snapshot_dir(const RunLayout& layout, std::string_view scratch_parent) {
    struct stat st;
    if (::stat(layout.snapshot_dir.c_str(), &st) == 0) return unexpected(std::string(kSnapshotDirExists));
    if (auto made = make_run_directory(exec_dir(scratch_parent, "live", layout.exec_id)); !made) return made;
    return make_run_directory(layout.scratch_dir);
}

void remove_frozen_dir(std::string_view scratch_parent, std::string_view exec_id) {
    (void)force_remove_tree(frozen_dir(scratch_parent, exec_id));
}

}  // namespace zenlow
