#pragma once

// The overlay's lower layer read back once its copy is complete, so that
// collect_changes takes every entry the command left alone from here rather
// than walking and hashing it again through the merged view.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "snapshot/manifest.h"

namespace zenlow {

// What the merged view shows of one copied entry beyond the copy's manifest:
// the copy's own mode, size and modification time (directories and links get
// the times of their making, a file's size is what was copied).
struct LowerEntryState {
    std::uint32_t mode = 0;  // st_mode & 07777
    std::uint64_t size = 0;  // regular files only
    std::uint64_t mtime_ms = 0;
};

// One state per entry of the base manifest, in its order; an unsupported
// entry was not copied and its state means nothing.
struct LowerLayer {
    std::vector<LowerEntryState> states;
};

// The copy below `lower_fd` read back entry by entry of `base`. Nothing when
// the scan child could see any entry otherwise than recorded here: an entry
// with extended attributes, a file or directory not owned by the real user
// and group (the only ids mapped in the child's namespace, where its
// capabilities then do not reach it), an entry of another kind or with more
// links than the copy made, or a name the base records only lossily (which
// may hide a copied name of the same text).
std::optional<LowerLayer> read_lower_layer(int lower_fd, const Manifest& base);

// Adds to `merged` every copied entry of `base` at one of `roots` or below
// one, as the merged view shows it: content digest and link target from the
// copy's manifest, mode, size and time from `lower`, no extended attributes;
// counts its regular files and bytes. False, with `merged` partly filled, when
// `lower` does not belong to `base`, a root is no copied entry, or an entry is
// already in `merged`.
bool add_lower_entries(const Manifest& base, const LowerLayer& lower, const std::vector<std::string>& roots,
                       Manifest& merged);

}  // namespace zenlow
