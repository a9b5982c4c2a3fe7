#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/response_error.h"
#include "snapshot/changeset_limits.h"
#include "snapshot/manifest.h"

namespace zenlow {

struct ChangedEntry {
    std::string path;
    Revision revision;             // new state; the base state for deletions
    std::optional<Revision> base;  // base state of a modification
    std::uint64_t size = 0;        // new size; 0 for deletions
    EntryKind kind = EntryKind::Unsupported;

    bool operator==(const ChangedEntry&) const = default;
};

struct KindChange {
    std::string path;
    Revision from;
    Revision to;
    std::uint64_t size = 0;  // the new entry's size

    bool operator==(const KindChange&) const = default;
};

struct UnappliedEntry {
    std::string path;
    std::string reason;  // one of the refusal sentences

    bool operator==(const UnappliedEntry&) const = default;
};

// What one command changed. Every list is in byte order of path.
struct Changeset {
    std::vector<ChangedEntry> added;
    std::vector<ChangedEntry> modified;
    std::vector<ChangedEntry> deleted;
    std::vector<KindChange> kind_changed;
    std::vector<UnappliedEntry> unapplied;
    std::uint64_t bytes = 0;  // regular sizes recorded in added, modified, kind_changed

    bool operator==(const Changeset&) const = default;
};

inline constexpr const char* kLinkTargetEmpty = "symbolic link target is empty";
inline constexpr const char* kLinkTargetAbsolute = "symbolic link target is absolute";
inline constexpr const char* kLinkTargetNul = "symbolic link target contains a NUL";
inline constexpr const char* kLinkTargetLeaves = "symbolic link target leaves the workspace";
inline constexpr const char* kLinkTargetClimbsAfterName = "symbolic link target has .. after a name";
inline constexpr const char* kBaseWasUnsupported = "the path held an unsupported entry when the snapshot was taken";
inline constexpr const char* kAttributesNotApplied = "extended attributes set by the command were not applied";
inline constexpr const char* kEntryNotSupported = "the entry is not supported";
inline constexpr const char* kTooMuchContent =
    "the command produced more file content than a single shell command may apply";
inline constexpr const char* kTooManyChanges = "the command changed more entries than a single shell command may apply";

// The refusal sentence for an unsupported entry.
std::string_view unsupported_reason_sentence(UnsupportedReason reason);

// Whether a link at `link_path` may point at `target`, judged on the text
// alone: nothing when acceptable, else the refusal sentence. An absent target
// is passed as "". A `..` that follows a name is refused wherever it leads:
// as leaving the workspace when the text read as a path leaves it, else for
// the `..` itself.
std::optional<std::string_view> check_symlink_target(std::string_view link_path, std::string_view target);

// Adds a regular entry's size to `bytes` and checks the per-file, total and
// weighted-count limits, the count taken before the entry is recorded.
ErrorResult<void> check_change_limits(Changeset& changeset, const ManifestEntry& entry,
                                      const ChangesetLimits& limits);

// check_change_limits, then appends the entry to `modified` or `added`.
ErrorResult<void> record_file_change(Changeset& changeset, bool modified, const ManifestEntry& entry,
                                     std::optional<Revision> base, const ChangesetLimits& limits);

// The changeset from the base manifest to the new one, with the freeze's
// unsupported list as further refusals. Pure: no I/O. Fails only with
// LIMIT_EXCEEDED.
//
// Beyond the textual link check, every link of the new manifest is resolved
// through the new manifest's links: a new or changed link whose resolution,
// or the resolution of any link passing through it, leaves the workspace is
// refused, so chains of individually harmless links cannot point outside.
// A base entry below a path whose new entry is unsupported is not deleted:
// nothing is known about it.
ErrorResult<Changeset> diff_manifests(const Manifest& base, const Manifest& current,
                                      const std::vector<UnsupportedPath>& unsupported,
                                      const ChangesetLimits& limits);

}  // namespace zenlow
