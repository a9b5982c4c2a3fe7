#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zenlow {

// The numbering is part of the interface: the diff indexes its refusal texts by
// UnsupportedReason, and the journal stores EntryKind in one byte.
enum class EntryKind : std::uint8_t { Regular = 0, Directory = 1, Symlink = 2, Unsupported = 3 };

enum class UnsupportedReason : std::uint8_t {
    Hardlink = 0,
    Fifo = 1,
    Socket = 2,
    Device = 3,
    Name = 4,
    Unreadable = 5,
    Unknown = 6,
};

inline constexpr int kEntryKindCount = 4;
inline constexpr int kUnsupportedReasonCount = 7;

// "regular", "directory", "symlink", "unsupported".
std::string_view entry_kind_name(EntryKind kind);
// "hardlink", "fifo", "socket", "device", "name", "unreadable", "unknown".
std::string_view unsupported_reason_name(UnsupportedReason reason);

// The state of one entry. Which fields are present depends on the kind:
// regular files carry content, mode and metadata (content is "" when the walk
// did not hash), directories mode and metadata, links their target.
struct Revision {
    EntryKind kind = EntryKind::Unsupported;
    std::optional<std::string> content;   // SHA-256 of the bytes, lowercase hex
    std::optional<std::uint32_t> mode;    // st_mode & 07777
    std::optional<std::string> metadata;  // digest_extended_attributes
    std::optional<std::string> target;    // link target as UTF-8 (lossy)

    bool operator==(const Revision&) const = default;
};

// An independent copy of all five fields.
Revision clone_revision(const Revision& revision);

}  // namespace zenlow
