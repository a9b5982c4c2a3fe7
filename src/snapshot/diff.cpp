/*
 * Computes what one shell command changed as a Changeset, by comparing the base manifest with the
 * new one, without any I/O. diff_manifests makes three passes over three inputs. It walks the new
 * entries into added, modified and kind changes, walks the base for deletions, and adds the
 * freeze's unsupported paths. Each recorded entry goes through check_change_limits, which keeps
 * running byte and weighted-entry totals in the Changeset. Refusals for links, attributes and
 * unsupported entries gather in a path-keyed map and come out in path order at the end.
 */
#include "snapshot/diff.h"

#include <map>
#include <unordered_set>

#include "snapshot/link_resolution.h"

namespace zenlow {
namespace {

// A kind change weighs two, against one for any other change. Three additions and one kind change
// count as 5.
std::uint64_t weighted_count(const Changeset& changeset) {
    return changeset.added.size() + changeset.modified.size() + changeset.deleted.size() +
           2 * static_cast<std::uint64_t>(changeset.kind_changed.size());
}

ResponseError limit_error(std::string message) { return make_error(ErrorCode::LimitExceeded, std::move(message)); }

// Only revision fields count; size, mtime, the extended flag and the metadata
// digest never do.
bool revision_changed(const Revision& base, const Revision& current) {
    // Called only when both entries have the same kind, so the new entry's kind picks the fields
    // to compare.
    switch (current.kind) {
        case EntryKind::Regular:
            if (base.content != current.content) return true;
            return base.mode != current.mode;
        case EntryKind::Directory: return base.mode != current.mode;
        case EntryKind::Symlink: return base.target != current.target;
        case EntryKind::Unsupported: return false;
    }
    return false;
}

// Checks each proper ancestor of the path in the new manifest. For "a/b/c" it checks "a" and then
// "a/b", stopping at the first that is unsupported.
bool lies_below_unsupported(const std::string& path, const Manifest& current) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const auto ancestor = current.entries.find(path.substr(0, slash));
        if (ancestor != current.entries.end() && ancestor->second.kind == EntryKind::Unsupported) return true;
    }
    return false;
}

// Holds one sentence per path. The two insert rules let pass 1 override itself while keeping pass
// 1's sentence against pass 3.
class Refusals {
public:
    // Pass 1: a later sentence for a path replaces the earlier one.
    void replace(const std::string& path, std::string_view sentence) {
        map_.insert_or_assign(path, std::string(sentence));
    }
    // Pass 3: the first sentence for a path stays.
    void add_if_absent(const std::string& path, std::string_view sentence) {
        map_.try_emplace(path, std::string(sentence));
    }
    // The map yields paths in byte order, which keeps unapplied in the same order as the other
    // lists.
    std::vector<UnappliedEntry> drain() {
        std::vector<UnappliedEntry> out;
        out.reserve(map_.size());
        for (auto& [path, reason] : map_) out.push_back(UnappliedEntry{path, std::move(reason)});
        map_.clear();
        return out;
    }

private:
    std::map<std::string, std::string> map_;
};

}  // namespace

std::string_view unsupported_reason_sentence(UnsupportedReason reason) {
    switch (reason) {
        case UnsupportedReason::Hardlink: return "the file has more than one hard link";
        case UnsupportedReason::Fifo: return "the entry is a named pipe";
        case UnsupportedReason::Socket: return "the entry is a socket";
        case UnsupportedReason::Device: return "the entry is a device node";
        case UnsupportedReason::Name: return "the entry's name is not valid text";
        case UnsupportedReason::Unreadable: return "the entry could not be read";
        case UnsupportedReason::Unknown: return "the entry has an unknown type";
    }
    return "the entry has an unknown type";
}

