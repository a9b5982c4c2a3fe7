/*
 * Turns a changeset into the ordered list of operations a commit applies, reading nothing from
 * disk. Deleted and kind-changed entries become deletions chosen by their old kind, kind-changed
 * and added entries become additions chosen by their new kind, and modified entries become
 * in-place changes. Each group is stable-sorted on its own: deletions deepest first so children go
 * before their directory, changes by path, additions shallowest first so a parent exists before
 * its children. The groups are then concatenated, with the directory modes that had to wait placed
 * last, deepest first. A kind change therefore yields two operations, its deletion always ahead of
 * its addition.
 */
#include "commit/commit_plan.h"

#include <algorithm>

namespace zenlow {
namespace {

// The owner's read, write and search bits; a directory's mode must contain all three to be set
// where the directory is added or changed, rather than deferred to the end.
constexpr std::uint32_t kOwnerBits = 0700;
// Mode used when a directory revision carries no mode.
constexpr std::uint32_t kDefaultDirectoryMode = 0755;
// Mode given to the Chmod of a regular file whose revision carries no mode.
constexpr std::uint32_t kPlanDefaultFileMode = 0644;

// Counts non-empty runs between slashes, so leading, trailing and repeated slashes add nothing:
// "a//b/" gives 2, while "" and "/" give 0.
std::size_t component_count(std::string_view path) {
    std::size_t count = 0;
    bool in_segment = false;
    for (char c : path) {
        if (c == '/') {
            in_segment = false;
        } else if (!in_segment) {
            in_segment = true;
            ++count;
        }
    }
    return count;
}

// std::string compares its bytes as unsigned char.
bool path_bytes_less(const Operation& a, const Operation& b) { return operation_path(a) < operation_path(b); }

// A modified directory whose new mode lacks an owner bit gets it last: set
// first, it would stop a helper that is not root from adding into it.
bool keeps_owner_bits(std::uint32_t mode) { return (mode & kOwnerBits) == kOwnerBits; }

// A value-initialized Revision, which becomes the expected base of a modified entry that has no
// base.
Revision unknown_base() { return Revision{}; }

}  // namespace

// Chooses the deletion by the old revision's kind; Regular and Unsupported both fall through to
// DeleteFile.
Operation delete_operation_for(const std::string& path, const Revision& revision) {
    switch (revision.kind) {
        case EntryKind::Directory: return DeleteDirectory{path, revision};
        case EntryKind::Symlink: return DeleteSymlink{path, revision};
        case EntryKind::Regular:
        case EntryKind::Unsupported: break;
    }
    return DeleteFile{path, revision};
}

// For a directory, a missing mode becomes 0755. A mode such as 0555 gives 0555 & 0700 = 0500,
// which is not 0700, so a FinalizeDirectoryMode carrying 0555 is queued. A symlink with no target
// is added with an empty target.
Operation add_operations_for(const std::string& path, const Revision& revision,
                             std::vector<Operation>& finalizations) {
    switch (revision.kind) {
        case EntryKind::Directory: {
            const std::uint32_t mode = revision.mode.value_or(kDefaultDirectoryMode);
            if (!keeps_owner_bits(mode)) finalizations.push_back(FinalizeDirectoryMode{path, mode});
            return AddDirectory{path, mode};
        }
        case EntryKind::Symlink: return AddSymlink{path, revision.target.value_or("")};
        case EntryKind::Regular:
        case EntryKind::Unsupported: break;
    }
    return AddFile{path, revision};
}

// Orders by depth first, then by path bytes, so it is a strict weak ordering: "a/b/c" (3) comes
// before "a/b" (2), and at equal depth "a/x" comes before "a/y".
bool compare_deep_first(const Operation& a, const Operation& b) {
    const std::size_t depth_a = component_count(operation_path(a));
    const std::size_t depth_b = component_count(operation_path(b));
    if (depth_a != depth_b) return depth_a > depth_b;
    return path_bytes_less(a, b);
}

bool compare_shallow_first(const Operation& a, const Operation& b) {
    const std::size_t depth_a = component_count(operation_path(a));
    const std::size_t depth_b = component_count(operation_path(b));
    if (depth_a != depth_b) return depth_a < depth_b;
    return path_bytes_less(a, b);
}

CommitPlan build_commit_plan(const Changeset& changeset) {
    std::vector<Operation> deletions;
    for (const ChangedEntry& entry : changeset.deleted) deletions.push_back(delete_operation_for(entry.path, entry.revision));
    // A kind change is deleted as what it was (`from`); its addition as what it becomes (`to`) is
    // built below.
    for (const KindChange& change : changeset.kind_changed) deletions.push_back(delete_operation_for(change.path, change.from));

    std::vector<Operation> additions;
    std::vector<Operation> finalizations;
    for (const KindChange& change : changeset.kind_changed)
        additions.push_back(add_operations_for(change.path, change.to, finalizations));
    for (const ChangedEntry& entry : changeset.added)
        additions.push_back(add_operations_for(entry.path, entry.revision, finalizations));

    std::vector<Operation> changes;
    for (const ChangedEntry& entry : changeset.modified) {
        // The base is copied into each operation, so that applying it can compare the live entry
        // against what the changeset started from.
        Revision expected = entry.base ? *entry.base : unknown_base();
        const Revision& revision = entry.revision;
        switch (revision.kind) {
            case EntryKind::Directory: {
                const std::uint32_t mode = revision.mode.value_or(kDefaultDirectoryMode);
                // Mode 0750 keeps the owner bits and is changed in place. Mode 0500 lacks the
                // owner's write bit, so its Chmod waits among the finalizations, after additions
                // beneath the directory have run.
                if (keeps_owner_bits(mode)) {
                    changes.push_back(Chmod{entry.path, std::move(expected), mode});
                } else {
                    finalizations.push_back(Chmod{entry.path, std::move(expected), mode});
                }
                break;
            }
            case EntryKind::Symlink:
                changes.push_back(ReplaceSymlink{entry.path, std::move(expected), revision.target.value_or("")});
                break;
            // A modified Unsupported entry yields no operation at all.
            case EntryKind::Unsupported: break;
            case EntryKind::Regular: {
                // Differing contents, including one side absent and the other present, rewrite the
                // file. Equal contents, including both absent, leave only the mode to change, so a
                // Chmod is used, defaulting to 0644.
                const std::optional<std::string> base_content = entry.base ? entry.base->content : std::nullopt;
                if (base_content != revision.content) {
                    changes.push_back(ModifyFile{entry.path, std::move(expected), revision});
                } else {
                    changes.push_back(Chmod{entry.path, std::move(expected), revision.mode.value_or(kPlanDefaultFileMode)});
                }
                break;
            }
        }
    }

    // Stable sorts keep input order for ties, although ties need equal paths.
    std::stable_sort(deletions.begin(), deletions.end(), compare_deep_first);
    std::stable_sort(changes.begin(), changes.end(), path_bytes_less);
    std::stable_sort(additions.begin(), additions.end(), compare_shallow_first);
    std::stable_sort(finalizations.begin(), finalizations.end(), compare_deep_first);

    CommitPlan plan;
    plan.reserve(deletions.size() + changes.size() + additions.size() + finalizations.size());
    // Fixed group order: deletions, changes, additions, finalizations.
    for (auto* group : {&deletions, &changes, &additions, &finalizations})
        for (Operation& operation : *group) plan.push_back(std::move(operation));
    return plan;
}

}  // namespace zenlow
