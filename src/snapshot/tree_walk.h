#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>

#include "common/cancel.h"
#include "common/response_error.h"
#include "snapshot/attributes.h"
#include "snapshot/content_hash.h"
#include "snapshot/manifest.h"
#include "snapshot/walk_steps.h"

namespace zenlow {

// The manifest of the tree below `dir_fd` (borrowed, never closed; it may be a
// path-only handle). Names are visited in byte order; links are never
// followed; every descriptor opened here is closed before it returns. Fails
// with INTERNAL, LIMIT_EXCEEDED or CANCELLED; nothing of a partial manifest
// survives a failure. `entry_cancel` is asked once per name examined.
//
// A hashing walk runs on the calling thread and up to options.max_helpers
// pool threads, which walk separate directories and hash files at once (see
// walk_tree_on_pool); they may ask `entry_cancel` too. The manifest and the
// error are those of the same walk on one thread, however many took part.
ErrorResult<Manifest> walk_manifest(int dir_fd, const WalkOptions& options, std::uint64_t max_entries,
                                    std::uint64_t max_bytes, const CancelPredicate& entry_cancel);

// walk_manifest that leaves the names `left` picks to the caller (see
// LeftNames): the manifest holds everything else, and left.paths lists them in
// walk order. Equal to walk_manifest when no name is left.
ErrorResult<Manifest> walk_manifest_leaving(int dir_fd, const WalkOptions& options, std::uint64_t max_entries,
                                            std::uint64_t max_bytes, const CancelPredicate& entry_cancel,
                                            LeftNames& left);

struct RevisionAndFlag {
    Revision revision;
    bool extended = false;
};

// A regular file's revision: its attributes, its content digest ("" without
// hashing) and the mode of `status` (the status the walk took of the name).
ErrorResult<RevisionAndFlag> file_revision(const WalkOptions& options, int file_fd, const struct stat& status);

// A directory's revision: mode and attribute digest of the open handle.
ErrorResult<RevisionAndFlag> directory_revision(int dir_fd);

// A link's revision; the target as UTF-8 with U+FFFD for invalid sequences.
Revision symlink_revision(std::string_view target);

}  // namespace zenlow
