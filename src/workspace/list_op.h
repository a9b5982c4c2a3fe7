#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/response_error.h"
#include "protocol/request.h"

namespace zenlow {

inline constexpr std::uint64_t kListOutputLimit = 8388608;
inline constexpr std::uint64_t kListEntryCost = 128;

inline constexpr const char* kCouldNotListDirectory = "could not list directory";
inline constexpr const char* kListOutputLimitExceeded = "traversal exceeds the 8 MiB serialized-output limit";

// "traversal exceeds the {max_entries}-entry limit".
std::string list_entry_limit_message(std::size_t max_entries);

struct ListEntry {
    std::string name;
    bool is_directory = false;
    std::optional<std::uint64_t> size;  // files only
    std::uint64_t mtime_ms = 0;
    bool operator==(const ListEntry&) const = default;
};

// What an entry is by its directory entry type. Types the read leaves
// unreported (DT_UNKNOWN) or that are not listed here are classified by the
// status call instead, so a file system without entry types still lists.
enum class ListKind : std::uint8_t { Link, Directory, File, Special, FromStatus };
ListKind list_kind_from_entry_type(unsigned char entry_type);
// The kind for FromStatus entries (links come out as Link).
ListKind list_kind_from_status(const struct stat& status);

// Milliseconds since 1970, or 0 for times before it; saturates.
std::uint64_t mtime_milliseconds(const struct timespec& time);

// One directory's entries in the order the system returns them. Skips names
// that are not UTF-8, ".git" in any case, links and special files; fails on a
// hard-linked file, on more than max_entries entries, or when the entries
// cost more than 8 MiB (name bytes + 128 each).
MessageResult<std::vector<ListEntry>> list_directory(int root, const ListRequest& request, const CancelFlag& cancel);

}  // namespace zenlow
