#pragma once

#include <optional>
#include <string>

#include "snapshot/overlay_scan.h"
#include "snapshot/scan_spec.h"
#include "snapshot/snapshot_backend.h"
#include "snapshot/tree_copy.h"

namespace zenlow {

inline constexpr const char* kOverlayStrategyDescription =
    "a private copy of the workspace with an overlay for changes";
inline constexpr const char* kUnusableOverlayLayerPath =
    "the shell scratch parent path cannot be used as an overlay layer";

// The strategy for sandboxes with an overlay: a copy of the workspace is the
// lower layer (S/live/<run>/base), the command writes into the upper layer
// (S/live/<run>/snapshot/upper), and the changes are found by a scan child
// ("--overlay-scan" of `executable`) that mounts the frozen layers read-only
// in namespaces of its own and prints the manifest of the merged view.
class OverlaySnapshotBackend final : public SnapshotBackend {
public:
    explicit OverlaySnapshotBackend(std::string executable) : executable_(std::move(executable)) {}

    ErrorResult<PreparedSnapshot> prepare(int root_fd, const std::string& snapshot_dir,
                                          const WalkLimits& limits,
                                          const CancelPredicate& cancel) const override;
    ErrorResult<FrozenSnapshot> freeze(const std::string& state_dir, const std::string& run_id,
                                       const WalkLimits& limits) const override;
    ErrorResult<Changeset> collect_changes(const FrozenSnapshot& frozen, const PreparedSnapshot& prepared,
                                           const std::vector<UnsupportedPath>& unsupported,
                                           const ChangesetLimits& limits) const override;
    std::string_view describe() const override { return kOverlayStrategyDescription; }

private:
    std::string executable_;
    FileCopier copier_;
};

// The manifest of the merged view from a scan child (`executable`
// --overlay-scan) that walks and hashes all of it; any failure is
// collect_changes's.
ErrorResult<Manifest> scan_whole_merged_view(const std::string& executable, const ScanSpec& spec);

// The same manifest from a scan child that walks only the names the upper
// layer holds, every other name taken from the lower layer's record (`base`
// with `lower`, from prepare). Nothing whenever its answer could differ from
// the whole walk's: a failed scan, a name the copy does not hold, a limit
// reached.
std::optional<Manifest> scan_upper_entries(const std::string& executable, const ScanSpec& spec,
                                           const Manifest& base, const LowerLayer& lower);

// The upper scan completed with the lower layer's entries; nothing when a
// left name is no copied entry, or when the merged manifest is not below
// max_entries and within max_bytes (the whole walk then decides).
std::optional<Manifest> merge_lower_entries(UpperEntriesScan scan, const Manifest& base,
                                            const LowerLayer& lower, std::uint64_t max_entries,
                                            std::uint64_t max_bytes);

// Whether `path` can be inserted into overlay mount options as it is: no
// comma, colon, reverse solidus, DEL or control byte.
bool usable_as_overlay_layer(std::string_view path);

// One directory (0700 before the umask, no parents); INTERNAL
// "could not create {path}: {error}".
ErrorResult<void> create_private_dir(const std::string& path);

}  // namespace zenlow
