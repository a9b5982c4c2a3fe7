#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "common/cancel.h"
#include "common/worker_pool.h"
#include "snapshot/content_hash.h"
#include "snapshot/revision.h"

namespace zenlow {

struct UnsupportedDetail {
    UnsupportedReason reason = UnsupportedReason::Unknown;
    std::uint64_t dev = 0;  // st_dev of the entry
    std::uint64_t ino = 0;

    bool operator==(const UnsupportedDetail&) const = default;
};

struct ManifestEntry {
    std::string path;  // relative, components joined by "/"
    EntryKind kind = EntryKind::Unsupported;
    Revision revision;
    std::uint64_t size = 0;  // st_size for regular files, else 0
    std::uint64_t mtime_ms = 0;
    bool extended = false;
    std::optional<UnsupportedDetail> unsupported;  // present exactly for kind unsupported

    bool operator==(const ManifestEntry&) const = default;
};

// std::string compares as unsigned bytes, so the map keeps byte order of path
// ("a" < "a.txt" < "a/b"), the order the diff and the JSON writer rely on.
using ManifestEntries = std::map<std::string, ManifestEntry>;

struct Manifest {
    ManifestEntries entries;
    std::uint64_t regular_files = 0;
    std::uint64_t bytes = 0;  // saturating sum of the regular sizes

    bool operator==(const Manifest&) const = default;
};

// An unsupported entry found by a freeze: what the diff refuses in its last pass.
struct UnsupportedPath {
    std::string path;
    UnsupportedReason reason = UnsupportedReason::Unknown;

    bool operator==(const UnsupportedPath&) const = default;
};

struct WalkOptions {
    // Asked before each block read, possibly from several threads at once.
    CancelPredicate read_cancel = never_cancelled();
    bool hash_content = false;
    // Pool threads that may walk and hash beside the calling thread; 0 walks
    // and hashes on the calling thread alone. A walk without hashing never uses
    // the pool.
    std::size_t max_helpers = kAllPoolHelpers;
    // What reads a file's content to its end for its digest; tests substitute
    // one that fails for chosen files.
    ContentHasher content_hasher = hash_file_content;
};

// The exec limits always hold 250000 entries and 4 GiB.
struct WalkLimits {
    std::uint64_t max_entries = 250000;
    std::uint64_t max_bytes = 4294967296ULL;
};

// What the scan mode, the fallback walk and recovery pass directly.
inline constexpr std::uint64_t kScanMaxEntries = 250000;
inline constexpr std::uint64_t kScanMaxBytes = 4294967296ULL;
inline constexpr int kMaxWalkDepth = 256;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// Milliseconds since the epoch; 0 before 1970; saturating.
std::uint64_t mtime_ms_from(const struct timespec& mtime);

// Inserts the entry under its path; an entry already stored there is replaced.
// The stored entry stays at its address until it is replaced or erased.
ManifestEntry& insert_manifest_entry(Manifest& manifest, ManifestEntry entry);

}  // namespace zenlow