std::optional<std::string_view> check_symlink_target(std::string_view link_path, std::string_view target) {
    if (target.empty()) return kLinkTargetEmpty;
    if (target.front() == '/') return kLinkTargetAbsolute;
    if (target.find('\0') != std::string_view::npos) return kLinkTargetNul;

    // The depth of the directory that holds the link.
    std::int64_t depth = -1;
    // Counts the non-empty components of link_path; starting at -1 leaves the depth of the
    // directory that holds the link. "a/b/link" gives 2, and "link" gives 0. Empty components from
    // "a//b" or a trailing slash are not counted.
    for (std::size_t start = 0; start <= link_path.size();) {
        const std::size_t slash = link_path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? link_path.size() : slash;
        if (end > start) ++depth;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // An empty link_path would give -1, so it is treated as the workspace top.
    if (depth < 0) depth = 0;

    // `..` after a name climbs from wherever that name resolves, which may be
    // another link (one the user made, or one a later changeset brings), so
    // counting it against the link's own depth proves nothing: such a target is
    // refused, and said to leave only when the text itself climbs out. Leading
    // `..` followed by names never climbs above where the `..` components reach.
    bool after_name = false;
    bool climbs_after_name = false;
    // Walks the target the same way, skipping empty and "." components. For "x/../../y" at depth
    // 0: "x" raises the depth to 1, the first ".." lowers it to 0 and is marked as coming after a
    // name. The second ".." finds depth 0 and returns kLinkTargetLeaves.
    for (std::size_t start = 0; start <= target.size();) {
        const std::size_t slash = target.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? target.size() : slash;
        const std::string_view component = target.substr(start, end - start);
        if (component == "..") {
            // Tested before the decrement, so "../x" at depth 1 passes but at depth 0 is refused
            // as leaving.
            if (depth == 0) return kLinkTargetLeaves;
            climbs_after_name = climbs_after_name || after_name;
            --depth;
        } else if (!component.empty() && component != ".") {
            after_name = true;
            ++depth;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // Reached only when the text never climbs out. "x/../y" at depth 0 ends here.
    if (climbs_after_name) return kLinkTargetClimbsAfterName;
    return std::nullopt;
}

ErrorResult<void> check_change_limits(Changeset& changeset, const ManifestEntry& entry,
                                      const ChangesetLimits& limits) {
    // Only regular entries carry content toward the byte limits. Directories and links pass
    // straight to the count check.
    if (entry.kind == EntryKind::Regular) {
        if (entry.size > limits.max_file_bytes)
            return unexpected(limit_error(entry.path + " is larger than the " + std::to_string(limits.max_file_bytes) +
                                          "-byte limit for a single applied file"));
        // Saturates, so a total near the top of the range cannot wrap round to a small value that
        // passes the total check.
        changeset.bytes = saturating_add(changeset.bytes, entry.size);
        if (changeset.bytes > limits.max_total_bytes) return unexpected(limit_error(kTooMuchContent));
    }
    // Counted before the entry is recorded: a kind change recorded at
    // max_entries - 1 brings the count to max_entries + 1.
    if (weighted_count(changeset) >= limits.max_entries) return unexpected(limit_error(kTooManyChanges));
    return {};
}

ErrorResult<void> record_file_change(Changeset& changeset, bool modified, const ManifestEntry& entry,
                                     std::optional<Revision> base, const ChangesetLimits& limits) {
    if (auto checked = check_change_limits(changeset, entry, limits); !checked) return checked;
    ChangedEntry change{entry.path, clone_revision(entry.revision), std::move(base), entry.size, entry.kind};
    (modified ? changeset.modified : changeset.added).push_back(std::move(change));
    return {};
}

ErrorResult<Changeset> diff_manifests(const Manifest& base, const Manifest& current,
                                      const std::vector<UnsupportedPath>& unsupported,
                                      const ChangesetLimits& limits) {
    Changeset changeset;
    Refusals refusals;
    const std::unordered_set<std::string> escaping = links_on_escaping_paths(current);
    // The textual check runs first, so its sentence wins. A link whose text passes is still
    // refused as leaving when the whole-manifest resolution flagged it. An absent target is
    // checked as "" and refused as empty.
    const auto link_refusal = [&](const ManifestEntry& link) -> std::optional<std::string_view> {
        const std::string_view target = link.revision.target ? std::string_view(*link.revision.target) : "";
        if (auto textual = check_symlink_target(link.path, target)) return textual;
        if (escaping.count(link.path) != 0) return kLinkTargetLeaves;
        return std::nullopt;
    };

    // Pass 1: what the new manifest holds.
    for (const auto& [path, entry] : current.entries) {
        // An unsupported new entry is never recorded as a change; it is only refused with its
        // reason.
        if (entry.kind == EntryKind::Unsupported) {
            refusals.replace(path, entry.unsupported ? unsupported_reason_sentence(entry.unsupported->reason)
                                                     : std::string_view(kEntryNotSupported));
            continue;
        }
        const auto found = base.entries.find(path);
        // A path absent from the base is an addition, once a link passes its check.
        if (found == base.entries.end()) {
            if (entry.kind == EntryKind::Symlink) {
                if (auto refusal = link_refusal(entry)) {
                    refusals.replace(path, *refusal);
                    continue;
                }
            }
            // The entry is still applied; only its attributes are refused, by this sentence.
            if (entry.extended) refusals.replace(path, kAttributesNotApplied);
            if (auto recorded = record_file_change(changeset, false, entry, std::nullopt, limits); !recorded)
                return unexpected(std::move(recorded.error()));
            continue;
        }
        const ManifestEntry& before = found->second;
        // A base entry the walk could not handle gives nothing to compare against, so any new
        // entry there is refused.
        if (before.kind == EntryKind::Unsupported) {
            refusals.replace(path, kBaseWasUnsupported);
            continue;
        }
        // The limits are checked against the new entry, and the change counts double in later
        // checks. A refused link is dropped without a kind change, so the base entry stays as it
        // was.
        if (before.kind != entry.kind) {
            if (entry.kind == EntryKind::Symlink) {
                if (auto refusal = link_refusal(entry)) {
                    refusals.replace(path, *refusal);
                    continue;
                }
            }
            if (entry.extended) refusals.replace(path, kAttributesNotApplied);
            if (auto checked = check_change_limits(changeset, entry, limits); !checked)
                return unexpected(std::move(checked.error()));
            changeset.kind_changed.push_back(
                KindChange{path, clone_revision(before.revision), clone_revision(entry.revision), entry.size});
            continue;
        }
        const bool changed = revision_changed(before.revision, entry.revision);
        // Set before the unchanged test, so attributes on an entry whose revision did not change
        // are still reported as not applied.
        if (entry.extended) refusals.replace(path, kAttributesNotApplied);
        if (!changed) continue;
        if (entry.kind == EntryKind::Symlink) {
            if (auto refusal = link_refusal(entry)) {
                refusals.replace(path, *refusal);  // replaces an attribute refusal
                continue;
            }
        }
        if (auto recorded = record_file_change(changeset, true, entry, clone_revision(before.revision), limits);
            !recorded)
            return unexpected(std::move(recorded.error()));
    }

    // Pass 2: what the base held and the new manifest no longer does.
    for (const auto& [path, entry] : base.entries) {
        // Base entries that were unsupported are never deleted. Paths still present were handled
        // in pass 1.
        if (entry.kind == EntryKind::Unsupported) continue;
        if (current.entries.count(path) != 0) continue;
        // Below an entry the new walk could not enter nothing is known: such
        // entries are not deleted (the commit would remove unchanged files).
        if (lies_below_unsupported(path, current)) continue;
        changeset.deleted.push_back(ChangedEntry{path, clone_revision(entry.revision), std::nullopt, 0, entry.kind});
        // Checked after the push, unlike check_change_limits, which checks before it. In both, the
        // weighted count may reach max_entries exactly but not pass it.
        if (weighted_count(changeset) > limits.max_entries) return unexpected(limit_error(kTooManyChanges));
    }

    // Pass 3: what the freeze found unsupported; earlier sentences stay.
    for (const UnsupportedPath& entry : unsupported)
        refusals.add_if_absent(entry.path, unsupported_reason_sentence(entry.reason));

    // Refusals from all passes come out here in path order.
    changeset.unapplied = refusals.drain();
    return changeset;
}

}  // namespace zenlow
