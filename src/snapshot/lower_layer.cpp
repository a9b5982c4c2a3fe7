/*
 * Reads back the lower layer a snapshot copy made and records the mode, size and time the merged
 * view shows for each base entry, then grafts those entries into a manifest built from an
 * upper-only scan. read_lower_layer checks copied entries in parallel chunks and declines the
 * whole layer when any check fails. Its states vector is indexed in base.entries iteration order.
 * add_lower_entries walks base.entries in that same order, keeps entries at or below the requested
 * roots and merges them with the upper scan's entries.
 */
#include "snapshot/lower_layer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <unordered_set>

#include "common/worker_pool.h"
#include "snapshot/attributes.h"
#include "snapshot/walk_steps.h"

namespace zenlow {
namespace {

// Compared with this process's real ids, not its effective ones.
bool owned_by_real_ids(const struct stat& status) {
    return status.st_uid == ::getuid() && status.st_gid == ::getgid();
}

// Whether `path` or one of its ancestors is in `roots`.
bool at_or_below(const std::string& path, const std::unordered_set<std::string_view>& roots) {
    // Checks the whole path, then each prefix ending before a '/': for "a/b/c" it asks "a/b/c",
    // "a", then "a/b".
    const std::string_view text(path);
    if (roots.count(text) != 0) return true;
    for (std::size_t slash = text.find('/'); slash != std::string_view::npos;
         slash = text.find('/', slash + 1)) {
        if (roots.count(text.substr(0, slash)) != 0) return true;
    }
    return false;
}

// One copied entry as its copy shows it; nothing when the scan child could
// see it otherwise.
std::optional<LowerEntryState> read_copied_entry(int lower_fd, const std::string& through,
                                                 const ManifestEntry& entry) {
    struct stat status;
    // AT_SYMLINK_NOFOLLOW examines a copied link itself rather than what it points to.
    if (::fstatat(lower_fd, entry.path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    EntryKind kind = EntryKind::Unsupported;
    UnsupportedReason reason = UnsupportedReason::Unknown;
    classify_status(status, kind, reason);
    // Any failure or mismatch here makes read_lower_layer decline the whole layer.
    if (kind != entry.kind) return std::nullopt;
    if (kind != EntryKind::Symlink) {
        if (!owned_by_real_ids(status)) return std::nullopt;
        // With size 0, llistxattr returns the length its name list needs. Any nonzero result
        // declines: attributes present, or -1 on error. Links skip both this and the ownership
        // check.
        if (::llistxattr((through + entry.path).c_str(), nullptr, 0) != 0) return std::nullopt;
    }
    LowerEntryState state;
    state.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
    state.size = kind == EntryKind::Regular ? static_cast<std::uint64_t>(status.st_size) : 0;
    state.mtime_ms = mtime_ms_from(status.st_mtim);
    return state;
}

// Entries read back by one thread at a time: a few system calls each.
constexpr std::size_t kEntriesPerChunk = 256;

}  // namespace

std::optional<LowerLayer> read_lower_layer(int lower_fd, const Manifest& base) {
    struct stat top;
    // The copy's top directory must pass the same ownership check as its entries.
    if (::fstat(lower_fd, &top) != 0 || !owned_by_real_ids(top)) return std::nullopt;
    std::vector<const ManifestEntry*> entries;
    entries.reserve(base.entries.size());
    for (const auto& [path, entry] : base.entries) {
        // One lossily recorded name declines the layer before any entry is read.
        if (entry.unsupported && entry.unsupported->reason == UnsupportedReason::Name) return std::nullopt;
        // Pointers in map order, so index i here and states[i] match the i-th entry of
        // base.entries; add_lower_entries relies on this.
        entries.push_back(&entry);
    }
    // Attributes are listed by name through the handle's own path: the
    // entries are this process's fresh copy, which nothing else writes.
    const std::string through = "/proc/self/fd/" + std::to_string(lower_fd) + "/";
    LowerLayer layer;
    layer.states.resize(entries.size());
    std::atomic<bool> declined{false};
    // Ceiling division: 600 entries give 3 chunks, covering 0 to 255, 256 to 511 and 512 to 599.
    const std::size_t chunks = (entries.size() + kEntriesPerChunk - 1) / kEntriesPerChunk;
    run_indexed(chunks, kAllPoolHelpers, [&](std::size_t chunk) {
        const std::size_t end = std::min(entries.size(), (chunk + 1) * kEntriesPerChunk);
        for (std::size_t index = chunk * kEntriesPerChunk; index < end; ++index) {
            // Each chunk writes only its own indices of states. Once any chunk fails, the others
            // stop at their next entry.
            if (declined.load(std::memory_order_relaxed)) return;
            const ManifestEntry& entry = *entries[index];
            // Unsupported entries keep the zero default state.
            if (entry.kind == EntryKind::Unsupported) continue;  // never copied
            auto state = read_copied_entry(lower_fd, through, entry);
            if (!state) return declined.store(true, std::memory_order_relaxed);
            layer.states[index] = *state;
        }
    });
    // If any chunk failed, the partly filled layer is dropped.
    if (declined.load()) return std::nullopt;
    return layer;
}

bool add_lower_entries(const Manifest& base, const LowerLayer& lower, const std::vector<std::string>& roots,
                       Manifest& merged) {
    // A matching count is the only check that lower came from base.
    if (lower.states.size() != base.entries.size()) return false;
    const std::unordered_set<std::string_view> wanted(roots.begin(), roots.end());
    // A repeated root collapses in the set, so duplicates are refused.
    if (wanted.size() != roots.size()) return false;
    // Digest of an empty attribute list, built once for all calls.
    static const std::string no_attributes = digest_extended_attributes({});
    // Built in the base's order, each entry placed at the end; the few
    // entries of the upper scan are then moved in among them.
    ManifestEntries lowered;
    std::string_view last_root;  // a root's entries below it come one after another
    std::size_t roots_found = 0;
    std::size_t index = 0;
    for (const auto& [path, entry] : base.entries) {
        const LowerEntryState& state = lower.states[index++];
        // A shortcut past at_or_below: byte order puts a root's descendants after it, so the last
        // root found usually covers the next path. When it does not, as for "a/b" under root "a"
        // after a root "a.txt", at_or_below still decides.
        const bool below_last = !last_root.empty() && path.size() > last_root.size() &&
                                path[last_root.size()] == '/' && path.compare(0, last_root.size(), last_root) == 0;
        if (!below_last && !at_or_below(path, wanted)) continue;
        if (const auto root = wanted.find(path); root != wanted.end()) {
            if (entry.kind == EntryKind::Unsupported) return false;
            ++roots_found;
            // A root nested in the last root leaves last_root at the outer one, which already
            // covers it.
            if (!below_last) last_root = *root;
        }
        if (entry.kind == EntryKind::Unsupported) continue;  // never copied
        ManifestEntry shown;
        shown.path = path;
        shown.kind = entry.kind;
        shown.revision.kind = entry.kind;
        if (entry.kind == EntryKind::Symlink) {
            shown.revision.target = entry.revision.target;
        } else {
            if (entry.kind == EntryKind::Regular) shown.revision.content = entry.revision.content;
            shown.revision.mode = state.mode;
            // Links take only their target; other kinds get the copy's mode and the
            // empty-attribute digest.
            shown.revision.metadata = no_attributes;
        }
        shown.size = state.size;
        shown.mtime_ms = state.mtime_ms;
        // Base order is already sorted, so inserting with an end hint stays cheap.
        lowered.emplace_hint(lowered.end(), path, std::move(shown));
        if (entry.kind == EntryKind::Regular) {
            merged.regular_files += 1;
            merged.bytes = saturating_add(merged.bytes, state.size);
        }
    }
    if (roots_found != wanted.size()) return false;
    // merge moves every node whose path lowered lacks out of merged.entries and leaves clashing
    // ones behind; the swap then gives merged the combined map.
    lowered.merge(merged.entries);
    if (!merged.entries.empty()) return false;  // a path both hold stayed behind
    merged.entries.swap(lowered);
    return true;
}

}  // namespace zenlow
