#include "snapshot/copy_backend.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "common/make_directories.h"
#include "common/path_components.h"
#include "common/system_error.h"
#include "snapshot/snapshot_dirs.h"
#include "snapshot/tree_walk.h"
#include "sys/force_remove_tree.h"

namespace zenlow {
namespace {

ResponseError internal(std::string_view context, int error_number) {
    return make_error(ErrorCode::Internal, std::string(context) + io_error_text(error_number));
}

}  // namespace

ErrorResult<Manifest> create_tree_copy(const FileCopier& copier, int source_dir,
                                       const std::string& destination, std::uint64_t max_entries,
                                       std::uint64_t max_bytes, const CancelPredicate& cancel) {
    if (::mkdir(destination.c_str(), 0700) != 0)
        return unexpected(internal("could not create snapshot directory: ", errno));
    auto dest = open_path_directory(destination);
    if (!dest) return unexpected(internal("could not open snapshot directory: ", dest.error()));
    const CopyOptions options{&copier, cancel, true};
    Manifest manifest;
    auto copied = copy_workspace_tree(source_dir, dest->get(), "", 0, options, max_entries, max_bytes, cancel,
                                      manifest);
    if (!copied) return unexpected(std::move(copied).error());
    return manifest;
}

ErrorResult<PreparedSnapshot> CopySnapshotBackend::prepare(int root_fd, const std::string& snapshot_dir,
                                                           const WalkLimits& limits,
                                                           const CancelPredicate& cancel) const {
    // Whether the directory is ours to remove: an entry that was already
    // there when the copy began is left alone.
    struct stat before;
    const bool existed = ::lstat(snapshot_dir.c_str(), &before) == 0;
    auto copied =
        create_tree_copy(copier_, root_fd, snapshot_dir, limits.max_entries, limits.max_bytes, cancel);
    if (!copied && !existed) (void)force_remove_tree(snapshot_dir);
    if (!copied) return unexpected(std::move(copied).error());
    return PreparedSnapshot{std::move(*copied), std::nullopt};
}

ErrorResult<FrozenSnapshot> CopySnapshotBackend::freeze(const std::string& state_dir,
                                                        const std::string& run_id,
                                                        const WalkLimits& limits) const {
    const std::string working = live_snapshot_dir(state_dir, run_id);
    std::vector<UnsupportedPath> unsupported;
    {
        auto working_fd = open_path_directory(working);
        if (!working_fd) return unexpected(internal("could not open the working copy: ", working_fd.error()));
        auto listed = walk_manifest(working_fd->get(), WalkOptions{never_cancelled(), false},
                                    limits.max_entries, limits.max_bytes, never_cancelled());
        if (!listed) return unexpected(std::move(listed).error());
        unsupported = unsupported_paths(*listed);
    }

    const std::string live = run_dir(state_dir, "live", run_id);
    const std::string frozen = frozen_dir(state_dir, run_id);
    if (::rename(working.c_str(), frozen.c_str()) != 0) {
        return unexpected(internal("could not freeze the working copy: ", errno));
    }
    (void)force_remove_tree(live);

    auto frozen_fd = open_path_directory(frozen);
    if (!frozen_fd) return unexpected(internal("could not open the frozen copy: ", frozen_fd.error()));
    const std::string committed = committed_dir(state_dir, run_id);
    if (auto made = make_directory_with_parents(committed, 0777); !made) {
        return unexpected(internal("could not create the commit directory: ", made.error()));
    }
    std::string tree = committed_tree_path(state_dir, run_id);
    auto copied = create_tree_copy(copier_, frozen_fd->get(), tree, limits.max_entries, limits.max_bytes,
                                   never_cancelled());
    if (!copied) return unexpected(std::move(copied).error());
    auto tree_fd = open_path_directory(tree);
    if (!tree_fd) return unexpected(internal("could not open the committed copy: ", tree_fd.error()));

    FrozenSnapshot snapshot;
    snapshot.manifest = std::move(*copied);
    snapshot.run_id = run_id;
    snapshot.tree = std::move(tree);
    snapshot.tree_fd = std::move(*tree_fd);
    snapshot.unsupported = std::move(unsupported);
    return snapshot;
}

ErrorResult<Changeset> CopySnapshotBackend::collect_changes(const FrozenSnapshot& frozen,
                                                            const PreparedSnapshot& prepared,
                                                            const std::vector<UnsupportedPath>& unsupported,
                                                            const ChangesetLimits& limits) const {
    const Manifest& base = prepared.base;
    if (frozen.manifest) return diff_manifests(base, *frozen.manifest, unsupported, limits);
    // Fixed limits: this walk is not bound by the exec's.
    auto walked = walk_manifest(frozen.tree_fd.get(), WalkOptions{never_cancelled(), true}, kScanMaxEntries,
                                kScanMaxBytes, never_cancelled());
    if (!walked) return unexpected(std::move(walked).error());
    return diff_manifests(base, *walked, unsupported, limits);
}

}  // namespace zenlow
