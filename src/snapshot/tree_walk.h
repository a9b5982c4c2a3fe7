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

namespace zenlow {

// The manifest of the tree below `dir_fd` (borrowed, never closed; it may be a
// path-only handle). Names are visited in byte order; links are never
// followed; every descriptor opened here is closed before it returns. Fails
// with INTERNAL, LIMIT_EXCEEDED or CANCELLED; nothing of a partial manifest
// survives a failure. `entry_cancel` is asked once per listed name, on the
// calling thread.
//
// A hashing walk reads the files' attributes and contents on pool threads
// (options.max_helpers) that join the calling thread, which does everything
// else in the order above and hands them only the files it opened. Each
// failure is placed where a one-thread walk would meet it and the earliest is
// returned, so the result does not depend on how many threads took part.
ErrorResult<Manifest> walk_manifest(int dir_fd, const WalkOptions& options, std::uint64_t max_entries,
                                    std::uint64_t max_bytes, const CancelPredicate& entry_cancel);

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
