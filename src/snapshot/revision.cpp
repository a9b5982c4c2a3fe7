/*
 * Maps entry kinds and unsupported reasons to their lowercase names and copies a revision.
 */
#include "snapshot/revision.h"

namespace zenlow {

std::string_view entry_kind_name(EntryKind kind) {
    switch (kind) {
        case EntryKind::Regular: return "regular";
        case EntryKind::Directory: return "directory";
        case EntryKind::Symlink: return "symlink";
        case EntryKind::Unsupported: return "unsupported";
    }
    // Reached only for a number that is not one of the enumerators but was cast into the enum; it
    // falls back to the unsupported name.
    return "unsupported";
}

std::string_view unsupported_reason_name(UnsupportedReason reason) {
    switch (reason) {
        case UnsupportedReason::Hardlink: return "hardlink";
        case UnsupportedReason::Fifo: return "fifo";
        case UnsupportedReason::Socket: return "socket";
        case UnsupportedReason::Device: return "device";
        case UnsupportedReason::Name: return "name";
        case UnsupportedReason::Unreadable: return "unreadable";
        case UnsupportedReason::Unknown: return "unknown";
    }
    return "unknown";
}

// This is a plain copy: every field is a value or an optional string.
Revision clone_revision(const Revision& revision) { return revision; }

}  // namespace zenlow
