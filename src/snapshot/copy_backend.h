#pragma once

#include <cstdint>
#include <string>

#include "snapshot/snapshot_backend.h"
#include "snapshot/tree_copy.h"

namespace zenlow {

inline constexpr const char* kCopyStrategyDescription = "a private copy of the workspace";

// Creates `destination` (0700, no parents, an existing one is an error),
// fills it with the tree copy of `source_dir` and returns the copy's manifest.
// Nothing is removed on failure.
ErrorResult<Manifest> create_tree_copy(const FileCopier& copier, int source_dir,
                                       const std::string& destination, std::uint64_t max_entries,
                                       std::uint64_t max_bytes, const CancelPredicate& cancel);

// The strategy without an overlay: the command works on a complete private
// copy of the workspace, and freeze takes a second, hashed copy of what it
// left (S/committed/<run>/tree), from which the commit later reads.
class CopySnapshotBackend final : public SnapshotBackend {
public:
    ErrorResult<PreparedSnapshot> prepare(int root_fd, const std::string& snapshot_dir,
                                          const WalkLimits& limits,
                                          const CancelPredicate& cancel) const override;
    ErrorResult<FrozenSnapshot> freeze(const std::string& state_dir, const std::string& run_id,
                                       const WalkLimits& limits) const override;
    ErrorResult<Changeset> collect_changes(const FrozenSnapshot& frozen, const PreparedSnapshot& prepared,
                                           const std::vector<UnsupportedPath>& unsupported,
                                           const ChangesetLimits& limits) const override;
    std::string_view describe() const override { return kCopyStrategyDescription; }

private:
    FileCopier copier_;
};

}  // namespace zenlow
