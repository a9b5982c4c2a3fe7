/*
 * Implements the snapshot strategy that copies the whole workspace. The calls run in order:
 * prepare, then freeze, then collect_changes. prepare copies the workspace into snapshot_dir and
 * keeps that copy's manifest as the base. freeze expects the working copy at live_snapshot_dir and
 * lists it to find unsupported entries. It then renames the copy to the frozen directory and
 * copies that again into committed/<run>/tree. The manifest of this second copy goes into the
 * FrozenSnapshot. collect_changes diffs the base against that manifest, or against a fresh walk of
 * the committed tree when no manifest is held.
 */
#include "snapshot/copy_backend.h"

#include <fcntl.h>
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

ErrorResult<Manifest> copy_tree_into(const FileCopier& copier, int source_dir, int dest_dir,
                                     std::uint64_t max_entries, std::uint64_t max_bytes,
                                     const CancelPredicate& cancel) {
    // The copy and the manifest are made in one walk, so the manifest describes exactly what was
    // written into dest_dir.
    const CopyOptions options{&copier, cancel, true};
    Manifest manifest;
    auto copied =
        copy_workspace_tree(source_dir, dest_dir, "", 0, options, max_entries, max_bytes, cancel, manifest);
    if (!copied) return unexpected(std::move(copied).error());
    return manifest;
}

}  // namespace

ErrorResult<Manifest> create_tree_copy(const FileCopier& copier, int source_dir,
                                       const std::string& destination, std::uint64_t max_entries,
                                       std::uint64_t max_bytes, const CancelPredicate& cancel) {
    // No parents are made, and an existing destination fails with EEXIST. So create_tree_copy
    // never writes into a directory it did not just make.
    if (::mkdir(destination.c_str(), 0700) != 0)
        return unexpected(internal_error("could not create snapshot directory", errno));
    auto dest = open_path_directory(destination);
    if (!dest) return unexpected(internal_error("could not open snapshot directory", dest.error()));
    return copy_tree_into(copier, source_dir, dest->get(), max_entries, max_bytes, cancel);
}

ErrorResult<PreparedSnapshot> CopySnapshotBackend::prepare(int root_fd, const std::string& snapshot_dir,
                                                           const WalkLimits& limits,
                                                           const CancelPredicate& cancel) const {
    // Whether the directory is ours to remove: an entry that was already
    // there when the copy began is left alone.
    struct stat before;
    // Checked before the copy because create_tree_copy's mkdir fails on an existing entry. Without
    // this check, the cleanup below would delete whatever was already at that path.
    const bool existed = ::lstat(snapshot_dir.c_str(), &before) == 0;
    auto copied =
        create_tree_copy(copier_, root_fd, snapshot_dir, limits.max_entries, limits.max_bytes, cancel);
    // A failed copy leaves a partly filled directory. It is removed only when this call created
    // it. A removal failure is ignored so that the copy's own error is returned.
    if (!copied && !existed) (void)force_remove_tree(snapshot_dir);
    if (!copied) return unexpected(std::move(copied).error());
    // In this strategy the copy's manifest is the base that collect_changes diffs against.
    return PreparedSnapshot{std::move(*copied), std::nullopt};
}

ErrorResult<FrozenSnapshot> CopySnapshotBackend::freeze(const std::string& state_dir,
                                                        const std::string& run_id,
                                                        const WalkLimits& limits) const {
    const std::string working = live_snapshot_dir(state_dir, run_id);
    std::vector<UnsupportedPath> unsupported;
    {
        auto working_fd = open_path_directory(working);
        if (!working_fd) return unexpected(internal_error("could not open the working copy", working_fd.error()));
        auto listed = walk_manifest(working_fd->get(), WalkOptions{never_cancelled(), false},
                                    limits.max_entries, limits.max_bytes, never_cancelled());
        if (!listed) return unexpected(std::move(listed).error());
        // Taken from the working copy before it moves, and returned as the freeze's unsupported
        // list.
        unsupported = unsupported_paths(*listed);
    }

    const std::string live = run_dir(state_dir, "live", run_id);
    const std::string frozen = frozen_dir(state_dir, run_id);
    // After the rename, the frozen path holds the command's result. A failed rename returns before
    // the live run directory is removed.
    if (::rename(working.c_str(), frozen.c_str()) != 0) {
        return unexpected(internal_error("could not freeze the working copy", errno));
    }
    (void)force_remove_tree(live);

    auto frozen_fd = open_path_directory(frozen);
    if (!frozen_fd) return unexpected(internal_error("could not open the frozen copy", frozen_fd.error()));
    // committed/<id> will hold the commit's journal: each level is made and
    // opened beneath the scratch parent without following a link, so that a
    // linked committed/ leads nowhere.
    UniqueFd scratch(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!scratch) return unexpected(internal_error("could not create the commit directory", errno));
    auto area = make_directory_beneath(scratch.get(), "committed", 0777);
    if (!area) return unexpected(internal_error("could not create the commit directory", area.error()));
    auto commit = make_directory_beneath(area->fd.get(), run_id, 0777);
    if (!commit) return unexpected(internal_error("could not create the commit directory", commit.error()));
    // Made inside the commit directory's descriptor, so a link swapped in for committed/ or <id>
    // cannot redirect it.
    if (::mkdirat(commit->fd.get(), "tree", 0700) != 0)
        return unexpected(internal_error("could not create snapshot directory", errno));
    UniqueFd tree_fd = open_directory_no_follow(commit->fd.get(), "tree", O_RDONLY);
    if (!tree_fd) return unexpected(internal_error("could not open snapshot directory", errno));
    // Copies again from the frozen tree, so snapshot.manifest describes the committed tree that
    // the commit reads, not the working copy.
    auto copied = copy_tree_into(copier_, frozen_fd->get(), tree_fd.get(), limits.max_entries, limits.max_bytes,
                                 never_cancelled());
    if (!copied) return unexpected(std::move(copied).error());
    std::string tree = committed_tree_path(state_dir, run_id);

    FrozenSnapshot snapshot;
    snapshot.manifest = std::move(*copied);
    snapshot.run_id = run_id;
    snapshot.tree = std::move(tree);
    // The tree handle moves into the snapshot, so collect_changes can walk the committed tree
    // through it later.
    snapshot.tree_fd = std::move(tree_fd);
    snapshot.unsupported = std::move(unsupported);
    return snapshot;
}

ErrorResult<Changeset> CopySnapshotBackend::collect_changes(const FrozenSnapshot& frozen,
                                                            const PreparedSnapshot& prepared,
                                                            const std::vector<UnsupportedPath>& unsupported,
                                                            const ChangesetLimits& limits) const {
    const Manifest& base = prepared.base;
    // A freeze from this backend always carries a manifest. The walk below serves a FrozenSnapshot
    // whose manifest was left empty.
    if (frozen.manifest) return diff_manifests(base, *frozen.manifest, unsupported, limits);
    // Fixed limits: this walk is not bound by the exec's.
    auto walked = walk_manifest(frozen.tree_fd.get(), WalkOptions{never_cancelled(), true}, kScanMaxEntries,
                                kScanMaxBytes, never_cancelled());
    if (!walked) return unexpected(std::move(walked).error());
    return diff_manifests(base, *walked, unsupported, limits);
}

}  // namespace zenlow
