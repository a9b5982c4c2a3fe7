#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/response_error.h"
#include "common/unique_fd.h"
#include "snapshot/changeset_limits.h"
#include "snapshot/diff.h"
#include "snapshot/lower_layer.h"
#include "snapshot/manifest.h"

namespace zenlow {

// What freeze hands on: the frozen tree of one run. Owns the path-only handle
// of the tree, so it is move-only.
struct FrozenSnapshot {
    std::optional<Manifest> manifest;  // made while freezing (copy strategy only)
    std::string run_id;
    std::string tree;                          // where the commit reads new contents from
    UniqueFd tree_fd;                          // path-only handle on `tree`
    std::vector<UnsupportedPath> unsupported;  // byte order of path

    FrozenSnapshot() = default;
    FrozenSnapshot(FrozenSnapshot&&) noexcept = default;
    FrozenSnapshot& operator=(FrozenSnapshot&&) noexcept = default;
    FrozenSnapshot(const FrozenSnapshot&) = delete;
    FrozenSnapshot& operator=(const FrozenSnapshot&) = delete;
};

// What prepare hands on to collect_changes.
struct PreparedSnapshot {
    Manifest base;  // the workspace as copied, content digests included
    // The overlay strategy's lower layer as the merged view shows it, when
    // read back after the copy; collect_changes then takes from it whatever
    // the command left alone.
    std::optional<LowerLayer> lower;
};

// A snapshot strategy: how a shell command gets a private copy of the
// workspace and how its changes are found afterwards. One immutable instance
// serves every command of the process; calls of different runs may overlap,
// each touching only its own run directories, so no call takes a lock.
class SnapshotBackend {
public:
    virtual ~SnapshotBackend() = default;

    // Makes the run's private copy of the workspace below `root_fd` (borrowed)
    // at `snapshot_dir` (S/live/<run>/snapshot) and returns its base manifest,
    // content digests included. On failure what it made is removed.
    virtual ErrorResult<PreparedSnapshot> prepare(int root_fd, const std::string& snapshot_dir,
                                                  const WalkLimits& limits,
                                                  const CancelPredicate& cancel) const = 0;

    // Moves what the command left to S/frozen/<run> and lists the entries
    // that cannot be captured. Never CANCELLED. What it made before a
    // failure stays for the caller to remove.
    virtual ErrorResult<FrozenSnapshot> freeze(const std::string& state_dir, const std::string& run_id,
                                               const WalkLimits& limits) const = 0;

    // The changeset from prepared.base to the frozen tree. Leaves `frozen` as
    // it was, so a second call gives the same changeset.
    virtual ErrorResult<Changeset> collect_changes(const FrozenSnapshot& frozen,
                                                   const PreparedSnapshot& prepared,
                                                   const std::vector<UnsupportedPath>& unsupported,
                                                   const ChangesetLimits& limits) const = 0;

    virtual std::string_view describe() const = 0;
};

// The unsupported entries of a manifest as freeze reports them, in path order.
std::vector<UnsupportedPath> unsupported_paths(const Manifest& manifest);

// Opens `path` as a path-only directory handle (O_PATH, O_DIRECTORY,
// close-on-exec); the error number on failure.
Expected<UniqueFd, int> open_path_directory(const std::string& path);

}  // namespace zenlow
